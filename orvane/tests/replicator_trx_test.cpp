// The replicator's transaction paths: local transactions from replication to commit or
// rollback, received write sets certified, applied with retries and committed, commit
// cuts, brute-force aborts and replays, total-order isolation, preordered write sets and
// causal reads.  A scripted group stands in for the group service: it numbers what this
// node replicates and delivers write sets that other members built with the write-set
// writer.
#include "replicator_smm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cache_harness.hpp"
#include "libc_interposer.hpp"
#include "support/scripted_group.hpp"
#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "pfs_test_callback.hpp"
#include "sim_time.hpp"
#include "temp_dir.hpp"
#include "vexa_action_source.hpp"
#include "wait_until.hpp"
#include "ws_builder.hpp"
#include "xelt_provider.hpp"

using orvane::Replicator;
using orvane::ReplicatorSMM;
using orvane::TrxHandle;

#if defined(__SANITIZE_THREAD__)
// Certification is called with a handle's mutex held, and its purge takes the mutexes
// of the handles it drops while it holds its own.  The two never meet on one handle: a
// purge reaches only committed handles, whose owners make no further certification
// call.
extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:orvane::Certification::purge_and_discard\n";
}
#endif

namespace orvane {

// The local monitor's slots, read under its mutex.
template <typename C> class MonitorInspector {
public:
    explicit MonitorInspector(const Monitor<C>& m) : m_(m) {}
    bool waiting(xelt_seqno_t s) const
    {
        ov::Lock lock(m_.mutex_);
        return m_.process_[Monitor<C>::indexof(s)].state_ == Monitor<C>::Process::S_WAITING;
    }
    int64_t served() const
    {
        ov::Lock lock(m_.mutex_);
        return m_.served_;
    }

private:
    const Monitor<C>& m_;
};

struct ReplicatorSMM::Inspector {
    explicit Inspector(ReplicatorSMM& r) : r_(r) {}
    void            set_group(VexaI* g) { r_.group_ = g; }
    trovel::Trovel& cache() { return r_.trovel_; }
    xelt_seqno_t    apply_last_left() { return r_.apply_monitor_.last_left(); }
    xelt_seqno_t    commit_last_left() { return r_.commit_monitor_.last_left(); }
    xelt_seqno_t    local_last_left() { return r_.local_monitor_.last_left(); }
    bool local_waiting(xelt_seqno_t s) { return MonitorInspector<LocalOrder>(r_.local_monitor_).waiting(s); }
    int64_t local_served() { return MonitorInspector<LocalOrder>(r_.local_monitor_).served(); }
    void    set_serving(bool const on) { r_.serve_local_ = on; }
    xelt_seqno_t    cert_position() { return r_.cert_.position(); }
    long long       cert_failures() { return r_.local_cert_failures_(); }
    long long       commits() { return r_.local_commits_(); }
    long long       rollbacks() { return r_.local_rollbacks_(); }
    long long       replays() { return r_.local_replays_(); }
    long long       replicated() { return r_.replicated_(); }
    long long       causal_reads() { return r_.causal_reads_(); }
    void            set_sst_state(SstState s) { r_.sst_state_ = s; }
    void            flush_service() { r_.service_thd_.flush(); }
    // Whether certification still holds the write set at seqno.
    // The group service registers its transport's keys; the stand-in group does not.
    void register_key(const std::string& key, const std::string& value)
    {
        r_.config_.add(key, value);
    }
    bool cert_holds(xelt_seqno_t const seqno)
    {
        TrxHandle* const trx = r_.cert_.get_trx(seqno);
        if (trx != nullptr) trx->unref();
        return trx != nullptr;
    }
    // What the server does through the applier commit entries inside its commit.
    void applier_commit(TrxHandle& trx)
    {
        if (r_.co_mode_ == CommitOrder::BYPASS) return;
        CommitOrder const co(trx, r_.co_mode_);
        r_.commit_monitor_.enter(co);
        r_.commit_monitor_.leave(co);
    }
    ReplicatorSMM&  r_;
};

} // namespace orvane

namespace {

using Inspector = ReplicatorSMM::Inspector;
using orv_testing::TrxDesc;
using orv_testing::WriteSetBuilder;

// ------------------------------------------------------------------ server callbacks

// What the server's callbacks saw, and how the apply callback is to fail.
struct Server {
    struct Commit {
        bool     null_handle;
        uint32_t flags;
        bool     commit;
        int64_t  seqno;
    };
    std::mutex          mtx;
    std::vector<int64_t> applied; // seqno of every apply call
    std::vector<Commit> commits;
    int                 apply_failures = 0;     // the next n apply calls fail
    bool                exit_request   = false; // commits ask the loop to end
    bool                hold           = false; // apply calls wait until it is cleared
    std::condition_variable held;
    int                 synced         = 0;
    // Commits go through the provider's applier commit entries, as a server's do; their
    // statuses are recorded.  `interim` has them use the interim commit too.
    bool                       entries = false;
    bool                       interim = false;
    std::vector<xelt_status_t> entry_statuses;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mtx);
        applied.clear();
        commits.clear();
        apply_failures = 0;
        exit_request   = false;
    }
};

Server*        g_server = nullptr;
ReplicatorSMM* g_repl   = nullptr;

xelt_cb_status_t view_cb(void*, void*, const xelt_view_info_t*, const char*, size_t, void**,
                         size_t*)
{
    return XELT_CB_SUCCESS;
}
void synced_cb(void*)
{
    std::lock_guard<std::mutex> lock(g_server->mtx);
    ++g_server->synced;
}
xelt_cb_status_t apply_cb(void*, const void*, size_t, uint32_t, const xelt_trx_meta_t* meta)
{
    std::unique_lock<std::mutex> lock(g_server->mtx);
    g_server->applied.push_back(meta->gtid.seqno);
    g_server->held.notify_all();
    g_server->held.wait(lock, [] { return !g_server->hold; });
    if (g_server->apply_failures > 0) {
        --g_server->apply_failures;
        return XELT_CB_FAILURE;
    }
    return XELT_CB_SUCCESS;
}
xelt_cb_status_t commit_cb(void*, const void* handle, uint32_t flags, const xelt_trx_meta_t* meta,
                           xelt_bool_t* exit, xelt_bool_t commit)
{
    if (handle != nullptr && commit && g_server->entries) {
        xelt_t t;
        EXPECT_EQ(0, xelt_loader(&t));
        t.ctx          = g_repl;
        void* const h  = const_cast<void*>(handle);
        std::vector<xelt_status_t> st{orvane_applier_pre_commit(&t, h)};
        if (g_server->interim) st.push_back(orvane_applier_interim_commit(&t, h));
        st.push_back(orvane_applier_post_commit(&t, h));
        std::lock_guard<std::mutex> lock(g_server->mtx);
        g_server->entry_statuses.insert(g_server->entry_statuses.end(), st.begin(), st.end());
    } else if (handle != nullptr && commit) {
        Inspector(*g_repl).applier_commit(*static_cast<TrxHandle*>(const_cast<void*>(handle)));
    }
    std::lock_guard<std::mutex> lock(g_server->mtx);
    g_server->commits.push_back({handle == nullptr, flags, bool(commit), meta->gtid.seqno});
    if (commit && g_server->exit_request) *exit = true;
    return XELT_CB_SUCCESS;
}
xelt_cb_status_t donate_cb(void*, void*, const void*, size_t, const xelt_gtid_t*, const char*,
                           size_t, xelt_bool_t)
{
    return XELT_CB_SUCCESS;
}

// ------------------------------------------------------------------ the scripted group

xelt_uuid_t group_uuid() { return WriteSetBuilder::uuid(0x7a); }

// Numbers what this node replicates and delivers what a test queues, every action with
// the next local seqno, in the replicator's own cache.
class Group : public orvane_test::ScriptedGroup {
public:
    explicit Group(trovel::Trovel& cache) : ScriptedGroup(cache) {}

    // A primary configuration of one synced member at group seqno `seqno`.
    void push_conf(int64_t const seqno, int const proto = 9)
    {
        ScriptedGroup::push_conf({{"7a7a7a7a-7a7a-7a7a-7a7a-7a7a7a7a7a7a", "n1", "127.0.0.1", 0}},
                                 0, VEXA_NODE_STATE_SYNCED, group_uuid(), seqno, 1, proto);
    }
    void push_commit_cut(int64_t const seq) { push_seqno(VEXA_ACT_COMMIT_CUT, seq); }

