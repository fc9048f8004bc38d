// orvane::DummyVexa: the group service of a node that is alone.  No network, no
// threads: it numbers every replicated action itself (next global and local seqno),
// copies it into a write-set cache buffer, and feeds the receive loops what a single
// member would get from a group: one primary configuration change after connect, one
// SYNC, a commit cut after each report of the last applied seqno, and a non-primary
// configuration change after close.
// The registry and the cache are borrowed and must outlive the object; a delivered
// action's buffer (heap memory, or a cache buffer for a replicated one) becomes the
// caller's.  Thread safety: safe for concurrent use; every field is guarded by `mtx_`
// (caused() reads the global seqno without waiting for it).
#ifndef ORVANE_VEXA_DUMMY_HPP
#define ORVANE_VEXA_DUMMY_HPP

#include <atomic>
#include <string>

#include "ov_config.hpp"
#include "ov_cond.hpp"
#include "ov_mutex.hpp"
#include "ov_thread_annotations.hpp"
#include "trovel.hpp"
#include "vexa_i.hpp"

namespace orvane {

class DummyVexa : public VexaI {
public:
    // Same arguments as the adapter over the real service, so either can be built by
    // the replicator.  A null name or address is replaced by a placeholder.
    DummyVexa(ov::Config& config, trovel::Trovel& cache, int repl_proto_ver,
              int appl_proto_ver, const char* node_name, const char* node_incoming);
    // No registry and no cache (replicated actions are then not copied); protocol
    // versions 1.
    DummyVexa();
    ~DummyVexa() override;

    DummyVexa(const DummyVexa&)            = delete;
    DummyVexa& operator=(const DummyVexa&) = delete;

    // Queues the primary configuration change; -ENOMEM when it cannot be built.
    ssize_t connect(const std::string& cluster_name, const std::string& cluster_url,
                    bool bootstrap) override;
    // Changes nothing for the nil UUID or a negative seqno; always 0.
    ssize_t set_initial_position(const xelt_uuid_t& uuid, vexa_seqno_t seqno) override;
    // Queues the non-primary configuration change and wakes every waiting receiver.
    // Once one is queued or delivered, later calls do nothing.
    void    close() override;

    // Blocks while connected and synced with nothing to deliver.  Delivers, in order of
    // precedence: a queued configuration change, the SYNC, a commit cut; 0 once closed
    // (after the non-primary change), -ENOTCONN before connect.
    ssize_t recv(vexa_action& act) override;

    ssize_t sendv(const WriteSetVector& actv, size_t act_len, vexa_act_type_t act_type,
                  bool scheduled) override;
    ssize_t send(const void* act, size_t act_len, vexa_act_type_t act_type,
                 bool scheduled) override;
    // Numbers the action and, with a cache and a size above 0, copies it into a new
    // cache buffer left in act.buf.  -ENOTCONN before connect, -EBADFD after close,
    // -ENOMEM (nothing numbered) when the copy cannot be allocated.
    ssize_t replv(const WriteSetVector& actv, vexa_action& act, bool scheduled) override;
    ssize_t repl(vexa_action& act, bool scheduled) override;

    // The last global seqno handed out; never waits, never fails.
    void    caused(vexa_seqno_t& seqno, ov::datetime::Date& wait_until) override;
    ssize_t schedule() override { return 1; }
    // Nobody ever waits here: -ESRCH, with a DEBUG line.
    ssize_t interrupt(ssize_t handle) override;
    ssize_t resume_recv() override { return 0; }
    // Makes a commit cut due and wakes a receiver.
    ssize_t set_last_applied(vexa_seqno_t last_applied) override;

    ssize_t request_state_transfer(int version, const void* req, ssize_t req_len,
                                   const std::string& sst_donor, const ov_uuid_t& ist_uuid,
                                   vexa_seqno_t ist_seqno, vexa_seqno_t* seqno_l) override;
    ssize_t desync(vexa_seqno_t* seqno_l) override;
    // Throws ov::Exception with ENOTCONN: there is no group to tell.
    void    join(vexa_seqno_t seqno) override;
    vexa_seqno_t local_sequence() override;

    void  get_stats(vexa_stats* stats) const override;
    void  flush_stats() override {}
    void  get_status(ov::Status&) const override {}
    // Takes every key and does nothing with it.
    void  param_set(const std::string&, const std::string&) override {}
    char* param_get(const std::string&) const override { return nullptr; }
    size_t max_action_size() const override;

    enum conn_state_t { S_CLOSED = 0, S_OPEN = 1, S_CONNECTED = 2, S_SYNCED = 3 };

private:
    DummyVexa(ov::Config* config, trovel::Trovel* cache, int repl_proto_ver,
              int appl_proto_ver, const char* node_name, const char* node_incoming);

    // Builds and queues a configuration record, replacing one still waiting.  Returns
    // its size, or -ENOMEM with nothing queued.
    ssize_t generate_cc(bool primary) OV_REQUIRES(mtx_);
    // An 8-byte action holding the global seqno, with the next local seqno.  Returns 8
    // or -ENOMEM (no seqno taken).
    ssize_t generate_seqno_action(vexa_action& act, vexa_act_type_t type) OV_REQUIRES(mtx_);
    // Numbers the action, copying `size` bytes from the buffers of `bufs` (count `n`).
    ssize_t replicate(const ov_buf* bufs, size_t n, vexa_action& act);

    ov::Config* const              ovconf_;
    trovel::Trovel* const          trovel_;
    ov::MutexWithPFS               mtx_;
    ov::CondWithPFS                cond_;
    std::atomic<vexa_seqno_t>      global_seqno_; // written under mtx_
    vexa_seqno_t                   local_seqno_;
    ov_uuid_t                      uuid_;
    vexa_seqno_t                   last_applied_;
    conn_state_t                   state_;
    void*                          cc_;
    ssize_t                        cc_size_;
    const std::string              my_name_;
    const std::string              incoming_;
    int                            repl_proto_ver_;
    int                            appl_proto_ver_;
    bool                           report_last_applied_;
    bool                           closing_; // the non-primary change is queued or out
};

} // namespace orvane

#endif // ORVANE_VEXA_DUMMY_HPP
