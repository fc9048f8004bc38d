// Several stacks in one process over the simulated network and clock, no sockets:
// timers driven by the simulated clock, datagrams crossing between stacks in per-link
// order, a cut link, and an event loop that runs the simulation.

#include <gtest/gtest.h>

#include "test_seed.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ov_date.hpp"
#include "ov_serialize.hpp"
#include "support/recording_layers.hpp"
#include "support/sim_network.hpp"

namespace tessel {
namespace {

using ov::datetime::Date;
using ov::datetime::Period;

// Sends a numbered beat every 100 ms from its timer and strips the 4-byte number on
// the way up (keeping it in the datagram for the top to read).
class Beat : public Protolay {
public:
    explicit Beat(ov::Config& conf) : Protolay(conf), next_(Date::monotonic() + Period("PT0.1S")) {}
    int  handle_down(Datagram& dg, const ProtoDownMeta& dm) override { return send_down(dg, dm); }
    void handle_up(const void*, const Datagram& dg, const ProtoUpMeta& um) override { send_up(dg, um); }
    Date handle_timers() override
    {
        while (next_ <= Date::monotonic()) {
            ov::Buffer b(4);
            ov::serialize4(seq_++, b.data(), b.size(), 0);
            Datagram dg(b);
            (void)send_down(dg, ProtoDownMeta());
            next_ = next_ + Period("PT0.1S");
        }
        return next_;
    }
    uint32_t sent() const { return seq_; }

private:
    Date     next_;
    uint32_t seq_ = 0;
};

struct Node {
    ov::Config         conf;
    test::SimProtonet  pnet;
    test::FakeBottom   bottom;
    Beat               beat{conf};
    test::RecordingTop top{conf};
    Protostack         stack;
    Node(test::SimNetwork& net, const UUID& uuid) : pnet(conf, &net), bottom(conf, net, pnet, uuid)
    {
        stack.push_proto(&bottom);
        stack.push_proto(&beat);
        stack.push_proto(&top);
        pnet.insert(&stack);
        net.add_node(pnet);
    }
    ~Node()
    {
        pnet.erase(&stack);
        stack.pop_proto(&top);
        stack.pop_proto(&beat);
        stack.pop_proto(&bottom);
    }
    // Beats received from source, in arrival order.
    std::vector<uint32_t> beats_from(const UUID& source) const
    {
        std::vector<uint32_t> out;
        for (const auto& u : top.ups) {
            if (u.source != source) continue;
            uint32_t n = 0;
            ov::unserialize4(u.payload.data(), u.payload.size(), 0, n);
            out.push_back(n);
        }
        return out;
    }
};

class SimNetworkTest : public ::testing::Test {
protected:
    // GoogleTest's random seed: --gtest_random_seed=N replays a printed seed.
    SimNetworkTest() : seed_(seed_holder_.value()), net_(seed_) {}
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i) {
            uuids_.emplace_back(nullptr, 0);
            nodes_.emplace_back(new Node(net_, uuids_.back()));
        }
        net_.set_latency(1000000, 30000000); // 1 to 30 ms: beats overtake each other
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "simulated network seed " << seed_ << " (replay with --gtest_random_seed="
                      << seed_ << ")\n";
        }
        nodes_.clear();
    }

    orv_testing::TestSeed const        seed_holder_;
    uint64_t                           seed_;
    test::SimNetwork                   net_;
    std::vector<UUID>                  uuids_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(SimNetworkTest, StacksExchangeInOrderOnTheSimulatedClock)
{
    const Date start(Date::monotonic());
    net_.run_for(Period("PT1S"));
    EXPECT_EQ(start + Period("PT1S"), Date::monotonic());
    for (size_t i = 0; i < nodes_.size(); ++i) {
        EXPECT_EQ(10u, nodes_[i]->beat.sent()) << i; // the timers ran on simulated time
        for (size_t j = 0; j < nodes_.size(); ++j) {
            const std::vector<uint32_t> got = nodes_[i]->beats_from(uuids_[j]);
            if (i == j) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            // Per-link order, nothing lost; the last beat may still be on its way.
            ASSERT_GE(got.size(), 9u) << i << " from " << j;
            for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(k, got[k]) << i << " from " << j;
        }
    }
}

TEST_F(SimNetworkTest, CutLinkCarriesNothingAndEventLoopRunsTheNetwork)
{
    net_.set_link(uuids_[0], uuids_[1], false);
    nodes_[2]->pnet.event_loop(Period("PT0.5S")); // any node's loop runs the whole network
    EXPECT_TRUE(nodes_[0]->beats_from(uuids_[1]).empty());
    EXPECT_TRUE(nodes_[1]->beats_from(uuids_[0]).empty());
    EXPECT_FALSE(nodes_[0]->beats_from(uuids_[2]).empty());
    EXPECT_GT(net_.dropped(), 0u);

    net_.set_link(uuids_[0], uuids_[1], true);
    net_.run_for(Period("PT0.5S"));
    EXPECT_FALSE(nodes_[0]->beats_from(uuids_[1]).empty());

    // A targeted send reaches only the target.
    const size_t before = nodes_[2]->top.ups.size();
    EXPECT_EQ(0, nodes_[0]->top.send("only-1", ProtoDownMeta(uuids_[1])));
    net_.run_for(Period("PT0.05S"));
    const auto has = [](const Node& n, size_t from) {
        for (size_t k = from; k < n.top.ups.size(); ++k) {
            if (std::string(n.top.ups[k].payload.begin(), n.top.ups[k].payload.end()) == "only-1") return true;
        }
        return false;
    };
    EXPECT_TRUE(has(*nodes_[1], 0));
    EXPECT_FALSE(has(*nodes_[2], before));
}

} // namespace
} // namespace tessel
