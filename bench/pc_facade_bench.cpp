// The whole group communication stack through three primary-component facades on
// loopback TCP, each node with its own event loop thread as the group service backend
// runs it.
//
// BM_PcFacadeThroughput/<size>: safe messages of size bytes from node 0 until every
// node has delivered them all, with at most 256 sent and not yet delivered back at the
// sender (a flow-controlled sender that goes on once 64 of them are back); items/s is
// messages per second, bytes/s the payload rate.  Run with 1 KiB (messages/s) and 16 KiB (MB/s).
// BM_PcFacadeLoad/<size>: every node sends at once, one sender thread per node, as fast
// as the stack's own flow control lets it (a send refused with EAGAIN is retried);
// items/s and bytes/s are what each node delivers.
// BM_PcFacadeIdleLatency: one message at a time on an idle group, from the send to its
// safe delivery at the sender (every member has it by then); p50_us and p99_us.
//
// --stack_opts=&key=value... gives every node's stack further settings.
// At the end each figure is printed beside its goal and the ratio to it: twice the
// reference group system's load throughput (3 senders) and a fifth of its idle
// latency, about 100 us; the reference figures are its measurement on this kind of
// machine (the peer scripts run it).  The measuring starts once every link is up and
// no node relays for another any more, as in a settled group.  Every node's digest of
// the sources in delivery order must be the same.
//
// Beside the 3-sender figures the summary gives the bare mesh at the same message size,
// measured in the same run once the group has closed: three threads, one per node, a
// full mesh of loopback TCP connections, each node writing its own messages to both
// peers (one write per message and peer, non-blocking, with epoll) and reading 1 MiB at
// a time; a node's figure counts its own messages once both peers took them, and every
// byte it received, as a node of the group delivers them.  It is what this machine's
// loopback TCP moves for three nodes with no protocol at all: "ours / bare mesh" is how
// much of that the stack gets, and the goal is given as a fraction of it too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ov_fnv.hpp"
#include "plenk.hpp"
#include "support/pc_node.hpp"
#include "temp_dir.hpp"

namespace {

using tessel::AsioProtonet;
using tessel::Critical;
using tessel::Datagram;
typedef std::chrono::steady_clock Clock;

// Counts the user messages that come up and folds their sources, in delivery order,
// into a digest (read under the network mutex).  Senders and the measuring thread
// that wait for deliveries sleep on wake_ instead of spinning, so that the waiting
// takes no processor away from the event loops it waits for; a waiter names the count
// it waits for, and the delivering thread wakes the waiters only once the smallest of
// those is reached, not on every message.
class Sink : public tessel::Toplay {
public:
    explicit Sink(ov::Config& conf) : Toplay(conf) {}
    void handle_up(const void*, const Datagram&, const tessel::ProtoUpMeta& um) override
    {
        if (um.has_view() || um.err_no() != 0) return;
        digest = ov_fnv64a_internal(um.source().uuid_ptr(), sizeof(ov_uuid_t), digest);
        const size_t d = delivered.fetch_add(1, std::memory_order_seq_cst) + 1;
        if (d >= wake_at_.load(std::memory_order_seq_cst)) {
            wake_at_.store(no_wait, std::memory_order_seq_cst);
            { std::lock_guard<std::mutex> lock(mutex_); }
            wake_.notify_all();
        }
    }
    int send(Datagram& dg) { return send_down(dg, tessel::ProtoDownMeta()); }

