// Test helper: a TCP port of 127.0.0.1 that nobody listens on now, for group members that
// must know each other's ports before they start.  Plain function, safe from any thread.
//
// A port the system hands out for bind(0) lies in the kernel's range of outgoing ports,
// where a connection any other process opens before the member binds may be given it.  So
// the port is drawn at random below that range and checked free by binding it once.
#ifndef ORV_TESTING_FREE_PORT_HPP
#define ORV_TESTING_FREE_PORT_HPP

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>

namespace orv_testing {

namespace detail {

// 0 when `port` is taken (or nothing could be checked), else `port`; 0 asks the system
// for one.
inline int bind_loopback(int const port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port        = htons(static_cast<uint16_t>(port));
    socklen_t len     = sizeof(a);
    int       got     = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        got = ntohs(a.sin_port);
    }
    ::close(fd);
    return got;
}

} // namespace detail

// A free port, or -1 when none could be found.
inline int free_port()
{
    int const first = 10000;
    int       limit = 32768; // the kernel's default first outgoing port
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        int           low = 0, high = 0;
        if (range >> low >> high) limit = low;
    }
    if (limit - first >= 1000) {
        // Processes started side by side draw from different sequences.
        static std::atomic<unsigned> calls{0};
        std::random_device           rd;
        std::minstd_rand             rng(rd() ^ (static_cast<unsigned>(::getpid()) * 2654435761u) ^
                                         calls.fetch_add(1));
        for (int tries = 0; tries < 200; ++tries) {
            int const port = first + static_cast<int>(rng() % static_cast<unsigned>(limit - first));
            if (detail::bind_loopback(port) == port) return port;
        }
    }
    int const any = detail::bind_loopback(0);
    return any > 0 ? any : -1;
}

} // namespace orv_testing

#endif // ORV_TESTING_FREE_PORT_HPP
