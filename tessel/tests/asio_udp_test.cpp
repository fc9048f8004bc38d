// UDP sockets on 127.0.0.1: every drop rule with receiving going on, sending, addresses,
// connect refusals, and a multicast group on the loopback interface with TTL 0.

#include "asio_udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "expect_error.hpp"
#include "log_capture.hpp"
#include "ov_logger.hpp"
#include "support/socket_support.hpp"
#include "wait_until.hpp"

namespace {

using tessel::AsioProtonet;
using tessel::Critical;
using tessel::Datagram;
using tessel::Socket;
using tessel::SocketPtr;
using tessel::test::bytes;
using tessel::test::checked_frame;
using tessel::test::frame_bytes;
using tessel::test::Loop;
using tessel::test::Upcall;
using orv_testing::wait_until;

// Runs UDP sockets through a live event loop and checks what reaches the recorder, what is logged
// and which exceptions come out. Helpers open and close the sockets, holding the net's Critical
// section around connect and close, while plain POSIX sockets inject datagrams. Since delivery is
// asynchronous, the tests poll with wait_until until the payloads recorded under a socket's id
// reach the expected count, and only then look at contents or log lines. Sockets opened on port 0
// learn their real port from local_addr, which is then the target for injected frames or a second
// socket.
std::string str(const ov::Buffer& b) { return std::string(b.begin(), b.end()); }

// Socket creation happens outside the Critical section and only connect runs under it. An
// exception from connect passes to the caller, with the section released during unwinding; the
// multicast probe depends on that to turn a failed setup into a skip reason.
SocketPtr open_udp(Loop& l, const std::string& uri_text)
{
    const ov::URI          uri(uri_text);
    SocketPtr              s = l.net().socket(uri);
    Critical<AsioProtonet> crit(l.net());
    s->connect(uri);
    return s;
}

void close_udp(Loop& l, const SocketPtr& s)
{
    Critical<AsioProtonet> crit(l.net());
    s->close();
}

// Sends raw bytes to 127.0.0.1:port from a plain socket.
void raw_send(const std::string& port, const ov::Buffer& b)
{
    const int   fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family      = AF_INET;
    sa.sin_port        = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(ssize_t(b.size()), ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    ::close(fd);
}

std::string port_of(const SocketPtr& s) { return ov::URI(s->local_addr()).get_port(); }

} // namespace

TEST(AsioUdp, DropRulesLeaveReceivingOn)
{
    // The header is built for 100 payload bytes, then the whole datagram is cut to 58, so
    // announced length and received size disagree. Both numbers appear in the expected warning.
    ov::Buffer body_short = frame_bytes(std::string(100, 'x'));
    body_short.resize(58);
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        // The socket's checksum setting and the frames built below use the same type, so the good
        // frames pass and the damaged one fails on its contents alone.
        Loop      l([type](ov::Config& conf) { conf.set("socket.checksum", std::to_string(type)); });
        SocketPtr s    = open_udp(l, "udp://127.0.0.1:0");
        const std::string port = port_of(s);
        ov::Buffer        bad_crc = checked_frame("crc", type);
        // One flipped bit is enough to break verification, yet the length stays readable: the
        // expected warning still reports len=3, the size of "crc".
        bad_crc[4] ^= 1;
        struct Case {
            const char* name;
            ov::Buffer  dgram;
            const char* warn;
        } const cases[] = {
            {"7 bytes", ov::Buffer(7, 0), "short read of 7"},
            {"body shorter than the header says", body_short, "len 100 does not match to bytes transferred58"},
            {"version 1", frame_bytes("x", 0, 0, 1), "hdr unserialize failed: 71"},
            {"flags 0x4", frame_bytes("x", 0x04000000), "hdr unserialize failed: 71"},
            {"bad checksum", bad_crc, "checksum failed, hdr: len=3"},
        };
        // Recorded payloads pile up across the cases, so the wait compares against a running
        // total: 1 after the first case, 5 after the last.
        size_t good = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh capture per case keeps the count at exactly one; the two header cases expect
            // the same text and would otherwise add up.
            orv_testing::LogCapture log;
            raw_send(port, c.dgram);
            // The valid frame follows the bad one into the same socket, so its arrival shows both
            // that receiving went on and that the bad datagram has already been handled.
            raw_send(port, checked_frame("next", type));
            ++good;
            ASSERT_TRUE(wait_until([&] { return l.rec().data(s->id()).size() == good; }));
            EXPECT_EQ(1u, log.count(ov::LOG_WARN, c.warn));
        }
        // Proves that no payload of a rejected datagram was delivered in place of a good one.
        for (const ov::Buffer& b : l.rec().data(s->id())) EXPECT_EQ("next", str(b));
        EXPECT_EQ(Socket::S_CONNECTED, s->state());
        close_udp(l, s);
    }
}