    // Waits until the count reaches target; the timeout only bounds a lost race.
    void wait_for_count(size_t target)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (size_t w = wake_at_.load(); target < w && !wake_at_.compare_exchange_weak(w, target);) {
        }
        if (delivered.load(std::memory_order_seq_cst) < target) {
            wake_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

    // Apart from the digest, which only the event loop thread touches, so that the
    // readers of the count do not slow the delivering thread down.
    alignas(64) std::atomic<size_t> delivered{0};
    alignas(64) uint64_t            digest = OV_FNV64_SEED;

private:
    static constexpr size_t no_wait = SIZE_MAX;
    std::atomic<size_t>     wake_at_{no_wait};
    std::mutex              mutex_;
    std::condition_variable wake_;
};

typedef tessel::test::PcNode<Sink> Node;

struct Group {
    // opts: further URI options of every node ("&key=value...").
    explicit Group(const std::string& opts)
    {
        for (int i = 0; i < 3; ++i) {
            dirs.emplace_back(new orv_testing::TempDir());
            nodes.emplace_back(new Node(dirs.back()->path()));
        }
        std::vector<Node*> n;
        for (auto& p : nodes) n.push_back(p.get());
        formed = tessel::test::form_group(n, "&pc.recovery=false" + opts);
        // A joining node's links come up one by one, and the transport relays for the
        // peers it does not reach yet until its peer timeout has passed.
        if (formed) {
            settled = orv_testing::wait_until(
                [&] {
                    for (auto& node : nodes) {
                        Critical<AsioProtonet> crit(*node->net);
                        if (node->pc->plenk()->relaying()) return false;
                    }
                    return true;
                },
                std::chrono::seconds(10));
        }
    }
    ~Group()
    {
        // Leave one by one while the others still run.
        for (auto& n : nodes) n->close(false);
    }

    // Sends one message from node i, retrying while the stack is busy (after a few more
    // deliveries at that node, about 64 KiB of payload, so that a full queue is not
    // knocked at on every message); false when it was refused otherwise.
    bool send(const std::shared_ptr<ov::Buffer>& payload, size_t i = 0)
    {
        const size_t backoff = std::max<size_t>(1, 65536 / std::max<size_t>(1, payload->size()));
        Node& s = *nodes[i];
        for (;;) {
            int r;
            {
                Datagram                dg{ov::SharedBuffer(payload)};
                Critical<AsioProtonet> crit(*s.net);
                r = s.top->send(dg);
            }
            if (r == 0) return true;
            if (r != EAGAIN) return false;
            // The queue drains as messages are delivered.
            const size_t target = s.top->delivered.load() + backoff;
            while (s.top->delivered.load() < target) s.top->wait_for_count(target);
        }
    }
    size_t delivered(size_t i) const { return nodes[i]->top->delivered.load(std::memory_order_acquire); }
    size_t min_delivered() const { return std::min({delivered(0), delivered(1), delivered(2)}); }
    // Waits until every node has delivered at least n messages.
    void wait_all(size_t n)
    {
        for (auto& node : nodes) {
            while (node->top->delivered.load() < n) node->top->wait_for_count(n);
        }
    }
    uint64_t digest(size_t i)
    {
        Critical<AsioProtonet> crit(*nodes[i]->net);
        return nodes[i]->top->digest;
    }

