// tessel::AsioUdpSocket: the datagram socket of the optional UDP multicast channel.
//
// One socket either joins an IPv4 multicast group and sends to it, or binds a unicast
// address and sends to the address it was given.  Each UDP datagram carries one frame
// (see frame.hpp).  send() is synchronous on a non-blocking descriptor and never waits;
// one receive is outstanding, and each valid frame goes up as a data upcall; bad
// datagrams are dropped with a WARN line and receiving goes on.  No connected or failed
// upcalls.  A pending receive holds a shared pointer to the socket.  Thread safety:
// connect, send, close, async_receive and the delivery of a received frame run under
// the event loop's network mutex; mtu, state, id, stats, set_option and the addresses
// take no lock.
#ifndef TESSEL_ASIO_UDP_HPP
#define TESSEL_ASIO_UDP_HPP

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "asio_protonet.hpp"
#include "tessel/socket.hpp"

namespace tessel {

class AsioUdpSocket : public Socket, public std::enable_shared_from_this<AsioUdpSocket> {
public:
    AsioUdpSocket(AsioProtonet& net, const ov::URI& uri);
    ~AsioUdpSocket() override;

    // Opens and binds (joining the group for a multicast address), starts receiving.
    // Fatal unless S_CLOSED and for an IPv6 group; every other error passes: ov::NotSet,
    // ov::NotFound for unreadable options, std::out_of_range for the TTL, the library's
    // errors.
    void connect(const ov::URI& uri) override;
    void close() override;
    void set_option(const std::string&, const std::string&) override {}
    // 0, or the error number of a failed send (after a WARN line).
    int  send(int segment, const Datagram& dg) override;
    void async_receive() override;
    size_t mtu() const override { return 1 << 15; }
    // "udp://<address>:<port>" of the descriptor; the library's error on a closed one.
    std::string local_addr() const override;
    // Always the library's error: the descriptor is never connected.
    std::string remote_addr() const override;
    State       state() const override { return state_.load(std::memory_order_acquire); }
    SocketId    id() const override { return &socket_; }
    SocketStats stats() const override { return SocketStats(); }

private:
    void read_handler(const asio::error_code& ec, size_t n);

    AsioProtonet&           net_;
    std::atomic<State>      state_;
    asio::ip::udp::socket   socket_;
    asio::ip::udp::endpoint target_ep_;
    asio::ip::udp::endpoint source_ep_;
    std::vector<byte_t>     recv_buf_;
};

} // namespace tessel

#endif // TESSEL_ASIO_UDP_HPP
