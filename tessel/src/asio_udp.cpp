// UDP socket: multicast join or unicast bind, synchronous gathered sends, checked
// receives.

#include "asio_udp.hpp"

#include <array>
#include <stdexcept>
#include <typeinfo>

#include <asio/ip/multicast.hpp>

#include "frame.hpp"
#include "ov_asio.hpp"
#include "ov_asio_ssl.hpp"
#include "ov_convert.hpp"
#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "tessel/conf.hpp"

namespace tessel {

namespace {

// Sends and receives datagram frames over UDP. connect() resolves the target, joins a group or
// binds a local address, and arms the first receive; send() puts a frame header in front of a
// datagram and writes both to the stored target. read_handler() checks an arrived frame,
// dispatches it upwards and arms the next receive, until the state is S_CLOSED. The object must
// already be owned by a shared_ptr when connect() runs, because async_receive() calls
// shared_from_this().
bool is_multicast(const asio::ip::udp::endpoint& ep)
{
    return ep.address().is_v4() ? ep.address().to_v4().is_multicast()
                                : ep.address().to_v6().is_multicast();
}

std::string endpoint_uri(const asio::ip::udp::endpoint& ep)
{
    return uri_string(ov::scheme::udp, ov::escape_addr(ep.address()), std::to_string(ep.port()));
}

} // namespace

AsioUdpSocket::AsioUdpSocket(AsioProtonet& net, const ov::URI& uri)
    : Socket(uri), net_(net), state_(S_CLOSED), socket_(net.io_service()),
      target_ep_(asio::ip::address_v4::any(), 0), source_ep_(),
      recv_buf_((1 << 15) + NetHeader::serial_size(), 0)
{}

AsioUdpSocket::~AsioUdpSocket()
{
    try {
        // close() throws when the system reports an error, and an exception leaving a destructor
        // would end the program.
        close();
    } catch (...) {
        // The descriptor is released below all the same.
    }
}

void AsioUdpSocket::connect(const ov::URI& uri)
{
    if (state() != S_CLOSED) ov_throw_fatal << "state() == S_CLOSED" << ": ";
    Critical<AsioProtonet> crit(net_);

    const std::string       host = ov::unescape_addr(uri.get_host());
    const std::string&      port = uri.get_port();
    asio::ip::udp::resolver resolver(net_.io_service());
    const asio::ip::udp::resolver::results_type r =
        resolver.resolve(host, port, asio::ip::resolver_base::address_configured);
    // resolve() throws when it finds nothing, so there is a first entry to take; further results
    // are ignored.
    const asio::ip::udp::endpoint ep = r.begin()->endpoint();
    target_ep_                       = ep;

    socket_.open(ep.protocol());
    // Must precede bind(): it lets several sockets on one host share the group's port.
    socket_.set_option(asio::ip::udp::socket::reuse_address(true));
    socket_.set_option(asio::socket_base::linger(true, 1));
    ov::set_fd_options(socket_);
    // With this set, send_to() in send() reports a full socket buffer as an error instead of
    // waiting for room.
    socket_.non_blocking(true);

    // The fallback has the target's address family, so the unicast bind() below matches the
    // protocol the socket was opened with.
    const std::string any = ep.address().is_v4() ? "0.0.0.0" : "::";
    const asio::ip::address if_addr =
        asio::ip::make_address(ov::unescape_addr(uri.get_option(OptIfAddr, any)));

    if (is_multicast(ep)) {
        if (!ep.address().is_v4()) ov_throw_fatal << "mcast interface not implemented";
        if (!if_addr.is_v4()) throw std::bad_cast();
        socket_.set_option(asio::ip::multicast::join_group(ep.address().to_v4(), if_addr.to_v4()));
        // Joining only selects where the group is received; the interface for outgoing multicasts
        // is a separate setting.
        socket_.set_option(asio::ip::multicast::outbound_interface(if_addr.to_v4()));
        const bool loop = ov::from_string<bool>(uri.get_option("socket.if_loop", "false"));
        socket_.set_option(asio::ip::multicast::enable_loopback(loop));
        const int ttl = ov::from_string<int>(uri.get_option(OptMcastTTL, "1"));
        socket_.set_option(asio::ip::multicast::hops(ttl));
        socket_.bind(ep);
    } else {
        // The local side takes the port of the target URI, so both ends of a unicast pair use the
        // same port number.
        socket_.bind(asio::ip::udp::endpoint(if_addr, ov::from_string<unsigned short>(port)));
    }

    async_receive();
    // Set in the same critical section that armed the receive, so a handler waiting for the lock
    // with a frame finds S_CONNECTED.
    state_.store(S_CONNECTED, std::memory_order_release);
}

void AsioUdpSocket::close()
{
    Critical<AsioProtonet> crit(net_);
    if (state() != S_CLOSED) {
        asio::error_code ec;
        // Closing cancels the pending receive; its handler then gets operation_aborted and drops
        // its shared pointer. If closing fails, the throw leaves the state unchanged.
        socket_.close(ec);
        if (ec) throw asio::system_error(ec, "close");
    }
    state_.store(S_CLOSED, std::memory_order_release);
}

int AsioUdpSocket::send(int, const Datagram& dg)
{
    Critical<AsioProtonet> crit(net_);
    const NetHeader hdr = make_frame_header(dg, net_.version(), net_.checksum());
    byte_t          buf[NetHeader::serial_size()];
    (void)serialize(hdr, buf, sizeof(buf), 0);
    // The pieces are in wire order and go out in one gathered call, so they form a single UDP
    // datagram without being joined in memory. They only point into buf and dg, which is enough
    // because the send is synchronous.
    const std::array<asio::const_buffer, 3> bufs = {
        asio::const_buffer(buf, sizeof(buf)),
        asio::const_buffer(dg.header() + dg.header_offset(), dg.header_len()),
        asio::const_buffer(dg.payload().data(), dg.payload().size())};
    asio::error_code ec;
    socket_.send_to(bufs, target_ep_, 0, ec);
    if (ec) {
        log_warn << "Error: " << ec.message();
        return ec.value();
    }
    return 0;
}

void AsioUdpSocket::async_receive()
{
    Critical<AsioProtonet> crit(net_);
    std::shared_ptr<AsioUdpSocket> self(shared_from_this());
    // The captured pointer keeps recv_buf_ and source_ep_ alive until the handler has run. Both
    // are shared by all receives, so a second one must not be started while one is pending.
    socket_.async_receive_from(asio::buffer(recv_buf_), source_ep_,
                               [self](const asio::error_code& ec, size_t n) { self->read_handler(ec, n); });
}

void AsioUdpSocket::read_handler(const asio::error_code& ec, size_t n)
{
    if (ec) {
        if (ec == asio::error::operation_aborted || state() == S_CLOSED) return;
        // A passing error (an ICMP report, a full buffer) must not end receiving.
        log_warn << "UDP receive error: " << ec.message();
        Critical<AsioProtonet> crit(net_);
        if (state() != S_CLOSED) async_receive();
        return;
    }
    {
        Critical<AsioProtonet> crit(net_);
        Datagram               dg;
        // The state is read again under the lock, since close() may have run between the arrival
        // and this point.
        if (read_datagram_frame(recv_buf_.data(), n, net_.checksum(), dg) && state() != S_CLOSED) {
            try {
                net_.dispatch(id(), dg, ProtoUpMeta());
            } catch (...) {
                // An upper layer's exception leaves through the event loop; receiving goes on.
                if (state() != S_CLOSED) async_receive();
                throw;
            }
        }
        // Re-armed only after dispatch(), so the buffer is not overwritten while the frame is in
        // use, and only if an upper layer has not closed the socket meanwhile.
        if (state() != S_CLOSED) async_receive();
    }
}

std::string AsioUdpSocket::local_addr() const { return endpoint_uri(socket_.local_endpoint()); }

std::string AsioUdpSocket::remote_addr() const { return endpoint_uri(socket_.remote_endpoint()); }

} // namespace tessel