    std::vector<std::unique_ptr<orv_testing::TempDir>> dirs;
    std::vector<std::unique_ptr<Node>>                 nodes;
    bool                                               formed  = false;
    bool                                               settled = false;
};

Group* group = nullptr;

// The last figures of each benchmark, for the summary.
struct Figures {
    double msgs_1k = 0, mbs_16k = 0;           // node 0 sending
    double load_msgs_1k = 0, load_mbs_16k = 0; // every node sending
    double p50_us = 0, p99_us = 0;
} figures;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PcFacadeThroughput(benchmark::State& state)
{
    if (!group->formed) {
        state.SkipWithError("group did not form");
        return;
    }
    const size_t size  = static_cast<size_t>(state.range(0));
    const size_t batch = size >= 16384 ? 200 : 2000;
    auto         payload = std::make_shared<ov::Buffer>(size, 'x');
    const auto   t0      = Clock::now();
    for (auto _ : state) {
        const size_t base_sender = group->delivered(0);
        const size_t base_all    = group->min_delivered();
        size_t       sent        = 0;
        while (sent < batch) {
            if (sent - (group->delivered(0) - base_sender) >= 256) {
                // Full: on again once a quarter of the window is back.
                const size_t target = base_sender + sent - 192;
                while (group->delivered(0) < target) group->nodes[0]->top->wait_for_count(target);
            }
            if (!group->send(payload)) {
                state.SkipWithError("send refused");
                return;
            }
            ++sent;
        }
        group->wait_all(base_all + batch);
    }
    const double n = static_cast<double>(state.iterations() * batch);
    (size >= 16384 ? figures.mbs_16k : figures.msgs_1k) =
        size >= 16384 ? n * static_cast<double>(size) / 1e6 / seconds_since(t0) : n / seconds_since(t0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
}
BENCHMARK(BM_PcFacadeThroughput)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PcFacadeLoad(benchmark::State& state)
{
    if (!group->formed) {
        state.SkipWithError("group did not form");
        return;
    }
    const size_t size    = static_cast<size_t>(state.range(0));
    const size_t batch   = size >= 16384 ? 200 : 2000; // per sender
    const size_t senders = group->nodes.size();
    auto         payload = std::make_shared<ov::Buffer>(size, 'x');
    std::atomic<bool> refused{false};
    const auto        t0 = Clock::now();
    for (auto _ : state) {
        const size_t             base = group->min_delivered();
        std::vector<std::thread> threads;
        for (size_t i = 0; i < senders; ++i) {
            threads.emplace_back([&, i] {
                for (size_t k = 0; k < batch && !refused; ++k) {
                    if (!group->send(payload, i)) refused = true;
                }
            });
        }
        for (auto& t : threads) t.join();
        if (refused) {
            state.SkipWithError("send refused");
            return;
        }
        group->wait_all(base + senders * batch);
    }
    const double n = static_cast<double>(state.iterations() * senders * batch);
    (size >= 16384 ? figures.load_mbs_16k : figures.load_msgs_1k) =
        size >= 16384 ? n * static_cast<double>(size) / 1e6 / seconds_since(t0) : n / seconds_since(t0);
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.SetBytesProcessed(static_cast<int64_t>(n * static_cast<double>(size)));
}
BENCHMARK(BM_PcFacadeLoad)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PcFacadeIdleLatency(benchmark::State& state)
{
    if (!group->formed) {
        state.SkipWithError("group did not form");
        return;
    }
    auto                payload = std::make_shared<ov::Buffer>(64, 'x');
    std::vector<double> us;
    for (auto _ : state) {
        const size_t before = group->delivered(0);
        const auto   t0     = Clock::now();
        if (!group->send(payload)) {
            state.SkipWithError("send refused");
            return;
        }
        while (group->delivered(0) == before) std::this_thread::yield();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    figures.p50_us           = us[us.size() / 2];
    figures.p99_us           = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["p50_us"] = figures.p50_us;
    state.counters["p99_us"] = figures.p99_us;
}

// The bare mesh: see the header.  Returns each node's delivered bytes per second in
// MB/s, averaged over the nodes, or 0 when the sockets could not be set up.
class BareMesh {
public:
    static double run(size_t size, double seconds)
    {
        BareMesh m;
        if (!m.connect()) return 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < nodes; ++i) threads.emplace_back([&m, i, size] { m.node(i, size); });
        // The first fifth of a second warms the connections up and is not counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto t0 = Clock::now();
        size_t     before[nodes];
        for (int i = 0; i < nodes; ++i) before[i] = m.delivered_[i].n.load();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double mbs = 0;
        for (int i = 0; i < nodes; ++i) mbs += static_cast<double>(m.delivered_[i].n.load() - before[i]);
        const double dt = seconds_since(t0);
        m.stop_ = true;
        for (auto& t : threads) t.join();
        return mbs / nodes / 1e6 / dt;
    }

    ~BareMesh()
    {
        for (auto& row : fd_) {
            for (int f : row) {
                if (f >= 0) ::close(f);
            }
        }
    }

private:
    static constexpr int nodes = 3;

    BareMesh()
    {
        for (auto& row : fd_) std::fill(std::begin(row), std::end(row), -1);
    }

    // One connection per pair of nodes, the lower one connecting.
    bool connect()
    {
        for (int i = 0; i < nodes; ++i) {
            for (int j = i + 1; j < nodes; ++j) {
                const int l = ::socket(AF_INET, SOCK_STREAM, 0);
                if (l < 0) return false;
                sockaddr_in a{};
                a.sin_family      = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len     = sizeof a;
                bool      ok      = ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                                    ::listen(l, 1) == 0 &&
                                    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0;
                if (ok) {
                    fd_[i][j] = ::socket(AF_INET, SOCK_STREAM, 0);
                    ok        = fd_[i][j] >= 0 &&
                                ::connect(fd_[i][j], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                }
                if (ok) {
                    fd_[j][i] = ::accept(l, nullptr, nullptr);
                    ok        = fd_[j][i] >= 0;
                }
                ::close(l);
                if (!ok) return false;
            }
        }
        for (auto& row : fd_) {
            for (int f : row) {
                if (f < 0) continue;
                const int one = 1;
                if (::setsockopt(f, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
                    ::fcntl(f, F_SETFL, O_NONBLOCK) != 0) {
                    return false;
                }
            }
        }
        return true;
    }

    void node(int i, size_t size)
    {
        struct Peer {
            int    fd;
            size_t off  = 0; // of the message being written
            size_t sent = 0; // whole messages written
        };
        std::vector<Peer> peers;
        for (int j = 0; j < nodes; ++j) {
            if (j != i) peers.push_back(Peer{fd_[i][j]});
        }
        const int ep = ::epoll_create1(0);
        if (ep < 0) return;
        for (size_t k = 0; k < peers.size(); ++k) {
            epoll_event e{};
            e.events   = EPOLLIN | EPOLLOUT;
            e.data.u64 = k;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, peers[k].fd, &e);
        }
        const std::vector<char> msg(size, 'x');
        std::vector<char>       in(1 << 20);
        size_t                  received = 0;
        epoll_event             ev[nodes];
        while (!stop_.load(std::memory_order_relaxed)) {
            const int n = ::epoll_wait(ep, ev, nodes, 10);
            for (int k = 0; k < n; ++k) {
                Peer& p = peers[ev[k].data.u64];
                if (ev[k].events & EPOLLIN) {
                    for (ssize_t r; (r = ::recv(p.fd, in.data(), in.size(), 0)) > 0;) {
                        received += static_cast<size_t>(r);
                    }
                }
                if (ev[k].events & EPOLLOUT) {
                    for (ssize_t w; (w = ::send(p.fd, msg.data() + p.off, size - p.off, MSG_NOSIGNAL)) > 0;) {
                        p.off += static_cast<size_t>(w);
                        if (p.off == size) {
                            p.off = 0;
                            ++p.sent;
                        }
                    }
                }
            }
            size_t own = SIZE_MAX;
            for (const Peer& p : peers) own = std::min(own, p.sent);
            delivered_[i].n.store(own * size + received, std::memory_order_relaxed);
        }
        ::close(ep);
    }

    int fd_[nodes][nodes];
    struct alignas(64) Count {
        std::atomic<size_t> n{0};
    };
    Count             delivered_[nodes];
    std::atomic<bool> stop_{false};
};

// The reference group system on this machine, 3 nodes, agreed order (peer scripts),
// and the goals: twice its throughput, a fifth of its idle latency.
const double ref_load_msgs_1k  = 283000; // 3 senders, 1 KiB
const double ref_load_mbs_16k  = 698;    // 3 senders, 16 KiB
const double ref_idle_p50_us   = 646;    // 1 sender, one message outstanding
const double goal_load_msgs_1k = 2 * ref_load_msgs_1k;
const double goal_load_mbs_16k = 2 * ref_load_mbs_16k;
const double goal_idle_p50_us  = ref_idle_p50_us / 5;

// What the summary says of the group, taken before it closes.
struct GroupState {
    bool formed = false, settled = false, same_order = false;
};

GroupState check_group(Group& g)
{
    GroupState st;
    st.formed  = g.formed;
    st.settled = g.settled;
    if (!g.formed) return st;
    // Every node delivers every message: wait for them to agree on the count first.
    const bool agreed = orv_testing::wait_until([&] {
        return g.delivered(0) == g.delivered(1) && g.delivered(1) == g.delivered(2);
    });
    st.same_order = agreed && g.digest(0) == g.digest(1) && g.digest(1) == g.digest(2);
    return st;
}

// mesh_1k, mesh_16k: the bare mesh in MB/s at that size, 0 when it did not run.
void print_summary(const GroupState& g, double mesh_1k, double mesh_16k)
{
    std::printf("pc facade, 3 nodes on loopback TCP, safe order; reference system: %.0f msgs/s at 1 KiB, "
                "%.0f MB/s at 16 KiB (3 senders), idle p50 %.0f us%s\n",
                ref_load_msgs_1k, ref_load_mbs_16k, ref_idle_p50_us,
                g.formed && !g.settled ? " (the links never settled)" : "");
    // Only what ran (a filter may leave some out).  A throughput goal is met at a ratio
    // of 1 or more, the latency goal at 1 or less.
    if (figures.msgs_1k > 0) std::printf("  1 sender   1 KiB : %9.0f msgs/s\n", figures.msgs_1k);
    if (figures.mbs_16k > 0) std::printf("  1 sender  16 KiB : %9.1f MB/s\n", figures.mbs_16k);
    if (figures.load_msgs_1k > 0) {
        std::printf("  3 senders  1 KiB : %9.0f msgs/s  goal %.0f (2x the reference): ratio %.2f\n",
                    figures.load_msgs_1k, goal_load_msgs_1k, figures.load_msgs_1k / goal_load_msgs_1k);
    }
    if (mesh_1k > 0) {
        // One write per message and peer: bound by the system calls, which the stack
        // saves by packing many messages into one write, so not a ceiling at this size.
        const double msgs = mesh_1k * 1e6 / 1024;
        std::printf("    bare mesh      : %9.0f msgs/s  (a write per message and peer): ours / bare mesh "
                    "%.2f, goal / bare mesh %.2f\n",
                    msgs, figures.load_msgs_1k / msgs, goal_load_msgs_1k / msgs);
    }
    if (figures.load_mbs_16k > 0) {
        std::printf("  3 senders 16 KiB : %9.1f MB/s    goal %.0f (2x the reference): ratio %.2f\n",
                    figures.load_mbs_16k, goal_load_mbs_16k, figures.load_mbs_16k / goal_load_mbs_16k);
    }
    if (mesh_16k > 0) {
        std::printf("    bare mesh      : %9.1f MB/s    ours / bare mesh %.2f, goal / bare mesh %.2f\n",
                    mesh_16k, figures.load_mbs_16k / mesh_16k, goal_load_mbs_16k / mesh_16k);
    }
    if (figures.p50_us > 0) {
        std::printf("  idle latency p50 : %9.0f us      goal %.0f (a fifth of the reference, about 100): "
                    "ratio %.2f\n",
                    figures.p50_us, goal_idle_p50_us, figures.p50_us / goal_idle_p50_us);
        std::printf("  idle latency p99 : %9.0f us\n", figures.p99_us);
    }
    if (!g.formed) return;
    std::printf("  order            : %s\n", g.same_order ? "identical on all nodes" : "DIFFERS between nodes");
}
BENCHMARK(BM_PcFacadeIdleLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // --stack_opts=&key=value...: settings for every node's stack, to compare
    // settings such as the send windows ("&evs.send_window=64").
    std::string       opts;
    const std::string flag = "--stack_opts=";
    int               kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a(argv[i]);
        if (a.compare(0, flag.size(), flag) == 0) {
            opts = a.substr(flag.size());
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GroupState state;
    {
        Group g(opts);
        if (!opts.empty()) std::printf("stack options: %s\n", opts.c_str());
        group = &g;
        if (!g.formed) std::fprintf(stderr, "the three nodes did not form a primary component\n");
        benchmark::RunSpecifiedBenchmarks();
        state = check_group(g);
        group = nullptr;
    }
    // The bare mesh runs once the group has closed, at the sizes of the load figures.
    const double mesh_seconds = 1.5;
    const double mesh_1k      = figures.load_msgs_1k > 0 ? BareMesh::run(1024, mesh_seconds) : 0;
    const double mesh_16k     = figures.load_mbs_16k > 0 ? BareMesh::run(16384, mesh_seconds) : 0;
    print_summary(state, mesh_1k, mesh_16k);
    benchmark::Shutdown();
    return 0;
}
