#include "ist.hpp"
#include "replicator_smm_params.hpp"

#include "ov_asio.hpp"
#include "ov_asio_ssl.hpp"
#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_progress.hpp"
#include "ov_thread.hpp"
#include "ov_uri.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace orvane {
namespace ist {

namespace {

const std::string  KEEP_KEYS("ist.keep_keys");
const std::string& MAX_WS_SIZE_KEY = repl_params::Param::max_write_set_size;
const std::string& BASE_HOST       = repl_params::Param::base_host;
const std::string& BASE_PORT       = repl_params::Param::base_port;
const std::string& SSL_KEY         = ov::conf::ssl_key;
constexpr unsigned short DEFAULT_BASE_PORT = 4567;
constexpr size_t          MAX_BATCH         = 1024;

bool value_of(const ov::Config& conf, const std::string& key, std::string& value)
{
    if (!conf.has(key) || !conf.is_set(key)) return false;
    value = conf.get(key);
    return true;
}

asio::ip::tcp::endpoint resolve(asio::io_context& io, const ov::URI& uri)
{
    asio::ip::tcp::resolver resolver(io);
    auto const results = resolver.resolve(ov::unescape_addr(uri.get_host()), uri.get_port());
    return results.begin()->endpoint();
}

struct Unref {
    void operator()(TrxHandle* t) const { t->unref(); }
};
typedef std::unique_ptr<TrxHandle, Unref> TrxPtr;

} // namespace

void register_params(ov::Config& conf)
{
    conf.add(Receiver::RECV_ADDR);
    conf.add(Receiver::RECV_BIND);
    conf.add(KEEP_KEYS);
}

bool keep_keys(const ov::Config& conf)
{
    std::string v;
    return value_of(conf, KEEP_KEYS, v) ? conf.get<bool>(KEEP_KEYS) : true;
}

int64_t max_ws_size(const ov::Config& conf)
{
    std::string v;
    if (!value_of(conf, MAX_WS_SIZE_KEY, v)) return Proto::MAX_WS_SIZE;
    long long const n = conf.get<long long>(MAX_WS_SIZE_KEY);
    return n < 0 || n > Proto::MAX_WS_SIZE ? Proto::MAX_WS_SIZE : int64_t(n);
}

// ========================================================================= Receiver

const std::string Receiver::RECV_ADDR("ist.recv_addr");
const std::string Receiver::RECV_BIND("ist.recv_bind");

Receiver::Consumer::Consumer()
    : cond_(XELT_PFS_INSTR_TAG_IST_CONSUMER_CONDVAR), trx_(nullptr), done_(false)
{}

Receiver::Receiver(ov::Config& conf, TrxHandle::SlavePool& pool, const char* const node_address,
                   ThreadStarter const start_thread)
    : recv_addr_(), recv_bind_(), io_service_(), acceptor_(io_service_),
      ssl_ctx_(asio::ssl::context::tls), mutex_(XELT_PFS_INSTR_TAG_IST_RECEIVER_MUTEX),
      cond_(XELT_PFS_INSTR_TAG_IST_RECEIVER_CONDVAR), consumers_(), current_seqno_(-1),
      first_seqno_(-1), last_seqno_(-1), conf_(conf), trx_pool_(pool),
      start_thread_(start_thread), thread_(), error_code_(0), version_(-1), conn_fd_(-1),
      accepted_(false), use_ssl_(false), running_(false), interrupted_(false), ready_(false),
      settled_(false), whole_(false)
{
    std::string v;
    if (!value_of(conf_, RECV_ADDR, v) && node_address != nullptr) {
        try {
            ov::URI const uri(std::string("tcp://") + node_address);
            conf_.set(RECV_ADDR, uri.get_host());
        } catch (const ov::NotSet&) {
            // no host in the node address: nothing to take
        }
    }
}

Receiver::~Receiver() {}

// Steps common to the receive and the bind address: a scheme when there is none, the
// default port when there is none.
std::string Receiver::address(const std::string& value, bool)
{
    std::string addr(value);
    if (addr.find("://") == std::string::npos) {
        std::string key;
        bool const  ssl = value_of(conf_, SSL_KEY, key) && !key.empty();
        addr            = (ssl ? "ssl://" : "tcp://") + addr;
    }
    ov::URI const uri(addr, true);
    try {
        uri.get_port();
    } catch (const ov::NotSet&) {
        unsigned short base_port = DEFAULT_BASE_PORT;
        try {
            std::string bp;
            if (value_of(conf_, BASE_PORT, bp)) {
                std::istringstream is(bp);
                unsigned long      n;
                if ((is >> n) && is.eof() && n <= 65535) base_port = static_cast<unsigned short>(n);
            }
        } catch (...) {
            // unreadable: the default stands
        }
        if (base_port == 65535) {
            ov_throw_error(EINVAL) << "'" << BASE_PORT << "' 65535 leaves no port for the IST "
                                   << "receiver (base_port + 1 = 65536)";
        }
        addr += ":" + std::to_string(int(base_port) + 1);
    }
    return addr;
}

std::string Receiver::prepare(xelt_seqno_t const first, xelt_seqno_t const last, int const version)
{
    close_listener(); // the one the last transfer left open, if any
    ready_       = false;
    interrupted_ = false;
    settled_     = false;
    whole_       = false;
    version_     = version;
    {
        ov::Lock lock(mutex_);
        accepted_   = false;
        error_code_ = 0; // a new transfer, without the verdict of the one before
    }

    std::string addr;
    if (!value_of(conf_, RECV_ADDR, addr) && !value_of(conf_, BASE_HOST, addr)) {
        ov_throw_error(EINVAL) << "Could not determine IST receinve address: '" << RECV_ADDR
                               << "' not set.";
    }
    recv_addr_ = address(addr, false);
    log_info << "IST receiver addr using " << recv_addr_;

    std::string bind;
    if (!value_of(conf_, RECV_BIND, bind)) {
        recv_bind_ = recv_addr_;
    } else {
        try {
            recv_bind_ = address(bind, true);
        } catch (...) {
            recv_addr_.clear();
            throw;
        }
        log_info << "IST receiver bind using " << recv_bind_;
    }

    try {
        ov::URI const addr_uri(recv_addr_);
        ov::URI const bind_uri(recv_bind_);
        if (addr_uri.get_scheme() == ov::scheme::ssl) {
            log_info << "IST receiver using ssl";
            use_ssl_ = true;
            // The donor must present a certificate at every protocol version.
            ov::ssl_prepare_context(conf_, ssl_ctx_, true);
        }
        asio::ip::tcp::endpoint const ep = resolve(io_service_, bind_uri);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        ov::set_fd_options(acceptor_);
        acceptor_.bind(ep);
        acceptor_.listen(128);
        recv_addr_ = addr_uri.get_scheme() + "://" + addr_uri.get_host() + ":" +
                     std::to_string(acceptor_.local_endpoint().port());
    } catch (const asio::system_error& e) {
        recv_addr_.clear();
        asio::error_code ignore;
        acceptor_.close(ignore);
        ov_throw_error(e.code().value()) << "Failed to open IST listener at " << recv_bind_
                                         << "', asio error '" << e.what() << "'";
    } catch (...) {
        recv_addr_.clear();
        asio::error_code ignore;
        acceptor_.close(ignore);
        throw;
    }

    current_seqno_ = first;
    first_seqno_   = first;
    last_seqno_    = last;

    running_      = true;
    int const err = start_thread_(&thread_, nullptr, run_receiver_thread, this);
    if (err != 0) {
        running_ = false;
        recv_addr_.clear();
        asio::error_code ignore;
        acceptor_.close(ignore);
        ov_throw_error(err) << "Unable to create receiver thread";
    }

    ov::URI const         bind_uri(recv_bind_);
    asio::error_code      ec;
    asio::ip::tcp::endpoint const local = acceptor_.local_endpoint(ec);
    log_info << "Prepared IST receiver, listening at: " << bind_uri.get_scheme() << "://"
             << ov::escape_addr(local.address()) << ":" << local.port();
    return recv_addr_;
}

void* Receiver::run_receiver_thread(void* const arg)
{
    ov::PfsThreadScope const scope(XELT_PFS_INSTR_TAG_IST_RECEIVER_THREAD);
    static_cast<Receiver*>(arg)->run();
    return nullptr;
}

namespace {

// The joiner's opening of a donor's stream.
template <class S> void open_stream(Proto& p, S& stream)
{
    p.send_handshake(stream);
    p.recv_handshake_response(stream);
    p.send_ctrl(stream, Ctrl::C_OK);
}

} // namespace

template <class S> int Receiver::transfer(S& stream, bool const later)
{
    Proto p(trx_pool_, version_, keep_keys(conf_), max_ws_size(conf_));
    open_stream(p, stream);

    {
        ov::Lock lock(mutex_);
        while (!ready_) {
            if (interrupted_) return 0;
            lock.wait(cond_);
        }
    }

    xelt_seqno_t const     first = current_seqno_.load();
    // An empty range has nothing to report on (its share would print as nan).
    long const                          total = long(last_seqno_.load() - first + 1);
    std::unique_ptr<ov::Progress<long>> progress(
        total > 0 ? new ov::Progress<long>(later ? "Receiving IST, further donor" : "Receiving IST",
                                           " events", total, 16)
                  : nullptr);
    for (;;) {
        TrxPtr trx(p.recv_trx(stream));
        if (trx) {
            // A further donor's stream begins where the first one began: what arrived
            // already is passed over.
            if (later && trx->global_seqno() < current_seqno_.load()) continue;
            if (trx->global_seqno() != current_seqno_.load()) {
                log_error << "unexpected trx seqno: " << trx->global_seqno()
                          << " expected: " << current_seqno_.load();
                return EINVAL;
            }
            ++current_seqno_;
            if (progress) progress->update(1);
        } else if (current_seqno_.load() <= last_seqno_.load()) {
            // A donor ends its stream at the position of the request it serves, never
            // before this one's: an orderly end short of it comes from a donor of an
            // earlier request that failed on this side (the joiner was cut off while
            // it was in flight), whose connection was still on its way when this one
            // went out.  The donor of this request comes too.
            log_warn << "IST stream ended at " << current_seqno_.load() - 1
                     << " short of the last seqno " << last_seqno_.load()
                     << ": the donor of an earlier request; waiting for this request's";
            return SHORT_STREAM;
        } else {
            // The range is complete.  The donor of another request whose connection
            // waits already is read to its end, so that it ends cleanly instead of
            // failing the transfer it serves.
            read_waiting_streams();
        }

        ov::Lock lock(mutex_);
        while (consumers_.empty()) {
            if (interrupted_) return 0;
            lock.wait(cond_);
        }
        Consumer* const c = consumers_.back();
        consumers_.pop_back();
        bool const eof = !trx;
        // The transfer's verdict is in place before anyone learns of its end.
        if (eof) {
            settle(0);
            whole_ = true;
        }
        c->trx_        = trx.release();
        c->done_       = true;
        c->cond_.signal();
        if (eof) {
            log_debug << "eof received, closing socket";
            if (progress) progress->finish();
            return 0;
        }
    }
}

template <class S> void Receiver::read_to_end(S& stream)
{
    Proto p(trx_pool_, version_, keep_keys(conf_), max_ws_size(conf_));
    open_stream(p, stream);
    long n = 0;
    while (TrxPtr(p.recv_trx(stream))) ++n;
    log_info << "IST receiver read a further donor's stream to its end: " << n
             << " write sets, all received before";
}

void Receiver::read_waiting_streams()
{
    asio::error_code ec;
    acceptor_.non_blocking(true, ec);
    if (ec) return;
    for (;;) {
        asio::ip::tcp::socket                    socket(io_service_);
        asio::ssl::stream<asio::ip::tcp::socket> ssl_stream(io_service_, ssl_ctx_);
        asio::ip::tcp::socket& conn = use_ssl_ ? ssl_stream.next_layer() : socket;
        {
            ov::Lock lock(mutex_);
            if (interrupted_) return;
            acceptor_.accept(conn, ec);
            if (ec) return; // none waits (or the listener failed: the range is complete)
            conn_fd_ = conn.native_handle(); // finished() can cut it short
        }
        try {
            ov::set_fd_options(conn);
            conn.non_blocking(false);
            if (use_ssl_) {
                ssl_stream.handshake(asio::ssl::stream_base::server);
                read_to_end(ssl_stream);
            } else {
                read_to_end(socket);
            }
        } catch (const std::exception& e) {
            log_warn << "IST receiver: a further donor's stream failed: " << e.what();
        }
        ov::Lock lock(mutex_);
        conn_fd_ = -1;
    }
}

void Receiver::run()
{
    int                                      code = 0;
    asio::ip::tcp::socket                    socket(io_service_);
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> ssl_stream;
    for (bool later = false;; later = true) {
        if (use_ssl_) ssl_stream.reset(new asio::ssl::stream<asio::ip::tcp::socket>(io_service_, ssl_ctx_));
        asio::ip::tcp::socket& conn = use_ssl_ ? ssl_stream->next_layer() : socket;
        code = serve(conn, ssl_stream.get(), later);
        if (code != SHORT_STREAM) break;
        {
            // Back to accepting: an interruption may connect again, as the listener
            // has stayed open and ours.
            ov::Lock lock(mutex_);
            conn_fd_ = -1;
            if (interrupted_) {
                code = 0; // the range is incomplete: reported as missing write sets
                break;
            }
            accepted_ = false;
        }
        asio::error_code ignore;
        conn.close(ignore);
    }
    {
        // Stopped by finished() before it was let hand anything out: none of the
        // donor's stream reached the joiner, and whoever waits for write sets ends as
        // after any interruption, not with a failed transfer.
        ov::Lock lock(mutex_);
        if (interrupted_ && !ready_) code = EINTR;
    }
    end(code);
}

int Receiver::serve(asio::ip::tcp::socket& conn, asio::ssl::stream<asio::ip::tcp::socket>* ssl,
                    bool const later)
{
    int code = 0;
    try {
        try {
            acceptor_.accept(conn);
            {
                // The listener stays open until the transfer ends: the donor of this
                // request may come after one of an earlier request (see transfer()).
                ov::Lock lock(mutex_);
                conn_fd_  = conn.native_handle();
                accepted_ = true;
            }
            ov::set_fd_options(conn);
            asio::error_code ec;
            auto const       remote = conn.remote_endpoint(ec);
            log_info << "IST receiver accepted connection from " << ov::escape_addr(remote.address())
                     << ":" << remote.port();
            if (ssl) ssl->handshake(asio::ssl::stream_base::server);
        } catch (const asio::system_error& e) {
            ov_throw_error(e.code().value()) << "accept() failed" << "', asio error '" << e.what()
                                             << "': " << ov::extra_error_info(e.code());
        }
        code = ssl ? transfer(*ssl, later) : transfer(conn, later);
    } catch (const asio::system_error& e) {
        code = e.code().value();
        bool interrupted;
        {
            ov::Lock lock(mutex_);
            interrupted = interrupted_;
        }
        if (interrupted) {
            code = 0; // the connection was shut down by finished()
        } else {
            std::ostringstream os;
            os << e.code();
            // The category and number alone ("asio.misc:2") do not tell an operator that
            // the donor hung up.
            bool const eof = e.code() == asio::error::eof;
            log_error << "got error while reading ist stream: " << os.str() << " (" << e.what()
                      << (eof ? ": the donor closed the connection before the stream was complete"
                              : "")
                      << ")";
        }
    } catch (const ov::Exception& e) {
        code = e.get_errno();
        bool interrupted;
        {
            ov::Lock lock(mutex_);
            interrupted = interrupted_;
        }
        if (code != EINTR && !interrupted) {
            log_error << "got exception while reading ist stream: " << e.what();
        }
        // Interrupted while it waited for a further donor: write sets were handed
        // out, so the missing rest is the transfer's error.
        if (code == EINTR && later) code = 0;
    } catch (const std::exception& e) {
        code = ENOTRECOVERABLE;
        log_error << "IST receiver failed: " << e.what();
    } catch (...) {
        code = ENOTRECOVERABLE;
        log_error << "IST receiver failed with an unknown exception";
    }
    return code;
}

void Receiver::pop_consumers()
{
    while (!consumers_.empty()) {
        Consumer* const c = consumers_.back();
        consumers_.pop_back();
        c->done_ = true;
        c->cond_.signal();
    }
}

void Receiver::settle(int code)
{
    if (settled_) return;
    settled_ = true;
    if (code == EINTR) return; // an ordered interruption leaves the last verdict
    if (current_seqno_.load() <= last_seqno_.load()) {
        log_error << "IST didn't contain all write sets, expected last: " << last_seqno_.load()
                  << " last received: " << current_seqno_.load() - 1;
        code = EPROTO;
    }
    error_code_ = code;
}

void Receiver::end(int const code)
{
    // The listener closes with running_ cleared, both under the mutex (see interrupt()).
    ov::Lock lock(mutex_);
    conn_fd_ = -1;
    // The sockets close when run() returns; no one else touches them.
    running_ = false;
    settle(code);
    // After a complete range the listener stays open until this node has joined
    // (close_listener()): the donor of a request that was answered by an earlier
    // request's stream may still be on its way.  It waits in the backlog instead of
    // being refused, and when the listener closes, this node's own JOIN is ordered
    // before the failure that donor reports, which then no longer concerns it.
    asio::error_code ignore;
    if (!whole_) acceptor_.close(ignore); // also after a failed accept
    pop_consumers();
}

void Receiver::close_listener()
{
    ov::Lock         lock(mutex_);
    asio::error_code ignore;
    acceptor_.close(ignore);
}

int Receiver::recv(TrxHandle** const trx)
{
    Consumer c;
    ov::Lock lock(mutex_);
    if (running_) {
        consumers_.push_back(&c);
        cond_.signal();
        while (!c.done_) lock.wait(c.cond_);
        if (c.trx_ != nullptr) {
            *trx = c.trx_;
            return 0;
        }
    }
    if (error_code_ != 0) ov_throw_error(error_code_) << "IST receiver reported error";
    return EINTR;
}

bool Receiver::accepted()
{
    ov::Lock lock(mutex_);
    return accepted_;
}

void Receiver::ready()
{
    ov::Lock lock(mutex_);
    ready_ = true;
    cond_.signal();
}

void Receiver::interrupt()
{
    ov::URI const            uri(recv_addr_);
    asio::ip::tcp::endpoint  ep;
    try {
        ep = resolve(io_service_, uri);
    } catch (const asio::system_error& e) {
        ov_throw_error(e.code().value()) << "failed to resolve host '" << uri.to_string()
                                         << "', asio error '" << e.what() << "'";
    }
    // Connects only while the thread may still take the connection from our own
    // listener: once it has closed, the port can already be another receiver's,
    // which an end-of-stream code would stop as if its donor had sent it.
    auto const connect_own = [this, &ep](asio::ip::tcp::socket& sock) {
        ov::Lock lock(mutex_);
        if (accepted_ || !running_) return false;
        sock.connect(ep);
        return true;
    };
    try {
        Proto p(trx_pool_, version_, keep_keys(conf_));
        if (use_ssl_) {
            asio::ssl::stream<asio::ip::tcp::socket> s(io_service_, ssl_ctx_);
            if (!connect_own(s.next_layer())) return;
            ov::set_fd_options(s.next_layer());
            s.handshake(asio::ssl::stream_base::client);
            p.recv_handshake(s);
            p.send_ctrl(s, Ctrl::C_EOF);
            p.recv_ctrl(s);
        } else {
            asio::ip::tcp::socket s(io_service_);
            if (!connect_own(s)) return;
            ov::set_fd_options(s);
            p.recv_handshake(s);
            p.send_ctrl(s, Ctrl::C_EOF);
            p.recv_ctrl(s);
        }
    } catch (const asio::system_error&) {
        // refused (the donor's connection came first) or closed by the receiver
    } catch (const ov::Exception& e) {
        log_debug << "IST receiver interruption: " << e.what();
    }
}

xelt_seqno_t Receiver::finished()
{
    if (recv_addr_.empty()) {
        log_debug << "IST was not prepared before calling finished()";
        return current_seqno_.load() - 1;
    }

    try {
        interrupt();
    } catch (const ov::Exception& e) {
        log_warn << e.what();
    }
    {
        // A transfer under way is stopped too: the thread gives up waiting for
        // consumers, and a read blocked on the donor returns.
        ov::Lock lock(mutex_);
        interrupted_ = true;
        cond_.signal();
        if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }

    int const err = pthread_join(thread_, nullptr);
    if (err != 0) log_warn << "Failed to join IST receiver thread: " << err;

    {
        ov::Lock lock(mutex_);
        // Left open after a complete range (see end()).
        if (!whole_) acceptor_.close();
        running_ = false;
        pop_consumers();
    }
    recv_addr_.clear();
    return current_seqno_.load() - 1;
}

// =========================================================================== Sender

Sender::Sender(const ov::Config& conf, trovel::Trovel& cache, const std::string& peer,
               int const version)
    : io_service_(), socket_(io_service_), ssl_ctx_(asio::ssl::context::tls), ssl_stream_(),
      conf_(conf), trovel_(cache), version_(version), use_ssl_(false), holds_pin_(false), fd_(-1)
{
    ov::URI const      uri(peer, true);
    std::string const& scheme = uri.get_scheme(); // ov::NotSet without one
    std::string        key;
    if (scheme != ov::scheme::ssl && value_of(conf_, SSL_KEY, key) && !key.empty()) {
        // A donor set up for TLS never streams its cache in clear.
        ov_throw_error(EINVAL) << "IST sender, failed to connect '" << peer
                               << "': TLS is configured ('" << SSL_KEY
                               << "' is set) but the joiner's address is not ssl://";
    }
    try {
        asio::ip::tcp::endpoint const ep = resolve(io_service_, uri);
        if (scheme == ov::scheme::ssl) {
            use_ssl_ = true;
            log_info << "IST sender using ssl";
            ov::ssl_prepare_context(conf_, ssl_ctx_, true);
            ssl_stream_.reset(new asio::ssl::stream<asio::ip::tcp::socket>(io_service_, ssl_ctx_));
            ssl_stream_->next_layer().connect(ep);
            ov::set_fd_options(ssl_stream_->next_layer());
            fd_ = ssl_stream_->next_layer().native_handle();
            ssl_stream_->handshake(asio::ssl::stream_base::client);
        } else {
            socket_.connect(ep);
            ov::set_fd_options(socket_);
            fd_ = socket_.native_handle();
        }
    } catch (const asio::system_error& e) {
        ov_throw_error(e.code().value()) << "IST sender, failed to connect '" << peer
                                         << "': " << e.what();
    }
}

Sender::~Sender()
{
    asio::error_code ignore;
    if (ssl_stream_) ssl_stream_->next_layer().close(ignore);
    socket_.close(ignore);
    if (holds_pin_) trovel_.seqno_unlock();
}

void Sender::shutdown_connection()
{
    int const fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

template <class S> void Sender::send_on(S& s, xelt_seqno_t first, xelt_seqno_t const last)
{
    // Nothing is allocated from this pool: the sending side only names one.
    TrxHandle::SlavePool pool(int(sizeof(TrxHandle)), 0, "");
    Proto                p(pool, version_, keep_keys(conf_));

    p.recv_handshake(s);
    p.send_handshake_response(s);
    int8_t const code = p.recv_ctrl(s);
    if (code < 0) {
        ov_throw_error(EPROTO) << "ist send failed, peer reported error: " << int(code);
    }

    std::vector<trovel::Trovel::Buffer> bufs(size_t(std::min<int64_t>(last - first + 1, MAX_BATCH)));
    for (;;) {
        size_t const n = trovel_.seqno_get_buffers(bufs, first);
        log_debug << "IST sender fetched " << n << " of " << bufs.size()
                  << " cache buffers from " << first;
        if (n == 0) {
            // Tell the joiner at once instead of leaving it to a closed connection.
            p.send_ctrl(s, int8_t(-ENODATA));
            ov_throw_error(ENODATA) << "IST sender: seqno " << first
                                    << " is no longer in the cache, range ends at " << last;
        }
        for (size_t i = 0; i < n; ++i) {
            p.send_trx(s, bufs[i]);
            if (bufs[i].seqno_g() == last) {
                p.send_ctrl(s, Ctrl::C_EOF);
                char             b[1];
                asio::error_code ec;
                size_t const     got = asio::read(s, asio::buffer(b, sizeof(b)), ec);
                if (!ec && got > 0) log_warn << "received " << got << " bytes, expected none";
                return;
            }
        }
        first += int64_t(n);
        bufs.resize(size_t(std::min<int64_t>(last - first + 1, MAX_BATCH)));
    }
}

void Sender::send(xelt_seqno_t const first, xelt_seqno_t const last)
{
    if (first > last) {
        ov_throw_error(EINVAL) << "sender send first greater than last: " << first << " > " << last;
    }
    try {
        if (use_ssl_) {
            send_on(*ssl_stream_, first, last);
        } else {
            send_on(socket_, first, last);
        }
    } catch (const asio::system_error& e) {
        std::ostringstream os;
        os << e.code();
        ov_throw_error(e.code().value()) << "ist send failed: " << os.str() << "', asio error '"
                                         << e.what() << "'";
    }
}

AsyncSender::AsyncSender(const ov::Config& conf, trovel::Trovel& cache, const std::string& peer,
                         xelt_seqno_t first, xelt_seqno_t last, AsyncSenderMap& asmap, int version)
    : Sender(conf, cache, peer, version), peer_(peer), first_(first), last_(last),
      asmap_(asmap), thread_()
{}

// =================================================================== AsyncSenderMap

AsyncSenderMap::AsyncSenderMap(trovel::Trovel& cache, ThreadStarter const start_thread)
    : senders_(),
      monitor_(XELT_PFS_INSTR_TAG_ASYNC_SENDER_MONITOR_MUTEX,
               XELT_PFS_INSTR_TAG_ASYNC_SENDER_MONITOR_CONDVAR),
      trovel_(cache), start_thread_(start_thread)
{}

void AsyncSenderMap::run(const ov::Config& conf, const std::string& peer, xelt_seqno_t first,
                         xelt_seqno_t last, int version)
{
    ov::Critical const crit(monitor_);
    std::unique_ptr<AsyncSender> as(new AsyncSender(conf, trovel_, peer, first, last, *this, version));
    as->hold_pin(true); // the thread's from its first instruction on
    int const err = start_thread_(&as->thread(), nullptr, run_async_sender, as.get());
    if (err != 0) {
        as->hold_pin(false); // stays with the caller
        as.reset();
        ov_throw_error(err) << "failed to start sender thread";
    }
    senders_.insert(as.release());
}

void* AsyncSenderMap::run_async_sender(void* const arg)
{
    ov::PfsThreadScope const scope(XELT_PFS_INSTR_TAG_IST_ASYNC_SENDER_THREAD);
    AsyncSender* const       as   = static_cast<AsyncSender*>(arg);
    std::string const        peer = as->peer();

    log_info << "async IST sender starting to serve " << peer << " sending " << as->first()
             << "-" << as->last();
    bool served = false;
    try {
        as->send(as->first(), as->last());
        served = true;
    } catch (const ov::Exception& e) {
        log_error << "async IST sender failed to serve " << peer << ": " << e.what();
    } catch (const std::exception& e) {
        log_error << "async IST sender, failed to serve " << peer << ": " << e.what();
    } catch (...) {
        log_error << "async IST sender, failed to serve " << peer;
    }

    // Taken out of the set and deleted (its pin released) in one step under the
    // monitor: once the set is empty no sender touches the cache any more.
    AsyncSenderMap& asmap = as->asmap();
    {
        ov::Critical const crit(asmap.monitor_);
        auto const         i = asmap.senders_.find(as);
        if (i == asmap.senders_.end()) {
            log_debug << "async IST sender already removed"; // cancel() joins and deletes it
        } else {
            asmap.senders_.erase(i);
            pthread_detach(as->thread());
            delete as;
        }
    }
    if (served) log_info << "async IST sender served";
    return nullptr;
}

void AsyncSenderMap::remove(AsyncSender* const as)
{
    ov::Critical const crit(monitor_);
    auto const         i = senders_.find(as);
    if (i == senders_.end()) throw ov::NotFound();
    senders_.erase(i);
}

void AsyncSenderMap::cancel()
{
    monitor_.enter();
    while (!senders_.empty()) {
        AsyncSender* const as = *senders_.begin();
        senders_.erase(senders_.begin());
        as->shutdown_connection();
        monitor_.leave();
        int const err = pthread_join(as->thread(), nullptr);
        if (err != 0) log_warn << "thread_join() failed: " << err;
        monitor_.enter();
        delete as;
    }
    monitor_.leave();
}

size_t AsyncSenderMap::size() const
{
    ov::Critical const crit(monitor_);
    return senders_.size();
}

} // namespace ist
} // namespace orvane
