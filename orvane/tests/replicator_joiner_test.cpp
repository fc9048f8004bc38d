// The joiner's flow: a primary view that says this node lacks state leads to a state
// request through the group, a wait for the server's snapshot report (or none), the
// incremental write sets applied through the monitors, and a JOIN at the position
// reached; the saved-state file is checked after every case.  The donor is played by
// a sender streaming from a cache of its own to the joiner's receiver on 127.0.0.1.
#include "support/sst_node.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "log_capture.hpp"
#include "ov_abort.h"
#include "ov_log.h"
#include "replicator_str.hpp"
#include "sim_time.hpp"
#include "support/ist_harness.hpp"
#include "wait_until.hpp"

using orvane::Replicator;
using orvane::ReplicatorSMM;
using namespace sst_test;

namespace {

const xelt_uuid_t kGroup = uuid_of(0x7a);
const xelt_uuid_t kOther = uuid_of(0x3c);
const std::string kNil   = "00000000-0000-0000-0000-000000000000";

// Streams the donor's cached write sets to the joiner's receiver, as a donor's sender
// would on a request with an incremental part.
class PlayedDonor {
public:
    PlayedDonor() : senders_(*h_.cache) {}
    ~PlayedDonor() { senders_.cancel(); }

    void fill(int64_t first, int64_t last) { h_.fill(first, last); }
    // Serves the incremental part of `req` up to `last` at protocol `version`.
    void serve(const Group::Request& req, int64_t last, int version)
    {
        orvane::StateRequest_v1 const sr(req.bytes.data(), int64_t(req.bytes.size()));
        orvane::IST_request           istr;
        orvane::get_ist_request(&sr, &istr);
        h_.cache->seqno_lock(istr.last_applied_ + 1);
        senders_.run(h_.dconf, istr.peer_, istr.last_applied_ + 1, last, version);
    }

private:
    ist_test::IstHarness        h_;
    orvane::ist::AsyncSenderMap senders_;
};

struct Row {
    const char*           name;
    int64_t               base;        // position adopted first (-1: fresh node)
    int64_t               group_seqno; // of the primary view
    bool                  gap;         // the view marks this node as lacking state
    int                   proto;
    const char*           reply;       // the server's snapshot request (nullptr: none)
    size_t                reply_len;
    std::deque<ssize_t>   answers;     // the group's answers to the request
    bool                  ist;         // the donor streams base+1..group_seqno
    int64_t               sst_seqno;   // the server reports this (INT64_MIN: no report)
    int                   sst_rcode;
    // expected
    size_t                requests;
    std::vector<int64_t>  joins;
    std::vector<int64_t>  applied;
    Replicator::State     state;
    int64_t               last_left;
    const char*           saved_uuid;  // "group" or "nil"
};

class JoinerFlow : public ::testing::TestWithParam<Row> {};

TEST_P(JoinerFlow, Case)
{
    Row const& row = GetParam();
    orv_testing::SleepRecorder sleeper;
    Node                       n;
    PlayedDonor                donor;

    if (row.base >= 0) {
        // One synced member alone adopts the group position first.
        n.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, row.base, 1, row.proto, 1);
        ASSERT_GT(n.deliver(), 0);
        ASSERT_EQ(row.base, Inspector(*n.r_).apply_last_left());
    }
    if (row.ist) donor.fill(row.base + 1, row.group_seqno);

    n.server_.reply_set = row.reply != nullptr;
    if (row.reply) n.server_.reply.assign(row.reply, row.reply_len);
    n.group_->set_answers(row.answers);
    int const proto = row.proto;
    n.group_->set_hook([&](const Group::Request& req) {
        if (row.ist) donor.serve(req, row.group_seqno, proto);
    });

    n.group_->push_conf(row.gap ? VEXA_NODE_STATE_PRIM : VEXA_NODE_STATE_SYNCED, kGroup,
                        row.group_seqno, 2, row.proto);
    auto delivered = std::async(std::launch::async, [&] { return n.deliver(); });

