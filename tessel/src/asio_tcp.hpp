// tessel::AsioTcpSocket, one link to one peer over TCP (or TLS on TCP for the "ssl"
// scheme), its fair send queue tessel::FairSendQueue, and the listener
// tessel::AsioTcpAcceptor.
//
// Every message on the stream is one frame (see frame.hpp).  send() only queues, bounded
// by max_send_q_bytes, and posts the first write of a burst; the event-loop thread does
// all I/O, one read and one write outstanding per socket; a write gathers the datagrams
// next in the queue's fair order.  Every pending operation and
// posted task holds a shared pointer to its socket.  Thread safety: connect, send,
// close, async_receive, stats' queue figures and every completion handler run under the
// event loop's network mutex; state(), id(), mtu() and the addresses take no lock (the
// addresses are fixed before the connected upcall).  The listener's operations take no
// lock: their callers hold the network mutex, also when they delete it.
//
// The read and write handlers and the post-for-send task decide the next operation
// under the network mutex, but start it (the system call that Asio tries at once) after
// they have released it, so that senders are not held up by the loop's system calls.
// Only the loop's thread starts operations that way, and what they use (the receive
// buffer, the datagrams in flight and their buffer list) is touched by that thread
// alone until the operation completes.  A close from another thread while such a start
// is under way leaves the descriptor to the starting thread, which closes it as soon as
// its call has returned (io_guard_), so that a descriptor is never closed, and its
// number reused, under a call that is using it.
#ifndef TESSEL_ASIO_TCP_HPP
#define TESSEL_ASIO_TCP_HPP

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include "asio_protonet.hpp"
#include "frame.hpp"
#include "ov_date.hpp"
#include "tessel/socket.hpp"

namespace tessel {

// Datagrams by segment, served round-robin one per turn in increasing segment order.
// A segment's entry stays once created.  Externally synchronized.
class FairSendQueue {
public:
    void push_back(int segment, const Datagram& dg);
    // Drops the front datagram of the current segment and moves to the next segment.
    void pop_front();
    Datagram&       front() { return queue_.find(current_segment_)->second.front(); }
    const Datagram& front() const { return queue_.find(current_segment_)->second.front(); }
    bool            empty() const { return size_ == 0; }
    size_t          size() const { return size_; }
    size_t          queued_bytes() const { return queued_bytes_; }
    // (segment, datagrams) of every segment, empty ones included, in increasing order.
    std::vector<std::pair<int, size_t>> segments() const;
    void                                clear();

private:
    int get_next_segment() const;

    int                                  current_segment_     = -1;
    int                                  last_pushed_segment_ = -1;
    size_t                               queued_bytes_        = 0;
    size_t                               size_                = 0;
    std::map<int, std::deque<Datagram>>  queue_;
};

class AsioTcpAcceptor;

class AsioTcpSocket : public Socket, public std::enable_shared_from_this<AsioTcpSocket> {
public:
    static constexpr size_t max_send_q_bytes = 1 << 25;
    // Most datagrams and bytes one gathered write takes from the queue.
    static constexpr size_t max_write_datagrams = 64;
    static constexpr size_t max_write_bytes     = 256 * 1024;
    // A deferred close that makes no write progress for this long drops the rest.
    static constexpr long long close_linger_ns = 5000000000LL;

    AsioTcpSocket(AsioProtonet& net, const ov::URI& uri);
    ~AsioTcpSocket() override;

    // Starts connecting (TLS for the "ssl" scheme); the outcome is an upcall.  Throws
    // ov::Exception (the library's number) "error while connecting to remote host ...",
    // ov::NotSet without host or port.
    void connect(const ov::URI& uri) override;
    // At once, or after the queue drained (S_CLOSING).
    void close() override;
    // Logs that the change needs a restart; changes nothing.
    void set_option(const std::string& key, const std::string& value) override;
    // 0 queued; ENOTCONN outside S_CONNECTED; ENOBUFS with max_send_q_bytes or more
    // queued; EMSGSIZE for a datagram longer than the mtu.  Never blocks.
    int  send(int segment, const Datagram& dg) override;
    // Starts reading (once; later calls while reading do nothing); fatal outside
    // S_CONNECTED.
    void        async_receive() override;
    size_t      mtu() const override { return net_.mtu(); }
    std::string local_addr() const override { return local_addr_; }
    std::string remote_addr() const override { return remote_addr_; }
    State       state() const override { return state_.load(std::memory_order_acquire); }
    SocketId    id() const override { return &socket_; }
    SocketStats stats() const override;

