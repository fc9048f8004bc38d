// Networking helpers over the stand-alone Asio headers, shared by the transports and
// incremental state transfer.
//
// Address helpers: escape_addr renders an IP address as the host part of a URI (IPv6 in
// square brackets, with "%" and the interface name or scope number when scoped);
// unescape_addr takes the brackets away before a host text goes to the resolver.
// set_fd_options marks a socket's descriptor close-on-exec.  All are inline so that
// every user compiles them in; stateless and safe for concurrent use (a socket itself
// is externally synchronized).
#ifndef OV_ASIO_HPP
#define OV_ASIO_HPP

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>

#include <cerrno>
#include <string>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/system_error.hpp>

#include "ov_exception.hpp"

namespace ov {

namespace detail {
[[noreturn]] inline void throw_addr_error()
{
    const int err = errno != 0 ? errno : EINVAL;
    throw asio::system_error(asio::error_code(err, asio::error::get_system_category()));
}
} // namespace detail

// The host text of addr for a URI: dotted decimal for IPv4; "[" + text + "]" for IPv6,
// where a non-zero scope id adds "%" + the interface name (link-local unicast or
// multicast whose index names an interface) or "%" + the scope id in decimal.  Throws
// asio::system_error with errno (EINVAL when errno is 0) when no text can be made.
[[nodiscard]] inline std::string escape_addr(const asio::ip::address& addr)
{
    errno = 0;
    if (addr.is_v4()) {
        const asio::ip::address_v4::bytes_type b = addr.to_v4().to_bytes();
        char buf[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, b.data(), buf, sizeof(buf)) == nullptr) detail::throw_addr_error();
        return buf;
    }
    const asio::ip::address_v6               v6 = addr.to_v6();
    const asio::ip::address_v6::bytes_type b  = v6.to_bytes();
    char buf[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, b.data(), buf, sizeof(buf)) == nullptr) detail::throw_addr_error();
    std::string          text  = std::string("[") + buf;
    const unsigned long  scope = v6.scope_id();
    if (scope != 0) {
        const bool link_local      = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        const bool mcast_link_local = b[0] == 0xff && (b[1] & 0x0f) == 0x02;
        char       name[IF_NAMESIZE + 1] = {};
        if ((link_local || mcast_link_local) &&
            ::if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
            text += std::string("%") + name;
        } else {
            text += "%" + std::to_string(scope);
        }
    }
    return text + "]";
}

// addr without its first '[' and then without the first ']' of what remains; either
// may be missing.
[[nodiscard]] inline std::string unescape_addr(const std::string& addr)
{
    std::string ret(addr);
    const size_t open = ret.find('[');
    if (open != std::string::npos) ret.erase(open, 1);
    const size_t close = ret.find(']');
    if (close != std::string::npos) ret.erase(close, 1);
    return ret;
}

// Makes the descriptor flags of an open socket exactly FD_CLOEXEC.  Throws ov::Exception
// with errno and "failed to set FD_CLOEXEC" when fcntl fails (EBADF for a socket that
// is not open).
template <class Socket> inline void set_fd_options(Socket& socket)
{
    if (::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) == -1) {
        ov_throw_error(errno) << "failed to set FD_CLOEXEC";
    }
}

} // namespace ov

#endif // OV_ASIO_HPP