    // --- replication of this node's write sets
    ssize_t schedule() override
    {
        std::lock_guard<std::mutex> lock(mtx_);
        ++schedules_;
        return place_;
    }
    ssize_t replv(const WriteSetVector& actv, vexa_action& act, bool) override
    {
        if (during_replv_) during_replv_();
        std::unique_lock<std::mutex> lock(mtx_);
        if (block_) {
            blocked_ = true;
            cond_.notify_all();
            cond_.wait(lock, [&] { return interrupted_ != 0; });
            blocked_ = false;
            return -EINTR;
        }
        if (eagain_ > 0) {
            --eagain_;
            return -EAGAIN;
        }
        if (fail_ != 0) return fail_;
        std::vector<uint8_t> bytes;
        for (const ov_buf& b : actv()) {
            const uint8_t* const p = static_cast<const uint8_t*>(b.ptr);
            bytes.insert(bytes.end(), p, p + b.size);
        }
        bytes.resize(size_t(act.size));
        void* const buf = cache_.malloc(int(bytes.size()));
        std::memcpy(buf, bytes.data(), bytes.size());
        act.buf     = buf;
        act.seqno_g = stale_global_ >= 0 ? stale_global_ : ++global_;
        act.seqno_l = ++local_;
        return act.size;
    }
    // The old format's single buffer.
    ssize_t repl(vexa_action& act, bool scheduled) override
    {
        WriteSetVector one;
        one().push_back(ov_buf{act.buf, act.size});
        return replv(one, act, scheduled);
    }
    ssize_t interrupt(ssize_t const handle) override
    {
        std::lock_guard<std::mutex> lock(mtx_);
        interrupted_ = handle;
        cond_.notify_all();
        return 0;
    }
    bool wait_blocked()
    {
        std::unique_lock<std::mutex> lock(mtx_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_; });
    }

    // --- preordered write sets
    ssize_t sendv(const WriteSetVector& actv, size_t len, vexa_act_type_t, bool) override
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (eagain_ > 0) {
            --eagain_;
            return -EAGAIN;
        }
        if (fail_ != 0) return fail_;
        std::vector<uint8_t> bytes;
        for (const ov_buf& b : actv()) {
            const uint8_t* const p = static_cast<const uint8_t*>(b.ptr);
            bytes.insert(bytes.end(), p, p + b.size);
        }
        bytes.resize(len);
        sent_.push_back(bytes);
        return ssize_t(len);
    }

    // --- causal reads
    void caused(vexa_seqno_t& seqno, ov::datetime::Date&) override
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (caused_error_ != 0) ov_throw_error(caused_error_);
        seqno = global_;
    }

    void param_set(const std::string& key, const std::string& value) override
    {
        // On stderr too, with the saved state as it is then, for the tests whose
        // process stops.
        if (!state_file_.empty()) {
            std::ifstream     f(state_file_);
            std::stringstream ss;
            ss << f.rdbuf();
            std::fprintf(stderr, "saved state:\n%s", ss.str().c_str());
        }
        std::fprintf(stderr, "group param %s=%s\n", key.c_str(), value.c_str());
        std::lock_guard<std::mutex> lock(mtx_);
        params_.push_back(key + "=" + value);
    }

    // Script and record; set before the calls they are meant for.
    ssize_t                           place_        = 0;
    int                               eagain_       = 0;
    ssize_t                           fail_         = 0;
    bool                              block_        = false;
    int64_t                           stale_global_ = -1;
    int                               caused_error_ = 0;
    int                               schedules_    = 0;
    ssize_t                           interrupted_  = 0;
    std::vector<std::vector<uint8_t>> sent_;
    std::vector<std::string>          params_;
    std::string                       state_file_;
    std::function<void()>             during_replv_; // runs while the sender waits

private:
    bool blocked_ = false;
};

// ------------------------------------------------------------------------ the node

// A replicator over a private directory whose transaction paths talk to a Group, and
// an action source that hands it what the Group delivers.
class Node {
public:
    explicit Node(const std::string& options = "")
        : prev_(g_server), options_("trovel.size=64K; trovel.page_size=64K" +
                                    (options.empty() ? "" : "; " + options))
    {
        g_server = &server_;
        xelt_init_args a;
        std::memset(&a, 0, sizeof(a));
        a.node_name       = "n1";
        a.node_incoming   = "127.0.0.1:3306";
        a.data_dir        = dir_.path().c_str();
        a.options         = options_.c_str();
        a.proto_ver       = 4;
        a.view_handler_cb = view_cb;
        a.apply_cb        = apply_cb;
        a.commit_cb       = commit_cb;
        a.sst_donate_cb   = donate_cb;
        a.synced_cb       = synced_cb;
        a.pfs_instr_cb    = orv_testing::pfs_test_callback;
        r_.reset(new ReplicatorSMM(&a));
        g_repl = r_.get();
        group_.reset(new Group(Inspector(*r_).cache()));
        Inspector(*r_).set_group(group_.get());
        source_.reset(new orvane::VexaActionSource(builder_.slave_pool(), *group_, *r_,
                                                   Inspector(*r_).cache()));
    }
    ~Node()
    {
        source_.reset();
        r_.reset();
        g_server = prev_;
    }

    // Connected and synced at group seqno `seqno`, with protocol `proto`.
    void join(int const proto = 9, int64_t const seqno = 0)
    {
        ASSERT_EQ(XELT_OK, r_->connect("group", "dummy://", "", false));
        group_->push_conf(seqno, proto);
        ASSERT_GT(deliver(), 0);
        ASSERT_EQ(Replicator::S_SYNCED, r_->state());
    }
    // Hands the next queued action to the replicator; its result.
    ssize_t deliver(bool* exit = nullptr)
    {
        bool e = false;
        ssize_t const rc = source_->process(nullptr, e);
        if (exit != nullptr) *exit = e;
        return rc;
    }

    // A local transaction with one exclusive key and `data` bytes, flags COMMIT.
    TrxHandle* local(xelt_trx_id_t const id, const std::string& key = "",
                     uint32_t const flags = TrxHandle::F_COMMIT, size_t const data = 8)
    {
        TrxHandle* const trx = r_->get_local_trx(id, true);
        orvane::TrxHandleLock lock(*trx);
        trx->set_flags(flags);
        if (r_->trx_proto_ver() < 1) return trx; // no protocol before the first view
        std::string const k = key.empty() ? "key" + std::to_string(id) : key;
        xelt_buf_t const  part{k.data(), k.size()};
        trx->append_key(orvane::KeyData(r_->trx_proto_ver(), &part, 1, XELT_KEY_EXCLUSIVE, true));
        std::string const d(data, 'x');
        if (data > 0) trx->append_data(d.data(), d.size(), XELT_DATA_ORDERED, true);
        trx->set_flags(flags);
        return trx;
    }
    // Replicates, pre-commits and post-commits `trx`; the statuses of the first two.
    std::pair<xelt_status_t, xelt_status_t> commit(TrxHandle* const trx)
    {
        orvane::TrxHandleLock lock(*trx);
        xelt_status_t const a = r_->replicate(trx, nullptr);
        if (a != XELT_OK) return {a, XELT_OK};
        xelt_status_t const b = r_->pre_commit(trx, nullptr);
        if (b == XELT_OK) r_->post_commit(trx);
        return {a, b};
    }
    void finish(TrxHandle* const trx)
    {
        r_->unref_local_trx(trx);
        r_->discard_local_trx(trx);
    }
    // Runs f(trx) in a thread of its own with the handle locked, as the transaction's
    // server connection does.
    template <typename F> std::future<xelt_status_t> in_thread(TrxHandle* const trx, F f)
    {
        return std::async(std::launch::async, [trx, f] {
            orvane::TrxHandleLock lock(*trx);
            return f(trx);
        });
    }
    // Aborts `victim` once it has reached `state`, as a brute-force applier does.
    bool abort_at(TrxHandle* const victim, TrxHandle::State const state)
    {
        bool const reached = orv_testing::wait_until([&] {
            orvane::TrxHandleLock lock(*victim);
            return victim->state() == state;
        });
        orvane::TrxHandleLock lock(*victim);
        r_->abort_trx(victim);
        return reached;
    }
    // A fatal stop shows the saved state and the isolation it asks for on stderr.
    void watch_stop()
    {
        group_->state_file_ = dir_.file("orvstate.dat");
        Inspector(*r_).register_key("plenk.isolate", "0");
    }
    // A write set of another member, version 4, ordered next.
    int64_t remote(TrxDesc d)
    {
        d.version = 4;
        return group_->push_ws(builder_.serialize(d));
    }

