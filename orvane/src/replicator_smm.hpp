// orvane::ReplicatorSMM: the replicator.  It owns every component of a provider
// instance (registry, saved state, write-set cache, group service, service thread,
// received-handle pool, action source, state-transfer parts, local transaction
// registry, certification, the local, apply and commit monitors) and builds them in
// that order; destruction runs in reverse.  Its state machine records where the node
// stands in the group and allows only its fixed transitions.
//
// Source files by phase: construction, state machine and tear-down here and in
// replicator_smm.cpp; connection, receive loop and control actions in
// replicator_smm_conn.cpp; run-time parameters in replicator_smm_runtime.cpp; the
// local transactions in replicator_smm_local.cpp; received write sets in
// replicator_smm_apply.cpp; abort, replay, total-order isolation, preordered write sets
// and causal reads in replicator_smm_toi.cpp; the joiner's and donor's state-transfer
// flows in replicator_smm_sst.cpp.
//
// Thread safety: operations are called from many server threads at once.  The state
// machine is changed only by the connecting thread and by receive loops holding the
// local-monitor slot of the action they process; the current state, the snapshot
// progress and the protocol versions are atomics that any thread may read.  The
// fields run-time changes write are under their own mutex (ReplicatorFields).
#ifndef ORVANE_REPLICATOR_SMM_HPP
#define ORVANE_REPLICATOR_SMM_HPP

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certification.hpp"
#include "fsm.hpp"
#include "ist.hpp"
#include "monitor.hpp"
#include "monitor_orders.hpp"
#include "orvane_service_thd.hpp"
#include "ov_atomic.hpp"
#include "ov_config.hpp"
#include "ov_cond.hpp"
#include "ov_logger.hpp"
#include "ov_mutex.hpp"
#include "ov_uuid.hpp"
#include "replicator.hpp"
#include "replicator_seams.hpp"
#include "replicator_smm_params.hpp"
#include "replicator_str.hpp"
#include "saved_state.hpp"
#include "trovel.hpp"
#include "trx_handle.hpp"
#include "vexa_action_source.hpp"
#include "wsdb.hpp"

namespace orvane {

namespace detail {

inline bool uuid_equal(const xelt_uuid_t& a, const xelt_uuid_t& b)
{
    return std::memcmp(a.data, b.data, sizeof(a.data)) == 0;
}

// For printing and for the cache, which speak the library's UUID.
inline ov::UUID to_ov(const xelt_uuid_t& u)
{
    ov_uuid_t o;
    std::memcpy(o.data, u.data, sizeof(o.data));
    return ov::UUID(o);
}

} // namespace detail

// Applies a write set's data through apply_cb, at most four times, rolling each failed
// attempt back through commit_cb; a failed total-order-isolated action counts as
// applied.  Throws ApplyException (status XELT_CB_FAILURE) once every attempt failed,
// and a fatal ov::Exception when a rollback fails.
void apply_trx_ws(void* recv_ctx, xelt_apply_cb_t apply_cb, xelt_commit_cb_t commit_cb,
                  TrxHandle& trx, const xelt_trx_meta_t& meta);

class ReplicatorSMM : public Replicator {
public:
    typedef repl_params::Param        Param;
    typedef repl_params::Defaults     Defaults;
    typedef repl_params::InitConfig   InitConfig;
    typedef repl_params::ParseOptions ParseOptions;
    typedef repl_params::InitSSL      InitSSL;
    static const Defaults&            defaults;

    static const int MAX_PROTO_VER = repl_params::MAX_PROTO_VER;

    enum SstState {
        SST_NONE       = 0,
        SST_WAIT       = 1,
        SST_JOIN_SENT  = 2,
        SST_REQ_FAILED = 3,
        SST_CANCELED   = 4,
        SST_FAILED     = 5
    };

    class Transition {
    public:
        Transition(State from, State to) : from_(from), to_(to) {}
        State from() const { return from_; }
        State to() const { return to_; }
        bool  operator==(const Transition& o) const { return from_ == o.from_ && to_ == o.to_; }

        struct Hash {
            size_t operator()(const Transition& t) const { return size_t(t.from_ ^ t.to_); }
        };

    private:
        State from_;
        State to_;
    };

