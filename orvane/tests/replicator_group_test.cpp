// Replicators in one group: each member is a whole replicator (its own directory, cache
// and receive loop) over the real group service, whose members meet on the service
// tests' in-process bus.  The test scripts the views and plays each member's server:
// it answers a state gap with a snapshot request, takes the donations asked of it, and
// reports snapshots received and sent when the scenario says so.
#include "replicator_smm.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pfs_test_callback.hpp"
#include "support/test_bus.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace {

using orv_testing::wait_until;
using orvane::Replicator;
using orvane::ReplicatorSMM;

// One member and its server.  The callbacks reach the member through the application
// context, and through the receive context that its loop passes.  The recorders are
// safe for concurrent use; the rest belongs to the test thread.
class Member {
public:
    Member(vexa_test::Bus& bus, const std::string& name, const std::string& donor = "")
        : name_(name)
    {
        xelt_init_args a;
        std::memset(&a, 0, sizeof(a));
        a.app_ctx         = this;
        a.node_name       = name_.c_str();
        a.node_incoming   = "127.0.0.1:3306";
        a.data_dir        = dir_.path().c_str();
        a.options         = kOptions;
        a.proto_ver       = 4;
        a.view_handler_cb = view_cb;
        a.apply_cb        = apply_cb;
        a.commit_cb       = commit_cb;
        a.sst_donate_cb   = donate_cb;
        a.synced_cb       = synced_cb;
        a.pfs_instr_cb    = orv_testing::pfs_test_callback;
        r_.reset(new ReplicatorSMM(&a));
        EXPECT_EQ(XELT_OK, r_->connect("group", bus.url(name_), donor, false));
        loop_ = std::async(std::launch::async, [this] { return r_->async_recv(this); });
    }

    ~Member()
    {
        release_views();
        // A joiner still waiting for its snapshot would keep its loop for ever.
        if (r_->state() == Replicator::S_JOINING) {
            xelt_gtid_t const none = {XELT_UUID_UNDEFINED, -1};
            (void)r_->sst_received(none, nullptr, 0, -ECANCELED);
        }
        (void)r_->close();
        if (loop_.wait_for(orv_testing::kWaitTimeout) != std::future_status::ready) {
            // Nothing can be torn down under a loop that still runs.
            std::fprintf(stderr, "%s: the receive loop did not end\n", name_.c_str());
            std::abort();
        }
        EXPECT_EQ(XELT_OK, loop_.get()) << name_;
    }

    Member(const Member&)            = delete;
    Member& operator=(const Member&) = delete;

    ReplicatorSMM&    r() { return *r_; }
    Replicator::State state() const { return r_->state(); }

    // Runs f under the recorders' lock.
    template <typename F> auto locked(F f)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return f();
    }

    // The state ids of the snapshots asked of this member's server, in order.
    std::vector<xelt_gtid_t> donations() { return locked([&] { return donations_; }); }
    int                      synced() { return locked([&] { return synced_; }); }

    // From now on the view callback of a primary view waits, inside the replicator's
    // handling of that view, until release_views(); held() tells that one waits.
    void hold_views() { locked([&] { hold_ = true; }); }
    bool held() { return locked([&] { return held_; }); }
    void release_views()
    {
        locked([&] {
            hold_ = false;
            cond_.notify_all();
        });
    }

    // Every member's status as this member's group service sees it, by member id.
    std::map<std::string, std::string> statuses()
    {
        xelt_node_info_t nodes[kMaxMembers];
        std::memset(nodes, 0, sizeof(nodes));
        r_->fetch_pfs_info(nodes, kMaxMembers);
        std::map<std::string, std::string> m;
        for (const xelt_node_info_t& n : nodes) {
            if (n.uuid[0] != '\0') m[n.uuid] = n.status;
        }
        return m;
    }

private:
    static constexpr const char* kOptions =
        "trovel.size=1M; trovel.page_size=1M; ist.recv_addr=tcp://127.0.0.1:0";
    static constexpr uint32_t kMaxMembers = 3;

    static Member* of(void* ctx) { return static_cast<Member*>(ctx); }

    // A state gap is answered with a snapshot request.
    static xelt_cb_status_t view_cb(void* app_ctx, void*, const xelt_view_info_t* v,
                                    const char*, size_t, void** req, size_t* req_len)
    {
        Member* const m = of(app_ctx);
        if (v->status == XELT_VIEW_PRIMARY) {
            std::unique_lock<std::mutex> lock(m->mtx_);
            if (m->hold_) {
                m->held_ = true;
                (void)m->cond_.wait_for(lock, orv_testing::kWaitTimeout, [m] { return !m->hold_; });
                m->held_ = false;
            }
        }
        if (v->state_gap) {
            static const char kReq[] = "snap";
            *req_len                 = sizeof(kReq);
            *req                     = std::malloc(sizeof(kReq));
            std::memcpy(*req, kReq, sizeof(kReq));
        }
        return XELT_CB_SUCCESS;
    }
    static xelt_cb_status_t apply_cb(void*, const void*, size_t, uint32_t, const xelt_trx_meta_t*)
    {
        return XELT_CB_SUCCESS;
    }
    static xelt_cb_status_t commit_cb(void*, const void*, uint32_t, const xelt_trx_meta_t*,
                                      xelt_bool_t*, xelt_bool_t)
    {
        return XELT_CB_SUCCESS;
    }
    // The snapshot goes out later: the test reports it sent.
    static xelt_cb_status_t donate_cb(void* app_ctx, void*, const void*, size_t,
                                      const xelt_gtid_t* id, const char*, size_t, xelt_bool_t)
    {
        Member* const m = of(app_ctx);
        m->locked([&] { m->donations_.push_back(*id); });
        return XELT_CB_SUCCESS;
    }
    static void synced_cb(void* app_ctx)
    {
        Member* const m = of(app_ctx);
        m->locked([&] { ++m->synced_; });
    }

    std::string const              name_;
    orv_testing::TempDir           dir_;
    std::unique_ptr<ReplicatorSMM> r_;
    std::future<xelt_status_t>     loop_;

    std::mutex               mtx_;
    std::condition_variable  cond_;
    std::vector<xelt_gtid_t> donations_;
    int                      synced_ = 0;
    bool                     hold_   = false;
    bool                     held_   = false;
};

