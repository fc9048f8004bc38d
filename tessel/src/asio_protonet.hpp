// tessel::AsioProtonet: the network event loop over an Asio I/O context.
//
// Owns the I/O context, the one timer that serves every registered stack's timers and
// the end of each event_loop period, and the TLS context of the stack's "ssl" links
// (prepared only when SSL is on).  Creates the TCP, TLS and UDP sockets and the TCP
// listener; they keep a reference to this loop, which must outlive them and every
// pending handler.  Thread safety: one thread at a time runs event_loop; interrupt may
// be called from any thread; everything done to sockets and stacks happens under the
// network mutex (enter/leave, recursive), which socket handlers take themselves.
//
// A write that a socket starts from outside the loop's thread (a sender holding the
// network mutex) is posted to the loop only when that thread leaves the mutex for the
// last time: woken earlier, the loop would only block on the mutex and sleep again.
// When nothing is ready the loop polls a little before it sleeps (run_until_stopped).
#ifndef TESSEL_ASIO_PROTONET_HPP
#define TESSEL_ASIO_PROTONET_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include "ov_config.hpp"
#include "ov_date.hpp"
#include "tessel/datagram.hpp"
#include "tessel/protonet.hpp"
#include "tessel/socket.hpp"

namespace tessel {

class AsioTcpSocket;

class AsioProtonet : public Protonet {
public:
    // How often the loop polls, yielding in between (about 1.5 us each), when nothing
    // is ready before it sleeps until the next event.
    static constexpr int idle_polls = 64;
    // How often enter() tries the network mutex again, pausing in between (about 40 ns
    // each), before it sleeps on it.
    static constexpr int enter_spins = 2000;

    // Reads "socket.checksum" (unset: 2; the effective number is written back) and
    // decides SSL ("socket.ssl", else "socket.ssl_key" or "socket.ssl_cert" set); with
    // SSL on, sets "socket.ssl" to "YES" and prepares the TLS context.  ov::NotFound for
    // an unregistered key; the registry's and the TLS set-up's errors pass.
    AsioProtonet(ov::Config& conf, int version);
    ~AsioProtonet() override;

    // An AsioTcpSocket for "tcp" and "ssl", an AsioUdpSocket for "udp"; fatal "scheme
    // '<s>' not implemented" otherwise, ov::NotSet without scheme.  Only constructed.
    SocketPtr socket(const ov::URI& uri) override;
    // A new TCP listener for uri, owned by the caller.
    Acceptor* acceptor(const ov::URI& uri) override;
    // Runs the I/O context for about period, firing due stack timers on the way;
    // returns early after interrupt().  Exceptions of handlers and timers pass out; the
    // loop stays usable.
    void   event_loop(const ov::datetime::Period& period) override;
    void   interrupt() override;
    size_t mtu() const override { return mtu_; }
    // The network mutex, counting this thread's nesting so that leave() knows the last one.
    // enter() spins a little on a held mutex before it sleeps.
    void enter() override OV_NO_THREAD_SAFETY_ANALYSIS;
    void leave() override OV_NO_THREAD_SAFETY_ANALYSIS;

    // Has the loop run socket's post_for_send: posted at once from the loop's thread,
    // else when the calling thread leaves the network mutex (or runs the loop itself).
    // Caller holds the network mutex.
    void post_for_send(const std::shared_ptr<AsioTcpSocket>& socket);

    // The timer's completion.
    void handle_wait(const asio::error_code& ec);

    asio::io_context&     io_service() { return io_service_; }
    asio::ssl::context&   ssl_context() { return ssl_context_; }
    NetHeader::checksum_t checksum() const { return checksum_; }

private:
    // Runs the due timers; the delay until the next one, capped by period, never negative.
    ov::datetime::Period handle_timers_helper(const ov::datetime::Period& period);
    void                 arm(const ov::datetime::Period& delay);
    // Runs handlers until the I/O context is stopped, polling idle_polls times before
    // each sleep.
    void run_until_stopped();
    // Posts the writes held back by post_for_send; caller holds the network mutex.
    void post_deferred();

    ov::RecursiveMutex    mutex_;
    ov::datetime::Date    poll_until_;
    asio::io_context      io_service_;
    asio::steady_timer    timer_;
    asio::ssl::context    ssl_context_;
    size_t                mtu_;
    NetHeader::checksum_t checksum_;
    // Under the network mutex: its holder's nesting depth and the writes held back.
    int                                         depth_;
    std::vector<std::shared_ptr<AsioTcpSocket>> deferred_;
};

} // namespace tessel

#endif // TESSEL_ASIO_PROTONET_HPP