    // The post-for-send task: writes the front datagram when the queue is not empty.
    void post_for_send();

private:
    friend class AsioTcpAcceptor;
    typedef asio::ssl::stream<asio::ip::tcp::socket> ssl_stream;

    asio::ip::tcp::socket& lowest() { return ssl_socket_ ? ssl_socket_->next_layer() : socket_; }
    const asio::ip::tcp::socket& lowest() const
    {
        return ssl_socket_ ? ssl_socket_->next_layer() : socket_;
    }
    void set_state(State s) { state_.store(s, std::memory_order_release); }
    bool io_state() const { return state() == S_CONNECTED || state() == S_CLOSING; }

    void connect_handler(const asio::error_code& ec);
    void handshake_handler(const asio::error_code& ec);
    void failed_handler(const asio::error_code& ec, const char* func, int line);
    // Link up: time stamps, connected upcall, reading.
    void connected();
    // Marks a read as outstanding and starts it; caller holds the network mutex.
    void read_one();
    // Starts a read into the receive buffer's free room.
    void async_read();
    // Marks a read as outstanding and the start of an operation as under way; caller holds
    // the network mutex and then calls start_read without it.
    void prepare_read();
    void start_read();
    void read_handler(const asio::error_code& ec, size_t n);
    // Moves the datagrams next in turn into in_flight_, lays out their buffers and marks
    // the start of an operation as under way; caller holds the network mutex and then
    // calls start_write without it.
    void prepare_write();
    void start_write();
    void write_handler(const asio::error_code& ec, size_t n);
    // The write handler's work under the network mutex; true when the next write is to
    // be prepared and started.
    bool write_done(const asio::error_code& ec, size_t n);
    // Ends what prepare_read or prepare_write marked, without the network mutex; closes
    // the descriptor when a close came in meanwhile.
    void end_unlocked_start();
    void arm_close_timer();
    // Closes the descriptor, or leaves that to the thread starting an operation on it.
    void close_socket();
    void close_descriptor();
    void assign_addresses();
    void set_socket_options();
    void init_tstamps();

    AsioProtonet&               net_;
    asio::ip::tcp::socket       socket_;
    std::unique_ptr<ssl_stream> ssl_socket_;
    FairSendQueue               send_q_;
    // Taken from send_q_ for the outstanding write; they count against the bound.
    std::deque<Datagram>             in_flight_;
    size_t                           in_flight_bytes_;
    std::vector<asio::const_buffer>  write_bufs_;
    std::vector<byte_t>              tls_stage_; // the gathered bytes in one piece, for TLS
    ov::datetime::Date          last_queued_tstamp_;
    FrameReader                 recv_;
    ov::datetime::Date          last_delivered_tstamp_;
    std::atomic<State>          state_;
    bool                        reading_;
    // io_starting: an operation is being started without the network mutex (set under it,
    // cleared without it); close_pending: a close came in meanwhile.
    static constexpr int io_starting   = 1;
    static constexpr int close_pending = 2;
    std::atomic<int>            io_guard_;
    asio::steady_timer          close_timer_;
    std::string                 local_addr_;
    std::string                 remote_addr_;
};

class AsioTcpAcceptor : public Acceptor {
public:
    // Pause before accepting again when the process or system is out of descriptors.
    static constexpr long long fd_retry_ns = 100000000LL;

    AsioTcpAcceptor(AsioProtonet& net, const ov::URI& uri);
    ~AsioTcpAcceptor() override;

    // Opens, binds, listens (backlog 128) and starts accepting.  Throws ov::Exception
    // (the library's number) "error while trying to listen '...".
    void        listen(const ov::URI& uri) override;
    std::string listen_addr() const override;
    void        close() override;
    // Not supported: fatal.
    State state() const override;
    // The latest accepted socket, reading started for plain TCP.
    SocketPtr accept() override;
    SocketId  id() const override { return &acceptor_; }

private:
    void start_accept();
    void accept_handler(const std::shared_ptr<AsioTcpSocket>& socket, const asio::error_code& ec);

    AsioProtonet&                  net_;
    asio::ip::tcp::acceptor        acceptor_;
    asio::steady_timer             retry_timer_;
    std::shared_ptr<AsioTcpSocket> accepted_socket_;
    // Handlers hold only a plain pointer: they find this expired once the listener is gone.
    std::shared_ptr<char> alive_;
};

} // namespace tessel

#endif // TESSEL_ASIO_TCP_HPP
