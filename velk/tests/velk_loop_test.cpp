// The arbitrator's receive loop against a scripted service connection: write sets
// dropped with their seqnos reported, one state request and a JOIN at the group
// position when a primary view says it lacks state, a negative JOIN for a donation
// request, the loop's end on leaving, and every delivered buffer freed.
#include "velk_loop.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "fake_vexa.hpp"

namespace {

// Plays a fixed script: push and push_conf queue actions, recv hands them out in order, and the
// calls the arbitrator makes back are recorded for the assertions. A buffer is in live from push
// until a free callback erases it, so live also counts buffers still queued.
class Group : public orv_testing::FakeVexa {
public:
    ~Group() override
    {
        // Only buffers that recv never handed out are left in queue, so this cannot free one the
        // callbacks have already released.
        for (const vexa_action& a : queue) std::free(const_cast<void*>(a.buf));
    }
    void push(vexa_act_type_t type, size_t size, vexa_seqno_t g = -1)
    {
        // Zeroed memory gives every payload defined content. In a configuration, the UUID and
        // protocol versions that push_conf leaves unset read as 0.
        void* const buf = std::calloc(1, size);
        live.insert(buf);
        queue.push_back({buf, ssize_t(size), g, ++local, type});
    }
    void push_conf(int64_t conf_id, int64_t seqno, vexa_node_state_t state, long members,
                   long my_idx)
    {
        // The action goes in first and its payload is filled in place through queue.back(). The
        // action's own seqno_g stays -1; the group position travels in the payload.
        push(VEXA_ACT_CONF, sizeof(vexa_act_conf));
        vexa_act_conf* const c = static_cast<vexa_act_conf*>(const_cast<void*>(queue.back().buf));
        c->conf_id  = conf_id;
        c->seqno    = seqno;
        c->memb_num = members;
        c->my_idx   = my_idx;
        c->my_state = state;
    }

    ssize_t recv(vexa_action& act) override
    {
        // An exhausted script reports an error instead of blocking, so a loop that misses its end
        // condition still returns.
        if (queue.empty()) return -EBADFD;
        act = queue.front();
        queue.pop_front();
        return act.size;
    }
    ssize_t resume_recv() override
    {
        ++resumes;
        return 0;
    }
    // Records version, request and donor as one string. The request is copied by length, so a NUL
    // inside it survives into the comparison.
    ssize_t request_state_transfer(int version, const void* req, ssize_t len,
                                   const std::string& donor, const ov_uuid_t&, vexa_seqno_t,
                                   vexa_seqno_t* seqno_l) override
    {
        *seqno_l = ++local;
        requests.push_back(std::to_string(version) + "|" +
                           std::string(static_cast<const char*>(req), size_t(len)) + "|" + donor);
        return 1;
    }
    void join(vexa_seqno_t seqno) override { joins.push_back(seqno); }

    std::deque<vexa_action>   queue;
    std::set<void*>           live;
    std::vector<std::string>  requests;
    std::vector<vexa_seqno_t> joins;
    int                       resumes = 0;
    // Shared by pushed actions and state requests. In the first test nine pushes take 1 to 9, so
    // the state request gets 10.
    vexa_seqno_t              local   = 0;
};

// The free callbacks are plain functions that get no pointer to the Group, so each test must set
// this before running the loop.
Group* g_group = nullptr;
int    g_cache_frees = 0;

void free_cache(void*, void* buf)
{
    ++g_cache_frees;
    EXPECT_EQ(1u, g_group->live.erase(buf)) << "freed once, and only what was delivered";
    std::free(buf);
}
void free_heap(void* buf)
{
    EXPECT_EQ(1u, g_group->live.erase(buf)) << "freed once, and only what was delivered";
    std::free(buf);
}

TEST(VelkLoop, ArbitratorTakesPartWithoutData)
{
    Group group;
    g_group       = &group;
    g_cache_frees = 0;
    group.push_conf(3, 5, VEXA_NODE_STATE_PRIM, 2, 1); // lacks state
    group.push(VEXA_ACT_TORDERED, 100, 6);
    group.push(VEXA_ACT_TORDERED, 100, 7);
    group.push(VEXA_ACT_COMMIT_CUT, 8);
    group.push(VEXA_ACT_STATE_REQ, 40, 7);
    group.push(VEXA_ACT_SYNC, 8);
    group.push_conf(4, 7, VEXA_NODE_STATE_SYNCED, 2, 1); // synced: nothing to ask
    // my_idx -1 makes run() return 0 with the last write set still queued; the Group destructor
    // frees that one.
    group.push_conf(-1, -1, VEXA_NODE_STATE_NON_PRIM, 0, -1); // this node left
    group.push(VEXA_ACT_TORDERED, 100, 8);                    // never read

    velk::Arbitrator arb(group, {&free_cache, &free_heap, nullptr}, std::string("trivial"),
                         "node1");
    EXPECT_EQ(0, arb.run());

    // Length 8 takes in the terminating NUL of "trivial", which is sent as part of the request.
    EXPECT_EQ(std::vector<std::string>{"0|" + std::string("trivial", 8) + "|node1"},
              group.requests);
    // 5 is the seqno of the first configuration; -ECANCELED answers the donation request. The
    // synced configuration adds neither a request nor a JOIN.
    EXPECT_EQ((std::vector<vexa_seqno_t>{5, -ECANCELED}), group.joins);
    EXPECT_EQ((std::vector<vexa_seqno_t>{6, 7}), group.last_applied_calls());
    EXPECT_EQ(7, arb.last_applied());
    EXPECT_EQ(3, group.resumes);
    // Eight buffers are delivered: three come back through free_cache, the other five through
    // free_heap.
    EXPECT_EQ(3, g_cache_frees);
    EXPECT_EQ(1u, group.live.size()) << "only the action after leaving stays";
    EXPECT_EQ(1u, group.queue.size());
}

TEST(VelkLoop, ConnectionErrorEndsTheLoop)
{
    Group group;
    g_group = &group;
    group.push(VEXA_ACT_TORDERED, 10, 1);
    velk::Arbitrator arb(group, {&free_cache, &free_heap, nullptr}, "trivial", "");
    // The one write set is consumed and freed first; the next recv finds the queue empty and its
    // error becomes the result of run().
    EXPECT_EQ(-EBADFD, arb.run());
    EXPECT_TRUE(group.live.empty());
}

} // namespace