    if (row.sst_seqno != INT64_MIN) {
        ASSERT_TRUE(orv_testing::wait_until([&] { return n.r_->state() == Replicator::S_JOINING; }));
        xelt_gtid_t const id = {kGroup, row.sst_seqno};
        EXPECT_EQ(XELT_OK, n.r_->sst_received(id, nullptr, 0, row.sst_rcode));
    }
    ASSERT_EQ(std::future_status::ready, delivered.wait_for(std::chrono::seconds(20)));
    EXPECT_GT(delivered.get(), 0);

    EXPECT_EQ(row.requests, n.group_->requests().size());
    EXPECT_EQ(row.joins, n.group_->joins());
    EXPECT_EQ(row.applied, n.server_.applied_now());
    EXPECT_EQ(row.state, n.r_->state());
    EXPECT_EQ(row.last_left, Inspector(*n.r_).apply_last_left());
    EXPECT_FALSE(Inspector(*n.r_).ist_prepared()) << "the receiver is finished on every path";
    std::string const uuid = std::string(row.saved_uuid) == "group" ? text(kGroup) : kNil;
    EXPECT_EQ(uuid + ":-1", n.saved()) << n.read_state();

    if (row.requests > 0) {
        std::string const b = n.group_->requests().back().bytes;
        if (row.proto == 1) {
            EXPECT_EQ(std::string(row.reply, row.reply_len), b) << "the server's request as it is";
        } else if (row.base >= 0) {
            ASSERT_TRUE(orvane::is_state_request_v1(b.data(), int64_t(b.size())));
            orvane::StateRequest_v1 const sr(b.data(), int64_t(b.size()));
            EXPECT_EQ(int64_t(row.reply_len), sr.sst_len());
            orvane::IST_request istr;
            orvane::get_ist_request(&sr, &istr);
            EXPECT_EQ(row.base, istr.last_applied_);
            EXPECT_EQ(row.group_seqno, istr.group_seqno_);
            EXPECT_EQ(0u, istr.peer_.find("tcp://127.0.0.1:")) << istr.peer_;
        }
    }
}

const char kTrivial[] = "trivial";
const char kSnap[]    = "snapshot-method";
const char kNone[]    = "none";

