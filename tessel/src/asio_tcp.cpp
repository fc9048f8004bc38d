// TCP and TLS stream socket, its fair send queue, and the listener.

#include "asio_tcp.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <array>
#include <cstring>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>

#include "ov_asio.hpp"
#include "ov_asio_ssl.hpp"
#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "tessel/conf.hpp"

namespace tessel {

// -- FairSendQueue

void FairSendQueue::push_back(int segment, const Datagram& dg)
{
    // Indexing the map creates the segment's deque on first use, and pop_front and clear keep the
    // entry, so the map grows only with the number of distinct segments.
    queue_[segment].push_back(dg);
    // -1 stands for an empty queue. A push into a queue that already has a turn in progress leaves
    // the turn where it is.
    if (current_segment_ == -1) current_segment_ = segment;
    last_pushed_segment_ = segment;
    queued_bytes_ += dg.len();
    ++size_;
}

// Needs a non-empty queue: the lookup of current_segment_ is not checked. size_ has to be lowered
// before get_next_segment, which reads it to tell whether anything is left.
void FairSendQueue::pop_front()
{
    std::deque<Datagram>& q = queue_.find(current_segment_)->second;
    queued_bytes_ -= q.front().len();
    q.pop_front();
    --size_;
    current_segment_ = get_next_segment();
}

// Looks for the next non-empty segment after the current one, wrapping at the end of the map, so
// that the current segment is tried last. With segments 0, 1 and 3 and the turn at 1, the order is
// 3, 0, 1; a lone busy segment therefore keeps getting the turn.
int FairSendQueue::get_next_segment() const
{
    if (size_ == 0) return -1;
    std::map<int, std::deque<Datagram>>::const_iterator i = queue_.upper_bound(current_segment_);
    for (size_t n = 0; n < queue_.size(); ++n, ++i) {
        // upper_bound or the loop's increment may have reached the end; wrapping comes before the
        // dereference for that reason.
        if (i == queue_.end()) i = queue_.begin();
        if (!i->second.empty()) return i->first;
    }
    return -1;
}

std::vector<std::pair<int, size_t>> FairSendQueue::segments() const
{
    std::vector<std::pair<int, size_t>> ret;
    for (const auto& s : queue_) ret.emplace_back(s.first, s.second.size());
    return ret;
}

void FairSendQueue::clear()
{
    // Only the deques are emptied. The segments stay in the map, and segments() goes on listing
    // them with a count of 0.
    for (auto& s : queue_) s.second.clear();
    current_segment_ = -1;
    queued_bytes_    = 0;
    size_            = 0;
}

namespace {

std::atomic<bool> asio_send_buf_warned{false};
std::atomic<bool> asio_recv_buf_warned{false};

// Sets one direction's buffer size from `key` ("auto" keeps the system's); warns once per
// process and direction when the system grants less (Linux reports the size doubled).
template <class Option, class S>
void set_buf_size(S& socket, const ov::Config& conf, const std::string& key, const char* debug_name,
                  const char* warn_name, std::atomic<bool>& warned)
{
    const std::string value = conf.get(key);
    if (value == "auto") return;
    const unsigned long req = ov::Config::from_config<unsigned long>(value);
    socket.set_option(Option(static_cast<int>(req)));
    Option opt;
    socket.get_option(opt);
    // Halving undoes the doubling, so that both figures compare in the same unit: a request of
    // 262144 that is granted in full reads back as 524288 and gives 262144, while a grant capped
    // at 212992 reads back as 425984, gives 212992 and warns.
    const unsigned long got = static_cast<unsigned long>(opt.value()) / 2;
    log_debug << "socket " << debug_name << " buf size " << got;
    // The flag is exchanged only after the size has fallen short, so a sufficient grant does not
    // use up the one warning.
    if (got < req && !warned.exchange(true)) {
        log_warn << warn_name << " buffer size " << got << " less than requested " << req
                 << ", this may affect performance in high latency/high "
                 << "throughput networks.";
    }
}

// The configured buffer sizes on an open socket or a listener before it binds.
template <class S> void set_buf_sizes(S& socket, const ov::Config& conf)
{
    set_buf_size<asio::socket_base::receive_buffer_size>(socket, conf, Conf::SocketRecvBufSize, "recv",
                                                         "Receive", asio_recv_buf_warned);
    set_buf_size<asio::socket_base::send_buffer_size>(socket, conf, Conf::SocketSendBufSize, "send",
                                                      "Send", asio_send_buf_warned);
}

// Resolves synchronously and takes the first result only. A failed lookup throws
// asio::system_error, which both connect and listen turn into an ov exception.
asio::ip::tcp::endpoint resolve_tcp(asio::io_context& io, const ov::URI& uri)
{
    const std::string      host = ov::unescape_addr(uri.get_host());
    const std::string&     port = uri.get_port();
    asio::ip::tcp::resolver resolver(io);
    const asio::ip::tcp::resolver::results_type r =
        resolver.resolve(host, port, asio::ip::resolver_base::flags());
    return r.begin()->endpoint();
}

std::string endpoint_uri(const std::string& scheme, const asio::ip::tcp::endpoint& ep)
{
    return uri_string(scheme, ov::escape_addr(ep.address()), std::to_string(ep.port()));
}

const char* state_name(Socket::State s)
{
    switch (s) {
    case Socket::S_CLOSED: return "CLOSED";
    case Socket::S_CONNECTING: return "CONNECTING";
    case Socket::S_CONNECTED: return "CONNECTED";
    case Socket::S_FAILED: return "FAILED";
    case Socket::S_CLOSING: return "CLOSING";
    }
    return "UNKNOWN";
}

} // namespace

// A macro, so that the function name and line logged by failed_handler are those of the place that
// noticed the failure.
#define FAILED_HANDLER(ec) failed_handler((ec), __func__, __LINE__)

// -- AsioTcpSocket

AsioTcpSocket::AsioTcpSocket(AsioProtonet& net, const ov::URI& uri)
    : Socket(uri), net_(net), socket_(net.io_service()), ssl_socket_(), send_q_(), in_flight_(),
      in_flight_bytes_(0), write_bufs_(), tls_stage_(),
      last_queued_tstamp_(), recv_(net.mtu()), last_delivered_tstamp_(), state_(S_CLOSED),
      reading_(false), io_guard_(0), close_timer_(net.io_service()), local_addr_(), remote_addr_()
{
    log_debug << "ctor for " << id();
}

AsioTcpSocket::~AsioTcpSocket()
{
    log_debug << "dtor for " << id() << " send q size " << send_q_.size() + in_flight_.size();
    asio::error_code ec;
    // The error_code overload is used so that a failing close cannot throw out of the destructor.
    lowest().close(ec);
}

void AsioTcpSocket::connect(const ov::URI& uri)
{
    Critical<AsioProtonet> crit(net_);
    try {
        const asio::ip::tcp::endpoint ep = resolve_tcp(net_.io_service(), uri);
        // Requires that the socket is already owned by a shared pointer; otherwise
        // shared_from_this throws.
        std::shared_ptr<AsioTcpSocket> self(shared_from_this());
        if (uri.get_scheme() == ov::scheme::ssl) {
            // The TLS stream brings its own TCP socket, and from here on lowest() refers to that
            // one. socket_ then stays unopened, but its address still serves as the id.
            ssl_socket_.reset(new ssl_stream(net_.io_service(), net_.ssl_context()));
        } else {
            const std::string if_addr = uri.get_option(OptIfAddr, "");
            socket_.open(ep.protocol());
            if (!if_addr.empty()) {
                // Port 0 lets the system choose the local port; only the local address is fixed.
                // Binding needs an open socket and has to come before the connect.
                socket_.bind(asio::ip::tcp::endpoint(asio::ip::make_address(ov::unescape_addr(if_addr)), 0));
            }
        }
        // Plain TCP was opened above, so this opens the socket inside a new TLS stream, which the
        // buffer size options need.
        if (!lowest().is_open()) lowest().open(ep.protocol());
        // Sizes are set before connecting because TCP settles its window scaling while the
        // connection is set up; a larger receive buffer set later could not be fully used.
        set_buf_sizes(lowest(), net_.conf());
        lowest().async_connect(ep, [self](const asio::error_code& ec) { self->connect_handler(ec); });
        // Setting the state after starting the connect is in time: connect_handler must first get
        // the network mutex, which is held here. Coming last, it also leaves the state unchanged
        // when an earlier step throws.
        set_state(S_CONNECTING);
    } catch (const asio::system_error& e) {
        log_warn << "error while connecting to remote host " << uri.to_string() << "', asio error '"
                 << e.what() << "'";
        ov_throw_error(e.code().value()) << "error while connecting to remote host " << uri.to_string()
                                         << "', asio error '" << e.what() << "'";
    }
}

// Reading either endpoint throws when the peer has already gone; connect_handler and
// accept_handler both catch that. Has to run while the descriptor is connected, as the strings are
// kept for logs and for callers after it is closed.
void AsioTcpSocket::assign_addresses()
{
    const std::string scheme = ssl_socket_ ? ov::scheme::ssl : ov::scheme::tcp;
    local_addr_  = endpoint_uri(scheme, lowest().local_endpoint());
    remote_addr_ = endpoint_uri(scheme, lowest().remote_endpoint());
}

void AsioTcpSocket::set_socket_options()
{
    ov::set_fd_options(lowest());
    // Frames are already gathered into larger writes where possible, so holding small ones back
    // for an acknowledgement would only add delay.
    lowest().set_option(asio::ip::tcp::no_delay(true));
    // Non-blocking from the start: operations started with and without the network mutex
    // then never need to switch the descriptor's mode on their first use.
    lowest().non_blocking(true);
}

void AsioTcpSocket::init_tstamps()
{
    // Both stamps start at link-up, so stats() measures idle time from then on even if nothing has
    // been sent or delivered yet.
    last_queued_tstamp_ = last_delivered_tstamp_ = ov::datetime::Date::monotonic();
}

// Reached by plain outgoing links from connect_handler and by TLS links of either direction from
// handshake_handler. The state is set before the upcall so that the upper layer can send from
// within it; send would answer ENOTCONN otherwise.
void AsioTcpSocket::connected()
{
    set_state(S_CONNECTED);
    init_tstamps();
    net_.dispatch(id(), Datagram(), ProtoUpMeta(0));
    // The upcall may have closed the link, so the state is looked at again before reading starts.
    if (state() == S_CONNECTED) read_one();
}

void AsioTcpSocket::connect_handler(const asio::error_code& ec)
{
    Critical<AsioProtonet> crit(net_);
    if (ec) {
        // A connect cancelled by close() also arrives here with an error; the state is S_CLOSED by
        // then, and failed_handler makes no upcall for it.
        FAILED_HANDLER(ec);
        return;
    }
    if (state() != S_CONNECTING) return; // closed while the connect was completing
    try {
        assign_addresses();
        set_socket_options();
        log_debug << "socket " << id() << " connected, remote endpoint " << remote_addr_
                  << " local endpoint " << local_addr_;
        if (ssl_socket_) {
            std::shared_ptr<AsioTcpSocket> self(shared_from_this());
            // With TLS the state stays S_CONNECTING until the handshake is done, so send keeps
            // refusing and no connected upcall is made before the link is encrypted.
            ssl_socket_->async_handshake(asio::ssl::stream_base::client,
                                         [self](const asio::error_code& e) { self->handshake_handler(e); });
        } else {
            connected();
        }
    } catch (const asio::system_error& e) {
        FAILED_HANDLER(e.code());
    }
}

void AsioTcpSocket::handshake_handler(const asio::error_code& ec)
{
    Critical<AsioProtonet> crit(net_);
    if (ec) {
        // Only errors from the TLS library are logged as errors with their details; a dropped
        // connection or a cancelled handshake goes straight to failed_handler.
        if (ec.category() == asio::error::get_ssl_category()) {
            log_error << "handshake with remote endpoint " << remote_addr_ << " failed: "
                      << ec.category().name() << ":" << ec.value() << ": '" << ec.message()
                      << "' ( " << ov::extra_error_info(ec) << ")";
        }
        FAILED_HANDLER(ec);
        return;
    }
    if (state() != S_CONNECTING) return;
    if (!ssl_socket_) {
        log_error << "handshake handler called for non-SSL socket " << id() << " " << remote_addr_
                  << " <-> " << local_addr_;
        FAILED_HANDLER(asio::error_code(EPROTO, asio::system_category()));
        return;
    }
    SSL* const             ssl    = ssl_socket_->native_handle();
    const char* const      cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    const COMP_METHOD* const comp = SSL_get_current_compression(ssl);
    const char* const      cname  = comp != nullptr ? SSL_COMP_get_name(comp) : nullptr;
    log_info << "SSL handshake successful, " << "remote endpoint " << remote_addr_ << " local endpoint "
             << local_addr_ << " cipher: " << (cipher ? cipher : "none")
             << " compression: " << (cname ? cname : "none");
    connected();
}

// Marks the link as failed and reports the error upwards at most once. If a read and a write both
// fail, the first call moves the state to S_FAILED and makes the upcall, and the second finds
// S_FAILED and stays silent. The descriptor is not closed here; that is left to close() or the
// destructor. Caller holds the network mutex.
void AsioTcpSocket::failed_handler(const asio::error_code& ec, const char* func, int line)
{
    log_debug << "failed handler from " << func << ":" << line << " socket " << id() << " "
              << lowest().native_handle() << " error " << ec << " " << lowest().is_open()
              << " state " << state_name(state());
    try {
        log_debug << "local endpoint " << local_addr_ << " remote endpoint " << remote_addr_;
    } catch (...) {
    }
    const State prev = state();
    // S_CLOSED is final and must not turn into S_FAILED when cancelled operations complete after a
    // close. The new state is set before the upcall so that the upper layer already sees it.
    if (prev != S_CLOSED) set_state(S_FAILED);
    if (prev != S_FAILED && prev != S_CLOSED) net_.dispatch(id(), Datagram(), ProtoUpMeta(ec.value()));
}

void AsioTcpSocket::async_receive()
{
    Critical<AsioProtonet> crit(net_);
    if (state() != S_CONNECTED) ov_throw_fatal << "state() == S_CONNECTED" << ": ";
    if (!reading_) read_one();
}

void AsioTcpSocket::read_one()
{
    reading_ = true;
    async_read();
}

void AsioTcpSocket::async_read()
{
    // The handler's copy of this pointer keeps the socket, and with it the receive buffer being
    // filled, alive until the read completes.
    std::shared_ptr<AsioTcpSocket> self(shared_from_this());
    const asio::mutable_buffer     buf(recv_.free_begin(), recv_.free_size());
    auto handler = [self](const asio::error_code& ec, size_t n) { self->read_handler(ec, n); };
    if (ssl_socket_) {
        // async_read_some completes with whatever has arrived, which may be part of a frame or
        // several frames; sorting that out is left to recv_.consume in read_handler.
        ssl_socket_->async_read_some(buf, handler);
    } else {
        socket_.async_read_some(buf, handler);
    }
}

void AsioTcpSocket::prepare_read()
{
    reading_ = true;
    // Set while the mutex is still held, so there is no gap between its release and the system
    // call in which close_socket could miss that a start is coming.
    io_guard_.fetch_or(io_starting, std::memory_order_acq_rel);
}

namespace {

// Calls end_unlocked_start when it goes out of scope, also when starting threw.
template <class F> class ScopeEnd {
public:
    explicit ScopeEnd(F f) : f_(f) {}
    ~ScopeEnd() { f_(); }
    // A copy would run the end function a second time, so copying is ruled out.
    ScopeEnd(const ScopeEnd&) = delete;
    ScopeEnd& operator=(const ScopeEnd&) = delete;

private:
    F f_;
};

} // namespace

void AsioTcpSocket::start_read()
{
    // A plain this is enough: the completion handler or posted task that led here holds a shared
    // pointer until after the guard has run.
    auto end = [this] { end_unlocked_start(); };
    const ScopeEnd<decltype(end)> guard(end);
    async_read();
}

// Without a close the old value is 1, and the function returns without touching the mutex. If
// close_socket came in meanwhile, the old value is 3, and the descriptor is closed here. Both
// sides change the same atomic in one step, so either this thread sees close_pending or the closer
// sees io_starting already cleared; the descriptor is closed by exactly one of them.
void AsioTcpSocket::end_unlocked_start()
{
    const int prev = io_guard_.fetch_and(~io_starting, std::memory_order_acq_rel);
    if ((prev & close_pending) == 0) return;
    Critical<AsioProtonet> crit(net_);
    io_guard_.fetch_and(~close_pending, std::memory_order_acq_rel);
    close_descriptor();
}

void AsioTcpSocket::read_handler(const asio::error_code& ec, size_t n)
{
    bool again = false;
    {
        Critical<AsioProtonet> crit(net_);
        reading_ = false;
        if (ec) {
            FAILED_HANDLER(ec);
            return;
        }
        // A read can complete successfully just before the link is closed or fails; its data is
        // then dropped. S_CLOSING still counts as usable, so frames are delivered while the send
        // queue drains.
        if (!io_state()) {
            log_debug << "read handler for " << id() << " state " << state_name(state());
            return;
        }
        int err = 0;
        try {
            err = recv_.consume(n, net_.checksum(), [this](const Datagram& dg) {
                last_delivered_tstamp_ = ov::datetime::Date::monotonic();
                net_.dispatch(id(), dg, ProtoUpMeta());
                // The upcall may have closed the link, so the answer is worked out afresh after
                // each datagram.
                return io_state();
            });
        } catch (...) {
            // An upper layer's exception leaves through the event loop; the link reads on.
            if (io_state()) read_one();
            throw;
        }
        if (err != 0) {
            FAILED_HANDLER(asio::error_code(err, asio::system_category()));
            return;
        }
        again = io_state();
        // The decision and the mark are made under the mutex, the system call after its release;
        // again carries the decision across.
        if (again) prepare_read();
    }
    if (again) start_read();
}

int AsioTcpSocket::send(int segment, const Datagram& dg)
{
    Critical<AsioProtonet> crit(net_);
    if (state() != S_CONNECTED) return ENOTCONN;
    // Datagrams already taken for the outstanding write still count. The check comes before the
    // new one is added, so the total may pass the bound by one datagram.
    if (send_q_.queued_bytes() + in_flight_bytes_ >= max_send_q_bytes) return ENOBUFS;
    if (dg.len() > net_.mtu()) return EMSGSIZE; // every peer would refuse the frame
    const NetHeader hdr = make_frame_header(dg, net_.version(), net_.checksum());
    last_queued_tstamp_ = ov::datetime::Date::monotonic();
    // Works on a copy so that the caller's datagram keeps its header offset and can be sent to
    // further sockets. The frame header goes directly in front of the existing header, which needs
    // NetHeader::serial_size() free bytes before the offset.
    Datagram copy(dg);
    copy.set_header_offset(copy.header_offset() - NetHeader::serial_size());
    (void)serialize(hdr, copy.header(), Datagram::header_size(), copy.header_offset());
    send_q_.push_back(segment, copy);
    // Only the first datagram of a burst posts a task. Three sends before the loop runs give sizes
    // 1, 2 and 3 but one post; while a write is outstanding, write_done finds the queued datagrams
    // itself.
    if (send_q_.size() == 1 && in_flight_.empty()) {
        net_.post_for_send(shared_from_this());
    }
    return 0;
}

void AsioTcpSocket::post_for_send()
{
    bool start = false;
    {
        Critical<AsioProtonet> crit(net_);
        // Checked again because the link may have failed or closed between the post and this task.
        // S_CLOSING is allowed, as a deferred close relies on this write to drain the queue.
        start = io_state() && !send_q_.empty() && in_flight_.empty();
        if (start) prepare_write();
    }
    if (start) start_write();
}

void AsioTcpSocket::prepare_write()
{
    // The datagrams next in turn, taken out of the queue in its fair order and written
    // with one gathered write; a burst of small frames then costs one system call.
    write_bufs_.clear();
    // The first datagram is taken whatever its size, or one above max_write_bytes would block the
    // queue for good. With datagrams of 100000 bytes, two are taken (200000), and the third would
    // make 300000, more than 262144, so it waits for the next write.
    while (!send_q_.empty() && in_flight_.size() < max_write_datagrams &&
           (in_flight_.empty() || in_flight_bytes_ + send_q_.front().len() <= max_write_bytes)) {
        in_flight_.push_back(send_q_.front());
        in_flight_bytes_ += send_q_.front().len();
        send_q_.pop_front();
        // The buffers must refer to the element in in_flight_, not to the queue's front, which has
        // just been popped. A deque does not move its elements on push_back, so earlier pointers
        // stay valid.
        const Datagram& dg = in_flight_.back();
        write_bufs_.emplace_back(dg.header() + dg.header_offset(), dg.header_len());
        if (!dg.payload().empty()) write_bufs_.emplace_back(dg.payload().data(), dg.payload().size());
    }
    io_guard_.fetch_or(io_starting, std::memory_order_acq_rel);
}

void AsioTcpSocket::start_write()
{
    auto end = [this] { end_unlocked_start(); };
    const ScopeEnd<decltype(end)> guard(end);
    std::shared_ptr<AsioTcpSocket> self(shared_from_this());
    auto handler = [self](const asio::error_code& ec, size_t n) { self->write_handler(ec, n); };
    if (ssl_socket_) {
        // The TLS stream makes a record of each buffer it is given: one staged copy fills
        // whole records instead of sending every frame header in a record of its own.
        tls_stage_.clear();
        for (const asio::const_buffer& b : write_bufs_) {
            const byte_t* const p = static_cast<const byte_t*>(b.data());
            tls_stage_.insert(tls_stage_.end(), p, p + b.size());
        }
        // async_write completes only when everything is written or an error occurs, so tls_stage_
        // must stay untouched until then. The count it reports is of plain bytes, not encrypted
        // ones, which lets write_done treat both kinds of link alike.
        asio::async_write(*ssl_socket_, asio::buffer(tls_stage_), handler);
    } else {
        asio::async_write(socket_, write_bufs_, handler);
    }
}

// Each completed write starts the next one while datagrams are queued, so a burst needs no further
// posts.
void AsioTcpSocket::write_handler(const asio::error_code& ec, size_t n)
{
    bool start = false;
    {
        Critical<AsioProtonet> crit(net_);
        start = write_done(ec, n);
        if (start) prepare_write();
    }
    if (start) start_write();
}

bool AsioTcpSocket::write_done(const asio::error_code& ec, size_t n)
{
    if (!io_state()) {
        log_debug << "write handler for " << id() << " state " << state_name(state());
        return false;
    }
    if (ec) {
        // The owner has already asked for the close, so a write error merely ends the draining:
        // the rest is given up without a failure upcall.
        if (state() == S_CLOSING) {
            log_debug << "deferred close of " << id() << " error " << ec;
            close_socket();
            set_state(S_CLOSED);
        } else {
            FAILED_HANDLER(ec);
        }
        return false;
    }
    if (in_flight_.empty()) {
        log_warn << "write_handler() called with empty send_q_. "
                 << "Transport may not be reliable, closing the socket";
        FAILED_HANDLER(asio::error_code(EPROTO, asio::system_category()));
        return false;
    }
    if (n > in_flight_bytes_) {
        log_warn << "write_handler() bytes_transferred " << n << " more than the " << in_flight_bytes_
                 << " bytes written. Transport may not be reliable, closing the socket";
        FAILED_HANDLER(asio::error_code(EPROTO, asio::system_category()));
        return false;
    }
    // Every datagram must be covered in full. With lengths 100 and 50 in flight, n = 150 removes
    // both and leaves 0; n = 120 removes the first and leaves 20, which falls through to the
    // failure below.
    while (!in_flight_.empty() && n >= in_flight_.front().len()) {
        n -= in_flight_.front().len();
        in_flight_bytes_ -= in_flight_.front().len();
        in_flight_.pop_front();
    }
    if (n == 0 && in_flight_.empty()) {
        if (!send_q_.empty()) {
            if (state() == S_CLOSING) arm_close_timer(); // progress
            return true;
        }
        // The last queued byte has been handed over, so the close that was put off can now take
        // place.
        if (state() == S_CLOSING) {
            log_debug << "deferred close of " << id();
            close_socket();
            set_state(S_CLOSED);
        }
        // The chain of writes stops here; the next send finds both the queue and in_flight_ empty
        // and posts a new task.
        return false;
    }
    log_warn << "write_handler() bytes_transferred " << n << " after processing the send_q_. "
             << "Transport may not be reliable, closing the socket";
    FAILED_HANDLER(asio::error_code(EPROTO, asio::system_category()));
    return false;
}

void AsioTcpSocket::arm_close_timer()
{
    std::shared_ptr<AsioTcpSocket> self(shared_from_this());
    // Setting a new expiry cancels the earlier wait, whose handler returns on operation_aborted.
    // Each batch written during a deferred close therefore grants another five seconds.
    close_timer_.expires_after(std::chrono::nanoseconds(close_linger_ns));
    close_timer_.async_wait([self](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        Critical<AsioProtonet> crit(self->net_);
        // A cancel does not reach a handler that is already due to run, so the state decides
        // whether there is still a close to finish.
        if (self->state() != S_CLOSING) return;
        log_debug << "deferred close of " << self->id() << " made no progress, dropping "
                  << self->send_q_.size() + self->in_flight_.size() << " queued datagrams";
        // The descriptor is closed before the datagrams are dropped, because an outstanding write
        // may still point into in_flight_.
        self->close_socket();
        self->send_q_.clear();
        self->in_flight_.clear();
        self->in_flight_bytes_ = 0;
        self->set_state(S_CLOSED);
    });
}

void AsioTcpSocket::close_socket()
{
    close_timer_.cancel();
    // The request is recorded before io_starting is examined, in one atomic step. An old value of
    // 0 means that no start is under way, and the mark is taken back and the descriptor closed at
    // once; with 1 the mark stays for the starting thread to find. Caller holds the network mutex.
    const int prev = io_guard_.fetch_or(close_pending, std::memory_order_acq_rel);
    if ((prev & io_starting) != 0) return; // end_unlocked_start closes it
    io_guard_.fetch_and(~close_pending, std::memory_order_acq_rel);
    close_descriptor();
}

void AsioTcpSocket::close_descriptor()
{
    asio::error_code ec;
    lowest().close(ec);
}

void AsioTcpSocket::close()
{
    Critical<AsioProtonet> crit(net_);
    const State s = state();
    if (s == S_CLOSED || s == S_CLOSING) return;
    log_debug << "closing " << id() << " state " << state_name(s) << " send_q size "
              << send_q_.size() + in_flight_.size();
    // Only an established link has a chance to drain. While connecting or after a failure, the
    // queue cannot be written any more, so the descriptor is closed at once.
    if ((!send_q_.empty() || !in_flight_.empty()) && s == S_CONNECTED) {
        set_state(S_CLOSING);
        arm_close_timer();
    } else {
        close_socket();
        // Handlers of operations cancelled by the close wait for the mutex held here, so they find
        // S_CLOSED and make no failure upcall.
        set_state(S_CLOSED);
    }
}

void AsioTcpSocket::set_option(const std::string& key, const std::string&)
{
    log_warn << "Setting " << key << " in run time does not have effect, "
             << "please set the configuration in provider options "
             << "and restart";
}

SocketStats AsioTcpSocket::stats() const
{
    SocketStats ret;
    tcp_info    ti;
    socklen_t   len = sizeof(ti);
    // Zeroed first because a kernel with a shorter tcp_info fills only part of the structure.
    std::memset(&ti, 0, sizeof(ti));
    if (::getsockopt(const_cast<asio::ip::tcp::socket&>(lowest()).native_handle(), IPPROTO_TCP,
                     TCP_INFO, &ti, &len) != 0) {
        // Without kernel figures, as on a closed descriptor, the default statistics are returned
        // and the queue figures are left out too.
        return ret;
    }
    // Linux gives rtt, rttvar and rto in microseconds, the time since the last received data in
    // milliseconds and the congestion window in segments.
    ret.rtt            = ti.tcpi_rtt;
    ret.rttvar         = ti.tcpi_rttvar;
    ret.rto            = ti.tcpi_rto;
    ret.lost           = ti.tcpi_lost;
    ret.last_data_recv = ti.tcpi_last_data_recv;
    ret.cwnd           = ti.tcpi_snd_cwnd;
    // The lock is taken only now: the system call above needs none, but the queue and the time
    // stamps do.
    Critical<AsioProtonet> crit(net_);
    const ov::datetime::Date now = ov::datetime::Date::monotonic();
    ret.last_queued_since    = (now - last_queued_tstamp_).get_nsecs();
    ret.last_delivered_since = (now - last_delivered_tstamp_).get_nsecs();
    ret.send_queue_length    = static_cast<int64_t>(send_q_.size() + in_flight_.size());
    ret.send_queue_bytes     = static_cast<int64_t>(send_q_.queued_bytes() + in_flight_bytes_);
    ret.send_queue_segments  = send_q_.segments();
    return ret;
}

// -- AsioTcpAcceptor

AsioTcpAcceptor::AsioTcpAcceptor(AsioProtonet& net, const ov::URI& uri)
    : Acceptor(uri), net_(net), acceptor_(net.io_service()), retry_timer_(net.io_service()),
      accepted_socket_(), alive_(std::make_shared<char>(0))
{}

AsioTcpAcceptor::~AsioTcpAcceptor()
{
    // Dropped before the close so that handlers still to come find it expired. They test it under
    // the network mutex, which the deleting caller holds, so the listener cannot disappear between
    // their test and their use of it.
    alive_.reset();
    close();
}

void AsioTcpAcceptor::listen(const ov::URI& uri)
{
    try {
        const asio::ip::tcp::endpoint ep = resolve_tcp(net_.io_service(), uri);
        acceptor_.open(ep.protocol());
        // Has to precede bind; it allows a restarted listener to take its port while old
        // connections linger in TIME_WAIT.
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        ov::set_fd_options(acceptor_);
        // Accepted sockets inherit the listener's buffer sizes, which is why they are set here and
        // not again in accept_handler.
        set_buf_sizes(acceptor_, net_.conf());
        acceptor_.bind(ep);
        acceptor_.listen(128);
        start_accept();
    } catch (const asio::system_error& e) {
        log_warn << "error while trying to listen '" << uri.to_string() << "', asio error '" << e.what()
                 << "'";
        ov_throw_error(e.code().value()) << "error while trying to listen '" << uri.to_string()
                                         << "', asio error '" << e.what() << "'";
    }
}

void AsioTcpAcceptor::start_accept()
{
    // The socket is made ahead of the connection it will receive. The handler owns it, so it goes
    // away by itself when the accept is cancelled.
    std::shared_ptr<AsioTcpSocket> s(std::make_shared<AsioTcpSocket>(net_, uri_));
    if (uri_.get_scheme() == ov::scheme::ssl) {
        s->ssl_socket_.reset(new AsioTcpSocket::ssl_stream(net_.io_service(), net_.ssl_context()));
    }
    AsioTcpAcceptor* const  self  = this;
    AsioProtonet* const     net   = &net_;
    const std::weak_ptr<char> alive(alive_);
    acceptor_.async_accept(s->lowest(), [self, net, alive, s](const asio::error_code& ec) {
        // net is captured separately because self may already dangle: the mutex must be taken and
        // alive tested before self is used.
        Critical<AsioProtonet> crit(*net);
        if (alive.expired()) return;
        self->accept_handler(s, ec);
    });
}

void AsioTcpAcceptor::accept_handler(const std::shared_ptr<AsioTcpSocket>& s, const asio::error_code& ec)
{
    if (ec) {
        // Closing the listener ends the chain of accepts here; any other error leads to another
        // accept, at once or after a pause.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        log_warn << "accept handler: " << ec;
        // One refused connection must not stop the listener; when descriptors ran out,
        // give the process a moment to release some.
        if (ec.value() == EMFILE || ec.value() == ENFILE) {
            AsioTcpAcceptor* const    self = this;
            AsioProtonet* const       net  = &net_;
            const std::weak_ptr<char> alive(alive_);
            // The waiting connection stays pending while descriptors are short, so accepting again
            // at once would fail in a tight loop. The pause is 100 ms.
            retry_timer_.expires_after(std::chrono::nanoseconds(fd_retry_ns));
            retry_timer_.async_wait([self, net, alive](const asio::error_code& e) {
                if (e == asio::error::operation_aborted) return;
                Critical<AsioProtonet> crit(*net);
                if (alive.expired() || !self->acceptor_.is_open()) return;
                self->start_accept();
            });
        } else {
            start_accept();
        }
        return;
    }

    bool ok = false;
    try {
        s->assign_addresses();
        s->set_socket_options();
        if (s->ssl_socket_) {
            log_debug << "socket " << s->id() << " connected, remote endpoint " << s->remote_addr_
                      << " local endpoint " << s->local_addr_;
            // Set before the handshake starts, as handshake_handler goes on only in S_CONNECTING.
            // This link reports its own connected upcall later.
            s->set_state(Socket::S_CONNECTING);
            s->ssl_socket_->async_handshake(asio::ssl::stream_base::server,
                                            [s](const asio::error_code& e) { s->handshake_handler(e); });
        } else {
            // A plain link is usable at once, but connected() is not called: the listener's upcall
            // announces it, and accept() starts the reading.
            s->set_state(Socket::S_CONNECTED);
            s->init_tstamps();
        }
        ok = true;
    } catch (const asio::system_error& e) {
        log_debug << "accept failed: " << e.what();
    }
    // The next accept is started before the upcall, so that a throwing upper layer does
    // not stop the listener.
    start_accept();
    if (ok) {
        // One slot holds the latest connection only. The upper layer should fetch it during the
        // upcall below, since a later connection replaces it.
        accepted_socket_ = s;
        log_debug << "accepted socket " << s->id();
        net_.dispatch(id(), Datagram(), ProtoUpMeta(0));
    }
}

std::string AsioTcpAcceptor::listen_addr() const
{
    try {
        // Asks the socket rather than the URI, so listening on port 0 shows the port the system
        // chose.
        return endpoint_uri(uri_.get_scheme(), acceptor_.local_endpoint());
    } catch (const asio::system_error& e) {
        ov_throw_error(e.code().value()) << "failed to read listen addr "
                                         << "', asio error '" << e.what() << "'";
    }
    return std::string(); // not reached
}

// Errors are ignored, so it may be called again, as the destructor does after an explicit close.
// Cancelling the timer also stops a pending retry after descriptor shortage.
void AsioTcpAcceptor::close()
{
    asio::error_code ec;
    acceptor_.close(ec);
    retry_timer_.cancel();
}

Acceptor::State AsioTcpAcceptor::state() const
{
    ov_throw_fatal << "state() not supported for a TCP listener";
    return S_CLOSED; // not reached
}

SocketPtr AsioTcpAcceptor::accept()
{
    // A TLS link is normally still in its handshake here, and async_receive would be fatal; its
    // reading starts from connected() instead.
    if (accepted_socket_ && accepted_socket_->state() == Socket::S_CONNECTED) {
        accepted_socket_->async_receive();
    }
    // Null until a first connection has been accepted. The slot is not cleared, so a second call
    // returns the same socket.
    return accepted_socket_;
}

} // namespace tessel