    std::string read_state() const
    {
        std::ifstream     f(dir_.file("orvstate.dat"));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    Server* const                             prev_;
    Server                                    server_;
    orv_testing::TempDir                      dir_;
    std::string const                         options_;
    WriteSetBuilder                           builder_;
    std::unique_ptr<ReplicatorSMM>            r_;
    std::unique_ptr<Group>                    group_;
    std::unique_ptr<orvane::VexaActionSource> source_;
};

// ================================================================ local transactions

TEST(ReplicatorLocal, FreshNodeCommitsInOrderWithGtids)
{
    // Protocol 9 sends write sets of version 4 as gathered pieces, protocol 4 the old
    // format as one buffer.
    for (int const proto : {9, 4}) {
        SCOPED_TRACE(proto);
        Node n;
        n.join(proto);
        for (xelt_trx_id_t id = 1; id <= 3; ++id) {
            TrxHandle* const trx = n.local(id);
            {
                orvane::TrxHandleLock lock(*trx);
                xelt_trx_meta_t       meta{};
                ASSERT_EQ(XELT_OK, n.r_->replicate(trx, &meta));
                EXPECT_EQ(id, meta.gtid.seqno);
                EXPECT_EQ(0, std::memcmp(meta.gtid.uuid.data, group_uuid().data, 16));
                ASSERT_EQ(XELT_OK, n.r_->pre_commit(trx, nullptr));
                EXPECT_EQ(TrxHandle::S_COMMITTING, trx->state());
                ASSERT_EQ(XELT_OK, n.r_->post_commit(trx));
                EXPECT_EQ(TrxHandle::S_COMMITTED, trx->state());
            }
            n.finish(trx);
        }
        Inspector in(*n.r_);
        EXPECT_EQ(3, in.apply_last_left());
        EXPECT_EQ(3, in.commit_last_left());
        EXPECT_EQ(3, in.cert_position());
        EXPECT_EQ(3, in.commits());
        EXPECT_EQ(3, in.replicated());
        EXPECT_TRUE(n.server_.applied.empty()) << "the server applied local ones itself";
    }
}

// Outcomes of replicate that end before certification.
TEST(ReplicatorLocal, ReplicationRefusals)
{
    struct Case {
        const char*      name;
        bool             join;
        bool             abort_first;
        uint32_t         flags;
        ssize_t          fail;
        xelt_status_t    status;
        TrxHandle::State state;
        bool             sent;
    };
    const Case cases[] = {
        {"not joined", false, false, TrxHandle::F_COMMIT, 0, XELT_TRX_FAIL,
         TrxHandle::S_EXECUTING, false},
        {"aborted before", true, true, TrxHandle::F_COMMIT, 0, XELT_TRX_FAIL,
         TrxHandle::S_ABORTING, false},
        {"no commit flag", true, false, 0, 0, XELT_TRX_FAIL, TrxHandle::S_ABORTING, false},
        {"group refuses", true, false, TrxHandle::F_COMMIT, -ENOTCONN, XELT_TRX_FAIL,
         TrxHandle::S_ABORTING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        if (c.join) n.join();
        n.group_->fail_      = c.fail;
        TrxHandle* const trx = n.local(1, "", c.flags);
        {
            orvane::TrxHandleLock lock(*trx);
            if (c.abort_first) n.r_->abort_trx(trx);
            EXPECT_EQ(c.status, n.r_->replicate(trx, nullptr));
            EXPECT_EQ(c.state, trx->state());
            EXPECT_EQ(-1, trx->vexa_handle());
            EXPECT_EQ(XELT_OK, n.r_->post_rollback(trx));
            EXPECT_EQ(TrxHandle::S_ROLLED_BACK, trx->state());
        }
        EXPECT_EQ(c.sent ? 1 : 0, n.group_->schedules_);
        EXPECT_EQ(0, Inspector(*n.r_).replicated());
        n.finish(trx);
    }
}

TEST(ReplicatorLocal, OversizedWriteSetThrowsAndStaysExecuting)
{
    Node n("repl.max_ws_size=200");
    n.join();
    TrxHandle* const trx = n.local(1, "", TrxHandle::F_COMMIT, 1000);
    {
        orvane::TrxHandleLock lock(*trx);
        try {
            (void)n.r_->replicate(trx, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EMSGSIZE, e.get_errno());
            EXPECT_NE(std::string::npos,
                      std::string(e.what()).find("Maximum writeset size exceeded by"));
        }
        EXPECT_EQ(TrxHandle::S_EXECUTING, trx->state());
        EXPECT_EQ(0, n.group_->schedules_);
        (void)n.r_->post_rollback(trx);
    }
    n.finish(trx);
}

TEST(ReplicatorLocal, BusyGroupIsRetriedEveryMillisecond)
{
    Node n;
    n.join();
    orv_testing::SleepRecorder sleeper;
    n.group_->eagain_    = 2;
    TrxHandle* const trx = n.local(1);
    EXPECT_EQ(std::make_pair(XELT_OK, XELT_OK), n.commit(trx));
    EXPECT_EQ(3, n.group_->schedules_) << "a new place for every attempt";
    auto const pauses = sleeper.pauses();
    ASSERT_EQ(2u, pauses.size());
    for (const auto& p : pauses) EXPECT_EQ(1000 * 1000, p.get_nsecs());
    n.finish(trx);
}

TEST(ReplicatorLocal, AbortWhileQueuedInterruptsTheSender)
{
    Node n;
    n.join();
    n.group_->place_     = 7;
    n.group_->block_     = true;
    TrxHandle* const trx = n.local(1);
    orv_testing::LogCapture log;
    auto                    sender = std::async(std::launch::async, [&] {
        orvane::TrxHandleLock lock(*trx);
        return n.r_->replicate(trx, nullptr);
    });
    ASSERT_TRUE(n.group_->wait_blocked());
    {
        orvane::TrxHandleLock lock(*trx);
        EXPECT_EQ(7, trx->vexa_handle());
        n.r_->abort_trx(trx);
    }
    EXPECT_EQ(XELT_TRX_FAIL, sender.get());
    EXPECT_EQ(7, n.group_->interrupted_);
    EXPECT_EQ(TrxHandle::S_ABORTING, trx->state());
    EXPECT_FALSE(log.contains("vexa_repl() failed"));
    n.finish(trx);
}

// A victim that did not have to queue for the send monitor is not interrupted there: it
// finds the abort when its ordered action comes back.
TEST(ReplicatorLocal, AbortWithoutASendPlaceIsFoundAfterOrdering)
{
    Node n;
    n.join();
    TrxHandle* const trx = n.local(1);
    n.group_->during_replv_ = [&] {
        orvane::TrxHandleLock lock(*trx); // free while the sender waits
        n.r_->abort_trx(trx);
    };
    {
        orvane::TrxHandleLock lock(*trx);
        xelt_trx_meta_t       meta{};
        EXPECT_EQ(XELT_BF_ABORT, n.r_->replicate(trx, &meta));
        EXPECT_EQ(TrxHandle::S_MUST_CERT_AND_REPLAY, trx->state());
        EXPECT_EQ(1, meta.gtid.seqno);
        EXPECT_EQ(0, n.group_->interrupted_);
        EXPECT_EQ(XELT_OK, n.r_->replay_trx(trx, nullptr));
        EXPECT_EQ(XELT_OK, n.r_->post_commit(trx));
    }
    n.finish(trx);
    EXPECT_EQ(1, Inspector(*n.r_).commit_last_left());
}

// An abort that arrives after the write set was ordered, before pre-commit: replayed
// when it passes certification, rolled back with its numbers released when it fails.
TEST(ReplicatorLocal, AbortAfterOrderingReplaysOrFails)
{
    for (bool const conflict : {false, true}) {
        SCOPED_TRACE(conflict ? "conflicting" : "passing");
        Node n;
        n.join();
        if (conflict) {
            // Ordered before the local one and not yet committed when it replicates:
            // the local one has not seen it.
            TrxDesc d;
            d.keys = {orv_testing::ex("k")};
            n.remote(d);
        }
        TrxHandle* const trx = n.local(1, "k");
        {
            orvane::TrxHandleLock lock(*trx);
            ASSERT_EQ(XELT_OK, n.r_->replicate(trx, nullptr));
            if (conflict) {
                ASSERT_GT(n.deliver(), 0);
            }
            n.r_->abort_trx(trx);
            EXPECT_EQ(TrxHandle::S_MUST_ABORT, trx->state());
            xelt_trx_meta_t meta{};
            meta.gtid.seqno = -1;
            xelt_status_t const rc = n.r_->pre_commit(trx, &meta);
            if (!conflict) {
                EXPECT_EQ(XELT_BF_ABORT, rc);
                EXPECT_EQ(TrxHandle::S_MUST_CERT_AND_REPLAY, trx->state());
                EXPECT_EQ(1, meta.gtid.seqno);
                EXPECT_EQ(0, meta.depends_on);
                EXPECT_EQ(XELT_OK, n.r_->replay_trx(trx, nullptr));
                EXPECT_EQ(TrxHandle::S_REPLAYING, trx->state());
                EXPECT_EQ(XELT_OK, n.r_->post_commit(trx));
                EXPECT_EQ(TrxHandle::S_COMMITTED, trx->state());
                EXPECT_EQ(1, Inspector(*n.r_).replays());
                ASSERT_EQ(1u, n.server_.applied.size());
                ASSERT_EQ(1u, n.server_.commits.size());
                EXPECT_TRUE(n.server_.commits[0].null_handle);
                EXPECT_TRUE(n.server_.commits[0].commit);
                EXPECT_EQ(uint32_t(XELT_FLAG_COMMIT), n.server_.commits[0].flags);
            } else {
                EXPECT_EQ(XELT_TRX_FAIL, rc);
                EXPECT_EQ(TrxHandle::S_ABORTING, trx->state());
                EXPECT_EQ(-1, meta.gtid.seqno);
                (void)n.r_->post_rollback(trx);
            }
        }
        n.finish(trx);
        // Every number of the aborted one is released: the next commits.
        TrxHandle* const next = n.local(2);
        EXPECT_EQ(std::make_pair(XELT_OK, XELT_OK), n.commit(next));
        n.finish(next);
        xelt_seqno_t const last = conflict ? 3 : 2;
        EXPECT_EQ(last, Inspector(*n.r_).apply_last_left());
        EXPECT_EQ(last, Inspector(*n.r_).commit_last_left());
    }
}

TEST(ReplicatorLocal, CertificationFailureCountsAndReleasesTheNumbers)
{
    Node n;
    n.join();
    TrxDesc d;
    d.keys = {orv_testing::ex("k")};
    n.remote(d); // ordered first, committed after the local one replicated

    TrxHandle* const trx = n.local(1, "k");
    {
        orvane::TrxHandleLock lock(*trx);
        ASSERT_EQ(XELT_OK, n.r_->replicate(trx, nullptr));
        ASSERT_GT(n.deliver(), 0);
        EXPECT_EQ(0, Inspector(*n.r_).cert_failures()) << "a received write set";
        EXPECT_EQ(XELT_TRX_FAIL, n.r_->pre_commit(trx, nullptr));
        EXPECT_EQ(TrxHandle::S_ABORTING, trx->state());
        EXPECT_EQ(XELT_OK, n.r_->post_rollback(trx));
    }
    n.finish(trx);
    EXPECT_EQ(1, Inspector(*n.r_).cert_failures());
    EXPECT_EQ(1, Inspector(*n.r_).rollbacks());
    EXPECT_EQ(2, Inspector(*n.r_).apply_last_left());
    EXPECT_EQ(2, Inspector(*n.r_).commit_last_left());
}

TEST(ReplicatorLocal, WriteSetBehindTheApplyOrderIsDropped)
{
    Node n;
    n.join();
    n.group_->stale_global_ = 0; // at the position the node already has
    TrxHandle* const trx    = n.local(1);
    {
        orvane::TrxHandleLock lock(*trx);
        ASSERT_EQ(XELT_OK, n.r_->replicate(trx, nullptr));
        EXPECT_EQ(XELT_TRX_FAIL, n.r_->pre_commit(trx, nullptr));
        EXPECT_EQ(TrxHandle::S_ABORTING, trx->state());
        (void)n.r_->post_rollback(trx);
    }
    n.finish(trx);
    EXPECT_EQ(0, Inspector(*n.r_).cert_position()) << "not certified";
    // The local order moved on.
    n.group_->stale_global_ = -1;
    TrxHandle* const next   = n.local(2);
    EXPECT_EQ(std::make_pair(XELT_OK, XELT_OK), n.commit(next));
    n.finish(next);
}

TEST(ReplicatorLocal, InterimCommitLeavesTheCommitOrderOnce)
{
    Node n;
    n.join();
    TrxHandle* const a = n.local(1);
    TrxHandle* const b = n.local(2);
    {
        orvane::TrxHandleLock la(*a);
        ASSERT_EQ(XELT_OK, n.r_->replicate(a, nullptr));
        ASSERT_EQ(XELT_OK, n.r_->pre_commit(a, nullptr));
        EXPECT_EQ(XELT_OK, n.r_->interim_commit(a));
        EXPECT_EQ(1, Inspector(*n.r_).commit_last_left());
        EXPECT_EQ(0, Inspector(*n.r_).apply_last_left());
    }
    {
        orvane::TrxHandleLock lb(*b);
        ASSERT_EQ(XELT_OK, n.r_->replicate(b, nullptr));
        ASSERT_EQ(XELT_OK, n.r_->pre_commit(b, nullptr)); // passes the interim commit
    }
    {
        orvane::TrxHandleLock la(*a);
        EXPECT_EQ(XELT_OK, n.r_->post_commit(a));
        EXPECT_FALSE(a->is_interim_committed());
    }
    EXPECT_EQ(1, Inspector(*n.r_).commit_last_left()) << "b is still inside";
    {
        orvane::TrxHandleLock lb(*b);
        EXPECT_EQ(XELT_OK, n.r_->post_commit(b));
    }
    EXPECT_EQ(2, Inspector(*n.r_).commit_last_left());
    EXPECT_EQ(2, Inspector(*n.r_).apply_last_left());
    n.finish(a);
    n.finish(b);
}

TEST(ReplicatorLocal, BypassModeNeverTouchesTheCommitOrder)
{
    Node n("repl.commit_order=0");
    n.join();
    TrxHandle* const trx = n.local(1);
    EXPECT_EQ(std::make_pair(XELT_OK, XELT_OK), n.commit(trx));
    n.finish(trx);
    EXPECT_EQ(1, Inspector(*n.r_).apply_last_left());
    EXPECT_EQ(-1, Inspector(*n.r_).commit_last_left());
}

// A transaction waiting for its commit turn is aborted: pre-commit reports the replay,
// which commits it at the same place once the one before it has committed.
TEST(ReplicatorLocal, AbortInTheCommitOrderIsReplayed)
{
    Node n;
    n.join();
    TrxHandle* const first  = n.local(1);
    TrxHandle* const victim = n.local(2);
    {
        orvane::TrxHandleLock lock(*first);
        ASSERT_EQ(XELT_OK, n.r_->replicate(first, nullptr));
        ASSERT_EQ(XELT_OK, n.r_->pre_commit(first, nullptr));
    }
    {
        orvane::TrxHandleLock lock(*victim);
        ASSERT_EQ(XELT_OK, n.r_->replicate(victim, nullptr));
    }
    auto pre = n.in_thread(victim, [&](TrxHandle* t) { return n.r_->pre_commit(t, nullptr); });
    ASSERT_TRUE(n.abort_at(victim, TrxHandle::S_COMMITTING));
    EXPECT_EQ(XELT_BF_ABORT, pre.get());
    EXPECT_EQ(TrxHandle::S_MUST_REPLAY_CM, victim->state());

    auto replay =
        n.in_thread(victim, [&](TrxHandle* t) { return n.r_->replay_trx(t, nullptr); });
    EXPECT_EQ(std::future_status::timeout, replay.wait_for(std::chrono::milliseconds(20)))
        << "waits for the commit before it";
    {
        orvane::TrxHandleLock lock(*first);
        ASSERT_EQ(XELT_OK, n.r_->post_commit(first));
    }
    EXPECT_EQ(XELT_OK, replay.get());
    {
        orvane::TrxHandleLock lock(*victim);
        EXPECT_EQ(XELT_OK, n.r_->post_commit(victim));
        EXPECT_EQ(TrxHandle::S_COMMITTED, victim->state());
    }
    EXPECT_EQ(2, Inspector(*n.r_).commit_last_left());
    n.finish(first);
    n.finish(victim);
}

// A victim waiting for its certification turn is interrupted there; its replay
// certifies it in the same place and applies it after everything before it.
TEST(ReplicatorLocal, AbortWhileWaitingToCertifyIsReplayed)
{
    Node n;
    n.join();
    TrxDesc d; // ordered first, not yet handed to the replicator
    d.keys      = {orv_testing::ex("other")};
    d.data_size = 8;
    n.remote(d);
    TrxHandle* const victim = n.local(1, "mine");
    {
        orvane::TrxHandleLock lock(*victim);
        ASSERT_EQ(XELT_OK, n.r_->replicate(victim, nullptr));
    }
    auto pre = n.in_thread(victim, [&](TrxHandle* t) { return n.r_->pre_commit(t, nullptr); });
    ASSERT_TRUE(n.abort_at(victim, TrxHandle::S_CERTIFYING));
    EXPECT_EQ(XELT_BF_ABORT, pre.get());
    EXPECT_EQ(TrxHandle::S_MUST_CERT_AND_REPLAY, victim->state());

    auto replay =
        n.in_thread(victim, [&](TrxHandle* t) { return n.r_->replay_trx(t, nullptr); });
    EXPECT_EQ(std::future_status::timeout, replay.wait_for(std::chrono::milliseconds(20)))
        << "the write set before it is not certified yet";
    ASSERT_GT(n.deliver(), 0);
    EXPECT_EQ(XELT_OK, replay.get());
    {
        orvane::TrxHandleLock lock(*victim);
        EXPECT_EQ(TrxHandle::S_REPLAYING, victim->state());
        EXPECT_EQ(1, victim->depends_seqno());
        EXPECT_EQ(XELT_OK, n.r_->post_commit(victim));
    }
    n.finish(victim);
    EXPECT_EQ((std::vector<int64_t>{1, 2}), n.server_.applied);
    EXPECT_EQ(2, Inspector(*n.r_).commit_last_left());
    EXPECT_EQ(1, Inspector(*n.r_).replays());
}

// Holds a chosen thread just before it takes a transaction handle's mutex, until the
// test opens the gate: a transaction waiting in the local order stops between its
// wake-up and its next look at its slot, with its mutex free.  Handles made while it is
// installed use it.
struct LockGate {
    static inline std::atomic<bool> open{false};
    static inline thread_local bool armed = false;

    static void callback(xelt_pfs_instr_type_t type, xelt_pfs_instr_ops_t op,
                         xelt_pfs_instr_tag_t tag, void** value, void** mutex_value,
                         const void* deadline)
    {
        if (armed && type == XELT_PFS_INSTR_TYPE_MUTEX && op == XELT_PFS_INSTR_OPS_LOCK &&
            tag == XELT_PFS_INSTR_TAG_TRX_HANDLE_MUTEX) {
            armed = false;
            orv_testing::wait_until([] { return open.load(); });
        }
        orv_testing::pfs_test_callback(type, op, tag, value, mutex_value, deadline);
    }
    LockGate()
    {
        open.store(false);
        ov_conf_set_pfs_instr_callback(&callback);
    }
    ~LockGate()
    {
        open.store(true);
        ov_conf_set_pfs_instr_callback(&orv_testing::pfs_test_callback);
    }
};

// A transaction asleep in the local order behind another one of this node: the one
// before, as it leaves, certifies it too while its owner still sleeps, unless the
// owner's slot or handle says otherwise.  Each outcome is the same as when the owner
// certifies itself.  (An applier does not serve: received write sets go on at once.)
TEST(ReplicatorLocal, WaitingTransactionIsCertifiedByTheLeaverAsByItself)
{
    enum Step { NOTHING, ABORT_AFTER, ABORT_BEFORE, MARKED_ABORTED, MUTEX_HELD };
    struct Case {
        const char*      name;
        Step             step;
        bool             served; // when the leaver may serve
        xelt_status_t    rc;
        TrxHandle::State state;
    } const cases[] = {
        {"served", NOTHING, true, XELT_OK, TrxHandle::S_CERTIFYING},
        {"served, then aborted", ABORT_AFTER, true, XELT_BF_ABORT, TrxHandle::S_MUST_REPLAY_AM},
        {"slot cancelled first", ABORT_BEFORE, false, XELT_BF_ABORT,
         TrxHandle::S_MUST_CERT_AND_REPLAY},
        {"aborted, slot not yet cancelled", MARKED_ABORTED, false, XELT_BF_ABORT,
         TrxHandle::S_MUST_REPLAY_AM},
        {"handle's mutex held", MUTEX_HELD, false, XELT_OK, TrxHandle::S_CERTIFYING},
    };
    for (const Case& c : cases) {
        for (bool const serving : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (serving ? ", serving" : ", not serving"));
            Node n;
            n.join();
            Inspector(*n.r_).set_serving(serving);
            LockGate         gate;
            TrxHandle* const first = n.local(1, "other"); // ordered first, certified below
            TrxHandle* const trx   = n.local(2, "mine");
            for (TrxHandle* const t : {first, trx}) {
                orvane::TrxHandleLock lock(*t);
                ASSERT_EQ(XELT_OK, n.r_->replicate(t, nullptr));
            }
            auto pre = n.in_thread(trx, [&](TrxHandle* t) {
                LockGate::armed = true;
                return n.r_->pre_commit(t, nullptr);
            });
            xelt_seqno_t const mine = trx->local_seqno(); // after the view's and first's
            ASSERT_TRUE(
                orv_testing::wait_until([&] { return Inspector(*n.r_).local_waiting(mine); }));

            std::unique_lock<TrxHandle> held(*trx, std::defer_lock);
            if (c.step == ABORT_BEFORE) {
                orvane::TrxHandleLock lock(*trx);
                n.r_->abort_trx(trx);
            }
            if (c.step == MARKED_ABORTED) { // an abort's first half: not yet interrupted
                orvane::TrxHandleLock lock(*trx);
                trx->shift_to(TrxHandle::S_MUST_ABORT);
            }
            if (c.step == MUTEX_HELD) held.lock();
            {
                orvane::TrxHandleLock lock(*first);
                EXPECT_EQ(XELT_OK, n.r_->pre_commit(first, nullptr));
                EXPECT_EQ(XELT_OK, n.r_->post_commit(first));
            }
            n.finish(first);
            bool const served = serving && c.served;
            EXPECT_EQ(served ? mine : mine - 1, Inspector(*n.r_).local_last_left());
            EXPECT_EQ(served ? 1 : 0, Inspector(*n.r_).local_served());
            if (held.owns_lock()) held.unlock();
            if (c.step == ABORT_AFTER) {
                orvane::TrxHandleLock lock(*trx);
                n.r_->abort_trx(trx);
            }
            LockGate::open = true;
            ASSERT_EQ(std::future_status::ready, pre.wait_for(orv_testing::kWaitTimeout));
            xelt_status_t rc = pre.get();
            EXPECT_EQ(c.rc, rc);
            {
                orvane::TrxHandleLock lock(*trx);
                EXPECT_EQ(rc == XELT_OK ? TrxHandle::S_COMMITTING : c.state, trx->state());
                if (rc == XELT_BF_ABORT) rc = n.r_->replay_trx(trx, nullptr); // applies it
                EXPECT_EQ(XELT_OK, rc);
                EXPECT_EQ(XELT_OK, n.r_->post_commit(trx));
            }
            n.finish(trx);
            std::vector<int64_t> const applied =
                c.rc == XELT_OK ? std::vector<int64_t>{} : std::vector<int64_t>{2};
            EXPECT_EQ(applied, n.server_.applied);
            EXPECT_EQ(2, Inspector(*n.r_).commit_last_left());
            EXPECT_EQ(mine, Inspector(*n.r_).local_last_left());
        }
    }
}

// A fixed sequence of this node's transactions, asleep in the local order, and received
// write sets, some of each conflicting: certification results, dependencies, what is
// applied and the commit order are the same whether leavers certify the sleepers or each
// certifies itself.
TEST(ReplicatorLocal, SequenceCertifiesAlikeWithAndWithoutServing)
{
    struct Outcome {
        std::vector<std::tuple<int64_t, xelt_status_t, int64_t>> local; // seqno, rc, depends
        std::vector<int64_t>                                     applied, committed;
        long long                                                failures = 0;
        int64_t                                                  served   = 0;
    };
    auto run = [](bool const serving) {
        Node n;
        n.join();
        Inspector(*n.r_).set_serving(serving);
        // Received write sets at fixed places; the locals' keys are "k<i % 5>".
        std::vector<int64_t> remotes;
        auto remote = [&](const std::string& key) {
            TrxDesc d;
            d.keys      = {orv_testing::ex(key)};
            d.data_size = 8;
            d.trx_id    = xelt_trx_id_t(100 + remotes.size());
            remotes.push_back(n.remote(d));
        };
        remote("k1"); // delivered first: everything else waits behind it
        std::vector<TrxHandle*> locals;
        for (int i = 0; i < 24; ++i) {
            if (i == 5 || i == 11 || i == 20) remote("k" + std::to_string(i % 5));
            TrxHandle* const trx = n.local(xelt_trx_id_t(i + 1), "k" + std::to_string(i % 5));
            orvane::TrxHandleLock lock(*trx);
            EXPECT_EQ(XELT_OK, n.r_->replicate(trx, nullptr));
            locals.push_back(trx);
        }
        std::vector<std::future<xelt_status_t>> pre;
        for (TrxHandle* const trx : locals) {
            pre.push_back(n.in_thread(trx, [&](TrxHandle* t) {
                xelt_status_t const rc = n.r_->pre_commit(t, nullptr);
                if (rc == XELT_OK) n.r_->post_commit(t);
                return rc;
            }));
        }
        for (TrxHandle* const trx : locals) {
            EXPECT_TRUE(orv_testing::wait_until(
                [&] { return Inspector(*n.r_).local_waiting(trx->local_seqno()); }));
        }
        for (size_t i = 0; i < remotes.size(); ++i) EXPECT_GT(n.deliver(), 0);
        Outcome out;
        for (size_t i = 0; i < locals.size(); ++i) {
            EXPECT_EQ(std::future_status::ready, pre[i].wait_for(orv_testing::kWaitTimeout));
            xelt_status_t const rc = pre[i].get();
            orvane::TrxHandleLock lock(*locals[i]);
            out.local.emplace_back(locals[i]->global_seqno(), rc, locals[i]->depends_seqno());
            if (rc != XELT_OK) n.r_->post_rollback(locals[i]);
        }
        for (TrxHandle* const trx : locals) n.finish(trx);
        out.applied = n.server_.applied;
        for (const Server::Commit& c : n.server_.commits) out.committed.push_back(c.seqno);
        out.failures = Inspector(*n.r_).cert_failures();
        out.served   = Inspector(*n.r_).local_served();
        EXPECT_EQ(28, Inspector(*n.r_).commit_last_left());
        return out;
    };
    Outcome const on  = run(true);
    Outcome const off = run(false);
    EXPECT_EQ(off.local, on.local);
    EXPECT_EQ(off.applied, on.applied);
    EXPECT_EQ(off.committed, on.committed);
    EXPECT_EQ(off.failures, on.failures);
    EXPECT_GT(off.failures, 0) << "the sequence has conflicts";
    EXPECT_EQ(0, off.served);
    EXPECT_GT(on.served, 0) << "the sleepers were served";
}

// A replay applies only once every write set ordered before it has been applied, also
// when commits may go out of order.
TEST(ReplicatorLocal, ReplayWaitsForTheWriteSetsBeforeIt)
{
    Node n("repl.commit_order=1");
    n.join();
    TrxDesc d;
    d.keys      = {orv_testing::ex("other")};
    d.data_size = 8;
    n.remote(d); // 1, applied after the local one was ordered
    TrxHandle* const victim = n.local(1, "mine");
    {
        orvane::TrxHandleLock lock(*victim);
        ASSERT_EQ(XELT_OK, n.r_->replicate(victim, nullptr)); // 2
        n.r_->abort_trx(victim);
        ASSERT_EQ(XELT_BF_ABORT, n.r_->pre_commit(victim, nullptr));
    }
    {
        std::lock_guard<std::mutex> lock(n.server_.mtx);
        n.server_.hold = true;
    }
    auto applier = std::async(std::launch::async, [&] { return n.deliver(); });
    {
        std::unique_lock<std::mutex> lock(n.server_.mtx);
        ASSERT_TRUE(n.server_.held.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return !n.server_.applied.empty(); }));
    }
    auto replay =
        n.in_thread(victim, [&](TrxHandle* t) { return n.r_->replay_trx(t, nullptr); });
    EXPECT_EQ(std::future_status::timeout, replay.wait_for(std::chrono::milliseconds(20)))
        << "1 is still being applied";
    {
        std::lock_guard<std::mutex> lock(n.server_.mtx);
        EXPECT_EQ((std::vector<int64_t>{1}), n.server_.applied);
        n.server_.hold = false;
        n.server_.held.notify_all();
    }
    EXPECT_GT(applier.get(), 0);
    EXPECT_EQ(XELT_OK, replay.get());
    {
        orvane::TrxHandleLock lock(*victim);
        EXPECT_EQ(XELT_OK, n.r_->post_commit(victim));
    }
    n.finish(victim);
    EXPECT_EQ((std::vector<int64_t>{1, 2}), n.server_.applied);
}