    // An action run around a state change: calls f_ on repl_.
    class StateAction {
    public:
        StateAction(ReplicatorSMM* repl, void (ReplicatorSMM::*f)()) : repl_(repl), f_(f) {}
        void operator()() const { (repl_->*f_)(); }

    private:
        ReplicatorSMM* repl_;
        void (ReplicatorSMM::*f_)();
    };

    typedef FSM<State, Transition, EmptyGuard, StateAction> StateMachine;

    // Builds every component from the server's arguments; throws (with nothing left
    // running) on any failure.
    explicit ReplicatorSMM(const xelt_init_args* args);
    // Closes the group connection when still connected and destroys the components in
    // reverse order.  Called after every receive loop has returned.
    ~ReplicatorSMM() override;

    ReplicatorSMM(const ReplicatorSMM&)            = delete;
    ReplicatorSMM& operator=(const ReplicatorSMM&) = delete;

    // --- connection, receive loop, control actions (replicator_smm_conn.cpp)
    xelt_status_t connect(const std::string& cluster_name, const std::string& cluster_url,
                          const std::string& state_donor, bool bootstrap) override;
    xelt_status_t close() override;
    xelt_status_t async_recv(void* recv_ctx) override;

    void process_conf_change(void* recv_ctx, const xelt_view_info_t& view_info,
                             int repl_proto, State next_state, xelt_seqno_t seqno_l) override;
    void process_join(xelt_seqno_t seqno_j, xelt_seqno_t seqno_l) override;
    void process_sync(xelt_seqno_t seqno_l) override;
    // Releases the local-monitor slot of an action whose handling failed before its
    // handler took the slot; for a configuration action also lets delivery go on.
    void cancel_action(xelt_seqno_t seqno_l, bool conf) override;
    // Saved state corrupt, node cut off from the group, process stopped.
    [[noreturn]] void unreadable_write_set(const vexa_action& act,
                                           const std::exception& e) override;

    xelt_seqno_t  pause() override;
    void          resume() override;
    void          desync() override;
    void          resync() override;
    xelt_status_t sst_sent(const xelt_gtid_t& state_id, int rcode) override;

    // --- state transfer: the joiner's and the donor's flows (replicator_smm_sst.cpp)
    // The server's report of a received snapshot (its own thread): stores the result
    // under sst_mutex_ and wakes the waiting joiner.
    xelt_status_t sst_received(const xelt_gtid_t& state_id, const void* state,
                               size_t state_len, int rcode) override;
    // Serves a state request ordered to this node as donor (a receive-loop thread).
    void process_state_req(void* recv_ctx, const void* req, size_t req_size,
                           xelt_seqno_t seqno_l, xelt_seqno_t donor_seq) override;
    [[nodiscard]] bool state_transfer_required(const xelt_view_info_t& view_info) const;
    // Runs the joiner's transfer in the configuration change's thread: 0 when the node
    // reached a position (left in sst_seqno_), a negative error when the request
    // failed while closing, the snapshot was cancelled (-ECANCELED) or failed.  Every
    // unrecoverable failure stops the process.
    long request_state_transfer(void* recv_ctx, const xelt_uuid_t& group_uuid,
                                xelt_seqno_t group_seqno, const void* sst_req,
                                ssize_t sst_req_len);
    // Applies the incremental transfer's write sets until the stream ends.
    void recv_IST(void* recv_ctx);

    // --- local transactions, received write sets, status (later phases)
    TrxHandle* get_local_trx(xelt_trx_id_t trx_id, bool create) override;
    void       unref_local_trx(TrxHandle* trx) override;
    void       discard_local_trx(TrxHandle* trx) override;
    TrxHandle* local_conn_trx(xelt_conn_id_t conn_id, bool create) override;
    void       discard_local_conn_trx(xelt_conn_id_t conn_id) override;