TEST(AsioUdp, SendAddressesAndClose)
{
    Loop              l;
    SocketPtr         a    = open_udp(l, "udp://127.0.0.1:0");
    const std::string port = port_of(a);
    EXPECT_EQ("udp://0.0.0.0:" + port, a->local_addr());
    EXPECT_THROW((void)a->remote_addr(), asio::system_error);
    // The sender binds its interface address with the URI's port.
    SocketPtr b = open_udp(l, "udp://127.0.0.1:" + port + "?socket.if_addr=127.0.0.2");
    EXPECT_EQ("udp://127.0.0.2:" + port, b->local_addr());
    {
        Critical<AsioProtonet> crit(l.net());
        EXPECT_EQ(0, b->send(7, Datagram(bytes("unicast"))));
    }
    ASSERT_TRUE(wait_until([&] { return l.rec().data(a->id()).size() == 1; }));
    EXPECT_EQ("unicast", str(l.rec().data(a->id())[0]));
    EXPECT_EQ(32768u, a->mtu());
    EXPECT_EQ(0, a->stats().send_queue_bytes);

    close_udp(l, b);
    EXPECT_EQ(Socket::S_CLOSED, b->state());
    // Capturing starts after the close, so the single warning counted below belongs to the send on
    // the closed socket, which reports EBADF as a return value instead of throwing.
    orv_testing::LogCapture log;
    {
        Critical<AsioProtonet> crit(l.net());
        EXPECT_EQ(EBADF, b->send(0, Datagram(bytes("x"))));
    }
    EXPECT_EQ(1u, log.count(ov::LOG_WARN, "Error: "));
    close_udp(l, b); // closing twice is nothing
    EXPECT_TRUE(l.rec().ups().size() == 1); // no connected or failed upcalls
    close_udp(l, a);
}

namespace {

// The descriptor of this process's UDP socket bound to addr:port, or -1.
int find_udp_fd(const char* addr, uint16_t port)
{
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in sa{};
        socklen_t   len  = sizeof(sa);
        int         type = 0;
        socklen_t   tlen = sizeof(type);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) continue;
        if (ntohs(sa.sin_port) == port && sa.sin_addr.s_addr == inet_addr(addr)) return fd;
    }
    return -1;
}

// Binds with sin_port left at zero so the kernel picks a port, reads it back and closes the
// socket, which leaves the number free for the caller to bind.
uint16_t free_udp_port()
{
    const int   fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family      = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len      = sizeof(sa);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
    EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len));
    ::close(fd);
    return ntohs(sa.sin_port);
}

} // namespace

