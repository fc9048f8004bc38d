// Donor choice and state-transfer requests over scripted member tables.

#include "vexa_group.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "ov_log.h"
#include "support/fake_cache.hpp"
#include "support/group_script.hpp"
#include "vexa_cache.hpp"

namespace {

using vexa_test::uuid_of;

// One member of a scripted table.
struct M {
    const char*       name;
    vexa_node_state_t status;
    // Left out, the member sits in segment 0. Tables rely on these defaults, so a new field
    // belongs at the end, where the positional initialisers below keep their meaning.
    uint8_t           segment = 0;
    vexa_seqno_t      cached  = -2; // -2: no state message
    uint8_t           flags   = 0;
};

// Each test builds a member table, feeds it a donor query or a request action, and then checks the
// returned index or errno, the node states and the log. The group's fields are set directly, so a
// case can start from a combination of states without playing out the messages that lead to it.
class Donor : public ::testing::Test {
protected:
    void TearDown() override
    {
        vexa_group_free(&g);
        // This is the ownership check for request buffers. When the handler returns 0 the test
        // does not release the buffer, so the handler must have freed it; when it returns a length
        // the test calls release(). A buffer missed on either path is counted here.
        EXPECT_EQ(0u, cache.outstanding());
    }

    // A primary group of these members, this node at `self`, quorum version `qv`.
    void table(const std::vector<M>& members, int self, int qv = 6)
    {
        // Tests call table() several times, so the previous group goes first. On the first call g
        // is still zeroed from its initialiser.
        vexa_group_free(&g);
        ASSERT_EQ(0, vexa_group_init(&g, cache.handle(), "me", "a", 0, 10, 4));
        std::vector<int>     ids;
        std::vector<uint8_t> segs;
        for (size_t i = 0; i < members.size(); ++i) {
            ids.push_back(static_cast<int>(i) + 1);
            segs.push_back(members[i].segment);
        }
        ASSERT_EQ(VEXA_GROUP_WAIT_STATE_UUID, script.component(ids, self, true, false, segs));
        // The scripted component leaves the group waiting for a state UUID. The state exchange is
        // skipped by writing its outcome straight into the group, with uuid_of(1) as the history
        // that requests are compared with.
        g.state          = VEXA_GROUP_PRIMARY;
        g.group_uuid     = uuid_of(1);
        g.quorum.version = qv;
        // Reset by each call, so a test that wants another group position has to set it after
        // table(), as the incremental cases do with 1380.
        g.quorum.act_id  = 1000;
        for (size_t i = 0; i < members.size(); ++i) {
            vexa_node& n = g.nodes[i];
            // The node owns its name on the heap, so the scripted one is freed before a strdup'ed
            // copy takes its place; a pointer to the literal could not be freed later.
            std::free(n.name);
            n.name   = strdup(members[i].name);
            n.status = members[i].status;
            // The arbitrator flag and the cached seqno reach the group only through this message,
            // so a table entry with flags must also give a cached value other than -2.
            if (members[i].cached != -2) {
                ov_uuid_t const u = uuid_of(1);
                n.state_msg = vexa_state_msg_create(&u, &u, &u, 1, 1000, members[i].cached, 1,
                                                    members[i].status, members[i].status,
                                                    members[i].name, "", 0, 0, 0, 0, 0, 0, 0,
                                                    members[i].flags);
            }
        }
    }

    // A request action in a cache buffer, as reassembly would deliver it.
    vexa_act_rcvd request(int sender, const std::string& donors, int version,
                          vexa_seqno_t ist_seqno, const std::string& body)
    {
        // The layout is the donor list, a NUL, then from version 2 on a 'V', the version byte, 16
        // bytes of UUID and 8 of seqno in host byte order, and last the body. With the list "d"
        // and no body that is 1 + 1 + 2 + 16 + 8 = 28 bytes.
        std::vector<uint8_t> p(donors.begin(), donors.end());
        p.push_back(0);
        if (version >= 2) {
            p.push_back('V');
            p.push_back(static_cast<uint8_t>(version));
            ov_uuid_t const u = uuid_of(1);
            p.insert(p.end(), u.data, u.data + 16);
            const uint8_t* s = reinterpret_cast<const uint8_t*>(&ist_seqno);
            p.insert(p.end(), s, s + 8);
        }
        p.insert(p.end(), body.begin(), body.end());
        return raw_request(sender, p);
    }

