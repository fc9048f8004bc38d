// Test support: a seeded, single-threaded network of in-memory stream sockets for the
// transports, on the simulated clock.
//
// Each node is a SockProtonet (a SimProtonet whose socket() and acceptor() give
// in-memory sockets) with its own host address.  A connect reaches the listener
// registered at that address (a listener on 0.0.0.0:P takes every host's P of its
// node), or fails with ECONNREFUSED; accepted and connected events, frames and
// failures are delivered as the event loop would (dispatch under the node's network
// mutex) after a latency drawn from the seeded generator, in order per direction.  The
// test cuts a direction (frames vanish, nothing is reported), delays it, fills a
// socket (send gives ENOBUFS), resets a connection (both ends fail with ECONNRESET) or
// stalls a connect forever.  run_for moves ov::datetime::SimClock from event to event
// and runs every node's timers.  Exceptions of the layers (fatal errors) pass out of
// run_for.  Print seed() on failure.  Not thread-safe: one thread drives everything.
#ifndef TESSEL_TESTS_SOCK_NETWORK_HPP
#define TESSEL_TESTS_SOCK_NETWORK_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim_network.hpp"
#include "sim_time.hpp"
#include "tessel/socket.hpp"

namespace tessel {
namespace test {

class SockNetwork;
class MemSocket;

class SockProtonet : public SimProtonet {
public:
    // host: this node's address ("127.0.0.2").
    SockProtonet(ov::Config& conf, SockNetwork& net, const std::string& host);
    ~SockProtonet() override;

    SocketPtr socket(const ov::URI& uri) override;
    Acceptor* acceptor(const ov::URI& uri) override;
    void      event_loop(const ov::datetime::Period& period) override;

    const std::string& host() const { return host_; }
    SockNetwork&       net() { return net_; }
    ov::datetime::Date next_timer = ov::datetime::Date(0);

private:
    SockNetwork& net_;
    std::string  host_;
};

class SockNetwork {
public:
    explicit SockNetwork(uint64_t seed);
    ~SockNetwork();
    SockNetwork(const SockNetwork&)            = delete;
    SockNetwork& operator=(const SockNetwork&) = delete;

    uint64_t seed() const { return seed_; }

    // Frames from host a to host b vanish (up false) or flow again.  Connects between
    // them still succeed, as over a route that loses everything after the handshake
    // would not; a test that wants refused connects also sets refuse.
    void cut(const std::string& a, const std::string& b, bool up);
    // Cuts both directions and refuses new connections between a and b.
    void partition(const std::string& a, const std::string& b, bool up);
    // Connects from a to b are refused (on) or reach the listener again.
    void refuse(const std::string& a, const std::string& b, bool on);
    // Extra delay of every frame from a to b.
    void delay(const std::string& a, const std::string& b, long long ns) { delay_[{a, b}] = ns; }
    // Connects from a to b never complete (the socket stays S_CONNECTING).
    void stall_connects(const std::string& a, const std::string& b, bool on);
    // Every socket of host a towards b answers send with ENOBUFS while on.
    void fill(const std::string& a, const std::string& b, bool on);
    // Both ends of every connection between a and b fail with ECONNRESET.
    void reset(const std::string& a, const std::string& b);

    void run_until(const ov::datetime::Date& end);
    void run_for(const ov::datetime::Period& period);

    size_t frames_sent() const { return frames_; }
    // Frames sent so far from host a to host b.
    size_t frames(const std::string& a, const std::string& b) const
    {
        auto i = frames_by_.find({a, b});
        return i == frames_by_.end() ? 0 : i->second;
    }

private:
    friend class SockProtonet;
    friend class MemSocket;
    friend class MemAcceptor;

    typedef std::pair<std::string, std::string> Dir;

    void schedule(long long due, std::function<void()> fn);
    // Due time of the next event from a to b: seeded latency, extra delay, per-direction
    // order.
    long long due(const Dir& d);
    void connect(const std::shared_ptr<MemSocket>& s, const std::string& host, const std::string& port);
    void deliver(SockProtonet& pnet, const void* id, const Datagram& dg, int err);

    uint64_t                                  seed_;
    std::mt19937_64                           rng_;
    std::unique_ptr<orv_testing::SimTime>     clock_;
    std::vector<SockProtonet*>                nodes_;
    std::map<std::string, class MemAcceptor*> listeners_; // "host:port"
    std::set<Dir>                             cut_, refused_, stalled_, full_;
    std::map<Dir, long long>                  delay_;
    std::map<Dir, long long>                  last_due_;
    std::multimap<std::pair<long long, uint64_t>, std::function<void()>> queue_;
    std::vector<std::weak_ptr<MemSocket>>     sockets_;
    size_t                                    frames_ = 0;
    int                                       ports_  = 0;
    std::map<Dir, size_t>                     frames_by_;
};

} // namespace test
} // namespace tessel

#endif // TESSEL_TESTS_SOCK_NETWORK_HPP
