// Resolution through getaddrinfo, owned socket-address copies, multicast requests and
// the interface-index lookup behind them.

#include "ov_resolver.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace ov {
namespace net {

namespace {

// getaddrinfo hints by scheme; built at load, read-only afterwards.
struct SchemeMap {
    std::map<std::string, addrinfo> ai_map;

    // AF_UNSPEC lets the resolver answer with IPv4 or IPv6; only the socket type narrows the
    // result.
    static addrinfo hint(int socktype)
    {
        addrinfo ai;
        std::memset(&ai, 0, sizeof(ai));
        ai.ai_flags    = 0;
        ai.ai_family   = AF_UNSPEC;
        ai.ai_socktype = socktype;
        ai.ai_protocol = 0;
        return ai;
    }

    SchemeMap()
    {
        ai_map.emplace("tcp", hint(SOCK_STREAM));
        // "ssl" resolves exactly as "tcp" does: both are stream sockets, and the difference is not
        // kept in the result.
        ai_map.emplace("ssl", hint(SOCK_STREAM));
        ai_map.emplace("udp", hint(SOCK_DGRAM));
    }
};

const SchemeMap scheme_map;

// The index of the interface that carries addr: 0 for the any-address, all bits set
// when no interface of the (IPv4-only) list matches.
unsigned int get_ifindex_by_addr(const Sockaddr& addr)
{
    // Index 0 leaves the choice of interface to the system, so no lookup is needed.
    if (addr.is_anyaddr()) return 0;

    // The socket only serves as a handle for the ioctl calls; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd == -1) ov_throw_error(errno) << "could not create socket";

    unsigned int idx = static_cast<unsigned int>(-1);
    int          err = 0;
    ifreq        ifrs[16];
    ifconf       ifc;
    std::memset(ifrs, 0, sizeof(ifrs));
    // ifc_len goes in as the capacity of ifrs in bytes and comes back as the bytes filled, which
    // gives the entry count below: 80 bytes with 40-byte entries are 2 interfaces.
    ifc.ifc_len = sizeof(ifrs);
    ifc.ifc_req = ifrs;
    if (::ioctl(fd, SIOCGIFCONF, &ifc) == -1) {
        // Errors are kept in err and thrown after the close, so the descriptor is not leaked and
        // close() cannot overwrite errno.
        err = errno;
    } else {
        log_debug << "read: " << ifc.ifc_len;
        const size_t n = static_cast<size_t>(ifc.ifc_len) / sizeof(ifreq);
        for (size_t i = 0; i < n; ++i) {
            ifreq& ifr = ifrs[i];
            try {
                log_debug << "read: " << ifr.ifr_name;
                // A copy is needed: ifr_addr and ifr_ifindex share one union, so SIOCGIFINDEX
                // below overwrites the address in the entry.
                const Sockaddr sa(&ifr.ifr_addr, sizeof(ifr.ifr_addr));
                // The families are compared first, so memcmp() sees two addresses of the same
                // length. The port is not part of the comparison.
                if (sa.get_family() != addr.get_family() ||
                    std::memcmp(sa.get_addr(), addr.get_addr(), addr.get_addr_len()) != 0) {
                    continue;
                }
                // The request finds the interface by ifr_name, which SIOCGIFCONF has filled in.
                if (::ioctl(fd, SIOCGIFINDEX, &ifr) == -1) {
                    err = errno;
                } else {
                    idx = static_cast<unsigned int>(ifr.ifr_ifindex);
                }
                break;
            } catch (const ov::Exception&) {
                // An entry that cannot be examined is skipped.
            }
        }
    }
    ::close(fd);
    if (err != 0) ov_throw_error(err) << "failed to get interface index";
    log_debug << "returning ifindex: " << idx;
    return idx;
}

} // namespace

// -- Sockaddr

Sockaddr::Sockaddr(const sockaddr* sa, socklen_t sa_len)
    : sa_(static_cast<sockaddr*>(std::malloc(sa_len > 0 ? sa_len : 1))), sa_len_(sa_len)
{
    // At least one byte is requested above because malloc(0) may return null, which would look
    // like exhausted memory here.
    if (sa_ == nullptr) ov_throw_fatal;
    std::memcpy(sa_, sa, sa_len_);
}

// A deep copy: each object frees its own buffer.
Sockaddr::Sockaddr(const Sockaddr& s) : Sockaddr(s.sa_, s.sa_len_) {}

Sockaddr::~Sockaddr() { std::free(sa_); }

unsigned short Sockaddr::get_port() const
{
    switch (sa_->sa_family) {
    case AF_INET: return reinterpret_cast<const sockaddr_in*>(sa_)->sin_port;
    case AF_INET6: return reinterpret_cast<const sockaddr_in6*>(sa_)->sin6_port;
    }
    ov_throw_fatal;
    return 0; // not reached
}

// The pointer leads into this object's buffer, so the Sockaddr must outlive its use. That matters
// with Addrinfo::get_addr(), which returns a temporary.
const void* Sockaddr::get_addr() const
{
    switch (sa_->sa_family) {
    case AF_INET: return &reinterpret_cast<const sockaddr_in*>(sa_)->sin_addr;
    case AF_INET6: return &reinterpret_cast<const sockaddr_in6*>(sa_)->sin6_addr;
    }
    ov_throw_fatal << "invalid address family: " << sa_->sa_family;
    return nullptr; // not reached
}

// Gives the number of bytes that may be read through get_addr(); the two switch on the same
// families.
socklen_t Sockaddr::get_addr_len() const
{
    switch (sa_->sa_family) {
    case AF_INET: return sizeof(in_addr);
    case AF_INET6: return sizeof(in6_addr);
    }
    ov_throw_fatal << "invalid address family: " << sa_->sa_family;
    return 0; // not reached
}

unsigned long Sockaddr::get_scope_id() const
{
    if (sa_->sa_family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(sa_)->sin6_scope_id;
    return 0;
}

bool Sockaddr::is_multicast() const
{
    switch (sa_->sa_family) {
    case AF_INET: return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(sa_)->sin_addr.s_addr));
    case AF_INET6: return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(sa_)->sin6_addr);
    }
    ov_throw_fatal;
    return false; // not reached
}