    // Takes the bytes as they are, so a test can send a request that request() would never build,
    // such as one without the NUL. The buffer comes from the fake cache because the handler may
    // free it there.
    vexa_act_rcvd raw_request(int sender, const std::vector<uint8_t>& p)
    {
        void* const buf = vexa_cache_malloc(cache.handle(), p.size());
        std::memcpy(buf, p.data(), p.size());
        vexa_act_rcvd r = vexa_zero_act_rcvd();
        r.act           = vexa_act{buf, static_cast<ssize_t>(p.size()), VEXA_ACT_STATE_REQ};
        r.sender_idx    = sender;
        return r;
    }

    void release(vexa_act_rcvd& r) { vexa_cache_free(cache.handle(), r.act.buf); }

    vexa_test::FakeCache    cache;
    vexa_group              g{};
    // Built on g, so it has to stay declared after it.
    vexa_test::GroupScript  script{g};
    // Captures for the whole test, across calls of table(), so counts of a message add up over all
    // the steps before the check.
    orv_testing::LogCapture log;
};

constexpr vexa_node_state_t NP = VEXA_NODE_STATE_NON_PRIM, PR = VEXA_NODE_STATE_PRIM,
                            JR = VEXA_NODE_STATE_JOINER, DO = VEXA_NODE_STATE_DONOR,
                            JD = VEXA_NODE_STATE_JOINED, SY = VEXA_NODE_STATE_SYNCED;

TEST_F(Donor, Selection)
{
    struct Case {
        const char*    what;
        std::vector<M> members; // the joiner is member 0
        std::string    list;
        int            version;
        int            qv;
        // Index of the chosen member, or a negative errno: in these cases -EAGAIN goes with a
        // member that may become a donor later, or with an arbitrator that is passed over.
        int            expect;
    };
    // The list is tried in order and an entry matches as a prefix. With "node", node1 matches
    // first and is only JOINED, so the answer is -EAGAIN although node2 is SYNCED. An empty last
    // entry, as in "a,", stands for any member only from request version 2: there b is chosen,
    // while version 1 waits for a.
    std::vector<Case> const cases = {
        {"any donor", {{"j", PR}, {"a", SY}}, "", 1, 6, 1},
        {"named JOINED", {{"j", PR}, {"a", SY}, {"b", JD}}, "b", 1, 6, -EAGAIN},
        {"named nobody", {{"j", PR}, {"a", SY}}, "zz", 1, 6, -EHOSTUNREACH},
        {"named the joiner", {{"j", PR}, {"a", SY}}, "j", 1, 6, -EHOSTDOWN},
        {"named PRIM", {{"j", PR}, {"a", PR}}, "a", 1, 6, -EHOSTUNREACH},
        {"named NON_PRIM", {{"j", PR}, {"a", NP}}, "a", 1, 6, -EHOSTUNREACH},
        {"name, then anyone (v2)", {{"j", PR}, {"a", DO}, {"b", SY}}, "a,", 2, 6, 2},
        {"name, then anyone (v1)", {{"j", PR}, {"a", DO}, {"b", SY}}, "a,", 1, 6, -EAGAIN},
        {"second name", {{"j", PR}, {"a", JR}, {"b", SY}}, "a,b", 1, 6, 2},
        {"prefix: the first match decides", {{"j", PR}, {"node1", JD}, {"node2", SY}}, "node", 1, 6, -EAGAIN},
        {"prefix matches longer names", {{"j", PR}, {"node12", SY}}, "node1", 1, 6, 1},
        {"nobody synced yet", {{"j", PR}, {"a", JD}}, "", 1, 6, -EAGAIN},
        {"same segment first", {{"j", PR, 1}, {"a", SY, 0}, {"b", SY, 1}}, "", 1, 6, 2},
        {"last outside member", {{"j", PR, 1}, {"a", SY, 0}, {"b", SY, 2}, {"c", PR, 1}}, "", 1, 6, 2},
        {"a JOINED member in the segment waits", {{"j", PR, 1}, {"a", SY, 0}, {"b", JD, 1}}, "", 1, 6, -EAGAIN},
        {"arbitrator by flag", {{"j", PR}, {"arb", SY, 0, 1, VEXA_STATE_FLAG_ARBITRATOR}}, "", 1, 3, -EAGAIN},
        {"flag ignored below version 3", {{"j", PR}, {"arb", SY, 0, 1, VEXA_STATE_FLAG_ARBITRATOR}}, "", 1, 2, 1},
        {"arbitrator by name at version 2", {{"j", PR}, {"velk", SY}}, "", 1, 2, -EAGAIN},
        {"the name means nothing at version 3", {{"j", PR}, {"velk", SY}}, "", 1, 3, 1},
        {"an arbitrator can be named", {{"j", PR}, {"velk", SY}}, "velk", 1, 2, 1},
    };
    for (const Case& c : cases) {
        // Every table here has at least two members, so this node is member 1 and never the
        // joiner.
        table(c.members, 1 % static_cast<int>(c.members.size()), c.qv);
        // A history other than the group's, together with seqno -1, keeps incremental transfer out
        // of the choice, so only names, states, segments and the arbitrator rules decide.
        ov_uuid_t const other = uuid_of(2);
        EXPECT_EQ(c.expect, vexa_group_find_donor(&g, c.version, 0, c.list.data(), c.list.size(),
                                                  &other, -1, false))
            << c.what;
    }
}

// The arbitrator's own state message carries the flag through the hook, and a joiner
// beside one provider and the arbitrator gets the provider.
TEST_F(Donor, ArbitratorHookKeepsTheArbitratorFromDonating)
{
    for (bool const with_provider : {true, false}) {
        SCOPED_TRACE(with_provider ? "provider and arbitrator" : "arbitrator alone");
        vexa_group arb{};
        ASSERT_EQ(0, vexa_group_init(&arb, nullptr, "velk", "", 0, 10, 4));
        vexa_state_msg* const plain = vexa_group_get_state(&arb);
        EXPECT_EQ(0, vexa_state_msg_flags(plain) & VEXA_STATE_FLAG_ARBITRATOR);
        // The test destroys this message itself. The second one, own, is used after its group is
        // freed and then handed to vexa_node_record_state, so it is not destroyed here.
        vexa_state_msg_destroy(plain);
        vexa_group_set_arbitrator(&arb, true);
        vexa_state_msg* const own = vexa_group_get_state(&arb);
        EXPECT_NE(0, vexa_state_msg_flags(own) & VEXA_STATE_FLAG_ARBITRATOR);
        vexa_group_free(&arb);

        // The arbitrator comes first, where it would be chosen without its flag.
        std::vector<M> members = {{"j", PR}, {"velk", SY}};
        if (with_provider) members.push_back({"node1", SY, 0, 1});
        // Quorum version 3 is the lowest in these tests at which the flag counts and the name
        // "velk" does not, so the result can come only from the recorded message.
        table(members, 0, 3);
        // Must follow table(), which rebuilds the nodes. Member 1 was given no state message
        // there, so this one is its first.
        vexa_node_record_state(&g.nodes[1], own);
        ov_uuid_t const other = uuid_of(2);
        EXPECT_EQ(with_provider ? 2 : -EAGAIN,
                  vexa_group_find_donor(&g, 1, 0, "", 0, &other, -1, false));
    }
}

TEST_F(Donor, IncrementalTransferAndTheSafeSeqno)
{
    // Lowest cached 100, the group at 1380: the safe seqno is 100 + 1280 / 128 = 110.
    // Member 1 (other segment) can serve an incremental transfer from 105, member 2 (the
    // joiner's segment) cannot.
    std::vector<M> const members = {{"j", PR, 0}, {"far", SY, 1, 100}, {"near", SY, 0, 200}};
    struct Case {
        vexa_seqno_t seqno;
        bool         ist_only;
        const char*  list;
        int          expect;
    };
    Case const cases[] = {
        {105, false, "", 2},     // below the safe seqno: full transfer, same segment
        {105, true, "", 1},      // IST only: safe is the lowest itself
        {150, false, "", 1},     // above the safe seqno
        {150, false, "near", 1}, // named, but cannot serve IST: any member that can
        {300, false, "near,far", 2}, // both qualify: the higher cached wins
    };
    // The one table serves all the cases because the donor query leaves member states alone; only
    // the request handler changes them.
    table(members, 1);
    g.quorum.act_id = 1380;
    // The group's own UUID, without which no seqno would qualify for an incremental transfer. At
    // 150, far (cached from 100) can serve and near (cached from 200) cannot, hence member 1.
    ov_uuid_t const same = uuid_of(1);
    for (const Case& c : cases) {
        EXPECT_EQ(c.expect, vexa_group_find_donor(&g, 2, 0, c.list, std::strlen(c.list), &same,
                                                  c.seqno, c.ist_only))
            << c.seqno << " " << c.ist_only << " " << c.list;
    }
    EXPECT_TRUE(log.contains("may fallback to sst. ist_seqno [105] < safe_ist_seqno [110]"));
    // Another history never gets an incremental transfer.
    ov_uuid_t const other = uuid_of(2);
    // The same seqno 150 that gave member 1 above now gives member 2: with a foreign history the
    // joiner's segment decides again.
    EXPECT_EQ(2, vexa_group_find_donor(&g, 2, 0, "", 0, &other, 150, false));
}

TEST_F(Donor, RequestFromAnotherMemberToThisDonor)
{
    table({{"me", SY}, {"j", PR}}, 0);
    vexa_act_rcvd r = request(1, "", 1, -1, "body");
    // The return value is the length left for the donor: the empty list's NUL is stripped and the
    // 4 bytes of "body" remain.
    EXPECT_EQ(4, vexa_group_handle_state_request(&g, &r));
    EXPECT_EQ(0, r.id);
    EXPECT_EQ(0, std::memcmp("body", r.act.buf, 4)); // the list is taken off
    EXPECT_TRUE(log.contains("Member 1.0 (j) requested state transfer from '*any*'. Selected 0.0 (me)(SYNCED) as donor."));
    EXPECT_EQ(VEXA_NODE_STATE_DONOR, g.nodes[0].status);
    EXPECT_EQ(VEXA_NODE_STATE_JOINER, g.nodes[1].status);
    // Donor and joiner are linked by node id rather than by index.
    EXPECT_STREQ(g.nodes[1].id, g.nodes[0].joiner);
    EXPECT_STREQ(g.nodes[0].id, g.nodes[1].donor);
    EXPECT_EQ(1, g.nodes[0].desync_count);
    release(r);
}

TEST_F(Donor, RequestsThisNodeTakesNoPartIn)
{
    table({{"me", SY}, {"j", PR}, {"d", SY}, {"late", JD}}, 0);
    vexa_act_rcvd r = request(1, "d", 2, 5, "x");
    EXPECT_EQ(0, vexa_group_handle_state_request(&g, &r));
    EXPECT_EQ(nullptr, r.act.buf); // dropped, its buffer freed
    // A bystander still records the choice, though it delivers nothing.
    EXPECT_EQ(VEXA_NODE_STATE_DONOR, g.nodes[2].status);

    vexa_act_rcvd late = request(3, "", 1, -1, "x");
    EXPECT_EQ(0, vexa_group_handle_state_request(&g, &late));
    EXPECT_TRUE(log.contains("Member 3.0 (late) requested state transfer, but its state is JOINED. Ignoring."));

    // The full request is 28 bytes, so the cut length of 27 is the largest that must be refused.
    vexa_act_rcvd shortreq = request(1, "d", 2, 5, "");
    shortreq.act.buf_len -= 1; // one byte short of the IST part
    EXPECT_EQ(0, vexa_group_handle_state_request(&g, &shortreq));
    EXPECT_TRUE(log.contains("Malformed State Transfer Request from 1.0 (j): 27 < 28. Ignoring."));

    // Without a NUL the list takes up all 3 bytes, and the smallest valid request would need 4.
    vexa_act_rcvd nonul = raw_request(1, {'a', 'b', 'c'});
    EXPECT_EQ(0, vexa_group_handle_state_request(&g, &nonul));
    EXPECT_TRUE(log.contains("Malformed State Transfer Request from 1.0 (j): 3 < 4. Ignoring."));

    // Index 9 lies outside the four-member table, so the handler has to check the sender before it
    // looks up the node.
    vexa_act_rcvd stranger = request(9, "", 1, -1, "x");
    EXPECT_EQ(0, vexa_group_handle_state_request(&g, &stranger));
}

TEST_F(Donor, ThisNodesOwnRequests)
{
    table({{"me", PR}, {"d", SY}, {"e", JD}}, 0);
    vexa_act_rcvd r = request(0, "d", 1, -1, "body");
    // The requester gets its whole request back, 1 + 1 + 4 = 6 bytes, and the donor's index in the
    // id.
    EXPECT_EQ(6, vexa_group_handle_state_request(&g, &r));
    EXPECT_EQ(1, r.id);
    EXPECT_STREQ("d", static_cast<const char*>(r.act.buf)); // the list stays in front
    release(r);

    table({{"me", PR}, {"e", JD}}, 0);
    vexa_act_rcvd failed = request(0, "10.0.0.5,e", 1, -1, "b");
    EXPECT_EQ(12, vexa_group_handle_state_request(&g, &failed));
    EXPECT_EQ(-EAGAIN, failed.id);
    EXPECT_TRUE(log.contains("but it is impossible to select State Transfer donor: Resource "
                             "temporarily unavailable (Check for use of IP address in "
                             "xelt_sst_donor. xelt_sst_donor expects node name only.)"));
    release(failed);

    table({{"me", JD}, {"d", SY}}, 0);
    vexa_act_rcvd joined = request(0, "", 1, -1, "b");
    EXPECT_EQ(2, vexa_group_handle_state_request(&g, &joined));
    EXPECT_EQ(-ECANCELED, joined.id);
    release(joined);

    table({{"me", DO}, {"d", SY}}, 0);
    vexa_act_rcvd donor = request(0, "", 1, -1, "b");
    EXPECT_EQ(2, vexa_group_handle_state_request(&g, &donor));
    EXPECT_EQ(-ENOTRECOVERABLE, donor.id);
    release(donor);
}

TEST_F(Donor, SelfDesync)
{
    table({{"me", SY}, {"d", SY}}, 0);
    // Built by count, because a string made from the literal "\0" would be empty.
    std::string const one_nul(1, '\0');
    vexa_act_rcvd r = request(0, "self-desync", 0, -1, one_nul);
    // Of 11 + 1 + 1 = 13 bytes only the one-byte body is left, as for any chosen donor; here donor
    // and joiner are the same node.
    EXPECT_EQ(1, vexa_group_handle_state_request(&g, &r));
    EXPECT_EQ(0, r.id);
    EXPECT_EQ(VEXA_NODE_STATE_DONOR, g.nodes[0].status);
    EXPECT_EQ(1, g.nodes[0].desync_count);
    EXPECT_STREQ(g.nodes[0].id, g.nodes[0].joiner);
    EXPECT_STREQ(g.nodes[0].id, g.nodes[0].donor);
    EXPECT_EQ(1u, log.count(OV_LOG_INFO, "desyncs itself from group"));
    release(r);

    // A repeated desync nests: the count rises to 2 while the log line stays at one.
    vexa_act_rcvd again = request(0, "self-desync", 0, -1, one_nul);
    EXPECT_EQ(1, vexa_group_handle_state_request(&g, &again));
    EXPECT_EQ(2, g.nodes[0].desync_count);
    EXPECT_EQ(1u, log.count(OV_LOG_INFO, "desyncs itself from group"));
    release(again);

    // Below quorum version 4 a JOINED node may not desync itself. The refusal returns all 13
    // bytes, with nothing stripped; the same request at version 4 succeeds.
    table({{"me", JD}, {"d", SY}}, 0, 3);
    vexa_act_rcvd joined = request(0, "self-desync", 0, -1, one_nul);
    EXPECT_EQ(13, vexa_group_handle_state_request(&g, &joined));
    EXPECT_EQ(-EAGAIN, joined.id);
    release(joined);

    table({{"me", JD}, {"d", SY}}, 0, 4);
    vexa_act_rcvd joined4 = request(0, "self-desync", 0, -1, one_nul);
    EXPECT_EQ(1, vexa_group_handle_state_request(&g, &joined4));
    EXPECT_EQ(VEXA_NODE_STATE_DONOR, g.nodes[0].status);
    release(joined4);
}

// The body decides whether only an incremental transfer is asked for; a "STRv1" body
// too short to hold its full-transfer length is not IST-only.
TEST_F(Donor, IstOnlyBody)
{
    // The explicit length keeps the embedded zeros: "STRv1", its NUL and a 4-byte length of zero
    // make 10 bytes.
    std::string const ist_only("STRv1\0\0\0\0\0", 10);
    std::string const too_short("STRv1\0\0\0", 8);
    struct Case {
        std::string body;
        int         expect;
    };
    // Seqno 105 is below the safe 110, so the donor shows how the body was read: IST-only gives
    // far (1), a full transfer gives near (2). The last body has a nonzero length and so asks for
    // a full transfer.
    Case const cases[] = {{"", 1}, {ist_only, 1}, {too_short, 2}, {std::string("STRv1\0\1\0\0\0", 10), 2}};
    for (const Case& c : cases) {
        // Rebuilt for each case, since handling a request changes the states of joiner and donor.
        // This node is member 3, a bystander, so the handler returns 0 and frees the buffer.
        table({{"j", PR, 0}, {"far", SY, 1, 100}, {"near", SY, 0, 200}, {"me", PR, 0}}, 3);
        g.quorum.act_id = 1380;
        vexa_act_rcvd r = request(0, "", 2, 105, c.body);
        EXPECT_EQ(0, vexa_group_handle_state_request(&g, &r)); // not this node's business
        EXPECT_EQ(VEXA_NODE_STATE_DONOR, g.nodes[c.expect].status) << c.body.size();
    }
}

} // namespace
