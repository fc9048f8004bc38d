// Test support for the state-transfer flows: a replicator over a private directory
// whose group connection is a scripted double (configuration changes and write sets
// queued by the test, state requests answered from a script, JOINs recorded), server
// callbacks that record applies, commits and donations, and white-box access.
// One Node is current at a time (the callbacks reach it through a global); the
// recorders are safe for concurrent use.
#ifndef ORVANE_TESTS_SST_NODE_HPP
#define ORVANE_TESTS_SST_NODE_HPP

#include "replicator_smm.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cache_harness.hpp"
#include "ov_uuid.hpp"
#include "pfs_test_callback.hpp"
#include "support/scripted_group.hpp"
#include "temp_dir.hpp"
#include "vexa_action_source.hpp"
#include "ws_builder.hpp"

namespace orvane {

struct ReplicatorSMM::Inspector {
    explicit Inspector(ReplicatorSMM& r) : r_(r) {}
    void            set_group(VexaI* g) { r_.group_ = g; }
    trovel::Trovel& cache() { return r_.trovel_; }
    xelt_seqno_t    apply_last_left() { return r_.apply_monitor_.last_left(); }
    xelt_seqno_t    commit_last_left() { return r_.commit_monitor_.last_left(); }
    xelt_seqno_t    local_last_left() { return r_.local_monitor_.last_left(); }
    bool            ist_prepared() { return r_.ist_prepared_; }
    bool            ist_accepted() { return r_.ist_receiver_.accepted(); }
    xelt_seqno_t    cc_seqno() { return r_.cc_seqno_; }
    // Records the position reached, as a node that stops applying does; the file
    // takes it only when no unsafe mark is left open.
    void record_position()
    {
        r_.st_.set(r_.state_uuid_, r_.apply_monitor_.last_left(), r_.safe_to_bootstrap_);
    }
    // What the server does through the applier commit entries inside its commit.
    void applier_commit(TrxHandle& trx)
    {
        if (r_.co_mode_ == CommitOrder::BYPASS) return;
        CommitOrder const co(trx, r_.co_mode_);
        r_.commit_monitor_.enter(co);
        r_.commit_monitor_.leave(co);
    }
    ReplicatorSMM& r_;
};

} // namespace orvane

namespace sst_test {

using orvane::ReplicatorSMM;
using Inspector = ReplicatorSMM::Inspector;

inline xelt_uuid_t uuid_of(uint8_t const b)
{
    xelt_uuid_t u;
    std::memset(u.data, b, sizeof(u.data));
    return u;
}
inline std::string text(const xelt_uuid_t& u)
{
    std::ostringstream os;
    os << orvane::detail::to_ov(u);
    return os.str();
}

// Write set g of another member: `data` bytes of data and a key of its own, certified
// against everything up to `last_seen` (by default the write set before it).
inline std::vector<uint8_t> remote_ws(orv_testing::WriteSetBuilder& b, int64_t const g,
                                      size_t const data, int64_t const last_seen = -2)
{
    orv_testing::TrxDesc d;
    d.version   = 4;
    d.last_seen = last_seen == -2 ? g - 1 : last_seen;
    d.keys      = {orv_testing::ex("k" + std::to_string(g))};
    d.data_size = data;
    d.trx_id    = xelt_trx_id_t(g);
    return b.serialize(d);
}

// What the server's callbacks saw and how they answer.
struct Server {
    struct Donation {
        std::string  req;
        xelt_gtid_t  state_id;
        bool         bypass;
    };
    std::mutex              mtx;
    std::vector<int64_t>    applied;
    std::vector<Donation>   donations;
    std::string             reply;       // the snapshot request of the view callback
    bool                    reply_set = false;
    int                     donate_rc = 0;
    std::function<void()>   donating; // runs first in every donation
    ReplicatorSMM*          repl = nullptr;

    std::vector<int64_t> applied_now()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return applied;
    }
};

inline Server*& current()
{
    static Server* s = nullptr;
    return s;
}
// The receive context is the node's Server (Node::deliver passes it), so that two
// nodes in one process each see their own.
inline Server* of(void* recv_ctx)
{
    return recv_ctx != nullptr ? static_cast<Server*>(recv_ctx) : current();
}

inline xelt_cb_status_t view_cb(void*, void* recv_ctx, const xelt_view_info_t*, const char*,
                                size_t, void** req, size_t* req_len)
{
    Server* const s = of(recv_ctx);
    if (s->reply_set) {
        *req_len = s->reply.size();
        *req     = std::malloc(s->reply.size() + 1);
        std::memcpy(*req, s->reply.data(), s->reply.size());
    }
    return XELT_CB_SUCCESS;
}
inline xelt_cb_status_t apply_cb(void* recv_ctx, const void*, size_t, uint32_t,
                                 const xelt_trx_meta_t* meta)
{
    Server* const s = of(recv_ctx);
    std::lock_guard<std::mutex> lock(s->mtx);
    s->applied.push_back(meta->gtid.seqno);
    return XELT_CB_SUCCESS;
}
inline xelt_cb_status_t commit_cb(void* recv_ctx, const void* handle, uint32_t,
                                  const xelt_trx_meta_t*, xelt_bool_t*, xelt_bool_t commit)
{
    if (handle != nullptr && commit) {
        Inspector(*of(recv_ctx)->repl)
            .applier_commit(*static_cast<orvane::TrxHandle*>(const_cast<void*>(handle)));
    }
    return XELT_CB_SUCCESS;
}
inline xelt_cb_status_t donate_cb(void*, void* recv_ctx, const void* req, size_t len,
                                  const xelt_gtid_t* id, const char*, size_t, xelt_bool_t bypass)
{
    Server* const s = of(recv_ctx);
    if (s->donating) s->donating();
    std::lock_guard<std::mutex> lock(s->mtx);
    s->donations.push_back({std::string(static_cast<const char*>(req), len), *id, bool(bypass)});
    return s->donate_rc == 0 ? XELT_CB_SUCCESS : XELT_CB_FAILURE;
}
inline void synced_cb(void*) {}