TEST(AsioUdp, ReceiveErrorIsLoggedAndReceivingGoesOn)
{
    // The socket binds 127.0.0.3:port and sends to 127.0.0.1:port, where nobody listens;
    // with IP_RECVERR the refusal comes back as an error of the pending receive.
    Loop              l;
    // A concrete port is required because the URI's port serves as both the bound port and the
    // destination; port 0 could not be sent to.
    const std::string port = std::to_string(free_udp_port());
    SocketPtr         s    = open_udp(l, "udp://127.0.0.1:" + port + "?socket.if_addr=127.0.0.3");
    const int         fd   = find_udp_fd("127.0.0.3", uint16_t(std::stoi(port)));
    ASSERT_GE(fd, 0);
    const int on = 1;
    // Has to be set before the send: Linux does not report such refusals to an unconnected UDP
    // socket by default, and the wait for the warning would run out.
    ASSERT_EQ(0, ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)));
    orv_testing::LogCapture log;
    {
        Critical<AsioProtonet> crit(l.net());
        EXPECT_EQ(0, s->send(0, Datagram(bytes("to nobody"))));
    }
    ASSERT_TRUE(wait_until([&] { return log.count(ov::LOG_WARN, "UDP receive error: ") >= 1; }));
    // A frame to the socket's own address still arrives.
    const int   raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family      = AF_INET;
    to.sin_port        = htons(uint16_t(std::stoi(port)));
    to.sin_addr.s_addr = inet_addr("127.0.0.3");
    const ov::Buffer f = checked_frame("still here", 2);
    ASSERT_EQ(ssize_t(f.size()), ::sendto(raw, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    ::close(raw);
    ASSERT_TRUE(wait_until([&] { return l.rec().data(s->id()).size() == 1; }));
    EXPECT_EQ("still here", str(l.rec().data(s->id())[0]));
    close_udp(l, s);
}

TEST(AsioUdp, ConnectRefusals)
{
    Loop      l(nullptr, false);
    SocketPtr s = open_udp(l, "udp://127.0.0.1:0");
    // Connecting a second time is refused by the state check, as the socket is already connected.
    orv_testing::expect_error([&] { s->connect(ov::URI("udp://127.0.0.1:0")); }, ENOTRECOVERABLE,
                              "state() == S_CLOSED");
    close_udp(l, s);
    SocketPtr v6 = l.net().socket(ov::URI("udp://[ff05::2]:4567"));
    orv_testing::expect_error([&] { v6->connect(ov::URI("udp://[ff05::2]:4567")); }, ENOTRECOVERABLE,
                              "mcast interface not implemented");
    SocketPtr bad = l.net().socket(ov::URI("udp://127.0.0.1:0"));
    // Both attempts use the same socket: a missing port and an unparsable interface address each
    // throw, and the state must still be closed afterwards.
    EXPECT_THROW(bad->connect(ov::URI("udp://127.0.0.1")), ov::NotSet);
    EXPECT_THROW(bad->connect(ov::URI("udp://127.0.0.1:0?socket.if_addr=nonsense")), asio::system_error);
    EXPECT_EQ(Socket::S_CLOSED, bad->state());
}

namespace {

// A group of 239.255.0.0/16 on the loopback interface, TTL 0: nothing leaves lo.
std::string group_uri(const std::string& extra = "")
{
    // Chosen once per process, so every call yields the same group and port and the sockets can
    // meet. The random octets run from 1 to 250 and the port from 20000 to 39999, which makes a
    // clash with a parallel run unlikely.
    static const std::string group = [] {
        std::random_device rd;
        return "239.255." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1) + ":" +
               std::to_string(20000 + rd() % 20000);
    }();
    return "udp://" + group + "?socket.if_addr=127.0.0.1&socket.if_loop=yes&socket.mcast_ttl=0" + extra;
}

// Joins, sends one frame and receives it within a second; the reason when it does not.
std::string probe_multicast()
{
    try {
        Loop      l;
        SocketPtr s = open_udp(l, group_uri());
        int       rc;
        {
            Critical<AsioProtonet> crit(l.net());
            rc = s->send(0, Datagram(bytes("probe")));
        }
        // A failed send short-circuits the wait. The result is kept so that the socket is closed
        // before any of the reasons is returned.
        const bool got = rc == 0 && wait_until([&] { return l.rec().data(s->id()).size() == 1; },
                                               std::chrono::seconds(1));
        close_udp(l, s);
        if (rc != 0) return "send failed with " + std::to_string(rc);
        if (!got) return "the probe frame did not come back within 1 s";
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace

TEST(AsioUdp, MulticastGroupOnLoopback)
{
    const std::string reason = probe_multicast();
    if (!reason.empty()) GTEST_SKIP() << "multicast on lo refused: " << reason;
    Loop      l;
    SocketPtr a = open_udp(l, group_uri());
    SocketPtr b = open_udp(l, group_uri());
    {
        Critical<AsioProtonet> crit(l.net());
        EXPECT_EQ(0, a->send(0, Datagram(bytes("to the group"))));
    }
    // The sender is a member too, and with socket.if_loop=yes it gets its own frame back, so one
    // send must produce one payload on each socket.
    ASSERT_TRUE(wait_until([&] {
        return l.rec().data(a->id()).size() == 1 && l.rec().data(b->id()).size() == 1;
    }));
    EXPECT_EQ("to the group", str(l.rec().data(b->id())[0]));
    close_udp(l, a);
    close_udp(l, b);

    struct Case {
        const char* extra;
        bool        out_of_range; // else ov::NotFound
    } const cases[] = {{"&socket.mcast_ttl=256", true}, {"&socket.mcast_ttl=-1", true},
                       {"&socket.if_loop=maybe", false}, {"&socket.mcast_ttl=ten", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // Later options with the same name do not count: build the URI with one of each.
        std::string text = group_uri();
        // Takes the name between '&' and '=': in "&socket.mcast_ttl=256" the '=' is at index 17,
        // so 16 characters from index 1 give "socket.mcast_ttl".
        const std::string key = std::string(c.extra).substr(1, std::string(c.extra).find('=') - 1);
        const size_t at = text.find(key + "=");
        const size_t end = text.find('&', at);
        // Replaces the old name=value pair in place. The '&' before it is already in the text, so
        // the one in extra is dropped; the tail is empty for mcast_ttl, the last option, but keeps
        // "&socket.mcast_ttl=0" when if_loop is replaced.
        text = text.substr(0, at) + std::string(c.extra).substr(1) + (end == std::string::npos ? "" : text.substr(end));
        SocketPtr s = l.net().socket(ov::URI(text));
        if (c.out_of_range) {
            try {
                s->connect(ov::URI(text));
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ("multicast hops value out of range", e.what());
            }
        } else {
            EXPECT_THROW(s->connect(ov::URI(text)), ov::NotFound);
        }
        EXPECT_EQ(Socket::S_CLOSED, s->state());
    }
    SocketPtr v6if = l.net().socket(ov::URI(group_uri()));
    std::string text = group_uri();
    // An IPv6 interface address cannot be turned into the IPv4 one that an IPv4 group needs, and
    // the failed conversion surfaces as std::bad_cast.
    text.replace(text.find("127.0.0.1"), 9, "::1");
    EXPECT_THROW(v6if->connect(ov::URI(text)), std::bad_cast);
}