bool Sockaddr::is_anyaddr() const
{
    switch (sa_->sa_family) {
    // No byte swap is needed, as INADDR_ANY is zero in either order.
    case AF_INET: return reinterpret_cast<const sockaddr_in*>(sa_)->sin_addr.s_addr == INADDR_ANY;
    case AF_INET6: return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa_)->sin6_addr);
    }
    ov_throw_fatal;
    return false; // not reached
}

bool Sockaddr::is_linklocal() const
{
    // The family test comes first, so the cast is applied only to an IPv6 address.
    return sa_->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(sa_)->sin6_addr);
}

// -- Addrinfo

namespace {

// The result comes from malloc() and belongs to the caller; ~Addrinfo releases it with free().
sockaddr* copy_addr(const sockaddr* sa, socklen_t len)
{
    void* const p = std::malloc(len > 0 ? len : 1);
    if (p == nullptr) ov_throw_fatal << "out of memory while trying to allocate " << len << " bytes";
    if (len > 0) std::memcpy(p, sa, len);
    return static_cast<sockaddr*>(p);
}

void copy_numbers(const addrinfo& from, addrinfo& to)
{
    // Clearing everything first leaves ai_addr, ai_canonname and ai_next null, so the copy holds
    // no pointer into the source's list. The caller must then set ai_addr to a buffer of
    // ai_addrlen bytes.
    std::memset(&to, 0, sizeof(to));
    to.ai_flags    = from.ai_flags;
    to.ai_family   = from.ai_family;
    to.ai_socktype = from.ai_socktype;
    to.ai_protocol = from.ai_protocol;
    to.ai_addrlen  = from.ai_addrlen;
}

} // namespace

Addrinfo::Addrinfo(const addrinfo& ai) : ai_()
{
    copy_numbers(ai, ai_);
    ai_.ai_addr = copy_addr(ai.ai_addr, ai.ai_addrlen);
}

Addrinfo::Addrinfo(const Addrinfo& ai) : Addrinfo(ai.ai_) {}

