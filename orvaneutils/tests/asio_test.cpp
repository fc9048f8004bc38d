// Address escaping for URIs and the close-on-exec descriptor option.

#include "ov_asio.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace {

// Compares ov::escape_addr and ov::unescape_addr with tables of expected texts, then sends
// addresses through both and parses them back. v6() attaches a scope id to an address, and the ids
// come from the running system because interface indexes differ between machines. The last test
// checks that ov::set_fd_options sets the close-on-exec flag on a socket and an acceptor, and what
// it throws for a socket that is not open.
asio::ip::address_v6 v6(const char* text, unsigned long scope)
{
    asio::ip::address_v6 a = asio::ip::make_address_v6(text);
    a.scope_id(scope);
    return a;
}

TEST(EscapeAddr, Forms)
{
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(0u, lo);
    // The loop below searches upwards from 1000 for an index without an interface, which forces
    // the numeric form of the scope. If lo has index 1, fe80::1 ends in %lo, but 2001:db8::5 ends
    // in %1.
    unsigned unnamed = 1000;
    char     name[IF_NAMESIZE + 1];
    while (::if_indextoname(unnamed, name) != nullptr) ++unnamed;

    struct Case {
        asio::ip::address addr;
        std::string       text;
    } const cases[] = {
        {asio::ip::make_address("127.0.0.1"), "127.0.0.1"},
        {asio::ip::make_address("::1"), "[::1]"},
        {asio::ip::make_address("2001:db8::5"), "[2001:db8::5]"},
        {v6("fe80::1", lo), "[fe80::1%lo]"},
        {v6("ff02::1", lo), "[ff02::1%lo]"},                 // link-local multicast
        {v6("fe80::1", unnamed), "[fe80::1%" + std::to_string(unnamed) + "]"},
        {v6("2001:db8::5", lo), "[2001:db8::5%" + std::to_string(lo) + "]"}, // not link-local
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, ov::escape_addr(c.addr)) << c.text;
}

TEST(EscapeAddr, UnescapeAndResolveBack)
{
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {{"[::1]", "::1"}, {"10.0.0.1", "10.0.0.1"}, {"[::1", "::1"},
                       {"::1]", "::1"},  {"]x[", "x"},              {"", ""}};
    // Brackets need not be paired or in order to be removed.
    for (const Case& c : cases) EXPECT_EQ(c.out, ov::unescape_addr(c.in)) << c.in;

    const unsigned lo = ::if_nametoindex("lo");
    for (const asio::ip::address& a :
         {asio::ip::address(asio::ip::make_address("127.0.0.1")), asio::ip::address(asio::ip::make_address("::1")),
          asio::ip::address(v6("fe80::1", lo))}) {
        // Equality includes the scope id, so the interface name in the text must lead back to the
        // same index.
        EXPECT_EQ(a, asio::ip::make_address(ov::unescape_addr(ov::escape_addr(a)))) << a;
    }
}

TEST(SetFdOptions, OpenAndClosedSockets)
{
    asio::io_context        io;
    asio::ip::tcp::acceptor acc(io);
    asio::ip::tcp::socket   sock(io);
    try {
        // A socket that was never opened has no valid descriptor, hence EBADF.
        ov::set_fd_options(sock);
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EBADF, e.get_errno());
        EXPECT_EQ(0u, std::string(e.what()).find("failed to set FD_CLOEXEC")) << e.what();
    }
    sock.open(asio::ip::tcp::v4());
    acc.open(asio::ip::tcp::v6());
    ::fcntl(sock.native_handle(), F_SETFD, 0);
    // The flag was cleared on sock just before, so reading it back as set proves that this call
    // did it.
    ov::set_fd_options(sock);
    ov::set_fd_options(acc);
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(sock.native_handle(), F_GETFD));
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(acc.native_handle(), F_GETFD));
}

} // namespace