const Row kRows[] = {
    // name, base, group seqno, gap, proto, reply, len, answers, ist, sst seqno, rcode,
    // requests, joins, applied, state, last left, saved uuid
    {"NoStateGap", -1, 5, false, 9, nullptr, 0, {}, false, INT64_MIN, 0,
     0, {}, {}, Replicator::S_SYNCED, -1, "nil"},
    {"SameUuidAtGroupSeqno", 5, 5, true, 9, nullptr, 0, {}, false, INT64_MIN, 0,
     0, {}, {}, Replicator::S_SYNCED, 5, "group"},
    // One below, and an empty snapshot part with an incremental one: straight to IST.
    {"OneBelowGoesStraightToIst", 5, 6, true, 9, "", 0, {0}, true, INT64_MIN, 0,
     1, {6}, {6}, Replicator::S_JOINING, 6, "group"},
    {"TrivialTakesTheGroupPosition", -1, 7, true, 9, kTrivial, sizeof(kTrivial), {0}, false,
     INT64_MIN, 0, 1, {7}, {}, Replicator::S_JOINING, 7, "group"},
    // "none": no data, no wait for the server, the group's position taken; the request
    // and the JOIN make the group count the node a member again.
    {"NoneTakesTheGroupPositionAndJoins", -1, 7, true, 9, kNone, sizeof(kNone), {0}, false,
     INT64_MIN, 0, 1, {7}, {}, Replicator::S_JOINING, 7, "group"},
    // From a position of its own far behind the group, more than a monitor window.
    {"NoneFarBehindTheGroupTakesItsPosition", 5, 200000, true, 9, kNone, sizeof(kNone), {0},
     false, INT64_MIN, 0, 1, {200000}, {}, Replicator::S_JOINING, 200000, "group"},
    {"Version0HasNoReceiver", -1, 7, true, 1, kSnap, sizeof(kSnap), {0}, false, 7, 0,
     1, {7}, {}, Replicator::S_JOINING, 7, "group"},
    {"SnapshotAtGroupSeqnoSkipsIst", 5, 9, true, 9, kSnap, sizeof(kSnap), {0}, false, 9, 0,
     1, {9}, {}, Replicator::S_JOINING, 9, "group"},
    // Seqno 7 carries no write set: it is given up, the rest applied.
    {"SkippedFirstIstWriteSet", 6, 9, true, 9, "", 0, {1}, true, INT64_MIN, 0,
     1, {9}, {8, 9}, Replicator::S_JOINING, 9, "group"},
    // The server keeps its own state, whose last commit is 5: seqno 6 committed nothing
    // (refused by certification).  The transfer from 7 on goes through (7 given up, 8
    // and 9 applied); nothing waits for 6 again.
    {"KeptStateBelowPosition", 6, 9, true, 9, kSnap, sizeof(kSnap), {0}, true, 5, 0,
     1, {9}, {8, 9}, Replicator::S_JOINING, 9, "group"},
    // The snapshot was cancelled: closed, unsafe, no JOIN.
    {"CancelledSnapshot", -1, 7, true, 9, kSnap, sizeof(kSnap), {0}, false, -1, -ECANCELED,
     1, {}, {}, Replicator::S_CONNECTED, -1, "nil"},
    // A failed snapshot installs nothing: unsafe, no IST, the group hears the error.
    {"FailedSnapshotJoinsWithTheError", 5, 9, true, 9, kSnap, sizeof(kSnap), {0}, false, 9,
     -EIO, 1, {-EIO}, {}, Replicator::S_CONNECTED, 9, "nil"},
};

INSTANTIATE_TEST_SUITE_P(Rows, JoinerFlow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

// A server answering "none" to a state gap takes the group's state as it is: the node
// asks for no data, JOINs at the group's position and goes on to SYNCED as the group
// moves it, never left a member the group does not count.
TEST(JoinerFlowDetail, NoneOnAStateGapBecomesAFullMember)
{
    Node n;
    n.server_.reply_set = true;
    n.server_.reply.assign(kNone, sizeof(kNone));
    n.group_->set_answers({1});
    n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 50, 3);
    ASSERT_GT(n.deliver(), 0);

    ASSERT_EQ(1u, n.group_->requests().size());
    std::string const b = n.group_->requests()[0].bytes;
    ASSERT_TRUE(orvane::is_state_request_v1(b.data(), int64_t(b.size())));
    orvane::StateRequest_v1 const sr(b.data(), int64_t(b.size()));
    EXPECT_EQ(std::string(kNone, sizeof(kNone)),
              std::string(static_cast<const char*>(sr.sst_req()), size_t(sr.sst_len())));
    EXPECT_EQ(std::vector<vexa_seqno_t>{50}, n.group_->joins());
    EXPECT_EQ(Replicator::S_JOINING, n.r_->state());
    EXPECT_EQ(50, Inspector(*n.r_).apply_last_left());
    EXPECT_EQ(text(kGroup) + ":-1", n.saved());
    EXPECT_NE(std::string::npos, n.read_state().find("safe_to_bootstrap: 0"));
    EXPECT_EQ("127.0.0.1:3300,127.0.0.1:3301", n.r_->incoming_list());

    n.group_->push_join(50);
    ASSERT_GT(n.deliver(), 0);
    EXPECT_EQ(Replicator::S_JOINED, n.r_->state());
    n.group_->push_raw(VEXA_ACT_SYNC, std::vector<uint8_t>(8, 0));
    ASSERT_GT(n.deliver(), 0);
    EXPECT_EQ(Replicator::S_SYNCED, n.r_->state());
}