    xelt_status_t replicate(TrxHandle* trx, xelt_trx_meta_t* meta) override;
    xelt_status_t pre_commit(TrxHandle* trx, xelt_trx_meta_t* meta) override;
    xelt_status_t interim_commit(TrxHandle* trx) override;
    xelt_status_t post_commit(TrxHandle* trx) override;
    xelt_status_t post_rollback(TrxHandle* trx) override;
    xelt_status_t replay_trx(TrxHandle* trx, void* recv_ctx) override;
    void          abort_trx(TrxHandle* trx) override;
    xelt_status_t causal_read(xelt_gtid_t* gtid) override;
    xelt_status_t to_isolation_begin(TrxHandle* trx, xelt_trx_meta_t* meta) override;
    xelt_status_t to_isolation_end(TrxHandle* trx) override;
    xelt_status_t preordered_collect(xelt_po_handle_t& handle, const xelt_buf* data,
                                     size_t count, bool copy) override;
    xelt_status_t preordered_commit(xelt_po_handle_t& handle, const xelt_uuid_t& source,
                                    uint64_t flags, int pa_range, bool commit) override;
    void process_trx(void* recv_ctx, TrxHandle* trx) override;
    void process_commit_cut(xelt_seqno_t seq, xelt_seqno_t seqno_l) override;

    // --- status variables (replicator_smm_stats.cpp)
    const xelt_stats_var* stats_get() override;
    void                  stats_reset() override;
    void fetch_pfs_info(xelt_node_info_t* nodes, uint32_t size) override;
    // Appends the fixed records, the closing one included (construction).
    static void build_stats_vars(std::vector<xelt_stats_var>& stats);
    // stats_get with the block's allocator given (a test seam); null when it fails.
    xelt_stats_var* stats_get_with(void* (*alloc)(size_t));
    // Releases a block from stats_get.
    static void stats_free(xelt_stats_var* block);

    // The commit order of received write sets, for the applier commit entries.
    [[nodiscard]] Monitor<::orvane::CommitOrder>& commit_monitor() { return commit_monitor_; }
    [[nodiscard]] ::orvane::CommitOrder::Mode co_mode() const { return co_mode_; }

    // --- parameters (replicator_smm_runtime.cpp)
    void        param_set(const std::string& key, const std::string& value) override;
    std::string param_get(const std::string& key) const override;
    const ov::Config& params() const override { return config_; }

    int trx_proto_ver() const override { return fields_.trx_version(); }
    int repl_proto_ver() const override { return protocol_version_.load(); }

    // --- state
    [[nodiscard]] State              state() const { return state_now_.load(); }
    [[nodiscard]] SstState           sst_state() const { return sst_state_.load(); }
    [[nodiscard]] const std::vector<State>& state_history() const { return state_.history(); }
    // The parameters new local transactions are built with, and the causal-read limit.
    [[nodiscard]] TrxHandle::Params    trx_params() const { return fields_.trx_params(); }
    [[nodiscard]] ov::datetime::Period causal_read_timeout() const
    {
        return fields_.causal_read_timeout();
    }
    [[nodiscard]] int str_proto_ver() const { return str_proto_ver_.load(); }
    [[nodiscard]] std::string incoming_list() const;

    // The replicator's fatal stop: closes the group connection, then the library's.
    [[noreturn]] void abort();

    // Validated state change: a change the table does not allow logs at FATAL and
    // aborts the process at once.
    void shift_to(State next);

    // Gives `f` the members the tests inspect.  Test use only.
    struct Inspector;

private:
    friend struct Inspector;

    // The monitors' order classes.
    typedef orvane::LocalOrder  LocalOrder;
    typedef orvane::ApplyOrder  ApplyOrder;
    typedef orvane::CommitOrder CommitOrder;

    class InitLib {
    public:
        InitLib(xelt_log_cb_t logger, xelt_pfs_instr_cb_t pfs);
    };

    // Holds the local-monitor slot of one control action: the destructor leaves an
    // entered slot, and releases one never entered, so that no later action waits on
    // a slot nobody will leave.
    class LocalSlot;

    // --- state transfer helpers (replicator_smm_sst.cpp)
    StateRequest* prepare_state_request(const void* sst_req, ssize_t sst_req_len,
                                        const xelt_uuid_t& group_uuid,
                                        xelt_seqno_t group_seqno);
    // The incremental part as text; throws ov::Exception when IST is impossible.
    std::string prepare_for_IST(const xelt_uuid_t& group_uuid, xelt_seqno_t group_seqno);
    // `renew` builds the request again, with an IST receiver of its own, for a retry
    // whose earlier attempt a donor took up although the group reported it failed.
    long send_state_request(std::unique_ptr<StateRequest>& req, bool unsafe,
                            const std::function<StateRequest*()>& renew);
    xelt_seqno_t donate_sst(void* recv_ctx, const StateRequest& streq,
                            const xelt_gtid_t& state_id, bool bypass);
    void finish_ist_receiver();
    // While the node runs its saved state holds no position.
    void clear_saved_seqno();

