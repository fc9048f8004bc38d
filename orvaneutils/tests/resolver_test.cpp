// Resolution of transport URIs, printing back, socket-address family tests and
// multicast membership requests.

#include "ov_resolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "expect_error.hpp"
#include "ov_uri.hpp"

namespace {

using ov::net::Addrinfo;
using ov::net::MReq;
using ov::net::Sockaddr;

// Builds a socket address straight from numeric text, without going through the resolver under
// test. The port is given in host order and stored in network order; bad text fails the calling
// test.
Sockaddr v4(const char* text, unsigned short port = 0)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port   = htons(port);
    EXPECT_EQ(1, ::inet_pton(AF_INET, text, &sa.sin_addr)) << text;
    return Sockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

// The IPv6 twin of v4(). The scope is an interface number, which matters for link-local addresses
// and stays 0 otherwise.
Sockaddr v6(const char* text, unsigned short port = 0, uint32_t scope = 0)
{
    sockaddr_in6 sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin6_family   = AF_INET6;
    sa.sin6_port     = htons(port);
    sa.sin6_scope_id = scope;
    EXPECT_EQ(1, ::inet_pton(AF_INET6, text, &sa.sin6_addr)) << text;
    return Sockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

} // namespace

// A resolved address knows its socket type but not the scheme it came from, so an ssl URI prints
// as tcp. A URI without a port resolves to port 0, and the text shows that zero.
TEST(Resolve, PrintsBack)
{
    struct Case {
        const char* uri;
        const char* text;
    } const cases[] = {
        {"tcp://127.0.0.1:4567", "tcp://127.0.0.1:4567"},
        {"ssl://127.0.0.1:4567", "tcp://127.0.0.1:4567"},
        {"udp://127.0.0.1:4567", "udp://127.0.0.1:4567"},
        {"tcp://[::1]:4567", "tcp://[::1]:4567"},
        {"tcp://127.0.0.1", "tcp://127.0.0.1:0"},
        {"udp://239.192.0.1:4567", "udp://239.192.0.1:4567"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const Addrinfo ai = ov::net::resolve(ov::URI(c.uri));
        EXPECT_EQ(c.text, ai.to_string());
        // The copy must print the same text as its source, which checks that it carries over the
        // address as well as the socket type.
        const Addrinfo copy(ai);
        EXPECT_EQ(c.text, copy.to_string());
    }
}

// The all-zero address counts as "any" in both families, and the multicast addresses are told
// apart from ordinary ones. ff02::1 is a multicast address of link scope, but is_linklocal() is
// still false for it: that test looks for unicast fe80::/10 addresses.
TEST(Resolve, FamilyTestsOfResolvedAddresses)
{
    struct Case {
        const char* uri;
        bool        multicast;
        bool        any;
    } const cases[] = {
        {"udp://239.192.0.1:4567", true, false},
        {"tcp://0.0.0.0:4567", false, true},
        {"tcp://[::]:4567", false, true},
        {"tcp://127.0.0.1:4567", false, false},
        {"udp://[ff02::1]:4567", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const Sockaddr sa = ov::net::resolve(ov::URI(c.uri)).get_addr();
        EXPECT_EQ(c.multicast, sa.is_multicast());
        EXPECT_EQ(c.any, sa.is_anyaddr());
        EXPECT_FALSE(sa.is_linklocal());
        // get_port() returns network byte order, so it has to be swapped before comparing.
        EXPECT_EQ(4567, ntohs(sa.get_port()));
    }
}

TEST(Resolve, Refusals)
{
    // The URI parser itself refuses "[::1" as a host; a bracket inside a name gets through.
    orv_testing::expect_error([] { (void)ov::net::resolve(ov::URI("tcp://a[b:4567")); }, EINVAL,
                              "invalid host: a[b");
    orv_testing::expect_error([] { (void)ov::net::resolve(ov::URI("foo://127.0.0.1:4567")); }, EINVAL,
                              "invalid scheme: foo");
    // The .invalid domain is reserved and never resolves. Which error the lookup gives depends on
    // the system's resolver, so the test checks the fixed parts of the message and that the number
    // is not zero.
    const ov::Exception e = orv_testing::thrown([] { (void)ov::net::resolve(ov::URI("tcp://no.such.host.invalid:1")); });
    EXPECT_NE(std::string(e.what()).find("getaddrinfo failed with error '"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(") for tcp://no.such.host.invalid:1"), std::string::npos) << e.what();
    EXPECT_NE(0, e.get_errno());
    // The second argument lets a URI without a scheme be built; resolve() cannot do without one
    // and throws NotSet.
    EXPECT_THROW((void)ov::net::resolve(ov::URI("127.0.0.1:4567", false)), ov::NotSet);
}

TEST(Addrinfo, LinkLocalScopeInsideTheBrackets)
{
    // Serves as a template: the addresses in the table replace its own, while the printed tcp
    // comes from here.
    const Addrinfo base = ov::net::resolve(ov::URI("tcp://[::1]:4567"));
    struct Case {
        Sockaddr    sa;
        const char* text;
    } const cases[] = {
        {v6("fe80::1", 4567, 2), "tcp://[fe80::1%2]:4567"},
        {v6("2001:db8::1", 4567, 0), "tcp://[2001:db8::1]:4567"},
    };
    for (const Case& c : cases) {
        const Addrinfo ai(base, c.sa);
        EXPECT_EQ(c.text, ai.to_string());
        // The percent sign in the expected text doubles as the expected answer of is_linklocal(),
        // so the two cannot drift apart.
        EXPECT_EQ(std::string(c.text).find('%') != std::string::npos, ai.get_addr().is_linklocal());
    }
}

TEST(Addrinfo, SocketTypeMustBeStreamOrDatagram)
{
    addrinfo hint;
    std::memset(&hint, 0, sizeof(hint));
    // The hint below points into this object, so it has to live until the Addrinfo has been built.
    const Sockaddr sa = v4("127.0.0.1", 1);
    hint.ai_family    = AF_INET;
    hint.ai_socktype  = SOCK_RAW;
    hint.ai_addrlen   = sa.get_sockaddr_len();
    hint.ai_addr      = const_cast<sockaddr*>(sa.get_sockaddr());
    // SOCK_RAW is 3 on Linux, the number in the message. Construction and printing share one
    // lambda, so the test accepts the refusal from either step.
    orv_testing::expect_error([&] { (void)Addrinfo(hint).to_string(); }, EINVAL, "invalid socktype: 3");
}

TEST(Sockaddr, FamilyTests)
{
    struct Case {
        Sockaddr sa;
        bool     multicast, any, linklocal;
    } const cases[] = {
        {v4("224.0.0.1"), true, false, false},  {v4("239.255.255.255"), true, false, false},
        {v4("223.255.255.255"), false, false, false}, {v4("240.0.0.1"), false, false, false},
        {v4("0.0.0.0"), false, true, false},    {v6("ff05::2"), true, false, false},
        {v6("::"), false, true, false},         {v6("fe80::1"), false, false, true},
        {v6("febf::1"), false, false, true},    {v6("fec0::1"), false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.multicast, c.sa.is_multicast());
        EXPECT_EQ(c.any, c.sa.is_anyaddr());
        EXPECT_EQ(c.linklocal, c.sa.is_linklocal());
    }
    sockaddr unix_sa;
    std::memset(&unix_sa, 0, sizeof(unix_sa));
    unix_sa.sa_family = AF_UNIX;
    const Sockaddr other(&unix_sa, sizeof(unix_sa));
    // For a family that is neither IPv4 nor IPv6, the multicast and any-address tests throw,
    // whereas the link-local test simply answers no.
    EXPECT_THROW((void)other.is_multicast(), ov::Exception);
    EXPECT_THROW((void)other.is_anyaddr(), ov::Exception);
    EXPECT_FALSE(other.is_linklocal());
    orv_testing::expect_error([&] { (void)other.get_addr(); }, ENOTRECOVERABLE, "invalid address family: 1");
}

TEST(MReq, IPv4)
{
    for (const char* ifaddr : {"0.0.0.0", "127.0.0.1", "192.0.2.77"}) {
        SCOPED_TRACE(ifaddr);
        const MReq mr(v4("239.255.0.1"), v4(ifaddr)); // no match in the list is no error
        ASSERT_EQ(int(sizeof(ip_mreq)), mr.get_mreq_len());
        const ip_mreq* const m = static_cast<const ip_mreq*>(mr.get_mreq());
        EXPECT_EQ(inet_addr("239.255.0.1"), m->imr_multiaddr.s_addr);
        EXPECT_EQ(inet_addr(ifaddr), m->imr_interface.s_addr);
        EXPECT_EQ(IPPROTO_IP, mr.get_ipproto());
        // These are the Linux numbers of the IPv4 multicast options, written out so that a mix-up
        // between two options cannot hide behind the same constant used on both sides.
        EXPECT_EQ(35, mr.get_add_membership_opt());
        EXPECT_EQ(36, mr.get_drop_membership_opt());
        EXPECT_EQ(32, mr.get_multicast_if_opt());
        EXPECT_EQ(34, mr.get_multicast_loop_opt());
        EXPECT_EQ(33, mr.get_multicast_ttl_opt());
        // The option value points into the request itself, so it is good for as long as the MReq
        // lives. Its size is that of one in_addr, 4 bytes.
        EXPECT_EQ(&m->imr_interface, mr.get_multicast_if_value());
        EXPECT_EQ(4, mr.get_multicast_if_value_size());
    }
}

// An IPv6 request names its interface by index instead of address. The unspecified address gives
// index 0, which leaves the choice to the kernel.
TEST(MReq, IPv6InterfaceIndex)
{
    struct Case {
        const char* ifaddr;
        unsigned    index;
    } const cases[] = {{"::", 0u}, {"::1", 4294967295u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifaddr);
        const MReq mr(v6("ff05::2"), v6(c.ifaddr));
        ASSERT_EQ(int(sizeof(ipv6_mreq)), mr.get_mreq_len());
        const ipv6_mreq* const m = static_cast<const ipv6_mreq*>(mr.get_mreq());
        EXPECT_EQ(c.index, m->ipv6mr_interface);
        EXPECT_EQ(0xff, m->ipv6mr_multiaddr.s6_addr[0]);
        // The protocol level and option numbers differ from the IPv4 ones, so a request has to
        // hand out the set that fits its family.
        EXPECT_EQ(41, mr.get_ipproto());
        EXPECT_EQ(20, mr.get_add_membership_opt());
        EXPECT_EQ(21, mr.get_drop_membership_opt());
        EXPECT_EQ(17, mr.get_multicast_if_opt());
        EXPECT_EQ(19, mr.get_multicast_loop_opt());
        EXPECT_EQ(18, mr.get_multicast_ttl_opt());
        // The interface option takes an index for IPv6, and an unsigned int is 4 bytes, the same
        // size as an IPv4 address.
        EXPECT_EQ(4, mr.get_multicast_if_value_size());
    }
}

TEST(MReq, Refusals)
{
    // On Linux 2 is AF_INET and 10 is AF_INET6; the message names the group's family first.
    orv_testing::expect_error([] { MReq mr(v4("239.255.0.1"), v6("::")); }, ENOTRECOVERABLE,
                              "address families do not match: 2, 10");
    sockaddr unix_sa;
    std::memset(&unix_sa, 0, sizeof(unix_sa));
    unix_sa.sa_family = AF_UNIX;
    const Sockaddr other(&unix_sa, sizeof(unix_sa));
    // Both arguments have the same family, so the mismatch check passes and the refusal comes from
    // the check for a supported family.
    orv_testing::expect_error([&] { MReq mr(other, other); }, ENOTRECOVERABLE,
                              "Mreq: address family 1 not supported");
}