Addrinfo::Addrinfo(const Addrinfo& ai, const Sockaddr& sa) : ai_()
{
    // ai_addrlen is taken from ai while the bytes come from sa; with unequal lengths get_addr()
    // would later read the wrong number of bytes.
    if (ai.get_addrlen() != sa.get_sockaddr_len()) ov_throw_fatal;
    copy_numbers(ai.ai_, ai_);
    ai_.ai_addr = copy_addr(sa.get_sockaddr(), sa.get_sockaddr_len());
}

Addrinfo::~Addrinfo() { std::free(ai_.ai_addr); }

std::string Addrinfo::to_string() const
{
    std::string ret;
    switch (get_socktype()) {
    case SOCK_STREAM: ret = "tcp://"; break;
    case SOCK_DGRAM: ret = "udp://"; break;
    default: ov_throw_error(EINVAL) << "invalid socktype: " << get_socktype();
    }

    char           text[INET6_ADDRSTRLEN + 1] = {};
    // A named copy keeps the bytes alive for the get_addr() pointers used below.
    const Sockaddr sa(get_addr());
    switch (get_family()) {
    case AF_INET:
    case AF_INET6:
        if (::inet_ntop(get_family(), sa.get_addr(), text, sizeof(text)) == nullptr) {
            ov_throw_error(errno) << "inet ntop failed";
        }
        break;
    default: ov_throw_error(EINVAL) << "invalid address family: " << get_family();
    }

    if (get_family() == AF_INET6) {
        ret += "[";
        ret += text;
        if (sa.is_linklocal()) ret += "%" + std::to_string(sa.get_scope_id());
        ret += "]";
    } else {
        ret += text;
    }
    return ret + ":" + std::to_string(ntohs(sa.get_port()));
}

Addrinfo resolve(const ov::URI& uri)
{
    const std::map<std::string, addrinfo>::const_iterator hint =
        scheme_map.ai_map.find(uri.get_scheme());
    if (hint == scheme_map.ai_map.end()) {
        ov_throw_error(EINVAL) << "invalid scheme: " << uri.get_scheme();
    }

    std::string       host = uri.get_host();
    const std::string as_given(host);
    // getaddrinfo() takes an IPv6 literal without brackets. For "[::1]" the first erase leaves
    // "::1]", where the closing bracket is found at 3, and the second leaves "::1". A host without
    // an opening bracket is passed on as it is.
    const size_t      open = host.find('[');
    if (open != std::string::npos) {
        host.erase(open, 1);
        const size_t close = host.find(']');
        if (close == std::string::npos) ov_throw_error(EINVAL) << "invalid host: " << as_given;
        host.erase(close, 1);
    }

    std::string port;
    bool        has_port = true;
    // A missing port is a normal case, not an error: the null service passed below makes the
    // resolver leave the port at 0.
    try {
        port = uri.get_port();
    } catch (const ov::NotSet&) {
        has_port = false;
    }

    addrinfo* ai = nullptr;
    // getaddrinfo() reports through its return value and sets errno only for some failures.
    // Clearing it keeps an older error from being reported as the cause.
    errno        = 0;
    const int rc = ::getaddrinfo(host.c_str(), has_port ? port.c_str() : nullptr, &hint->second, &ai);
    if (rc != 0) {
        ov_throw_error(errno != 0 ? errno : EHOSTUNREACH)
            << "getaddrinfo failed with error '" << ::gai_strerror(rc) << "' (" << rc << ") for "
            << uri.to_string();
    }
    // Frees the resolver's list on every way out, including an exception from the copy. The return
    // value is built before freer is destroyed, so the list is still there to copy from.
    struct Freer {
        addrinfo* ai;
        ~Freer() { ::freeaddrinfo(ai); }
    } const freer{ai};
    return Addrinfo(*ai);
}

// -- MReq