TEST(JoinerFlowDetail, RetriesThroughTheSleeperAndLogsOnce)
{
    orv_testing::SleepRecorder sleeper;
    Node                       n;
    orv_testing::LogCapture    logs; // after the node, which installs its own sink
    n.server_.reply_set = true;
    n.server_.reply.assign(kTrivial, sizeof(kTrivial));
    n.group_->set_answers({-EAGAIN, -EAGAIN, -EAGAIN, 1});
    n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 7, 2);
    ASSERT_GT(n.deliver(), 0);

    EXPECT_EQ(4u, n.group_->requests().size());
    EXPECT_EQ(1u, logs.count(OV_LOG_INFO, "Requesting state transfer failed: -11"));
    EXPECT_EQ(1u, logs.count(OV_LOG_INFO, "Requesting state transfer: success after 4 tries, donor: 1"));
    auto const pauses = sleeper.pauses();
    ASSERT_EQ(3u, pauses.size());
    for (const auto& p : pauses) EXPECT_EQ(ov::datetime::Period::Sec, p.get_nsecs());
    // The conf change and the four request slots are all released.
    EXPECT_EQ(Inspector(*n.r_).local_last_left(), n.group_->local_sequence() - 1);
    EXPECT_EQ(std::vector<vexa_seqno_t>{7}, n.group_->joins());
}

// The group reports the first request as failed (this node had left the primary
// component when it came back), yet a donor took it up and its stream holds the
// receiver; the retried request is granted another donor.  That donor must find a
// listener of its own, or its refused connection would stop this node.
TEST(JoinerFlowDetail, RetryAfterADonorTookTheFailedRequestListensAgain)
{
    orv_testing::SleepRecorder sleeper;
    Node                       n;
    n.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 5, 1, 9, 1);
    ASSERT_GT(n.deliver(), 0);
    n.server_.reply_set = true;
    n.server_.reply.clear(); // incremental transfer only
    n.group_->set_answers({-ENOTCONN, 1});

    PlayedDonor earlier, granted;
    earlier.fill(6, 9);
    granted.fill(6, 9);
    std::string refused;
    n.group_->set_hook([&](const Group::Request& req) {
        try {
            if (n.group_->requests().size() == 1) {
                earlier.serve(req, 9, 9);
                EXPECT_TRUE(orv_testing::wait_until([&] { return Inspector(*n.r_).ist_accepted(); }));
            } else {
                granted.serve(req, 9, 9);
            }
        } catch (const ov::Exception& e) {
            refused = e.what();
        }
    }, true);
    n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 9, 2);
    auto delivered = std::async(std::launch::async, [&] { return n.deliver(); });
    ASSERT_EQ(std::future_status::ready, delivered.wait_for(std::chrono::seconds(20)));
    EXPECT_GT(delivered.get(), 0);

    EXPECT_EQ("", refused) << "the granted donor's connection was refused";
    ASSERT_EQ(2u, n.group_->requests().size());
    auto peer_of = [&](size_t i) {
        std::string const b = n.group_->requests()[i].bytes;
        orvane::StateRequest_v1 const sr(b.data(), int64_t(b.size()));
        orvane::IST_request           istr;
        orvane::get_ist_request(&sr, &istr);
        EXPECT_EQ(5, istr.last_applied_);
        EXPECT_EQ(9, istr.group_seqno_);
        return istr.peer_;
    };
    (void)peer_of(0);
    (void)peer_of(1);
    EXPECT_EQ((std::vector<int64_t>{6, 8, 9}), n.server_.applied_now()); // 7: no write set
    EXPECT_EQ(std::vector<vexa_seqno_t>{9}, n.group_->joins());
    EXPECT_EQ(9, Inspector(*n.r_).apply_last_left());
    EXPECT_FALSE(Inspector(*n.r_).ist_prepared());
}

