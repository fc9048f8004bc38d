// Incremental state transfer over TCP or TLS: the joiner's receiver, which listens,
// takes the stream of the donor that presents its request's token (dropping any other
// connection) and hands the received write sets to applier threads, and the donor's
// senders, which connect in their own threads and stream a pinned range of the
// write-set cache to a joiner.  Every socket wait on either side is bounded.
//
// The replicator owns one Receiver and one AsyncSenderMap.  Receiver: prepare(),
// ready() and finished() come from the joiner's flow (one thread); recv() from any
// number of applier threads; the state below is under `mutex_`, except what the
// receiver thread alone writes (noted).  AsyncSenderMap: run(), cancel() and the
// senders' own remove() are safe for concurrent use (under `monitor_`); a sender
// belongs to whoever took it out of the set.
#ifndef ORVANE_IST_HPP
#define ORVANE_IST_HPP

#include "ist_bounded.hpp"
#include "ist_proto.hpp"
#include "trx_handle.hpp"

#include "ov_config.hpp"
#include "ov_cond.hpp"
#include "ov_monitor.hpp"
#include "ov_mutex.hpp"
#include "ov_thread.hpp"

#include "trovel.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane {
namespace ist {

using ov::ThreadStarter;

// Registers "ist.recv_addr", "ist.recv_bind" and "ist.keep_keys" without values.
void register_params(ov::Config& conf);

// "ist.keep_keys" as a boolean, true when it has no value.
bool keep_keys(const ov::Config& conf);
// "repl.max_ws_size" when registered with a value, else Proto::MAX_WS_SIZE.
int64_t max_ws_size(const ov::Config& conf);

class Receiver {
public:
    static const std::string RECV_ADDR; // "ist.recv_addr"
    static const std::string RECV_BIND; // "ist.recv_bind"
    // How long either side waits for its peer's next message: the donor's connection
    // once this node is ready, each opening step, each read.
    static const std::string PEER_TIMEOUT; // "ist.peer_timeout"
    static const char* const PEER_TIMEOUT_DEFAULT;

    // `conf` and `pool` must outlive the receiver.  With "ist.recv_addr" unset, takes
    // the host of `node_address` (when given) as its value.
    Receiver(ov::Config& conf, TrxHandle::SlavePool& pool, const char* node_address,
             ThreadStarter start_thread = ::pthread_create);
    // finished() must have been called after every prepare().
    ~Receiver();

    Receiver(const Receiver&)            = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Opens the listener and starts the receiver thread for global seqnos first..last
    // (at least: the donor's stream may go on beyond `last`) at protocol `version`;
    // returns the address to publish, with the listener's real port and this
    // preparation's token as an option.  Throws ov::Exception with nothing left
    // published on failure.
    [[nodiscard]] std::string prepare(xelt_seqno_t first, xelt_seqno_t last, int version);
    // Lets the thread hand out write sets; from now on the donor has "ist.peer_timeout"
    // to connect.
    void ready();
    // Blocks until this caller gets a write set (stored in *trx, owned by the caller;
    // returns 0) or the transfer is over (EINTR).  Throws ov::Exception "IST receiver
    // reported error" with the error number of a failed transfer.
    [[nodiscard]] int recv(TrxHandle** trx);
    // Stops the transfer in any prepared state, joins the thread, closes the listener;
    // returns the last global seqno received.
    xelt_seqno_t finished();
    // Closes the listener unless the thread runs (it closes it when it ends).
    void close_listener();
    // Ends every wait of the thread, on a socket or for consumers (finished() does).
    void interrupt();

    xelt_seqno_t current_seqno() const { return current_seqno_.load(); }
    xelt_seqno_t first_seqno() const { return first_seqno_.load(); }
    xelt_seqno_t last_seqno() const { return last_seqno_.load(); }
    bool         running() const { return running_.load(); }
    // A donor's connection is being served.
    [[nodiscard]] bool accepted();

private:
    struct Consumer {
        Consumer();
        ov::CondWithPFS cond_;
        TrxHandle*      trx_;
        bool            done_; // handed a write set or the end
    };

    static void* run_receiver_thread(void* arg);
    void         run();
    // Accepts connections until one carries this request's stream (or, from a donor
    // of an earlier version, one without a token); the code of the thread's end.
    int          take_stream();
    // One connection into `conn`: 0, EINTR when stopped, ETIMEDOUT past the bound.
    int          accept_one(asio::ip::tcp::socket& conn);
    // The transfer over one accepted connection: the code of the thread's end, or
    // DROPPED for a connection that is not this request's donor's.
    template <class S> int transfer(S& stream, const std::string& from);
    template <class P, class S> int receive(P& p, S& s, bool taken);
    static constexpr int DROPPED = -1;
    // The thread's end: records `code`, wakes every consumer.
    void         end(int code);
    void         pop_consumers(); // callers hold mutex_
    // Stores the transfer's error once (a missing range is EPROTO); callers hold mutex_.
    void         settle(int code);
    std::string  address(const std::string& key_value, bool log_bind);