MReq::MReq(const Sockaddr& mcast_addr, const Sockaddr& if_addr)
    : mreq_(nullptr), mreq_len_(0), ipproto_(0), add_membership_opt_(-1), drop_membership_opt_(-1),
      multicast_if_opt_(-1), multicast_loop_opt_(-1), multicast_ttl_opt_(-1)
{
    log_debug << mcast_addr.get_family() << " " << if_addr.get_family();
    // The request is sized and filled by the family of mcast_addr, so if_addr must have the same
    // one for the copies below to fit.
    if (mcast_addr.get_family() != if_addr.get_family()) {
        ov_throw_fatal << "address families do not match: " << mcast_addr.get_family() << ", "
                       << if_addr.get_family();
    }
    if (mcast_addr.get_family() != AF_INET && mcast_addr.get_family() != AF_INET6) {
        ov_throw_fatal << "Mreq: address family " << mcast_addr.get_family() << " not supported";
    }

    // Looked up before the allocation: the destructor does not run when a constructor throws, so a
    // failure here must not find mreq_ already allocated. It runs for IPv4 too, whose request does
    // not use the index, so its errors reach both families.
    const unsigned int if_idx = get_ifindex_by_addr(if_addr);

    mreq_len_ = mcast_addr.get_family() == AF_INET ? sizeof(ip_mreq) : sizeof(ipv6_mreq);
    mreq_     = std::calloc(1, static_cast<size_t>(mreq_len_));
    if (mreq_ == nullptr) ov_throw_fatal << "could not allocate memory";

    if (mcast_addr.get_family() == AF_INET) {
        ip_mreq* const mr = static_cast<ip_mreq*>(mreq_);
        std::memcpy(&mr->imr_multiaddr, mcast_addr.get_addr(), mcast_addr.get_addr_len());
        // IPv4 names the interface by its address, IPv6 below by its index.
        std::memcpy(&mr->imr_interface, if_addr.get_addr(), if_addr.get_addr_len());
        ipproto_             = IPPROTO_IP;
        add_membership_opt_  = IP_ADD_MEMBERSHIP;
        drop_membership_opt_ = IP_DROP_MEMBERSHIP;
        multicast_if_opt_    = IP_MULTICAST_IF;
        multicast_loop_opt_  = IP_MULTICAST_LOOP;
        multicast_ttl_opt_   = IP_MULTICAST_TTL;
    } else {
        ipv6_mreq* const mr = static_cast<ipv6_mreq*>(mreq_);
        std::memcpy(&mr->ipv6mr_multiaddr, mcast_addr.get_addr(), mcast_addr.get_addr_len());
        mr->ipv6mr_interface = if_idx;
        ipproto_             = IPPROTO_IPV6;
        add_membership_opt_  = IPV6_JOIN_GROUP;
        drop_membership_opt_ = IPV6_LEAVE_GROUP;
        multicast_if_opt_    = IPV6_MULTICAST_IF;
        multicast_loop_opt_  = IPV6_MULTICAST_LOOP;
        // The hop limit is the IPv6 counterpart of the IPv4 time to live.
        multicast_ttl_opt_   = IPV6_MULTICAST_HOPS;
    }
}

MReq::~MReq() { std::free(mreq_); }

// Points into mreq_, so it is valid only while this object lives. It is the value that goes with
// get_multicast_if_opt(): IP_MULTICAST_IF accepts an address, IPV6_MULTICAST_IF an index.
const void* MReq::get_multicast_if_value() const
{
    switch (ipproto_) {
    case IPPROTO_IP: return &static_cast<const ip_mreq*>(mreq_)->imr_interface;
    case IPPROTO_IPV6: return &static_cast<const ipv6_mreq*>(mreq_)->ipv6mr_interface;
    }
    ov_throw_fatal << "get_multicast_if_value() not implemented for: " << ipproto_;
    return nullptr; // not reached
}

int MReq::get_multicast_if_value_size() const
{
    switch (ipproto_) {
    // sizeof does not evaluate its operand; the field must be the one get_multicast_if_value()
    // returns for the same level.
    case IPPROTO_IP: return sizeof(static_cast<const ip_mreq*>(mreq_)->imr_interface);
    case IPPROTO_IPV6: return sizeof(static_cast<const ipv6_mreq*>(mreq_)->ipv6mr_interface);
    }
    ov_throw_fatal << "get_multicast_if_value_size() not implemented for: " << ipproto_;
    return 0; // not reached
}

} // namespace net
} // namespace ov