// When, relative to the view that brings the donor back into a primary component, its
// server reports the snapshot sent.
enum class Report {
    kWhileNonPrimary,        // before that view
    kServiceAlreadyPrimary,  // the group service has that view, the replicator not yet
};

class DonorMovedOn : public ::testing::TestWithParam<Report> {
protected:
    // d founds the group; x joins it by a snapshot from d.
    void SetUp() override
    {
        bus_.view({"d"});
        ASSERT_TRUE(wait_until([&] { return d_.state() == Replicator::S_SYNCED; })) << d_.state();
        bus_.view({"d", "x"});
        xelt_gtid_t id{};
        ASSERT_NO_FATAL_FAILURE(snapshot(x_, d_, 1, &id));
        EXPECT_EQ(XELT_OK, d_.r().sst_sent(id, 0));
        ASSERT_TRUE(wait_until([&] { return d_.state() == Replicator::S_SYNCED; })) << d_.state();
    }

    // The joiner's snapshot, the donor's `n`th donation, arrives at the joiner, which
    // becomes SYNCED; the donor's report is the test's to make.
    void snapshot(Member& joiner, Member& donor, size_t const n, xelt_gtid_t* id)
    {
        ASSERT_TRUE(wait_until([&] { return donor.donations().size() >= n; }));
        ASSERT_EQ(Replicator::S_DONOR, donor.state());
        *id = donor.donations()[n - 1];
        ASSERT_TRUE(wait_until([&] { return joiner.state() == Replicator::S_JOINING; }))
            << joiner.state();
        EXPECT_EQ(XELT_OK, joiner.r().sst_received(*id, nullptr, 0, 0));
        ASSERT_TRUE(wait_until([&] { return joiner.state() == Replicator::S_SYNCED; }))
            << joiner.state();
    }

    // Every member's service sees every member SYNCED.
    bool all_synced()
    {
        for (Member* observer : {&d_, &x_, &j_}) {
            std::map<std::string, std::string> const s = observer->statuses();
            if (s.size() != 3) return false;
            for (const auto& e : s) {
                if (e.second != "SYNCED") return false;
            }
        }
        return true;
    }
    // What each member sees, for a failure message.
    std::string picture()
    {
        std::map<std::string, std::string> names;
        for (const char* n : {"d", "x", "j"}) names[bus_.id(n)] = n;
        std::string out;
        for (Member* observer : {&d_, &x_, &j_}) {
            out += "\n ";
            for (const auto& e : observer->statuses()) out += " " + names[e.first] + "=" + e.second;
        }
        return out;
    }

    vexa_test::Bus bus_; // outlives the members
    Member         d_{bus_, "d"};
    Member         x_{bus_, "x"};
    Member         j_{bus_, "j", "d"};
};

// A donor whose snapshot is still going out when a membership change puts it alone in
// a non-primary component: the rest of the group goes on primary without it, the
// joiner has its snapshot.  The donor's server reports the snapshot sent only then.
// Once the donor is back in a primary component, the group takes its JOIN: every
// member sees every member SYNCED, the donor's replicator included.
TEST_P(DonorMovedOn, ItIsSyncedAgainOnEveryMemberOnceBackInAPrimaryComponent)
{
    bus_.view({"d", "x", "j"});
    xelt_gtid_t id{};
    ASSERT_NO_FATAL_FAILURE(snapshot(j_, d_, 2, &id));
    int const synced_before = d_.synced();

    bus_.view({"x", "j"});
    bus_.view({"d"}, false);
    ASSERT_TRUE(wait_until([&] { return d_.state() == Replicator::S_CONNECTED; })) << d_.state();

    if (GetParam() == Report::kWhileNonPrimary) {
        EXPECT_EQ(XELT_CONN_FAIL, d_.r().sst_sent(id, 0));
        bus_.view({"d", "x", "j"});
    } else {
        d_.hold_views();
        bus_.view({"d", "x", "j"});
        ASSERT_TRUE(wait_until([&] { return d_.held(); }));
        EXPECT_EQ(Replicator::S_CONNECTED, d_.state());
        EXPECT_EQ(XELT_CONN_FAIL, d_.r().sst_sent(id, 0));
        d_.release_views();
    }

    ASSERT_TRUE(wait_until([&] { return all_synced(); })) << picture();
    EXPECT_TRUE(wait_until([&] {
        return d_.state() == Replicator::S_SYNCED && x_.state() == Replicator::S_SYNCED &&
               j_.state() == Replicator::S_SYNCED;
    })) << d_.state() << " " << x_.state() << " " << j_.state();
    EXPECT_TRUE(wait_until([&] { return d_.synced() == synced_before + 1; })) << d_.synced();
}

INSTANTIATE_TEST_SUITE_P(Report, DonorMovedOn,
                         ::testing::Values(Report::kWhileNonPrimary, Report::kServiceAlreadyPrimary),
                         [](const ::testing::TestParamInfo<Report>& i) {
                             return i.param == Report::kWhileNonPrimary ? "WhileNonPrimary"
                                                                        : "ServiceAlreadyPrimary";
                         });

} // namespace
