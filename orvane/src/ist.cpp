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
#include "ov_date.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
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

// The published receive address carries this request's token as this option; the
// donor presents it in its handshake response.
const std::string TOKEN_OPTION("ist_token");

std::chrono::nanoseconds peer_timeout(const ov::Config& conf)
{
    std::string v;
    if (!value_of(conf, Receiver::PEER_TIMEOUT, v) || v.empty()) v = Receiver::PEER_TIMEOUT_DEFAULT;
    return std::chrono::nanoseconds(ov::datetime::Period(v).get_nsecs());
}

uint64_t new_token()
{
    std::random_device rd;
    uint64_t           t = 0;
    while (t == 0) t = (uint64_t(rd()) << 32) ^ uint64_t(rd());
    return t;
}

std::string token_text(uint64_t const t)
{
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(t));
    return buf;
}

// The token of a joiner's address, 0 when it publishes none (a joiner of an earlier
// version).
uint64_t token_of(const ov::URI& uri)
{
    std::string const t = uri.get_option(TOKEN_OPTION, "");
    if (t.empty()) return 0;
    uint64_t v   = 0;
    bool     bad = t.size() > 16;
    for (char const c : t) {
        int const d = c >= '0' && c <= '9' ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) bad = true;
        v = (v << 4) | uint64_t(d < 0 ? 0 : d);
    }
    // The text is not echoed: one that is nearly right is nearly the secret.
    if (bad || v == 0)
        ov_throw_error(EINVAL) << "malformed token (" << t.size()
                               << " characters, not 1 to 16 hexadecimal digits, not all zero)";
    return v;
}

// A peer that dies without a word is found out by the kernel's probes: writes to a
// joiner that applies slowly may wait long, but not for a peer that is gone.
void keep_alive(asio::ip::tcp::socket& s, std::chrono::nanoseconds const timeout)
{
    int const fd    = s.native_handle();
    int       on    = 1;
    long const secs = std::max<long>(1, long(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    int       idle  = int(std::max<long>(1, secs / 3));
    int       intvl = int(std::max<long>(1, secs / 9));
    int       cnt   = 3;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
}

struct Unref {
    void operator()(TrxHandle* t) const { t->unref(); }
};
typedef std::unique_ptr<TrxHandle, Unref> TrxPtr;

} // namespace

std::string hide_token(const std::string& addr)
{
    std::string const key = TOKEN_OPTION + "=";
    std::string       out = addr;
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
        at += key.size();
        std::size_t const end = out.find_first_of("&#", at);
        out.replace(at, (end == std::string::npos ? out.size() : end) - at, "(hidden)");
    }
    return out;
}