TEST(ReplicatorLocal, AbortOfAFinishedTransactionIsFatal)
{
    Node n;
    n.join();
    TrxHandle* const trx = n.local(1);
    EXPECT_EQ(std::make_pair(XELT_OK, XELT_OK), n.commit(trx));
    {
        orvane::TrxHandleLock lock(*trx);
        try {
            n.r_->abort_trx(trx);
            ADD_FAILURE() << "no exception";
        } catch (const ov::Exception& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("invalid state COMMITTED"));
        }
        EXPECT_EQ(TrxHandle::S_COMMITTED, trx->state());
    }
    n.finish(trx);
}

// ============================================================= received write sets

TEST(ReplicatorApply, FailedAttemptsAreRolledBackAndRetried)
{
    Node n;
    n.join();
    n.server_.apply_failures = 2;
    TrxDesc d;
    d.keys      = {orv_testing::ex("a")};
    d.data_size = 16;
    n.remote(d);
    orv_testing::LogCapture log;
    ASSERT_GT(n.deliver(), 0);

    EXPECT_EQ((std::vector<int64_t>{1, 1, 1}), n.server_.applied);
    ASSERT_EQ(3u, n.server_.commits.size());
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(n.server_.commits[i].commit);
        EXPECT_TRUE(n.server_.commits[i].null_handle);
    }
    EXPECT_TRUE(n.server_.commits[2].commit);
    EXPECT_FALSE(n.server_.commits[2].null_handle) << "the server orders its own commit";
    EXPECT_EQ(1u, log.count(2, "\nRetrying 2th time"));
    EXPECT_EQ(1u, log.count(2, "\nRetrying 3th time"));
    EXPECT_EQ(1, Inspector(*n.r_).apply_last_left());
    EXPECT_EQ(1, Inspector(*n.r_).commit_last_left());
}

