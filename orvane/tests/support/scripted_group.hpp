// Test support: the delivering half of a scripted group connection for replicator
// tests.  The test queues actions and the replicator's receive loops take them in
// order, each with the next local seqno: write sets and state requests in the
// replicator's own cache, everything else on the heap, as the group service delivers
// them.  An empty queue answers -ENOTCONN (tests queue before they receive).  Tests
// derive from it for the sending half they need.
// Safe for concurrent use: every queue operation takes mtx_; derived classes share
// mtx_, cond_ and the two counters under the same rule.
#ifndef ORVANE_TESTS_SCRIPTED_GROUP_HPP
#define ORVANE_TESTS_SCRIPTED_GROUP_HPP

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fake_vexa.hpp"
#include "trovel.hpp"
#include "vexa.h"
#include "xelt.h"

namespace orvane_test {

class ScriptedGroup : public orv_testing::FakeVexa {
public:
    // One member record of a configuration action.
    struct Member {
        std::string id; // UUID text
        std::string name;
        std::string incoming;
        int64_t     cached; // the member's first cached seqno
    };
    typedef std::function<void(const vexa_action&)> RecvHook;

    explicit ScriptedGroup(trovel::Trovel& cache) : cache_(cache) {}
    // A configuration action at group position uuid:seqno whose members are `members`
    // in order, this node at `my_idx` in `my_state`.  Write sets queued after it are
    // numbered from seqno + 1.
    void push_conf(const std::vector<Member>& members, long my_idx, vexa_node_state_t my_state,
                   const xelt_uuid_t& uuid, int64_t seqno, int64_t conf_id, int proto)
    {
        std::string data;
        for (const Member& m : members) {
            data += m.id + '\0' + m.name + '\0' + m.incoming + '\0';
            char cached[8];
            std::memcpy(cached, &m.cached, 8);
            data.append(cached, 8);
        }
        size_t const         size = sizeof(vexa_act_conf) + data.size();
        vexa_act_conf* const c    = static_cast<vexa_act_conf*>(std::calloc(1, size));
        c->seqno                  = seqno;
        c->conf_id                = conf_id;
        std::memcpy(c->uuid.data, uuid.data, sizeof(c->uuid.data));
        c->memb_num       = long(members.size());
        c->my_idx         = my_idx;
        c->my_state       = my_state;
        c->repl_proto_ver = proto;
        c->appl_proto_ver = 1;
        std::memcpy(c->data, data.data(), data.size());
        std::lock_guard<std::mutex> lock(mtx_);
        global_ = seqno;
        queue_.push_back({c, ssize_t(size), seqno, ++local_, VEXA_ACT_CONF});
        cond_.notify_all();
    }
    // A write set of another member, ordered next; returns its global seqno.
    int64_t push_ws(const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        queue_.push_back({in_cache(bytes), ssize_t(bytes.size()), ++global_, ++local_,
                          VEXA_ACT_TORDERED});
        cond_.notify_all();
        return global_;
    }
    // A state request for this node as donor: it takes no global seqno of its own and
    // carries the group's position, which it returns.
    int64_t push_state_req(const std::string& bytes)
    {
        std::vector<uint8_t> const b(bytes.begin(), bytes.end());
        std::lock_guard<std::mutex> lock(mtx_);
        queue_.push_back({in_cache(b), ssize_t(b.size()), global_, ++local_, VEXA_ACT_STATE_REQ});
        cond_.notify_all();
        return global_;
    }
    // Any action of `type` with these bytes in heap memory.
    void push_raw(vexa_act_type_t const type, const std::vector<uint8_t>& bytes)
    {
        void* const buf = std::malloc(bytes.empty() ? 1 : bytes.size());
        if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
        std::lock_guard<std::mutex> lock(mtx_);
        queue_.push_back({buf, ssize_t(bytes.size()), -1, ++local_, type});
        cond_.notify_all();
    }
    // An action carrying one seqno: a JOIN (the end of a transfer) or a commit cut.
    void push_seqno(vexa_act_type_t const type, int64_t const seqno)
    {
        std::vector<uint8_t> b(8);
        std::memcpy(b.data(), &seqno, 8);
        push_raw(type, b);
    }

    // Runs in the receiving thread on every action taken, before it is handed on.
    void set_recv_hook(RecvHook h)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        recv_hook_ = std::move(h);
    }

    ssize_t recv(vexa_action& act) override
    {
        RecvHook hook;
        {
            std::lock_guard<std::mutex> lock(mtx_);
            if (queue_.empty()) return -ENOTCONN;
            act = queue_.front();
            queue_.pop_front();
            hook = recv_hook_;
        }
        if (hook) hook(act);
        return act.size;
    }
    ssize_t      resume_recv() override { return 0; }
    vexa_seqno_t local_sequence() override
    {
        std::lock_guard<std::mutex> lock(mtx_);
        return ++local_;
    }

protected:
    void* in_cache(const std::vector<uint8_t>& bytes)
    {
        void* const buf = cache_.malloc(int(bytes.size()));
        std::memcpy(buf, bytes.data(), bytes.size());
        return buf;
    }

    trovel::Trovel&         cache_;
    std::mutex              mtx_;
    std::condition_variable cond_;
    std::deque<vexa_action> queue_;
    int64_t                 global_ = 0;
    int64_t                 local_  = 0;
    RecvHook                recv_hook_;
};

} // namespace orvane_test

#endif // ORVANE_TESTS_SCRIPTED_GROUP_HPP