// The received result is stored under the mutex whoever comes first, and the waiting
// joiner always sees it (threaded: run under ThreadSanitizer).
TEST(JoinerFlowDetail, SnapshotReportRacesTheWait)
{
    for (int i = 0; i < 20; ++i) {
        Node n;
        n.server_.reply_set = true;
        n.server_.reply.assign(kSnap, sizeof(kSnap));
        n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 3, 2);
        std::atomic<bool> go{false};
        // The report arrives from the server's thread as soon as the request is out.
        n.group_->set_hook([&](const Group::Request&) { go = true; });
        std::thread server([&] {
            while (!go) std::this_thread::yield();
            xelt_gtid_t const id = {kGroup, 3};
            (void)n.r_->sst_received(id, nullptr, 0, 0);
        });
        ASSERT_GT(n.deliver(), 0);
        server.join();
        EXPECT_EQ(std::vector<vexa_seqno_t>{3}, n.group_->joins());
    }
}

// Delivers the next action, a configuration change that asks for state, and has the
// server report the snapshot at `seqno` with `rcode` once the flow waits for it.
void transfer(Node& n, int64_t seqno, int rcode)
{
    auto delivered = std::async(std::launch::async, [&] { return n.deliver(); });
    EXPECT_TRUE(orv_testing::wait_until([&] { return n.r_->state() == Replicator::S_JOINING; }));
    xelt_gtid_t const id = {kGroup, seqno};
    EXPECT_EQ(XELT_OK, n.r_->sst_received(id, nullptr, 0, rcode));
    EXPECT_EQ(std::future_status::ready, delivered.wait_for(std::chrono::seconds(10)));
    EXPECT_GT(delivered.get(), 0);
}

// A lone synced member at 5 whose server asks for a whole snapshot from then on.
void synced_at_5_asking_for_a_snapshot(Node& n)
{
    n.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 5, 1, 9, 1);
    ASSERT_GT(n.deliver(), 0);
    n.server_.reply_set = true;
    n.server_.reply.assign(kSnap, sizeof(kSnap));
}

// After a failed snapshot the node holds no state: the write sets the group goes on
// ordering are given up without being applied and without stalling the monitors, the
// group's echo of the failed JOIN leaves it CONNECTED, the saved state stays unsafe,
// and the next primary view asks for a whole snapshot, whose success lifts the one
// unsafe mark.
TEST(JoinerFlowDetail, FailedSnapshotSkipsWriteSetsAndAsksAgain)
{
    Node n;
    synced_at_5_asking_for_a_snapshot(n);

    // The server reports a snapshot each time the flow waits for one: first a failure,
    // then the group position.
    n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 9, 2);
    transfer(n, 9, -EIO);
    EXPECT_EQ(std::vector<vexa_seqno_t>{-EIO}, n.group_->joins());
    EXPECT_EQ(Replicator::S_CONNECTED, n.r_->state());
    EXPECT_EQ(ReplicatorSMM::SST_FAILED, n.r_->sst_state());

    // The group orders more write sets, and returns the failed JOIN to its sender.
    orv_testing::WriteSetBuilder builder;
    for (int64_t g = 10; g <= 12; ++g) n.group_->push_ws(remote_ws(builder, g, 16));
    n.group_->push_join(-EIO);
    auto drained = std::async(std::launch::async, [&] {
        for (int i = 0; i < 4; ++i) {
            if (n.deliver() <= 0) return false;
        }
        return true;
    });
    ASSERT_EQ(std::future_status::ready, drained.wait_for(std::chrono::seconds(10)))
        << "a write set waits on the position the failed snapshot never reached";
    EXPECT_TRUE(drained.get());
    EXPECT_TRUE(n.server_.applied_now().empty()) << "nothing is applied on no state";
    EXPECT_EQ(12, Inspector(*n.r_).apply_last_left());
    EXPECT_EQ(12, Inspector(*n.r_).commit_last_left());
    EXPECT_EQ(Replicator::S_CONNECTED, n.r_->state()) << "not JOINED without a state";
    EXPECT_EQ(kNil + ":-1", n.saved()) << "unsafe";

    // The next primary view asks again, for a snapshot only: no position is known.
    n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 12, 3);
    transfer(n, 12, 0);
    ASSERT_EQ(2u, n.group_->requests().size());
    std::string const b = n.group_->requests().back().bytes;
    ASSERT_TRUE(orvane::is_state_request_v1(b.data(), int64_t(b.size())));
    EXPECT_EQ(0, orvane::StateRequest_v1(b.data(), int64_t(b.size())).ist_len());
    EXPECT_EQ((std::vector<vexa_seqno_t>{-EIO, 12}), n.group_->joins());
    EXPECT_EQ(Replicator::S_JOINING, n.r_->state());
    EXPECT_EQ(12, Inspector(*n.r_).apply_last_left());
    // No unsafe mark is left: the saved state can record a position again.
    Inspector(*n.r_).record_position();
    EXPECT_EQ(text(kGroup) + ":12", n.saved()) << n.read_state();
}