void register_params(ov::Config& conf)
{
    conf.add(Receiver::PEER_TIMEOUT, Receiver::PEER_TIMEOUT_DEFAULT);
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
const std::string Receiver::PEER_TIMEOUT("ist.peer_timeout");
const char* const Receiver::PEER_TIMEOUT_DEFAULT = "PT60S";

Receiver::Consumer::Consumer()
    : cond_(XELT_PFS_INSTR_TAG_IST_CONSUMER_CONDVAR), trx_(nullptr), done_(false)
{}

Receiver::Receiver(ov::Config& conf, TrxHandle::SlavePool& pool, const char* const node_address,
                   ThreadStarter const start_thread)
    : recv_addr_(), recv_bind_(), io_service_(), acceptor_(io_service_),
      ssl_ctx_(asio::ssl::context::tls), mutex_(XELT_PFS_INSTR_TAG_IST_RECEIVER_MUTEX),
      cond_(XELT_PFS_INSTR_TAG_IST_RECEIVER_CONDVAR), consumers_(), current_seqno_(-1),
      first_seqno_(-1), last_seqno_(-1), conf_(conf), trx_pool_(pool),
      start_thread_(start_thread), thread_(), error_code_(0), version_(-1), token_(0),
      timeout_(0), accept_deadline_(no_deadline()), stop_(false),
      accepted_(false), use_ssl_(false), running_(false), interrupted_(false), ready_(false),
      settled_(false)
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
    close_listener(); // none is left open, but a failed prepare() may have opened it
    ready_       = false;
    interrupted_ = false;
    settled_     = false;
    version_     = version;
    stop_        = false;
    timeout_     = peer_timeout(conf_);
    {
        ov::Lock lock(mutex_);
        accepted_        = false;
        accept_deadline_ = no_deadline();
        error_code_      = 0; // a new transfer, without the verdict of the one before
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
    token_         = new_token();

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
    return recv_addr_ + "?" + TOKEN_OPTION + "=" + token_text(token_);
}

void* Receiver::run_receiver_thread(void* const arg)
{
    ov::PfsThreadScope const scope(XELT_PFS_INSTR_TAG_IST_RECEIVER_THREAD);
    static_cast<Receiver*>(arg)->run();
    return nullptr;
}

namespace {

// Why a connection that was not taken for the transfer was dropped.
std::string reason(const std::exception& e)
{
    if (const asio::system_error* const se = dynamic_cast<const asio::system_error*>(&e)) {
        if (se->code() == asio::error::timed_out) return "it sent nothing in time";
        // The category and number alone ("asio.misc:2") do not say that the peer hung up.
        if (se->code() == asio::error::eof)
            return "it closed the connection before the stream was complete";
        std::ostringstream os;
        os << se->code() << " " << se->code().message();
        return os.str();
    }
    return e.what();
}

} // namespace

void Receiver::run()
{
    int code;
    try {
        code = take_stream();
    } catch (const std::exception& e) {
        code = ENOTRECOVERABLE;
        log_error << "IST receiver failed: " << e.what();
    } catch (...) {
        code = ENOTRECOVERABLE;
        log_error << "IST receiver failed with an unknown exception";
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

int Receiver::accept_one(asio::ip::tcp::socket& conn)
{
    for (;;) {
        Deadline dl;
        {
            ov::Lock lock(mutex_);
            if (interrupted_) return EINTR;
            dl = accept_deadline_;
        }
        // Waits in rounds, so that a deadline set by ready() meanwhile is heeded.  Past
        // the deadline one more short round takes a connection already waiting: a
        // connection dropped before it may have used up the time.
        auto const now  = std::chrono::steady_clock::now();
        bool const past = dl != no_deadline() && now >= dl;
        Deadline const round = past ? now : std::min(dl, now + std::chrono::seconds(1));
        asio::error_code const ec = run_bounded_op(
            io_service_,
            [&](const std::function<void(const asio::error_code&)>& h) { acceptor_.async_accept(conn, h); },
            [&] {
                asio::error_code ignore;
                acceptor_.cancel(ignore);
            },
            &stop_, round);
        if (ec == asio::error::timed_out && past) {
            log_error << "IST receiver: the donor did not connect within "
                      << std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()
                      << " s ('" << PEER_TIMEOUT << "') of this node being ready";
            return ETIMEDOUT;
        }
        if (!ec) return 0;
        if (ec == asio::error::timed_out) continue;
        if (ec == asio::error::operation_aborted) return EINTR;
        ov_throw_error(ec.value()) << "accept() failed" << "', asio error '" << ec.message()
                                   << "': " << ov::extra_error_info(ec);
    }
}

int Receiver::take_stream()
{
    for (;;) {
        asio::ip::tcp::socket                                     socket(io_service_);
        std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> ssl;
        if (use_ssl_) ssl.reset(new asio::ssl::stream<asio::ip::tcp::socket>(io_service_, ssl_ctx_));
        asio::ip::tcp::socket& conn = ssl ? ssl->next_layer() : socket;

        int const acc = accept_one(conn);
        if (acc != 0) return acc;
        {
            ov::Lock lock(mutex_);
            accepted_ = true;
        }
        asio::error_code ec;
        auto const       remote = conn.remote_endpoint(ec);
        std::string const from  = ov::escape_addr(remote.address()) + ":" + std::to_string(remote.port());
        log_info << "IST receiver accepted connection from " << from;

        int code = DROPPED;
        try {
            ov::set_fd_options(conn);
            keep_alive(conn, timeout_);
            if (ssl) {
                bounded_handshake(*ssl, asio::ssl::stream_base::server, io_service_, stop_,
                                  deadline_after(timeout_));
            }
            code = ssl ? transfer(*ssl, from) : transfer(conn, from);
        } catch (const asio::system_error& e) {
            if (stop_) return 0; // finished(): run() tells an interruption
            log_warn << "IST receiver dropped the connection from " << from << ": " << reason(e);
        }
        if (code != DROPPED) return code;
        asio::error_code ignore;
        conn.close(ignore);
        ov::Lock lock(mutex_);
        accepted_ = false;
    }
}

template <class S> int Receiver::transfer(S& stream, const std::string& from)
{
    // The opening, and before the first write set anything that breaks the protocol,
    // drops the connection: it may be anyone's that reached the port.  The stream of
    // the donor that presents this request's token is the transfer from then on.
    bool taken = false;
    try {
        Bounded<S> s(stream, io_service_, stop_, timeout_);
        Proto      p(trx_pool_, version_, keep_keys(conf_), max_ws_size(conf_));
        p.send_handshake(s);
        uint64_t const token = p.recv_handshake_response(s);
        if (token != 0 && token != token_) {
            log_warn << "IST receiver: the connection from " << from << " presents the token "
                     << "of another state request; refused";
            try {
                p.send_ctrl(s, int8_t(-ESTALE));
            } catch (const std::exception&) {
                // it goes all the same
            }
            return DROPPED;
        }
        if (token == 0) {
            // A donor of an earlier version presents none.  Over TLS its certificate
            // names it a member; in clear nothing does, and anyone who reaches the
            // port could stream anything.
            if (!use_ssl_) {
                log_warn << "IST receiver: the connection from " << from << " presents no "
                         << "token of this state request (a stranger, or a donor of an "
                         << "earlier version, which serves this node over TLS only); refused";
                try {
                    p.send_ctrl(s, int8_t(-EPERM));
                } catch (const std::exception&) {
                    // it goes all the same
                }
                return DROPPED;
            }
            log_warn << "IST receiver: the donor at " << from << " presents no token (a donor "
                     << "of an earlier version, with a certificate of the group); its "
                     << "stream is taken";
        }
        taken = token != 0;
        p.send_ctrl(s, Ctrl::C_OK);

        {
            ov::Lock lock(mutex_);
            while (!ready_) {
                if (interrupted_) return 0;
                lock.wait(cond_);
            }
        }
        return receive(p, s, taken);
    } catch (const std::exception& e) {
        // Anything but the network's and the protocol's errors is this node's own
        // failure (run() reports it).
        if (dynamic_cast<const asio::system_error*>(&e) == nullptr &&
            dynamic_cast<const ov::Exception*>(&e) == nullptr) {
            throw;
        }
        bool interrupted;
        {
            ov::Lock lock(mutex_);
            interrupted = interrupted_;
        }
        if (interrupted) return 0; // finished() cut the connection short
        if (!taken && current_seqno_.load() == first_seqno_.load()) {
            log_warn << "IST receiver dropped the connection from " << from << ": " << reason(e);
            return DROPPED;
        }
        if (const asio::system_error* const se = dynamic_cast<const asio::system_error*>(&e)) {
            std::ostringstream os;
            os << se->code();
            // The category and number alone ("asio.misc:2") do not tell an operator that
            // the donor hung up.
            log_error << "got error while reading ist stream: " << os.str() << " ("
                      << se->what()
                      << (se->code() == asio::error::eof
                              ? ": the donor closed the connection before the stream was complete"
                              : "")
                      << ")"
                      << (se->code() == asio::error::timed_out
                              ? std::string(" (the donor sent nothing for ") +
                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                       timeout_).count()) +
                                    " s, '" + PEER_TIMEOUT + "')"
                              : std::string());
            return se->code() == asio::error::timed_out ? ETIMEDOUT : se->code().value();
        }
        if (const ov::Exception* const oe = dynamic_cast<const ov::Exception*>(&e)) {
            if (oe->get_errno() != EINTR) {
                log_error << "got exception while reading ist stream: " << e.what();
            }
            return oe->get_errno();
        }
        throw;
    }
}

template <class P, class S> int Receiver::receive(P& p, S& s, bool taken)
{
    xelt_seqno_t const first = current_seqno_.load();
    // An empty range has nothing to report on (its share would print as nan).
    long const                          total = long(last_seqno_.load() - first + 1);
    std::unique_ptr<ov::Progress<long>> progress(
        total > 0 ? new ov::Progress<long>("Receiving IST", " events", total, 16) : nullptr);
    for (;;) {
        TrxPtr trx(p.recv_trx(s));
        if (trx) {
            if (trx->global_seqno() != current_seqno_.load()) {
                if (!taken && current_seqno_.load() == first_seqno_.load()) {
                    ov_throw_error(EPROTO) << "its first write set is " << trx->global_seqno()
                                           << ", not " << current_seqno_.load();
                }
                log_error << "unexpected trx seqno: " << trx->global_seqno()
                          << " expected: " << current_seqno_.load();
                return EINVAL;
            }
            taken = true;
            ++current_seqno_;
            if (progress) progress->update(1);
        } else if (current_seqno_.load() <= last_seqno_.load()) {
            // The donor of this request streams to its own position, which is never
            // short of the one this request was made at.
            return 0; // the missing write sets are the transfer's error (settle())
        }
        // The donor's stream may go beyond the range: it ends at the donor's position
        // when it served the request, which a request made again in a later primary
        // view has moved on.  All of it is this node's to apply.

        ov::Lock lock(mutex_);
        while (consumers_.empty()) {
            if (interrupted_) return 0;
            lock.wait(cond_);
        }
        Consumer* const c = consumers_.back();
        consumers_.pop_back();
        bool const eof = !trx;
        // The transfer's verdict is in place before anyone learns of its end.
        if (eof) settle(0);
        c->trx_  = trx.release();
        c->done_ = true;
        c->cond_.signal();
        if (eof) {
            log_debug << "eof received, closing socket";
            if (progress) progress->finish();
            return 0;
        }
    }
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
    ov::Lock lock(mutex_);
    running_ = false;
    settle(code);
    // A donor of a request that this one superseded, still on its way, is refused: it
    // ended its part in the group when it started its sender, so its failure
    // concerns no one.
    asio::error_code ignore;
    acceptor_.close(ignore);
    pop_consumers();
}

void Receiver::close_listener()
{
    ov::Lock lock(mutex_);
    if (running_) return; // the thread's own, which closes it when it ends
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
    // From now on the donor is awaited within the bound: before, the snapshot (or the
    // group's answer) may take as long as it takes.
    accept_deadline_ = deadline_after(timeout_);
    cond_.signal();
}

void Receiver::interrupt()
{
    // Every socket operation of the thread looks at the stop flag between short
    // slices; the waits on the condition at interrupted_.
    stop_ = true;
    ov::Lock lock(mutex_);
    interrupted_ = true;
    cond_.signal();
}

xelt_seqno_t Receiver::finished()
{
    if (recv_addr_.empty()) {
        log_debug << "IST was not prepared before calling finished()";
        return current_seqno_.load() - 1;
    }

    interrupt();

    int const err = pthread_join(thread_, nullptr);
    if (err != 0) log_warn << "Failed to join IST receiver thread: " << err;

    {
        ov::Lock lock(mutex_);
        asio::error_code ignore;
        acceptor_.close(ignore);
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
      conf_(conf), trovel_(cache), peer_(peer), token_(0), timeout_(peer_timeout(conf)),
      version_(version), use_ssl_(false), holds_pin_(false), stop_(false)
{
    // The address comes from the network: whatever is wrong with it is a clear error
    // here, before anything is connected or pinned for it.
    std::string scheme;
    try {
        ov::URI const uri(peer, true);
        scheme = uri.get_scheme();
        if (uri.get_host().empty() || uri.get_port().empty()) throw ov::NotSet();
        token_ = token_of(uri);
    } catch (const ov::NotSet&) {
        ov_throw_error(EINVAL) << "IST sender, failed to connect '" << hide_token(peer)
                               << "': the address lacks a scheme, a host or a port";
    } catch (const ov::NotFound&) {
        ov_throw_error(EINVAL) << "IST sender, failed to connect '" << hide_token(peer)
                               << "': the address lacks a scheme, a host or a port";
    } catch (const ov::Exception& e) {
        ov_throw_error(EINVAL) << "IST sender, failed to connect '" << hide_token(peer) << "': " << e.what();
    }
    std::string key;
    if (scheme != ov::scheme::ssl && value_of(conf_, SSL_KEY, key) && !key.empty()) {
        // A donor set up for TLS never streams its cache in clear.
        ov_throw_error(EINVAL) << "IST sender, failed to connect '" << hide_token(peer)
                               << "': TLS is configured ('" << SSL_KEY
                               << "' is set) but the joiner's address is not ssl://";
    }
    use_ssl_ = scheme == ov::scheme::ssl;
}

void Sender::connect()
{
    ov::URI const uri(peer_, true);
    Deadline const dl = deadline_after(timeout_);
    try {
        asio::ip::tcp::endpoint const ep = resolve(io_service_, uri);
        asio::ip::tcp::socket*        sock = &socket_;
        if (use_ssl_) {
            log_info << "IST sender using ssl";
            ov::ssl_prepare_context(conf_, ssl_ctx_, true);
            ssl_stream_.reset(new asio::ssl::stream<asio::ip::tcp::socket>(io_service_, ssl_ctx_));
            sock = &ssl_stream_->next_layer();
        }
        asio::error_code const ec = run_bounded_op(
            io_service_,
            [&](const std::function<void(const asio::error_code&)>& h) { sock->async_connect(ep, h); },
            [&] {
                asio::error_code ignore;
                sock->cancel(ignore);
            },
            &stop_, dl);
        if (ec) throw asio::system_error(ec, "connect");
        ov::set_fd_options(*sock);
        keep_alive(*sock, timeout_);
        if (use_ssl_) {
            bounded_handshake(*ssl_stream_, asio::ssl::stream_base::client, io_service_, stop_, dl);
        }
    } catch (const asio::system_error& e) {
        ov_throw_error(e.code().value()) << "IST sender, failed to connect '" << hide_token(peer_)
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
    stop_ = true;
}

template <class S> void Sender::send_on(S& stream, xelt_seqno_t first, xelt_seqno_t const last)
{
    // Nothing is allocated from this pool: the sending side only names one.
    TrxHandle::SlavePool pool(int(sizeof(TrxHandle)), 0, "");
    Proto                p(pool, version_, keep_keys(conf_));
    // The joiner opens at once; after that its reading waits for its own appliers,
    // and writes to it wait as long as the connection lives (the keepalive finds a
    // joiner that is gone).
    Bounded<S> s(stream, io_service_, stop_, timeout_);

    p.recv_handshake(s);
    p.send_handshake_response(s, token_);
    int8_t const code = p.recv_ctrl(s);
    if (code < 0) {
        ov_throw_error(EPROTO) << "ist send failed, peer reported error: " << int(code);
    }
    s.set_bound(std::chrono::nanoseconds(0));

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
    if (!socket_.is_open() && !(ssl_stream_ && ssl_stream_->next_layer().is_open())) connect();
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

    log_info << "async IST sender starting to serve " << hide_token(peer) << " sending " << as->first()
             << "-" << as->last();
    bool served = false;
    try {
        as->send(as->first(), as->last());
        served = true;
    } catch (const ov::Exception& e) {
        log_error << "async IST sender failed to serve " << hide_token(peer) << ": " << e.what();
    } catch (const std::exception& e) {
        log_error << "async IST sender, failed to serve " << hide_token(peer) << ": " << e.what();
    } catch (...) {
        log_error << "async IST sender, failed to serve " << hide_token(peer);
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
