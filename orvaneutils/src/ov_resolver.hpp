// Address resolution for the transports (namespace ov::net): a "tcp", "ssl" or "udp" URI
// resolved by the system resolver to one socket address (Addrinfo), its URI text back,
// owned copies of raw socket addresses with the family tests the transports need
// (Sockaddr), and multicast membership requests with their option numbers (MReq).
//
// Each object owns its heap copy of the address bytes and frees it when destroyed.  No
// shared mutable state: the scheme hints are read-only after load, so every function
// may run in any thread; one object is externally synchronized.
#ifndef OV_RESOLVER_HPP
#define OV_RESOLVER_HPP

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "ov_uri.hpp"

namespace ov {
namespace net {

class Sockaddr {
public:
    // Copies sa_len bytes of sa.
    Sockaddr(const sockaddr* sa, socklen_t sa_len);
    Sockaddr(const Sockaddr& sa);
    ~Sockaddr();
    Sockaddr& operator=(const Sockaddr&) = delete;

    sa_family_t get_family() const { return sa_->sa_family; }
    // Network byte order; fatal for a family other than IPv4 and IPv6.
    unsigned short get_port() const;
    // The 4 or 16 address bytes; fatal "invalid address family: <n>" otherwise.
    const void* get_addr() const;
    socklen_t   get_addr_len() const;
    const sockaddr* get_sockaddr() const { return sa_; }
    socklen_t       get_sockaddr_len() const { return sa_len_; }
    // The IPv6 scope id; 0 for IPv4.
    unsigned long get_scope_id() const;

    // IPv4 224.0.0.0/4 or IPv6 ff00::/8; fatal for other families.
    [[nodiscard]] bool is_multicast() const;
    // 0.0.0.0 or ::; fatal for other families.
    [[nodiscard]] bool is_anyaddr() const;
    // IPv6 fe80::/10; false for every other family.
    [[nodiscard]] bool is_linklocal() const;

private:
    sockaddr* sa_;
    socklen_t sa_len_;
};

class Addrinfo {
public:
    // Copies the five numbers and the address of ai (name and next are dropped).
    explicit Addrinfo(const addrinfo& ai);
    Addrinfo(const Addrinfo& ai);
    // ai with the address bytes of sa; fatal when the lengths differ.
    Addrinfo(const Addrinfo& ai, const Sockaddr& sa);
    ~Addrinfo();
    Addrinfo& operator=(const Addrinfo&) = delete;

    int       get_flags() const { return ai_.ai_flags; }
    int       get_family() const { return ai_.ai_family; }
    int       get_socktype() const { return ai_.ai_socktype; }
    int       get_protocol() const { return ai_.ai_protocol; }
    socklen_t get_addrlen() const { return ai_.ai_addrlen; }
    Sockaddr  get_addr() const { return Sockaddr(ai_.ai_addr, ai_.ai_addrlen); }

    // "tcp://" or "udp://" by socket type, the address ("[...]" for IPv6, "%<scope>"
    // inside the brackets when link-local), ":" and the port.  EINVAL for another
    // socket type or family.
    [[nodiscard]] std::string to_string() const;

private:
    addrinfo ai_;
};

// The first address the system resolver gives for uri's scheme ("tcp", "ssl", "udp"),
// host (brackets removed) and port (none: port 0).  EINVAL "invalid scheme: " /
// "invalid host: "; errno (EHOSTUNREACH when 0) "getaddrinfo failed with error '...'";
// ov::NotSet from the URI when it has no scheme or host.
[[nodiscard]] Addrinfo resolve(const ov::URI& uri);

// A multicast membership request for the family of both addresses, with the socket
// option level and names that go with it.  Not copyable.
class MReq {
public:
    // Fatal "address families do not match: <a>, <b>" or "Mreq: address family <n> not
    // supported"; the interface lookup's errors pass.
    MReq(const Sockaddr& mcast_addr, const Sockaddr& if_addr);
    ~MReq();
    MReq(const MReq&)            = delete;
    MReq& operator=(const MReq&) = delete;

    const void* get_mreq() const { return mreq_; }
    int         get_mreq_len() const { return mreq_len_; }
    int         get_ipproto() const { return ipproto_; }
    int         get_add_membership_opt() const { return add_membership_opt_; }
    int         get_drop_membership_opt() const { return drop_membership_opt_; }
    int         get_multicast_if_opt() const { return multicast_if_opt_; }
    int         get_multicast_loop_opt() const { return multicast_loop_opt_; }
    int         get_multicast_ttl_opt() const { return multicast_ttl_opt_; }
    // The interface field of the request (IPv4 address or IPv6 index) and its size.
    const void* get_multicast_if_value() const;
    int         get_multicast_if_value_size() const;

private:
    void* mreq_;
    int   mreq_len_;
    int   ipproto_;
    int   add_membership_opt_;
    int   drop_membership_opt_;
    int   multicast_if_opt_;
    int   multicast_loop_opt_;
    int   multicast_ttl_opt_;
};

} // namespace net
} // namespace ov

#endif // OV_RESOLVER_HPP