// The scripted group connection: state requests answered from a script, JOINs
// recorded.
class Group : public orvane_test::ScriptedGroup {
public:
    struct Request {
        int         version;
        std::string bytes;
        std::string donor;
    };
    typedef std::function<void(const Request&)> Hook;

    explicit Group(trovel::Trovel& cache) : ScriptedGroup(cache) {}

    // A primary configuration of `members` members (this node first, in `my_state`)
    // at group position uuid:seqno.
    void push_conf(vexa_node_state_t my_state, const xelt_uuid_t& uuid, int64_t seqno,
                   int64_t conf_id, int proto = 9, int members = 2)
    {
        std::vector<Member> m;
        for (int i = 0; i < members; ++i) {
            m.push_back({text(uuid_of(uint8_t(0x10 + i))), "n" + std::to_string(i),
                         "127.0.0.1:330" + std::to_string(i), -1});
        }
        ScriptedGroup::push_conf(m, 0, my_state, uuid, seqno, conf_id, proto);
    }
    // The group's JOIN of this node (the end of a transfer) with `seqno`.
    void push_join(int64_t const seqno) { push_seqno(VEXA_ACT_JOIN, seqno); }

    void close() override
    {
        std::lock_guard<std::mutex> lock(mtx_);
        ++closes_;
    }

    ssize_t request_state_transfer(int version, const void* req, ssize_t len,
                                   const std::string& donor, const ov_uuid_t&, vexa_seqno_t,
                                   vexa_seqno_t* seqno_l) override
    {
        Request r{version, std::string(static_cast<const char*>(req), size_t(len)), donor};
        ssize_t answer;
        Hook    hook;
        {
            std::lock_guard<std::mutex> lock(mtx_);
            *seqno_l = ++local_;
            requests_.push_back(r);
            answer = answers_.empty() ? 0 : answers_.front();
            if (answers_.size() > 1) answers_.pop_front();
            hook = hook_;
        }
        if ((answer >= 0 || hook_failed_) && hook) hook(r);
        return answer;
    }
    void join(vexa_seqno_t seqno) override
    {
        std::lock_guard<std::mutex> lock(mtx_);
        joins_.push_back(seqno);
        cond_.notify_all();
    }

    // Script (set before the calls) and record.
    void set_answers(std::deque<ssize_t> a)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        answers_ = std::move(a);
    }
    // The hook runs on every granted request; with `also_failed` on refused ones too
    // (a request the group reports failed although a donor took it up).
    void set_hook(Hook h, bool also_failed = false)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        hook_        = std::move(h);
        hook_failed_ = also_failed;
    }
    std::vector<vexa_seqno_t> joins()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return joins_;
    }
    bool wait_joins(size_t n)
    {
        std::unique_lock<std::mutex> lock(mtx_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return joins_.size() >= n; });
    }
    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return requests_;
    }
    int closes()
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return closes_;
    }

private:
    std::deque<ssize_t>       answers_;
    std::vector<Request>      requests_;
    std::vector<vexa_seqno_t> joins_;
    Hook                      hook_;
    bool                      hook_failed_ = false;
    int                       closes_ = 0;
};

// A replicator whose group connection is a Group, and the action source that hands it
// what the Group delivers.
class Node {
public:
    explicit Node(const std::string& name = "n1",
                  const std::string& options =
                      "trovel.size=1M; trovel.page_size=1M; ist.recv_addr=tcp://127.0.0.1:0")
        : prev_(current()), options_(options)
    {
        current() = &server_;
        xelt_init_args a;
        std::memset(&a, 0, sizeof(a));
        a.node_name       = name.c_str();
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
        server_.repl = r_.get();
        group_.reset(new Group(Inspector(*r_).cache()));
        Inspector(*r_).set_group(group_.get());
        source_.reset(new orvane::VexaActionSource(pool_, *group_, *r_, Inspector(*r_).cache()));
        EXPECT_EQ(XELT_OK, r_->connect("group", "dummy://", "", false));
    }
    ~Node()
    {
        source_.reset();
        r_.reset();
        current() = prev_;
    }

    // Hands the next queued action to the replicator.
    ssize_t deliver()
    {
        bool e = false;
        return source_->process(&server_, e);
    }

    std::string read_state() const
    {
        std::ifstream     f(dir_.file("orvstate.dat"));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The saved state's uuid and seqno lines; a file never written reads as the
    // undefined position, as the loader takes it.
    std::string saved() const
    {
        std::string const s = read_state();
        if (s.empty()) return "00000000-0000-0000-0000-000000000000:-1";
        size_t const      u = s.find("uuid:    ");
        size_t const      q = s.find("seqno:   ");
        if (u == std::string::npos || q == std::string::npos) return "none";
        return s.substr(u + 9, 36) + ":" + s.substr(q + 9, s.find('\n', q) - q - 9);
    }

    Server* const                             prev_;
    Server                                    server_;
    orv_testing::TempDir                      dir_;
    std::string const                         options_;
    orvane::TrxHandle::SlavePool              pool_{int(sizeof(orvane::TrxHandle)), 4, "sst"};
    std::unique_ptr<ReplicatorSMM>            r_;
    std::unique_ptr<Group>                    group_;
    std::unique_ptr<orvane::VexaActionSource> source_;
};

} // namespace sst_test

#endif