TEST(ReplicatorApplyDeathTest, FourthFailureStopsTheNode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Node n;
            n.join();
            n.watch_stop();
            n.server_.apply_failures = 100;
            TrxDesc d;
            d.data_size = 8;
            n.remote(d);
            (void)n.deliver();
        },
        "Failed to apply trx: .*Failed to apply trx 1 4 times.*"
        "Node consistency compromised, aborting\\.\\.\\..*"
        "uuid: +00000000-0000-0000-0000-000000000000.*group param plenk.isolate=1");
}

// A write set the group ordered that does not read can be neither applied nor given
// up: the node stops with its saved state marked, and no later commit waits for it.
TEST(ReplicatorApplyDeathTest, UnreadableWriteSetStopsTheNode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Node n;
            n.join();
            n.watch_stop();
            TrxDesc d;
            d.version   = 4;
            d.data_size = 8;
            std::vector<uint8_t> ws = n.builder_.serialize(d);
            for (size_t i = 0; i < 8 && i < ws.size(); ++i) ws[i] ^= 0xff;
            n.group_->push_ws(ws);
            (void)n.deliver();
            std::fprintf(stderr, "delivered\n");
        },
        "Failed to read write set 1 .*Node consistency compromised, aborting\\.\\.\\..*"
        "uuid: +00000000-0000-0000-0000-000000000000.*group param plenk.isolate=1");
}

