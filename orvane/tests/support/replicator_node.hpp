// Test support for the replicator: a node's initialisation arguments over a private
// data directory with callbacks that record what the server sees, receive loops in
// threads, and white-box access to the replicator.
// One Node is current at a time (nested ones restore the outer one); the recorder's
// methods are safe for concurrent use.
#ifndef ORVANE_TESTS_REPLICATOR_NODE_HPP
#define ORVANE_TESTS_REPLICATOR_NODE_HPP

#include "replicator_smm.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache_harness.hpp"
#include "fake_vexa.hpp"
#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_uuid.hpp"
#include "pfs_test_callback.hpp"
#include "sim_time.hpp"
#include "wait_until.hpp"
#include "temp_dir.hpp"
#include "xelt_provider.hpp"
#include "xelt_params.hpp"

using orvane::Replicator;
using orvane::ReplicatorSMM;

namespace orvane {

// White-box access for the tests.
struct ReplicatorSMM::Inspector {
    // A class nested in ReplicatorSMM may reach its private members without a friend declaration.
    // It borrows the replicator and takes no lock of its own.
    explicit Inspector(ReplicatorSMM& r) : r_(r) {}
    void set_source(ActionSource* s) { r_.as_ = s; }
    ReplicatorGroup& group() { return r_.vexa_; }
    unsigned long receivers() { return r_.receivers_(); }
    xelt_seqno_t apply_last_left() { return r_.apply_monitor_.last_left(); }
    xelt_seqno_t cert_position() { return r_.cert_.position(); }
    ReplicatorSMM& r_;
};

} // namespace orvane

namespace orvane_testing {

using Inspector = ReplicatorSMM::Inspector;

// Upper bound of a single wait, not of a whole test: wait_synced gives up after 10 s, and
// Loops::join grants each loop a new 10 s.
inline const std::chrono::seconds kTimeout(10);

// What the server's callbacks saw.
struct Server {
    // Fields are copied by value, so a test can examine a view after the callback that delivered
    // it has returned.
    struct View {
        xelt_gtid_t        state_id;
        xelt_seqno_t       view;
        xelt_view_status_t status;
        bool               state_gap;
        int                my_idx, memb_num, proto_ver;
    };

    std::mutex              mtx;
    std::condition_variable cond;
    std::vector<View>       views;
    int                     synced = 0;
    // Empty means that view_cb makes no request. Both reply and fail are read without mtx, so set
    // them before callbacks can run.
    std::string             reply;        // the state-transfer request the server answers
    bool                    fail = false; // the view callback reports failure

    void add_view(const xelt_view_info_t* v)
    {
        std::lock_guard<std::mutex> lock(mtx);
        views.push_back({v->state_id, v->view, v->status, bool(v->state_gap), v->my_idx,
                         v->memb_num, v->proto_ver});
        cond.notify_all();
    }
    void add_synced()
    {
        std::lock_guard<std::mutex> lock(mtx);
        ++synced;
        cond.notify_all();
    }
    // Counts all synced events since construction: after one event, wait_synced(1) returns at once
    // and wait_synced(2) needs another. False means the timeout passed.
    bool wait_synced(int n)
    {
        std::unique_lock<std::mutex> lock(mtx);
        return cond.wait_for(lock, kTimeout, [&] { return synced >= n; });
    }
    std::vector<View> seen()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return views;
    }
};

// The callbacks find their recorder here, as they ignore their context arguments. They dereference
// it unchecked, so a Node must exist for as long as a replicator can call them.
inline Server* g_server = nullptr;

inline xelt_cb_status_t view_cb(void*, void*, const xelt_view_info_t* v, const char*, size_t,
                         void** req, size_t* req_len)
{
    g_server->add_view(v);
    // The request is copied into malloc memory that this side never frees; it passes to the
    // caller. Without a reply, both outputs stay as the caller set them.
    if (!g_server->reply.empty()) {
        *req_len = g_server->reply.size();
        *req     = std::malloc(*req_len);
        std::memcpy(*req, g_server->reply.data(), *req_len);
    }
    // The view is already recorded by now, so a test that sets fail still finds it in views.
    return g_server->fail ? XELT_CB_FAILURE : XELT_CB_SUCCESS;
}
inline void synced_cb(void*) { g_server->add_synced(); }
inline xelt_cb_status_t apply_cb(void*, const void*, size_t, uint32_t, const xelt_trx_meta_t*)
{
    return XELT_CB_SUCCESS;
}
// Accepts every commit and leaves the xelt_bool_t output unwritten.
inline xelt_cb_status_t commit_cb(void*, const void*, uint32_t, const xelt_trx_meta_t*,
                           xelt_bool_t*, xelt_bool_t)
{
    return XELT_CB_SUCCESS;
}
// Reports success without transferring any state.
inline xelt_cb_status_t donate_cb(void*, void*, const void*, size_t, const xelt_gtid_t*, const char*,
                           size_t, xelt_bool_t)
{
    return XELT_CB_SUCCESS;
}