    // --- transaction paths (replicator_smm_local.cpp, _apply.cpp, _toi.cpp)
    // Certification in local order, for local and received write sets alike; never
    // throws (a certification that cannot complete stops the node).
    xelt_status_t cert_and_catch(TrxHandle* trx);
    // The certification of a write set whose local number has been entered, and not
    // interrupted: the result, and whether its apply and commit numbers are still to be
    // given up.  Leaves nothing; the caller leaves the local number.
    LocalOrder::Served certify_entered(TrxHandle* trx);
    // What the owner of a write set certified by a leaver on its behalf does next.
    xelt_status_t after_served(TrxHandle* trx, const LocalOrder::Served& served);
    // Lets the leaver of the local order certify the next waiting local write set
    // (Monitor::leave_serving).
    class LocalServer;
    // Certification of a transaction aborted after its write set was ordered.
    xelt_status_t cert_for_aborted(TrxHandle* trx);
    // Applies and commits a received write set under the apply and commit order.
    void apply_trx(void* recv_ctx, TrxHandle* trx);
    // Saved state corrupt, node cut off from the group, process stopped.
    [[noreturn]] void apply_failed(const char* what, const char* last, const TrxHandle& trx,
                                   const std::exception& e);
    // Cuts the node off from the group and stops the process.
    [[noreturn]] void isolate_and_abort();
    // Marks a write set committed in certification and passes a due purge point on.
    void report_committed(TrxHandle* trx);
    // Returns a write set's cache buffer that no index will own.
    void drop_buffer(TrxHandle* trx);
    // Releases the apply and commit numbers of a write set that will not enter them.
    void cancel_apply_commit(TrxHandle* trx);
    // The commit monitor's last left, or the apply monitor's in BYPASS mode.
    [[nodiscard]] xelt_seqno_t last_committed() const;
    // The parameters of new local handles, kept alive as long as the replicator: the
    // handles borrow them.
    const TrxHandle::Params& local_trx_params();
    // The write set being collected under a preordered handle, created on first use.
    WriteSetOut& writeset_from_handle(xelt_po_handle_t& handle,
                                      const TrxHandle::Params& params);

    void add_transitions();
    // The initial position from the saved one (uuid:seqno) and the server's: a server
    // behind the saved position wins (uuid becomes undefined when it holds nothing); one
    // ahead of it or of another history is refused (ov::Exception, EINVAL).
    static xelt_seqno_t server_position(const xelt_gtid_t& server, xelt_uuid_t& uuid,
                                        xelt_seqno_t seqno);
    void update_state_uuid(const xelt_uuid_t& uuid, xelt_seqno_t seqno);
    void update_incoming_list(const xelt_view_info_t& view);
    void establish_protocol_versions(int proto_ver);
    void drain_monitors(xelt_seqno_t upto);
    // Places the apply monitor, and the commit monitor unless BYPASS, at seqno, where
    // they stood before or not; only while nothing is inside them.
    void place_monitors(xelt_seqno_t seqno);
    void receive_loop_ended(void* recv_ctx, xelt_status_t result);