// The saved state cannot be marked unsafe for an isolated statement that the group has
// ordered (fsync of the file fails): the node may neither skip the statement, which the
// others execute, nor run it unmarked.  It stops before running it, rather than
// returning a failure with its apply and commit numbers still entered.
TEST(ReplicatorApplyDeathTest, IsolatedStatementThatCannotMarkTheSavedStateStopsTheNode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const statement = [] {
        Node n;
        n.join();
        n.watch_stop();
        xelt_t t;
        (void)xelt_loader(&t);
        t.ctx = n.r_.get();
        std::string const k = "table";
        xelt_buf_t const  part{k.data(), k.size()};
        xelt_key_t const  key{&part, 1};
        xelt_trx_meta_t   meta{};
        orv_testing::libc_faults.fsync_err = EIO;
        xelt_status_t const st = orvane_to_execute_start(&t, 5, &key, 1, nullptr, 0, &meta);
        orv_testing::libc_faults.fsync_err = 0;
        std::fprintf(stderr, "to_execute_start returned %d\n", int(st));
    };
    EXPECT_DEATH(statement(),
        "Could not begin TO isolated action: .*Could not mark state file.*"
        "The statement is not executed on this node, aborting\\.\\.\\..*"
        "group param plenk.isolate=1");
}

// Received write sets committed through the applier commit entries in every
// commit-order mode, with and without the interim commit: each entry succeeds, the
// commit order moves once per write set, and in mode 0 it is never touched.
TEST(ReplicatorApply, ApplierCommitEntriesInEveryCommitOrderMode)
{
    for (int const mode : {0, 1, 2, 3}) {
        for (bool const interim : {false, true}) {
            SCOPED_TRACE("repl.commit_order=" + std::to_string(mode) +
                         (interim ? " with interim commit" : ""));
            Node n("repl.commit_order=" + std::to_string(mode));
            n.join();
            n.server_.entries = true;
            n.server_.interim = interim;
            for (const char* k : {"a", "b"}) {
                TrxDesc d;
                d.keys      = {orv_testing::ex(k)};
                d.data_size = 16;
                n.remote(d);
                ASSERT_GT(n.deliver(), 0);
            }
            EXPECT_EQ(std::vector<xelt_status_t>(interim ? 6 : 4, XELT_OK),
                      n.server_.entry_statuses);
            EXPECT_EQ(2, Inspector(*n.r_).apply_last_left());
            EXPECT_EQ(mode == 0 ? -1 : 2, Inspector(*n.r_).commit_last_left());
        }
    }
}

