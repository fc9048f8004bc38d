// tessel::Socket and tessel::Acceptor: the transports' view of one link to a peer and of
// the listener that accepts links, as the event loop (tessel::Protonet) creates them.
//
// Results come back as upcalls through the event loop's dispatch with the socket's or
// listener's id(): a socket reports "connected" (empty datagram, error 0), "failed"
// (empty datagram, the error number, once per link) and "data" (one datagram per frame);
// a listener reports "accepted" (empty datagram, error 0), after which accept() hands
// out the new socket.  Sockets are shared: pending operations keep them alive after the
// owner let go.  Thread safety: operations are called with the network mutex held unless
// an implementation says otherwise; state(), id(), mtu() and the addresses take no lock.
#ifndef TESSEL_SOCKET_HPP
#define TESSEL_SOCKET_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ov_uri.hpp"
#include "tessel/datagram.hpp"

namespace tessel {

// Identity of a socket or listener: constant for the object's life, compared with the
// id of upcalls.
typedef const void* SocketId;

struct SocketStats {
    int64_t rtt                  = 0;
    int64_t rttvar               = 0;
    int64_t rto                  = 0;
    int64_t lost                 = 0;
    int64_t last_data_recv       = 0;
    int64_t cwnd                 = 0;
    int64_t last_queued_since    = 0; // ns since a frame was last queued
    int64_t last_delivered_since = 0; // ns since a frame was last delivered up
    int64_t send_queue_length    = 0;
    int64_t send_queue_bytes     = 0;
    std::vector<std::pair<int, size_t>> send_queue_segments; // (segment, datagrams)
};

class Socket {
public:
    enum State { S_CLOSED = 0, S_CONNECTING = 1, S_CONNECTED = 2, S_FAILED = 3, S_CLOSING = 4 };

    // URI option names the group transport puts into socket URIs.
    static const std::string OptIfAddr;      // "socket.if_addr"
    static const std::string OptMcastTTL;    // "socket.mcast_ttl"
    static const std::string OptNonBlocking; // "socket.non_blocking"

    virtual ~Socket() = default;
    Socket(const Socket&)            = delete;
    Socket& operator=(const Socket&) = delete;

    virtual void connect(const ov::URI& uri) = 0;
    virtual void close()                     = 0;
    virtual void set_option(const std::string& key, const std::string& value) = 0;
    // 0 when queued or sent, else an error number (ENOTCONN, ENOBUFS, EMSGSIZE, ...).
    [[nodiscard]] virtual int send(int segment, const Datagram& dg) = 0;
    virtual void              async_receive()                       = 0;
    virtual size_t            mtu() const                           = 0;
    virtual std::string       local_addr() const                    = 0;
    virtual std::string       remote_addr() const                   = 0;
    virtual State             state() const                         = 0;
    virtual SocketId          id() const                            = 0;
    virtual SocketStats       stats() const                         = 0;

    const ov::URI& uri() const { return uri_; }

protected:
    explicit Socket(const ov::URI& uri) : uri_(uri) {}

    const ov::URI uri_;
};

typedef std::shared_ptr<Socket> SocketPtr;

class Acceptor {
public:
    enum State { S_CLOSED = 0, S_LISTENING = 1, S_FAILED = 2 };

    virtual ~Acceptor() = default;
    Acceptor(const Acceptor&)            = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    virtual void        listen(const ov::URI& uri) = 0;
    virtual std::string listen_addr() const        = 0;
    virtual void        close()                    = 0;
    virtual State       state() const              = 0;
    // The socket of the latest accepted upcall (the same one until the next).
    virtual SocketPtr accept()   = 0;
    virtual SocketId  id() const = 0;

    const ov::URI& uri() const { return uri_; }

protected:
    explicit Acceptor(const ov::URI& uri) : uri_(uri) {}

    const ov::URI uri_;
};

} // namespace tessel

#endif // TESSEL_SOCKET_HPP