// Initialisation arguments over a private data directory.
class Node {
public:
    // The outer recorder is saved in the initialiser list, before the body replaces g_server.
    Node() : prev_server_(g_server)
    {
        g_server = &server_;
        options_ = "trovel.size=64K; trovel.page_size=64K";
    }
    // Nodes must end in reverse order of creation. With B inside A, B puts back A's recorder and A
    // then puts back null.
    ~Node()
    {
        g_server = prev_server_;
        ov_conf_debug_off();
    }

    // The options, address and state id pointers refer to this Node's members, so the result is
    // usable only while the Node lives and those strings are unchanged. Zeroing first leaves every
    // field not assigned below null or 0.
    xelt_init_args args()
    {
        xelt_init_args a;
        std::memset(&a, 0, sizeof(a));
        a.node_name       = "n1";
        a.node_address    = address_.empty() ? nullptr : address_.c_str();
        a.node_incoming   = "127.0.0.1:3306";
        a.data_dir        = dir_.path().c_str();
        a.options         = options_.c_str();
        a.proto_ver       = 4;
        a.state_id        = state_id_set_ ? &state_id_ : nullptr;
        a.view_handler_cb = view_cb;
        a.apply_cb        = apply_cb;
        a.commit_cb       = commit_cb;
        a.sst_donate_cb   = donate_cb;
        a.synced_cb       = synced_cb;
        a.pfs_instr_cb    = orv_testing::pfs_test_callback;
        return a;
    }

    // Set options_, address_ and the state id before this call. The replicator must be destroyed
    // before the Node, whose recorder its callbacks use; declaring the Node first ensures that.
    std::unique_ptr<ReplicatorSMM> make()
    {
        xelt_init_args const a = args();
        return std::unique_ptr<ReplicatorSMM>(new ReplicatorSMM(&a));
    }

    std::string state_file() const { return dir_.file("orvstate.dat"); }
    std::string read_state() const
    {
        // A file that cannot be opened gives an empty string, just as an empty file does; exists()
        // tells them apart.
        std::ifstream     f(state_file());
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& name) const
    {
        struct stat st;
        // Any stat failure counts as absent, and a directory counts as present.
        return ::stat(dir_.file(name).c_str(), &st) == 0;
    }

    orv_testing::TempDir dir_;
    std::string          options_;
    std::string          address_;
    bool                 state_id_set_ = false;
    xelt_gtid_t          state_id_{};
    Server               server_;
    Server* const        prev_server_; // nodes nest: the outer one's callbacks come back
};

// Runs receive loops in threads.
class Loops {
public:
    explicit Loops(ReplicatorSMM& r) : r_(r) {}
    // Waits without a time limit for loops that join() has not collected, because they still use
    // r_ and this object. The test must therefore make the loops end first, and the replicator
    // must outlive this object.
    ~Loops()
    {
        for (auto& f : results_) {
            if (f.valid()) f.wait();
        }
    }
    void start(int n)
    {
        for (int i = 0; i < n; ++i) {
            // launch::async forces a thread per loop; a deferred task would not run until its
            // result was asked for. An exception becomes status -1, so it shows up in join()'s
            // result.
            results_.push_back(std::async(std::launch::async, [this] {
                try {
                    return r_.async_recv(nullptr);
                } catch (...) {
                    return xelt_status_t(-1);
                }
            }));
        }
    }
    // Statuses come in start order: -1 for a loop that threw, -2 for one not finished in time,
    // otherwise what async_recv returned. The list is emptied afterwards, so start() can be used
    // again.
    std::vector<xelt_status_t> join()
    {
        std::vector<xelt_status_t> out;
        for (auto& f : results_) {
            if (f.wait_for(kTimeout) != std::future_status::ready) {
                ADD_FAILURE() << "receive loop did not end";
                out.push_back(xelt_status_t(-2));
                continue;
            }
            out.push_back(f.get());
        }
        results_.clear();
        return out;
    }

private:
    ReplicatorSMM&                          r_;
    std::vector<std::future<xelt_status_t>> results_;
};

// Gives a braced list a type, so that it can be an operand of a gtest comparison, which cannot
// deduce one from bare braces.
inline std::vector<Replicator::State> states(std::initializer_list<Replicator::State> l) { return l; }

} // namespace orvane_testing

#endif // ORVANE_TESTS_REPLICATOR_NODE_HPP