TEST(ReplicatorApply, TotalOrderActionIgnoresApplyErrors)
{
    Node n;
    n.join();
    n.server_.apply_failures = 1;
    TrxDesc d;
    d.flags     = TrxHandle::F_COMMIT | TrxHandle::F_ISOLATION;
    d.data_size = 8;
    n.remote(d);
    orv_testing::LogCapture log;
    ASSERT_GT(n.deliver(), 0);
    EXPECT_EQ(1u, n.server_.applied.size()) << "no retry";
    EXPECT_EQ(1u, log.count(2, "Ignoring error for TO isolated action: "));
    ASSERT_EQ(1u, n.server_.commits.size());
    EXPECT_TRUE(n.server_.commits[0].commit);
    EXPECT_TRUE(n.server_.commits[0].null_handle) << "ordered by the replicator";
    EXPECT_EQ(uint32_t(XELT_FLAG_COMMIT | XELT_FLAG_ISOLATION), n.server_.commits[0].flags);
    EXPECT_EQ(1, Inspector(*n.r_).commit_last_left());
}

TEST(ReplicatorApply, CertificationFailureCallsNothing)
{
    Node n;
    n.join();
    TrxHandle* const trx = n.local(1, "k");
    {
        orvane::TrxHandleLock lock(*trx);
        ASSERT_EQ(XELT_OK, n.r_->replicate(trx, nullptr));
        ASSERT_EQ(XELT_OK, n.r_->pre_commit(trx, nullptr));
    }
    TrxDesc d; // has not seen the local one
    d.keys      = {orv_testing::ex("k")};
    d.data_size = 8;
    n.remote(d);
    ASSERT_GT(n.deliver(), 0);
    EXPECT_TRUE(n.server_.applied.empty());
    EXPECT_TRUE(n.server_.commits.empty());
    EXPECT_EQ(0, Inspector(*n.r_).cert_failures());
    {
        orvane::TrxHandleLock lock(*trx);
        ASSERT_EQ(XELT_OK, n.r_->post_commit(trx));
    }
    n.finish(trx);
    EXPECT_EQ(2, Inspector(*n.r_).apply_last_left()) << "the failed one's numbers are free";
    EXPECT_EQ(2, Inspector(*n.r_).commit_last_left());
}

TEST(ReplicatorApply, CommitCutsPurgeCertification)
{
    Node n;
    n.join(9, 10);
    for (int i = 0; i < 3; ++i) {
        TrxDesc d;
        d.keys      = {orv_testing::ex(std::string(1, char('a' + i)))};
        d.last_seen = 10 + i;
        n.remote(d);
        ASSERT_GT(n.deliver(), 0);
    }
    Inspector in(*n.r_);
    EXPECT_EQ(13, in.apply_last_left());
    EXPECT_TRUE(in.cert_holds(11));

    n.group_->push_commit_cut(5); // older than the configuration: ignored
    ASSERT_GT(n.deliver(), 0);
    EXPECT_TRUE(in.cert_holds(11));

    n.group_->push_commit_cut(12);
    ASSERT_GT(n.deliver(), 0);
    EXPECT_FALSE(in.cert_holds(11));
    EXPECT_FALSE(in.cert_holds(12));
    EXPECT_TRUE(in.cert_holds(13));
    EXPECT_EQ(6, in.local_last_left()) << "both cuts took their local slots";
    // The service thread has released the cache up to the cut.
    in.flush_service();
    EXPECT_EQ(12, trovel::TrovelInspector(in.cache()).seqno_released());
}

TEST(ReplicatorApply, CancelledTransferSkipsWriteSetsWithoutHoles)
{
    Node n;
    n.join();
    Inspector in(*n.r_);
    in.set_sst_state(ReplicatorSMM::SST_CANCELED);
    orv_testing::LogCapture log;
    for (int i = 0; i < 2; ++i) {
        TrxDesc d;
        d.data_size = 8;
        n.remote(d);
        ASSERT_GT(n.deliver(), 0);
    }
    EXPECT_EQ(1u, log.count(3, "Ignorng trx(1) due to SST failure"));
    EXPECT_TRUE(n.server_.applied.empty());
    EXPECT_EQ(2, in.apply_last_left());
    EXPECT_EQ(2, in.commit_last_left());
    EXPECT_EQ(3, in.local_last_left());

    // One large enough for its payload to be checked in the background: its buffer
    // goes back only after the check.
    TrxDesc big;
    big.data_size = 5 << 20;
    n.remote(big);
    ASSERT_GT(n.deliver(), 0);
    EXPECT_EQ(3, in.apply_last_left());

    in.set_sst_state(ReplicatorSMM::SST_NONE);
    TrxDesc d;
    d.last_seen = 3;
    d.data_size = 8;
    n.remote(d);
    ASSERT_GT(n.deliver(), 0);
    EXPECT_EQ((std::vector<int64_t>{4}), n.server_.applied);
    EXPECT_EQ(4, in.commit_last_left());
}

TEST(ReplicatorApply, CommitCallbackExitRequestReachesTheLoop)
{
    Node n;
    n.join();
    for (bool const request : {false, true}) {
        n.server_.exit_request = request;
        TrxDesc d;
        n.remote(d);
        bool exit = !request;
        ASSERT_GT(n.deliver(&exit), 0);
        EXPECT_EQ(request, exit);
    }
}

// ======================================== total-order isolation, preordered, causal

TEST(ReplicatorToi, StatementHoldsTheOrderUntilItEnds)
{
    Node n;
    n.join();
    TrxHandle* const trx = n.r_->local_conn_trx(5, true);
    {
        orvane::TrxHandleLock lock(*trx);
        std::string const k = "table";
        xelt_buf_t const  part{k.data(), k.size()};
        trx->append_key(orvane::KeyData(n.r_->trx_proto_ver(), &part, 1, XELT_KEY_EXCLUSIVE, false));
        trx->set_flags(TrxHandle::F_COMMIT | TrxHandle::F_ISOLATION);
        ASSERT_EQ(XELT_OK, n.r_->replicate(trx, nullptr));
        xelt_trx_meta_t meta{};
        ASSERT_EQ(XELT_OK, n.r_->to_isolation_begin(trx, &meta));
        EXPECT_EQ(1, meta.gtid.seqno);
        EXPECT_EQ(TrxHandle::S_APPLYING, trx->state());
        EXPECT_EQ(0, Inspector(*n.r_).commit_last_left());
        EXPECT_EQ(XELT_OK, n.r_->to_isolation_end(trx));
    }
    n.r_->discard_local_conn_trx(5);
    EXPECT_EQ(1, Inspector(*n.r_).apply_last_left());
    EXPECT_EQ(1, Inspector(*n.r_).commit_last_left());
}

