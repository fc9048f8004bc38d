// Test support: one node of a group on loopback behind the primary-component facade.
//
// A node owns its registry, its event loop, the facade and a top layer of type Top
// above it.  It connects in the calling thread and then runs its event loop in a thread
// of its own, as the group service backend does; stop() silences it without a word to
// its peers, close() stops the thread first and closes under the network mutex.
// "orvview.dat" lives in the directory given.  One node is driven by one test thread;
// reads of the layers go through the network mutex.
#ifndef TESSEL_TESTS_PC_NODE_HPP
#define TESSEL_TESTS_PC_NODE_HPP

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "asio_protonet.hpp"
#include "evs_proto.hpp"
#include "ov_asio_ssl.hpp"
#include "pc.hpp"
#include "pc_proto.hpp"
#include "test_certs.hpp"
#include "wait_until.hpp"

namespace tessel {
namespace test {

inline const orv_testing::TestCerts& pc_node_certs()
{
    static const orv_testing::TestCerts c;
    return c;
}

template <class Top> class PcNode {
public:
    PcNode(const std::string& dir, bool tls = false) : tls_(tls)
    {
        Conf::register_params(conf);
        ov::ssl_register_params(conf);
        if (tls) {
            pc_node_certs().configure(conf, pc_node_certs().node());
            ov::ssl_init_options(conf);
        }
        conf.add("base_dir");
        conf.set("base_dir", dir);
        net.reset(new AsioProtonet(conf, 0));
        top.reset(new Top(conf));
    }
    virtual ~PcNode()
    {
        stop();
        Critical<AsioProtonet> crit(*net);
        pc.reset();
    }
    PcNode(const PcNode&)            = delete;
    PcNode& operator=(const PcNode&) = delete;

    // The facade, from the transport factory, for peers ("" or "host:port") with the
    // URI options opts ("&key=value...") and a listener on an ephemeral port.
    void create(const std::string& peers, const std::string& opts = "")
    {
        const std::string scheme = tls_ ? "ssl" : "tcp";
        const ov::URI     uri("pc://" + peers + "?plenk.group=g&plenk.listen_addr=" + scheme +
                              "://127.0.0.1:0" + opts);
        std::unique_ptr<Transport> t(Transport::create(*net, uri));
        if (dynamic_cast<PC*>(t.get()) == nullptr) throw std::runtime_error("not the pc facade");
        pc.reset(static_cast<PC*>(t.release()));
        pc->set_up_context(top.get());
        top->set_down_context(pc.get());
    }

    // Connects in this thread, then runs the event loop in a thread of its own.
    void connect(bool bootstrap = false)
    {
        pc->connect(bootstrap);
        start();
    }

    void start()
    {
        stop_   = false;
        thread_ = std::thread([this] {
            while (!stop_) net->event_loop(ov::datetime::Period("PT0.1S"));
        });
    }

    // Stops the loop thread: the node goes silent, its sockets stay open.
    void stop()
    {
        if (!thread_.joinable()) return;
        stop_ = true;
        net->interrupt();
        thread_.join();
    }

    void close(bool force = false)
    {
        stop();
        Critical<AsioProtonet> crit(*net);
        pc->close(force);
    }

    std::string hostport() const { return pc->listen_addr().substr(6); }
    UUID        uuid() const { return pc->uuid(); }

    pc::Proto::State pc_state()
    {
        Critical<AsioProtonet> crit(*net);
        return pc->pc()->state();
    }
    evs::Proto::State evs_state()
    {
        Critical<AsioProtonet> crit(*net);
        return pc->evs()->state();
    }
    // The primary-component layer is in a primary view of n members.
    virtual bool in_prim_with(size_t n)
    {
        Critical<AsioProtonet> crit(*net);
        return pc->pc()->state() == pc::Proto::S_PRIM && pc->pc()->pc_view().members().size() == n;
    }

    ov::Config                    conf;
    std::unique_ptr<AsioProtonet> net;
    std::unique_ptr<Top>          top;
    std::unique_ptr<PC>           pc;

private:
    bool              tls_;
    std::thread       thread_;
    std::atomic<bool> stop_{false};
};

// The first node bootstraps, the others join it (with joiner_opts in addition); true
// once every node is in one primary view of them all.
template <class Node>
bool form_group(const std::vector<Node*>& nodes, const std::string& opts, const std::string& joiner_opts = "")
{
    nodes[0]->create("", opts);
    nodes[0]->connect(true);
    for (size_t i = 1; i < nodes.size(); ++i) {
        nodes[i]->create(nodes[0]->hostport(), opts + joiner_opts);
        nodes[i]->connect();
    }
    return orv_testing::wait_until([&] {
        for (Node* n : nodes) {
            if (!n->in_prim_with(nodes.size())) return false;
        }
        return true;
    });
}

} // namespace test
} // namespace tessel

#endif // TESSEL_TESTS_PC_NODE_HPP