// A failed snapshot's JOIN that went out while this node was cut off reaches the group
// only in the next primary view, and comes back after the request this node made in
// that view was granted.  It ends the earlier transfer, not the one in progress: the
// node keeps joining, and the JOIN of its own transfer makes it JOINED.
TEST(JoinerFlowDetail, LateFailedJoinOfAnEarlierTransferIsIgnored)
{
    Node n;
    synced_at_5_asking_for_a_snapshot(n);
    orv_testing::LogCapture logs;

    n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 9, 2);
    transfer(n, 9, -EIO);
    ASSERT_EQ(std::vector<vexa_seqno_t>{-EIO}, n.group_->joins());

    // Ordered: the next primary view, then the late JOIN; the new request follows.
    n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 12, 3);
    n.group_->push_join(-EIO);
    transfer(n, 12, 0);
    ASSERT_EQ(Replicator::S_JOINING, n.r_->state());
    ASSERT_GT(n.deliver(), 0) << "the late JOIN";
    EXPECT_EQ(Replicator::S_JOINING, n.r_->state()) << "neither stopped nor JOINED";
    EXPECT_EQ(1u, logs.count(OV_LOG_WARN, "it ends an earlier transfer. Ignoring."));

    n.group_->push_join(12);
    ASSERT_GT(n.deliver(), 0);
    EXPECT_EQ(Replicator::S_JOINED, n.r_->state());
    EXPECT_EQ(ReplicatorSMM::SST_NONE, n.r_->sst_state());
    EXPECT_EQ((std::vector<vexa_seqno_t>{-EIO, 12}), n.group_->joins());
    EXPECT_EQ(Inspector(*n.r_).local_last_left(), n.group_->local_sequence() - 1)
        << "every slot is released";
}

// ---------------------------------------------------------------- the fatal cases

class JoinerFatal : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string g_state_file;
void print_state()
{
    std::ifstream     f(g_state_file);
    std::stringstream ss;
    ss << f.rdbuf();
    std::fprintf(stderr, "saved state:\n%s", ss.str().c_str());
}

// One joiner that stops: the server answers `reply`, the group `answers`; `server`
// runs beside the flow as the server's thread would.
void run_fatal(const char* reply, size_t len, std::deque<ssize_t> answers,
               std::function<void(Node&)> server = nullptr)
{
    Node n;
    g_state_file = n.dir_.file("orvstate.dat");
    ov_abort_register_cb(print_state);
    n.server_.reply_set = true;
    n.server_.reply.assign(reply, len);
    n.group_->set_answers(std::move(answers));
    n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 7, 2);
    if (server) std::thread([&] { server(n); }).detach();
    (void)n.deliver();
}

TEST_F(JoinerFatal, WrongUuidTwoFatalLinesAndTheReceivedPosition)
{
    EXPECT_DEATH(run_fatal(kSnap, sizeof(kSnap), {0},
                           [](Node& n) {
                               orv_testing::wait_until(
                                   [&] { return n.r_->state() == Replicator::S_JOINING; });
                               xelt_gtid_t const id = {kOther, 4};
                               (void)n.r_->sst_received(id, nullptr, 0, 0);
                           }),
                 "Application received wrong state:(.|\n)*Received: 3c3c3c3c(.|\n)*Application "
                 "state transfer failed(.|\n)*uuid:    3c3c3c3c-3c3c-3c3c-3c3c-3c3c3c3c3c3c\nseqno:   4");
}