uint16_t header_pa_range(const std::vector<uint8_t>& ws)
{
    return uint16_t(ws.at(6) | (ws.at(7) << 8));
}

TEST(ReplicatorPreordered, CollectAndCommitSendsWithClampedRange)
{
    Node n;
    n.join();
    orv_testing::SleepRecorder sleeper;
    n.group_->eagain_ = 1;
    struct Case {
        int      pa_range;
        uint16_t field;
    };
    const Case cases[] = {{0, 2},           {-1, 1},          {-70000, 1},   {INT_MIN, 1},
                          {65533, 65535},   {65534, 65535},   {INT_MAX, 65535}};
    xelt_uuid_t const source = WriteSetBuilder::uuid(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pa_range);
        xelt_po_handle_t h{nullptr};
        std::string const a = "first", b = "second";
        xelt_buf_t const  bufs[] = {{a.data(), a.size()}, {b.data(), b.size()}};
        ASSERT_EQ(XELT_OK, n.r_->preordered_collect(h, bufs, 2, false));
        ASSERT_NE(nullptr, h.opaque);
        ASSERT_EQ(XELT_OK, n.r_->preordered_commit(h, source, XELT_FLAG_COMMIT, c.pa_range, true));
        EXPECT_EQ(nullptr, h.opaque);
        EXPECT_EQ(c.field, header_pa_range(n.group_->sent_.back()));
    }
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), n.group_->sent_.size());
    EXPECT_EQ(1u, sleeper.pauses().size()) << "the busy group was retried";

    // What a member receives: preordered, from the source, with ids 1, 2, ...
    std::vector<uint8_t> ws = n.group_->sent_[1];
    TrxHandle* const     trx = n.builder_.parse(ws.data(), ws.size(), 9);
    EXPECT_TRUE(trx->preordered());
    EXPECT_EQ(2, trx->trx_id());
    EXPECT_EQ(0, std::memcmp(trx->source_id().data, source.data, 16));
    EXPECT_EQ(8, trx->last_seen_seqno());
    trx->unref();

    // Without commit the collected data is dropped and nothing sent.
    xelt_po_handle_t h{nullptr};
    xelt_buf_t const buf{"x", 1};
    ASSERT_EQ(XELT_OK, n.r_->preordered_collect(h, &buf, 1, true));
    ASSERT_EQ(XELT_OK, n.r_->preordered_commit(h, source, 0, 0, false));
    EXPECT_EQ(nullptr, h.opaque);
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), n.group_->sent_.size());

    // A failed send leaves the write set with the handle.
    n.group_->fail_ = -ENOTCONN;
    ASSERT_EQ(XELT_OK, n.r_->preordered_collect(h, &buf, 1, true));
    EXPECT_THROW(n.r_->preordered_commit(h, source, 0, 0, true), ov::Exception);
    EXPECT_NE(nullptr, h.opaque);
    EXPECT_EQ(XELT_OK, n.r_->preordered_commit(h, source, 0, 0, false));
}

TEST(ReplicatorPreordered, OldProtocolIsNotImplemented)
{
    Node n;
    n.join(4); // write sets of version 2
    xelt_po_handle_t h{nullptr};
    xelt_buf_t const buf{"x", 1};
    EXPECT_EQ(XELT_NOT_IMPLEMENTED, n.r_->preordered_collect(h, &buf, 1, true));
    EXPECT_EQ(nullptr, h.opaque);
    EXPECT_EQ(XELT_NOT_IMPLEMENTED,
              n.r_->preordered_commit(h, WriteSetBuilder::uuid(3), 0, 0, true));
    EXPECT_TRUE(n.group_->sent_.empty());
}

TEST(ReplicatorCausal, ReadWaitsForWhatTheGroupOrdered)
{
    Node n;
    n.join();
    TrxHandle* const trx = n.local(1);
    EXPECT_EQ(std::make_pair(XELT_OK, XELT_OK), n.commit(trx));
    n.finish(trx);
    xelt_gtid_t gtid{};
    EXPECT_EQ(XELT_OK, n.r_->causal_read(&gtid));
    EXPECT_EQ(1, gtid.seqno);
    EXPECT_EQ(0, std::memcmp(gtid.uuid.data, group_uuid().data, 16));
    EXPECT_EQ(XELT_OK, n.r_->causal_read(nullptr));
    EXPECT_EQ(2, Inspector(*n.r_).causal_reads());

    orv_testing::LogCapture log;
    n.group_->caused_error_ = ETIMEDOUT;
    EXPECT_EQ(XELT_TRX_FAIL, n.r_->causal_read(&gtid));
    EXPECT_EQ(1u, log.count(2, "vexa_caused() returned -110 (Connection timed out)"));
    EXPECT_EQ(2, Inspector(*n.r_).causal_reads());
}

TEST(ReplicatorCausal, ReadTimesOutWhileTheOrderedIsNotApplied)
{
    Node n("repl.causal_read_timeout=PT5S");
    n.join();
    orv_testing::SimTime    sim;
    orv_testing::LogCapture log;
    TrxHandle* const        trx = n.local(1);
    {
        orvane::TrxHandleLock lock(*trx);
        ASSERT_EQ(XELT_OK, n.r_->replicate(trx, nullptr));
    }
    auto read = std::async(std::launch::async, [&] { return n.r_->causal_read(nullptr); });
    ASSERT_TRUE(sim.wait_for_waiters(1, std::chrono::seconds(10)));
    sim.advance(ov::datetime::Period(4 * ov::datetime::Period::Sec));
    EXPECT_EQ(std::future_status::timeout, read.wait_for(std::chrono::milliseconds(10)));
    sim.advance(ov::datetime::Period(2 * ov::datetime::Period::Sec));
    EXPECT_EQ(XELT_TRX_FAIL, read.get());
    EXPECT_EQ(1u, log.count(3, "monitor wait failed for causal read (repl.causal_read_timeout): "));
    {
        orvane::TrxHandleLock lock(*trx);
        ASSERT_EQ(XELT_OK, n.r_->pre_commit(trx, nullptr));
        ASSERT_EQ(XELT_OK, n.r_->post_commit(trx));
    }
    n.finish(trx);
}


// A configuration action that does not read is an inconsistency of the group, not a
// crash, and its local slot is released.
TEST(ReplicatorConf, MalformedConfigurationIsAnInconsistency)
{
    auto conf = [](long const memb_num, const std::string& records) {
        vexa_act_conf c;
        std::memset(&c, 0, sizeof(c));
        c.conf_id        = 1;
        c.memb_num       = memb_num;
        c.my_state       = VEXA_NODE_STATE_SYNCED;
        c.repl_proto_ver = 9;
        std::vector<uint8_t> b(offsetof(vexa_act_conf, data));
        std::memcpy(b.data(), &c, b.size());
        b.insert(b.end(), records.begin(), records.end());
        return b;
    };
    std::string const id = "7a7a7a7a-7a7a-7a7a-7a7a-7a7a7a7a7a7a";
    struct Case {
        const char*          name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"shorter than its fixed part", std::vector<uint8_t>(20, 0)},
        {"member count beyond the action", conf(LONG_MAX / 8, std::string(200, 'x'))},
        {"unterminated member text", conf(1, id + std::string(40, 'n'))},
        {"member id not a UUID", conf(1, std::string("bad\0n\0a\0", 6) + std::string(8, '\0'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        ASSERT_EQ(XELT_OK, n.r_->connect("group", "dummy://", "", false));
        n.group_->push_raw(VEXA_ACT_CONF, c.bytes);
        EXPECT_EQ(orvane::VexaActionSource::INCONSISTENCY_CODE, n.deliver());
        EXPECT_EQ(Replicator::S_CONNECTED, n.r_->state());
        // The next action is not held back.
        n.group_->push_commit_cut(0);
        EXPECT_GT(n.deliver(), 0);
        EXPECT_EQ(2, Inspector(*n.r_).local_last_left());
    }
}

} // namespace
