// The group transport's costs, each measured against its reference in the same run.
//
// BM_PlenkLoopback/<size>: two transports on loopback TCP, A's handle_down to B's layer
// above, both event loops driven from this thread; against a bare stream-socket pair of
// the same event loop carrying the same frames.  Counter ratio = transport rate over
// the bare pair's (goal: at least 0.85 at 1 KiB and 16 KiB).
// BM_PlenkSendPeers/<peers>: sender CPU per handle_down with 1 to 3 established peers on
// the in-memory socket network; ns_per_peer shows it linear in the peers.
// BM_PlenkRelay: on the in-memory network, a relay node's cost to forward a relayed
// message against its cost to send one of its own; ratio = forward rate over own send
// rate (goal: at least 0.5).
// BM_PlenkCheckLiveness: one periodic check of a node with 32 established links (goal:
// under 1 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "asio_protonet.hpp"
#include "ov_asio_ssl.hpp"
#include "plenk.hpp"
#include "support/recording_layers.hpp"
#include "support/sock_network.hpp"
#include "tessel/conf.hpp"

namespace {

using tessel::AsioProtonet;
using tessel::Critical;
using tessel::Datagram;
using tessel::Plenk;
using tessel::plenk::Proto;
typedef std::chrono::steady_clock Clock;

// Counts what comes up; takes nothing down.
class Counter : public tessel::Toplay {
public:
    explicit Counter(ov::Config& conf) : Toplay(conf) {}
    void handle_up(const void*, const Datagram&, const tessel::ProtoUpMeta&) override { ++ups; }
    int  send(Datagram& dg) { return send_down(dg, tessel::ProtoDownMeta()); }
    size_t ups = 0;
};

template <typename Net> struct Node {
    template <typename... A> Node(const std::string& peers, const std::string& listen, A&&... net_args)
    {
        tessel::Conf::register_params(conf);
        ov::ssl_register_params(conf);
        net.reset(new Net(conf, std::forward<A>(net_args)...));
        top.reset(new Counter(conf));
        tp.reset(new Plenk(*net, ov::URI("pc://" + peers + "?plenk.group=b&plenk.listen_addr=" + listen), nullptr));
        stack.push_proto(tp.get());
        stack.push_proto(top.get());
        net->insert(&stack);
        tp->connect_precheck(true);
        tp->connect();
    }
    ~Node()
    {
        net->erase(&stack);
        stack.pop_proto(top.get());
        stack.pop_proto(tp.get());
        tp->close();
        tp.reset();
    }
    size_t ok_links() const
    {
        size_t n = 0;
        for (const auto& l : tp->links()) n += l.second->state() == Proto::S_OK;
        return n;
    }
    ov::Config               conf;
    std::unique_ptr<Net>     net;
    std::unique_ptr<Counter> top;
    std::unique_ptr<Plenk>   tp;
    tessel::Protostack       stack;
};

typedef Node<AsioProtonet> LoopNode;

// The bare pair: a listener and a socket of one event loop each, a counting layer.
class BareSink : public tessel::Protolay {
public:
    explicit BareSink(ov::Config& conf) : Protolay(conf) {}
    int  handle_down(Datagram&, const tessel::ProtoDownMeta&) override { return 0; }
    void handle_up(const void* id, const Datagram& dg, const tessel::ProtoUpMeta&) override
    {
        if (dg.len() == 0) {
            if (acceptor && id == acceptor->id()) accepted = acceptor->accept();
            return;
        }
        ++ups;
    }
    tessel::Acceptor* acceptor = nullptr;
    tessel::SocketPtr accepted;
    size_t            ups = 0;
};

void pump(std::vector<AsioProtonet*> nets) {
    for (AsioProtonet* n : nets) n->event_loop(ov::datetime::Period("PT0.0001S"));
}

// Messages per second of n sends of size bytes through send(), pumping both loops.
template <typename Send, typename Received>
double rate(size_t n, std::vector<AsioProtonet*> nets, Send send, Received received)
{
    const size_t start = received();
    const auto   t0    = Clock::now();
    size_t       sent  = 0;
    while (received() - start < n) {
        // Keep a bounded number in flight, as a flow-controlled sender would.
        while (sent < n && sent - (received() - start) < 64) {
            if (send() != 0) break;
            ++sent;
        }
        pump(nets);
    }
    return double(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PlenkLoopback(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    LoopNode     a("", "tcp://127.0.0.1:0", 0);
    LoopNode     b(a.tp->listen_addr().substr(6), "tcp://127.0.0.1:0", 0);
    while (a.ok_links() != 1 || b.ok_links() != 1) pump({a.net.get(), b.net.get()});

    ov::Config bare_conf;
    tessel::Conf::register_params(bare_conf);
    ov::ssl_register_params(bare_conf);
    AsioProtonet       bare_net(bare_conf, 0);
    AsioProtonet       bare_client_net(bare_conf, 0); // two loops, as for the transports
    BareSink           sink(bare_conf);
    tessel::Protostack bare_stack;
    bare_stack.push_proto(&sink);
    bare_net.insert(&bare_stack);
    std::unique_ptr<tessel::Acceptor> acc(bare_net.acceptor(ov::URI("tcp://127.0.0.1:0")));
    acc->listen(ov::URI("tcp://127.0.0.1:0"));
    sink.acceptor = acc.get();
    tessel::SocketPtr client = bare_client_net.socket(ov::URI(acc->listen_addr()));
    client->connect(ov::URI(acc->listen_addr()));
    while (!sink.accepted || client->state() != tessel::Socket::S_CONNECTED) pump({&bare_client_net, &bare_net});

    const ov::Buffer payload(size, 'x');
    const size_t     n = 2000;
    double           plenk_rate = 0, bare_rate = 0;
    for (auto _ : state) {
        plenk_rate = rate(
            n, {a.net.get(), b.net.get()},
            [&] {
                Datagram dg{ov::SharedBuffer(std::make_shared<ov::Buffer>(payload))};
                return a.top->send(dg);
            },
            [&] { return b.top->ups; });
        bare_rate = rate(
            n, {&bare_client_net, &bare_net},
            [&] { return client->send(0, Datagram{ov::SharedBuffer(std::make_shared<ov::Buffer>(payload))}); },
            [&] { return sink.ups; });
    }
    state.counters["plenk_msgs_per_s"] = plenk_rate;
    state.counters["bare_msgs_per_s"]  = bare_rate;
    state.counters["ratio"]            = plenk_rate / bare_rate;
    client->close();
    sink.accepted.reset();
    acc.reset();
    bare_net.erase(&bare_stack);
    bare_stack.pop_proto(&sink);
}
BENCHMARK(BM_PlenkLoopback)->Arg(1024)->Arg(16384)->Iterations(5)->Unit(benchmark::kMillisecond);

typedef Node<tessel::test::SockProtonet> MemNode;

std::string host(int i) { return "127.0.1." + std::to_string(i + 1); }

struct MemGroup {
    explicit MemGroup(int n, bool relay_gap = false) : net(7)
    {
        if (relay_gap) net.partition(host(0), host(2), false);
        for (int i = 0; i < n; ++i) {
            nodes.emplace_back(new MemNode(i == 0 ? "" : host(i == 2 && relay_gap ? 1 : 0) + ":4567",
                                           "tcp://" + host(i) + ":4567", net, host(i)));
        }
        const size_t want = relay_gap ? 0 : size_t(n - 1);
        for (int round = 0; round < 2000; ++round) {
            bool done = true;
            for (auto& nd : nodes) done = done && (relay_gap || nd->ok_links() == want);
            if (done && (!relay_gap || (nodes[0]->tp->relaying() && !nodes[0]->tp->relay_set().empty()))) break;
            net.run_for(ov::datetime::Period("PT0.01S"));
        }
        // Past the relaying that follows each new link.
        if (!relay_gap) net.run_for(ov::datetime::Period("PT4S"));
    }
    tessel::test::SockNetwork            net;
    std::vector<std::unique_ptr<MemNode>> nodes;
};

void BM_PlenkSendPeers(benchmark::State& state)
{
    const int peers = static_cast<int>(state.range(0));
    MemGroup  g(peers + 1);
    const ov::Buffer payload(1024, 'x');
    size_t           sends = 0;
    for (auto _ : state) {
        Datagram dg{ov::SharedBuffer(std::make_shared<ov::Buffer>(payload))};
        benchmark::DoNotOptimize(g.nodes[0]->top->send(dg));
        if (++sends % 256 == 0) {
            state.PauseTiming();
            g.net.run_for(ov::datetime::Period("PT0.001S"));
            state.ResumeTiming();
        }
    }
    state.counters["ns_per_peer"] = benchmark::Counter(
        double(state.iterations()) * peers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlenkSendPeers)->Arg(1)->Arg(2)->Arg(3);

void BM_PlenkRelay(benchmark::State& state)
{
    MemGroup   g(3, true); // 0 and 2 cut apart, 1 relays
    MemNode&   relay = *g.nodes[1];
    const ov::Buffer payload(1024, 'x');
    // What node 0 sends through the relay: captured once as it comes up at node 1.
    const void* link_id = nullptr;
    for (const auto& l : relay.tp->links()) {
        if (l.second->remote_uuid() == g.nodes[0]->tp->uuid()) link_id = l.first;
    }
    tessel::plenk::Message hdr(0, tessel::plenk::Message::PLENK_T_USER_BASE, g.nodes[0]->tp->uuid(), 0);
    hdr.set_flags(tessel::plenk::Message::F_RELAY);
    ov::Buffer wire;
    (void)tessel::serialize(hdr, wire);
    wire.insert(wire.end(), payload.begin(), payload.end());
    const size_t n = 2000;
    double       own = 0, fwd = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            Datagram dg{ov::SharedBuffer(std::make_shared<ov::Buffer>(payload))};
            benchmark::DoNotOptimize(relay.top->send(dg));
        }
        own = double(n) / std::chrono::duration<double>(Clock::now() - t0).count();
        g.net.run_for(ov::datetime::Period("PT0.01S"));
        t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            Critical<tessel::Protonet> crit(*relay.net);
            relay.net->dispatch(link_id, Datagram(wire), tessel::ProtoUpMeta(0));
        }
        fwd = double(n) / std::chrono::duration<double>(Clock::now() - t0).count();
        g.net.run_for(ov::datetime::Period("PT0.01S"));
    }
    state.counters["own_msgs_per_s"]     = own;
    state.counters["forward_msgs_per_s"] = fwd;
    state.counters["ratio"]              = fwd / own;
}
BENCHMARK(BM_PlenkRelay)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PlenkCheckLiveness(benchmark::State& state)
{
    tessel::test::SockNetwork net(11);
    std::vector<std::unique_ptr<MemNode>> nodes;
    nodes.emplace_back(new MemNode("", "tcp://" + host(0) + ":4567", net, host(0)));
    for (int i = 1; i <= 32; ++i) {
        nodes.emplace_back(new MemNode(host(0) + ":4567", "tcp://" + host(i) + ":4567", net, host(i)));
    }
    for (int round = 0; round < 3000 && nodes[0]->ok_links() < 32; ++round) {
        net.run_for(ov::datetime::Period("PT0.01S"));
    }
    for (auto _ : state) nodes[0]->tp->check_liveness();
    state.counters["links"] = double(nodes[0]->ok_links());
}
BENCHMARK(BM_PlenkCheckLiveness)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