    // Construction order is declaration order.
    InitLib                      init_lib_;
    ov::Config                   config_;
    InitConfig                   init_config_;
    ParseOptions                 parse_options_;
    InitSSL                      init_ssl_;
    std::atomic<int>             str_proto_ver_;
    std::atomic<int>             protocol_version_;
    int const                    proto_max_;
    StateMachine                 state_;
    std::atomic<State>           state_now_; // mirrors state_() for other threads
    std::atomic<SstState>        sst_state_;
    CommitOrder::Mode const      co_mode_;
    std::string const            state_file_;
    SavedState                   st_;
    bool                         safe_to_bootstrap_;
    repl_params::ReplicatorFields fields_; // trx_params_ and causal_read_timeout_
    xelt_uuid_t                  uuid_;
    xelt_uuid_t                  state_uuid_;
    char                         state_uuid_str_[37];
    xelt_seqno_t                 cc_seqno_;
    xelt_seqno_t                 pause_seqno_;
    void* const                  app_ctx_;
    xelt_view_cb_t const         view_cb_;
    xelt_apply_cb_t const        apply_cb_;
    xelt_commit_cb_t const       commit_cb_;
    xelt_unordered_cb_t const    unordered_cb_;
    xelt_sst_donate_cb_t const   sst_donate_cb_;
    xelt_synced_cb_t const       synced_cb_;
    xelt_abort_cb_t const        abort_cb_;
    std::string                  sst_donor_;
    xelt_uuid_t                  sst_uuid_;
    xelt_seqno_t                 sst_seqno_;
    ov::MutexWithPFS             sst_mutex_;
    ov::CondWithPFS              sst_cond_;
    int const                    sst_retry_sec_;
    bool                         sst_stored_; // sst_received stored a result; under sst_mutex_
    int                          sst_rcode_;  // the server's code with it; under sst_mutex_
    // A failed snapshot left its unsafe mark on the saved state; the next transfer
    // takes it over.  Joiner's thread only.
    bool                         sst_unsafe_held_;
    // The local seqno of the request that the transfer in progress (or the last one)
    // was granted on, -1 before any: a JOIN ordered before it ends an earlier
    // transfer.  Written by the joiner's thread inside its configuration change's
    // slot, read by process_join inside a later slot.
    std::atomic<xelt_seqno_t>    sst_req_seqno_l_;
    trovel::Trovel               trovel_;
    ReplicatorGroup              vexa_;
    ServiceThd                   service_thd_;
    TrxHandle::SlavePool         slave_pool_;
    std::atomic<ActionSource*>   as_; // the receive loops' source, set by the first
    VexaActionSource             vexa_as_;
    ist::Receiver                ist_receiver_;
    bool                         ist_prepared_;
    ist::AsyncSenderMap          ist_senders_;
    Wsdb                         wsdb_;
    Certification                cert_;
    Monitor<LocalOrder>          local_monitor_;
    // Whether a leaver of the local order certifies the next waiting local write set
    // itself; off only in tests that compare both ways.
    bool                         serve_local_ = true;
    Monitor<ApplyOrder>          apply_monitor_;
    Monitor<CommitOrder>         commit_monitor_;
    ov::Atomic<unsigned long>    receivers_;
    ov::Atomic<long long>        replicated_;
    ov::Atomic<long long>        replicated_bytes_;
    ov::Atomic<long long>        keys_count_;
    ov::Atomic<long long>        keys_bytes_;
    ov::Atomic<long long>        data_bytes_;
    ov::Atomic<long long>        unrd_bytes_;
    ov::Atomic<long long>        local_commits_;
    ov::Atomic<long long>        local_rollbacks_;
    ov::Atomic<long long>        local_cert_failures_;
    ov::Atomic<long long>        local_replays_;
    ov::Atomic<long long>        causal_reads_;
    ov::Atomic<long long>        preordered_id_;
    std::string                  incoming_list_;
    ov::MutexWithPFS             incoming_mutex_;
    std::vector<xelt_stats_var>  xelt_stats_;
    // What the transaction paths send through: vexa_, or a test's double.
    VexaI*                       group_;
    std::list<TrxHandle::Params> local_params_; // under local_params_mutex_
    std::mutex                   local_params_mutex_;
};

class ReplicatorSMM::LocalSlot {
public:
    LocalSlot(Monitor<LocalOrder>& monitor, xelt_seqno_t seqno)
        : monitor_(monitor), order_(seqno), entered_(false), done_(false)
    {}
    ~LocalSlot()
    {
        if (done_) return;
        try {
            if (entered_) {
                monitor_.leave(order_);
            } else {
                monitor_.self_cancel(order_);
            }
        } catch (const std::exception& e) {
            log_error << "Failed to release local slot " << order_.seqno() << ": "
                      << e.what();
        }
    }
    LocalSlot(const LocalSlot&)            = delete;
    LocalSlot& operator=(const LocalSlot&) = delete;

    void enter()
    {
        monitor_.enter(order_);
        entered_ = true;
    }
    void leave()
    {
        done_ = true;
        monitor_.leave(order_);
    }

private:
    Monitor<LocalOrder>& monitor_;
    LocalOrder           order_;
    bool                 entered_;
    bool                 done_;
};

} // namespace orvane

#endif // ORVANE_REPLICATOR_SMM_HPP