    std::string             recv_addr_;
    std::string             recv_bind_;
    asio::io_context        io_service_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ssl::context      ssl_ctx_;
    ov::MutexWithPFS        mutex_;
    ov::CondWithPFS         cond_;
    std::vector<Consumer*>  consumers_; // last in, first out
    // Written by the receiver thread (and prepare() before it runs); read without a
    // lock by status readers.
    std::atomic<xelt_seqno_t> current_seqno_;
    std::atomic<xelt_seqno_t> first_seqno_;
    std::atomic<xelt_seqno_t> last_seqno_;
    ov::Config&               conf_;
    TrxHandle::SlavePool&     trx_pool_;
    ThreadStarter             start_thread_;
    pthread_t                 thread_;
    int                       error_code_;
    int                       version_;
    // This preparation's secret, published with the receive address; the donor of
    // this request presents it (written by prepare() before the thread runs).
    uint64_t                  token_;
    std::chrono::nanoseconds  timeout_;        // "ist.peer_timeout"
    Deadline                  accept_deadline_; // under mutex_: set by ready()
    std::atomic<bool>         stop_;           // finished(): every socket wait ends
    bool                      accepted_;       // under mutex_: a connection is served
    bool                      use_ssl_;
    std::atomic<bool>         running_;
    bool                      interrupted_;
    bool                      ready_;
    bool                      settled_; // the transfer's error is stored
};

class AsyncSenderMap;

class Sender {
public:
    // Checks `peer` (tcp:// or ssl://, with host and port; TLS verifies the joiner's
    // certificate) and takes the token it carries; connects nothing yet.  Throws
    // ov::Exception EINVAL "IST sender, failed to connect '<peer>': ..." for an
    // address that lacks a part or carries a malformed token, or that is in clear
    // while "socket.ssl_key" is set.  `conf` and `cache` must outlive it.
    Sender(const ov::Config& conf, trovel::Trovel& cache, const std::string& peer, int version);
    // Closes the connection; releases the cache pin when it holds one.
    virtual ~Sender();

    Sender(const Sender&)            = delete;
    Sender& operator=(const Sender&) = delete;

    // Connects and, over TLS, shakes hands, within "ist.peer_timeout"; throws
    // "IST sender, failed to connect ...".  send() connects first when this was not
    // called.
    void connect();
    // The donor's conversation for global seqnos first..last.  A cache that no longer
    // holds the next seqno sends the joiner -ENODATA and throws ENODATA.
    void send(xelt_seqno_t first, xelt_seqno_t last);
    // Ends a running connect() or send() from another thread within a short slice.
    void shutdown_connection();

    // Set by the sender map while this sender holds the cache pin of its range.
    void hold_pin(bool h) { holds_pin_ = h; }

private:
    template <class S> void send_on(S& stream, xelt_seqno_t first, xelt_seqno_t last);

    asio::io_context                                         io_service_;
    asio::ip::tcp::socket                                    socket_;
    asio::ssl::context                                       ssl_ctx_;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> ssl_stream_;
    const ov::Config&                                        conf_;
    trovel::Trovel&                                          trovel_;
    std::string                                              peer_;
    uint64_t                                                 token_; // presented, 0: none
    std::chrono::nanoseconds                                 timeout_;
    int                                                      version_;
    bool                                                     use_ssl_;
    bool                                                     holds_pin_;
    std::atomic<bool>                                        stop_;
};

class AsyncSender : public Sender {
public:
    AsyncSender(const ov::Config& conf, trovel::Trovel& cache, const std::string& peer,
                xelt_seqno_t first, xelt_seqno_t last, AsyncSenderMap& asmap, int version);

    const std::string& peer() const { return peer_; }
    xelt_seqno_t       first() const { return first_; }
    xelt_seqno_t       last() const { return last_; }
    AsyncSenderMap&    asmap() { return asmap_; }
    pthread_t&         thread() { return thread_; }

private:
    std::string       peer_;
    xelt_seqno_t      first_;
    xelt_seqno_t      last_;
    AsyncSenderMap&   asmap_;
    pthread_t         thread_;
};

class AsyncSenderMap {
public:
    explicit AsyncSenderMap(trovel::Trovel& cache, ThreadStarter start_thread = ::pthread_create);
    // cancel() must have run.
    ~AsyncSenderMap() = default;

    AsyncSenderMap(const AsyncSenderMap&)            = delete;
    AsyncSenderMap& operator=(const AsyncSenderMap&) = delete;

    // Starts a sender's thread, which connects to `peer` and streams; the caller's
    // thread never waits on the joiner.  The caller pinned the cache from `first`
    // (seqno_lock); the pin passes to the sender once its thread runs and stays with
    // the caller when this throws (an address that does not read, or the thread).
    void run(const ov::Config& conf, const std::string& peer, xelt_seqno_t first,
             xelt_seqno_t last, int version);
    // Takes `as` out of the set; ov::NotFound when it is not there.
    void remove(AsyncSender* as);
    // Stops and deletes every running sender.
    void cancel();
    // Senders still running.
    size_t size() const;

private:
    static void* run_async_sender(void* arg);

    std::set<AsyncSender*> senders_;
    ov::Monitor            monitor_;
    trovel::Trovel&        trovel_;
    ThreadStarter          start_thread_;
};

// `addr` with the value of its transfer token replaced, for log lines: the token is what
// a donor presents to be taken, so it is never written out.
std::string hide_token(const std::string& addr);

} // namespace ist
} // namespace orvane

#endif // ORVANE_IST_HPP
