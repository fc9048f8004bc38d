// The donor's flow: a state request ordered to this node is served by nothing, a
// snapshot, IST from the node's cache or IST with a bypass snapshot, and ends in a
// JOIN, at once or through the server's report.  The node holds write sets 1..10 as
// applied, a configuration change at 10 and two more write sets; a real receiver on
// 127.0.0.1 plays the joiner.
#include "support/sst_node.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log_capture.hpp"
#include "ov_log.h"
#include "replicator_str.hpp"
#include "support/ist_harness.hpp"
#include "wait_until.hpp"
#include "ws_builder.hpp"

using orvane::Replicator;
using namespace sst_test;

#if defined(__SANITIZE_THREAD__)
// Certification is called with a handle's mutex held, and its purge takes the mutexes
// of the handles it drops while it holds its own; the two never meet on one handle.
extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:orvane::Certification::purge_and_discard\n";
}
#endif

namespace {

const xelt_uuid_t kGroup = uuid_of(0x7a);
const xelt_uuid_t kOther = uuid_of(0x3c);

int32_t pins(ReplicatorSMM& r)
{
    return trovel::TrovelInspector(Inspector(r).cache()).seqno_locked_count();
}

// A donor at 12 (configuration change at 10), with write sets 1..12 in its cache.
class Donor {
public:
    Donor()
    {
        n.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 0, 1, 9, 1);
        EXPECT_GT(n.deliver(), 0);
        for (int i = 1; i <= 10; ++i) remote(i);
        n.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 10, 2, 9, 2);
        EXPECT_GT(n.deliver(), 0);
        for (int i = 11; i <= 12; ++i) remote(i);
        EXPECT_EQ(12, Inspector(*n.r_).apply_last_left());
        EXPECT_EQ(10, Inspector(*n.r_).cc_seqno());
    }
    // Write set g of another member, 1 KiB, one key of its own.
    std::vector<uint8_t> ws(int64_t const g) { return remote_ws(builder, g, 1024); }
    void remote(int64_t const g)
    {
        n.group_->push_ws(ws(g));
        ASSERT_GT(n.deliver(), 0);
    }
    // Delivers a state request; the flow's exception, if any, as text.
    std::string request(const std::string& bytes)
    {
        n.group_->push_state_req(bytes);
        try {
            n.deliver();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    Node                         n;
    orv_testing::WriteSetBuilder builder;
};

// A joiner's receiver on 127.0.0.1 draining what a sender streams.
class Joiner {
public:
    Joiner(int64_t first, int64_t last) : pool_(int(sizeof(orvane::TrxHandle)), 4, "joiner")
    {
        ov::ssl_register_params(conf_);
        orvane::ist::register_params(conf_);
        conf_.set("ist.recv_addr", "tcp://127.0.0.1:0");
        r_.reset(new orvane::ist::Receiver(conf_, pool_, nullptr));
        addr_ = r_->prepare(first, last, 9);
        r_->ready();
        consumer_ = std::thread([this] { ist_test::consume(*r_, got_); });
    }
    ~Joiner() { finish(); }
    // Waits for the end of the stream; the seqnos received.
    std::vector<int64_t> finish()
    {
        if (consumer_.joinable()) {
            orv_testing::wait_until([&] {
                std::lock_guard<std::mutex> lock(got_.m);
                return got_.eintr > 0 || !got_.errors.empty();
            }, std::chrono::seconds(10));
            (void)r_->finished();
            consumer_.join();
        }
        std::lock_guard<std::mutex> lock(got_.m);
        return got_.seqnos;
    }
    const std::string& addr() const { return addr_; }

private:
    ov::Config                             conf_;
    orvane::TrxHandle::SlavePool           pool_;
    std::unique_ptr<orvane::ist::Receiver> r_;
    std::string                            addr_;
    ist_test::Consumed                     got_;
    std::thread                            consumer_;
};

std::string ist_text(const xelt_uuid_t& uuid, int64_t last_applied, int64_t group,
                     const std::string& peer)
{
    orvane::IST_request r;
    r.uuid_         = uuid;
    r.last_applied_ = last_applied;
    r.group_seqno_  = group;
    r.peer_         = peer;
    std::ostringstream os;
    os << r;
    return os.str();
}

std::string v1(const std::string& sst, const std::string& ist)
{
    orvane::StateRequest_v1 const r(sst.data(), int64_t(sst.size()), ist.c_str(),
                                    ist.empty() ? 0 : int64_t(ist.size() + 1));
    return std::string(static_cast<const char*>(r.req()), size_t(r.len()));
}

const std::string kSnap("rsync", 6);

struct Row {
    const char* name;
    const char* sst;          // the snapshot part (nullptr: none)
    bool        ist;          // with an incremental part
    bool        same_uuid;
    int64_t     last_applied; // of the joiner
    // expected
    bool                 donation, bypass;
    int64_t              donated_seqno;
    std::vector<int64_t> joins;    // at once
    bool                 streamed; // the receiver got last_applied+1..10
    const char*          log;
};

class DonorFlow : public ::testing::TestWithParam<Row> {};

TEST_P(DonorFlow, Case)
{
    Row const& row = GetParam();
    Donor      d;
    orv_testing::LogCapture logs;
    std::unique_ptr<Joiner> j;
    if (row.ist && row.streamed) j.reset(new Joiner(row.last_applied + 1, 10));
    std::string const peer = j ? j->addr() : "tcp://127.0.0.1:1";
    std::string const sst  = row.sst ? std::string(row.sst, std::strlen(row.sst) + 1) : "";
    std::string const ist =
        row.ist ? ist_text(row.same_uuid ? kGroup : kOther, row.last_applied, 10, peer) : "";

    EXPECT_EQ("", d.request(v1(sst, ist)));
    EXPECT_EQ(Replicator::S_DONOR, d.n.r_->state());
    EXPECT_EQ(row.joins, d.n.group_->joins());
    ASSERT_EQ(row.donation ? 1u : 0u, d.n.server_.donations.size());
    if (row.donation) {
        const Server::Donation& don = d.n.server_.donations[0];
        EXPECT_EQ(sst, don.req);
        EXPECT_EQ(row.bypass, don.bypass);
        EXPECT_EQ(row.donated_seqno, don.state_id.seqno);
        EXPECT_EQ(text(row.same_uuid || !row.bypass ? kGroup : kOther), text(don.state_id.uuid));
        EXPECT_TRUE(logs.contains("Serving state request: snapshot method 'rsync'"));
    }
    if (j) {
        std::vector<int64_t> want;
        for (int64_t g = row.last_applied + 1; g <= 10; ++g) want.push_back(g);
        EXPECT_EQ(want, j->finish()) << "the range ends at the configuration change";
    }
    EXPECT_TRUE(orv_testing::wait_until([&] { return pins(*d.n.r_) == 0; }))
        << "pins left: " << pins(*d.n.r_);
    if (row.log) {
        EXPECT_TRUE(logs.contains(row.log)) << row.log;
    }

    // A later JOIN comes from the server's report only.
    if (row.donation) {
        xelt_gtid_t const id = {kGroup, row.donated_seqno};
        EXPECT_EQ(XELT_OK, d.n.r_->sst_sent(id, 0));
        std::vector<int64_t> want = row.joins;
        want.push_back(row.donated_seqno);
        EXPECT_EQ(want, d.n.group_->joins());
    }
}

const Row kRows[] = {
    {"NoneSkips", "none", false, true, 0, false, false, 0, {12}, false, nullptr},
    {"TrivialSkips", "trivial", true, true, 5, false, false, 0, {12}, false, nullptr},
    {"NullRequestCancels", nullptr, true, false, 5, false, false, 0, {-ECANCELED}, false,
     "SST request is null, SST canceled."},
    // Last applied one below the cache's first seqno: IST.
    {"IstOnly", nullptr, true, true, 0, false, false, 0, {12}, true, "IST request: "},
    {"IstWithBypass", "rsync", true, true, 4, true, true, 4, {}, true, nullptr},
    // Two below: not cached.
    {"NotCachedFullSnapshot", "rsync", true, true, -1, true, false, 12, {}, false,
     "IST first seqno 0 not found from cache, falling back to SST"},
    {"NotCachedNoSnapshot", nullptr, true, true, -1, false, false, 0, {-ENODATA}, false,
     "IST canceled because the donor seqno had moved forward"},
    {"OtherUuidFullSnapshot", "rsync", true, false, 5, true, false, 12, {}, false, nullptr},
    {"NoIstFullSnapshot", "rsync", false, true, 0, true, false, 12, {}, false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rows, DonorFlow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

TEST(DonorFlowDetail, FiveByteMagicIsAVersion0Request)
{
    Donor d;
    EXPECT_EQ("", d.request("STRv1"));
    ASSERT_EQ(1u, d.n.server_.donations.size());
    EXPECT_EQ("STRv1", d.n.server_.donations[0].req);
    EXPECT_FALSE(d.n.server_.donations[0].bypass);
    EXPECT_EQ(12, d.n.server_.donations[0].state_id.seqno);
    EXPECT_TRUE(d.n.group_->joins().empty());
}

TEST(DonorFlowDetail, RefusedDonationJoinsWithCancel)
{
    for (bool const bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypass" : "full");
        Donor d;
        orv_testing::LogCapture logs;
        d.n.server_.donate_rc = 1;
        std::string const ist = ist_text(kGroup, bypass ? 4 : -1, 10, "tcp://127.0.0.1:1");
        EXPECT_EQ("", d.request(v1(kSnap, ist)));
        EXPECT_EQ(std::vector<vexa_seqno_t>{-ECANCELED}, d.n.group_->joins());
        EXPECT_TRUE(logs.contains(bypass ? "SST bypass failed: 1" : "SST failed: 1"));
        if (bypass) {
            EXPECT_TRUE(logs.contains("Failed to bypass SST"));
        }
        EXPECT_EQ(0, pins(*d.n.r_));
    }
}

// An unreadable request leaves its slot and the node goes on: the donor JOINs with the
// error and the next write set applies.
TEST(DonorFlowDetail, UnreadableRequestReleasesItsSlot)
{
    std::string bad_layout = v1(kSnap, "");
    bad_layout[6]          = '\x7f'; // the snapshot length no longer adds up
    const std::string cases[] = {bad_layout, v1(kSnap, "not-a-uuid:1-2|tcp://x:1")};
    for (const std::string& req : cases) {
        Donor d;
        EXPECT_EQ("", d.request(req));
        auto const joins = d.n.group_->joins();
        ASSERT_EQ(1u, joins.size());
        EXPECT_LT(joins[0], 0);
        d.remote(13);
        EXPECT_EQ(13, Inspector(*d.n.r_).apply_last_left());
        EXPECT_TRUE(d.n.server_.donations.empty());
    }
}

// Every value of a state request comes from the network.  A joiner's address without a
// scheme, host or port, or a position no joiner can have, is a clear error: the pin is
// given back, the donor JOINs with the error at once and goes on.
TEST(DonorFlowDetail, MalformedIstRequestJoinsWithTheError)
{
    struct Case {
        const char* name;
        int64_t     last_applied;
        const char* peer;
        const char* log_text;
    } const cases[] = {
        {"no scheme", 4, "127.0.0.1:4568", "the address lacks a scheme, a host or a port"},
        {"no port", 4, "tcp://127.0.0.1", "the address lacks a scheme, a host or a port"},
        {"no host", 4, "tcp://:4568", "the address lacks a scheme, a host or a port"},
        {"no address", 4, "", "IST failed: "},
        {"last seqno there is", INT64_MAX, "tcp://127.0.0.1:1", "impossible last applied seqno"},
        {"below the first", -5, "tcp://127.0.0.1:1", "impossible last applied seqno -5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Donor                   d;
        orv_testing::LogCapture logs;
        EXPECT_EQ("", d.request(v1("", ist_text(kGroup, c.last_applied, 10, c.peer))));
        EXPECT_TRUE(logs.contains(c.log_text)) << c.log_text;
        EXPECT_EQ(std::vector<vexa_seqno_t>{-EINVAL}, d.n.group_->joins());
        EXPECT_EQ(0, pins(*d.n.r_));
        EXPECT_EQ(Replicator::S_DONOR, d.n.r_->state());
        d.n.group_->push_join(-EINVAL);
        ASSERT_GT(d.n.deliver(), 0);
        EXPECT_EQ(Replicator::S_JOINED, d.n.r_->state());
        d.remote(13);
        EXPECT_EQ(13, Inspector(*d.n.r_).apply_last_left());
    }
}

// A sender that cannot start gives its pin back once: another sender streaming at the
// same time keeps its own.
TEST(DonorFlowDetail, FailedSenderReleasesOnlyItsOwnPin)
{
    Donor d;
    orv_testing::LogCapture logs;
    ist_test::FakeJoiner    slow; // accepts nothing: its sender waits in the handshake
    EXPECT_EQ("", d.request(v1("", ist_text(kGroup, 0, 10, slow.addr()))));
    EXPECT_EQ(1, pins(*d.n.r_));
    d.n.group_->push_join(12);
    ASSERT_GT(d.n.deliver(), 0);
    EXPECT_EQ(Replicator::S_JOINED, d.n.r_->state());

    // A listener that is gone: the bypass donation succeeds, the sender starts and
    // fails to connect in its own thread, giving back its own pin.
    std::string dead;
    {
        ist_test::FakeJoiner gone;
        dead = gone.addr();
    }
    EXPECT_EQ("", d.request(v1(kSnap, ist_text(kGroup, 4, 10, dead))));
    EXPECT_TRUE(orv_testing::wait_until([&] { return logs.contains("IST sender, failed to connect"); }));
    EXPECT_EQ(std::vector<vexa_seqno_t>{12}, d.n.group_->joins()) << "the bypass JOINs later";
    EXPECT_TRUE(orv_testing::wait_until([&] { return pins(*d.n.r_) == 1; }))
        << "the first sender's pin stays";
    EXPECT_EQ(1, pins(*d.n.r_));
    d.n.group_->push_join(4); // the server's report of the bypass snapshot
    ASSERT_GT(d.n.deliver(), 0);

    // An address that does not read: refused before anything starts, the pin given
    // back and the error in the JOIN.
    EXPECT_EQ("", d.request(v1("", ist_text(kGroup, 4, 10, "127.0.0.1:1"))));
    EXPECT_TRUE(logs.contains("IST failed: "));
    auto const joins = d.n.group_->joins();
    ASSERT_EQ(2u, joins.size());
    EXPECT_EQ(-EINVAL, joins[1]);
    EXPECT_EQ(1, pins(*d.n.r_));
}

// A non-primary view moves a donor on before its snapshot ends.  Its report still ends
// the donation towards the group: the JOIN goes out (the group service keeps it for the
// next primary view when it cannot be sent now), and once the group has it the donor
// is JOINED and then SYNCED, not left desynced.
TEST(DonorFlowDetail, DonorMovedOnByANonPrimaryViewStillJoins)
{
    Donor d;
    EXPECT_EQ("", d.request(v1(kSnap, "")));
    ASSERT_EQ(1u, d.n.server_.donations.size());
    EXPECT_EQ(Replicator::S_DONOR, d.n.r_->state());
    EXPECT_TRUE(d.n.group_->joins().empty()) << "the server's report sends it";

    d.n.group_->push_conf(VEXA_NODE_STATE_NON_PRIM, kGroup, -1, -1, 9, 2);
    ASSERT_GT(d.n.deliver(), 0);
    ASSERT_EQ(Replicator::S_CONNECTED, d.n.r_->state());

    orv_testing::LogCapture logs;
    xelt_gtid_t const id = {kGroup, 12};
    EXPECT_EQ(XELT_CONN_FAIL, d.n.r_->sst_sent(id, 0));
    EXPECT_TRUE(logs.contains("sst sent called when not SST donor"));
    EXPECT_EQ(std::vector<vexa_seqno_t>{12}, d.n.group_->joins());

    // The next primary view still finds it a donor; then the group's JOIN and SYNC.
    d.n.group_->push_conf(VEXA_NODE_STATE_DONOR, kGroup, 12, 3, 9, 2);
    ASSERT_GT(d.n.deliver(), 0);
    EXPECT_EQ(Replicator::S_DONOR, d.n.r_->state());
    d.n.group_->push_join(12);
    ASSERT_GT(d.n.deliver(), 0);
    EXPECT_EQ(Replicator::S_JOINED, d.n.r_->state());
    d.n.group_->push_raw(VEXA_ACT_SYNC, std::vector<uint8_t>(8, 0));
    ASSERT_GT(d.n.deliver(), 0);
    EXPECT_EQ(Replicator::S_SYNCED, d.n.r_->state());
}

// resync announces what the node has committed; in commit-order mode 0 the commit
// monitor is never positioned, and the apply monitor's position is that.
TEST(DonorFlowDetail, ResyncJoinsAtTheCommittedPositionInEveryMode)
{
    for (int const mode : {0, 3}) {
        SCOPED_TRACE(mode);
        Node n("n1", "trovel.size=1M; trovel.page_size=1M; ist.recv_addr=tcp://127.0.0.1:0; "
                     "repl.commit_order=" + std::to_string(mode));
        orv_testing::WriteSetBuilder b;
        n.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 0, 1, 9, 1);
        ASSERT_GT(n.deliver(), 0);
        for (int64_t g = 1; g <= 3; ++g) {
            n.group_->push_ws(remote_ws(b, g, 64));
            ASSERT_GT(n.deliver(), 0);
        }
        n.r_->resync();
        EXPECT_EQ(std::vector<vexa_seqno_t>{3}, n.group_->joins());
    }
}

// One join in process: a joiner and a donor replicator, each with its own cache,
// exchange the request, the IST stream and their JOINs through their group doubles;
// the joiner ends at the donor's position with the same write sets applied.
TEST(InProcessJoin, JoinerReachesTheDonorsPosition)
{
    Donor d;
    Node  j("joiner");
    // The joiner starts from the group's origin.
    j.group_->push_conf(VEXA_NODE_STATE_SYNCED, kGroup, 0, 1, 9, 1);
    ASSERT_GT(j.deliver(), 0);

    // The group hands the joiner's request to the donor, which serves it in its own
    // receive loop.
    std::future<void> served;
    j.group_->set_hook([&](const Group::Request& req) {
        d.n.group_->push_state_req(req.bytes);
        served = std::async(std::launch::async, [&] { (void)d.n.deliver(); });
    });
    j.group_->push_conf(VEXA_NODE_STATE_PRIM, kGroup, 10, 2, 9, 2);
    ASSERT_GT(j.deliver(), 0);
    ASSERT_TRUE(served.valid());
    ASSERT_EQ(std::future_status::ready, served.wait_for(std::chrono::seconds(10)));

    EXPECT_EQ(std::vector<vexa_seqno_t>{10}, j.group_->joins()) << "the joiner JOINs at 10";
    EXPECT_EQ(std::vector<vexa_seqno_t>{12}, d.n.group_->joins()) << "the donor at once";
    EXPECT_EQ(Replicator::S_JOINING, j.r_->state());
    EXPECT_EQ(Replicator::S_DONOR, d.n.r_->state());

    // What the group ordered after the configuration change reaches the joiner too.
    for (int64_t g = 11; g <= 12; ++g) {
        j.group_->push_ws(d.ws(g));
        ASSERT_GT(j.deliver(), 0);
    }
    j.group_->push_join(10);
    ASSERT_GT(j.deliver(), 0);
    d.n.group_->push_join(12);
    ASSERT_GT(d.n.deliver(), 0);

    EXPECT_EQ(Replicator::S_JOINED, j.r_->state());
    EXPECT_EQ(Replicator::S_JOINED, d.n.r_->state());
    EXPECT_EQ(Inspector(*d.n.r_).apply_last_left(), Inspector(*j.r_).apply_last_left());
    EXPECT_EQ(d.n.server_.applied_now(), j.server_.applied_now());
    EXPECT_TRUE(orv_testing::wait_until([&] { return pins(*d.n.r_) == 0; }));
}

} // namespace