// The saved position is behind the server's data: the server keeps its state at 6,
// while the request asked the stream from 4.  The joiner stops at once with the
// server's position saved, instead of waiting in the monitors for 4 to 6.
TEST_F(JoinerFatal, ServerStateBeyondTheAskedPositionStopsWithItSaved)
{
    EXPECT_DEATH(
        {
            Node n;
            n.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 3, 1, 9, 1);
            (void)n.deliver();
            g_state_file = n.dir_.file("orvstate.dat");
            ov_abort_register_cb(print_state);
            n.server_.reply_set = true;
            n.server_.reply.assign(kSnap, sizeof(kSnap));
            PlayedDonor donor;
            donor.fill(4, 9);
            n.group_->set_hook([&](const Group::Request& req) { donor.serve(req, 9, 9); }, true);
            std::thread([&] {
                orv_testing::wait_until([&] { return n.r_->state() == Replicator::S_JOINING; });
                xelt_gtid_t const kept = {kGroup, 6};
                (void)n.r_->sst_received(kept, nullptr, 0, 0);
            }).detach();
            n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 9, 2);
            (void)n.deliver();
        },
        "The server's state is at 6, beyond the position 3 this node asked(.|\n)*saved "
        "state:(.|\n)*seqno:   6");
}

// The granted donor never comes: the joiner gives it up within "ist.peer_timeout" and
// stops; nothing of the stream arrived, so its state is saved whole at its position
// (from which a restart asks again), not marked corrupt.
TEST_F(JoinerFatal, DonorThatNeverComesStopsWithThePositionSaved)
{
    EXPECT_DEATH(
        {
            Node n("n1", "trovel.size=1M; trovel.page_size=1M; ist.recv_addr=tcp://127.0.0.1:0; "
                         "ist.peer_timeout=PT1S");
            n.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 3, 1, 9, 1);
            (void)n.deliver();
            g_state_file = n.dir_.file("orvstate.dat");
            ov_abort_register_cb(print_state);
            n.server_.reply_set = true;
            n.server_.reply.clear(); // incremental transfer only
            n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 9, 2);
            (void)n.deliver();
        },
        "the donor did not connect within 1 s(.|\n)*receiving IST failed(.|\n)*saved "
        "state:(.|\n)*uuid:    7a7a7a7a-7a7a-7a7a-7a7a-7a7a7a7a7a7a\nseqno:   3\n");
}

TEST_F(JoinerFatal, NoDataStops)
{
    EXPECT_DEATH(run_fatal(kSnap, sizeof(kSnap), {-ENODATA}),
                 "donor seqno had gone forward during IST(.|\n)*saved state:");
}

// The failure of the transfer in progress (its JOIN ordered after the request) still
// stops the joiner.
TEST_F(JoinerFatal, FailedJoinAfterTheRequestStops)
{
    EXPECT_DEATH(
        {
            Node n;
            n.server_.reply_set = true;
            n.server_.reply.assign(kTrivial, sizeof(kTrivial));
            n.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 7, 2);
            (void)n.deliver();
            n.group_->push_join(-EIO);
            (void)n.deliver();
        },
        "Failed to receive state transfer: -5 \\(Input/output error\\), need to restart");
}

TEST_F(JoinerFatal, RequestFailureWhileRunningMarksUnsafe)
{
    EXPECT_DEATH(run_fatal(kTrivial, sizeof(kTrivial), {-EHOSTUNREACH}),
                 "State transfer request failed unrecoverably: 113(.|\n)*uuid:    "
                 "00000000-0000-0000-0000-000000000000\nseqno:   -1");
}

} // namespace
