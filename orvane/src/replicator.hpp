// orvane::Replicator: the interface of the single object a provider instance is made
// of.  The provider's entry points call these operations; the receive-side action
// source dispatches received actions to them.  The object owns every component of the
// provider; callers borrow it between init and free.
// Thread safety: implementations are called from many server threads at once; each
// operation states what it locks.
#ifndef ORVANE_REPLICATOR_HPP
#define ORVANE_REPLICATOR_HPP

#include <cstddef>
#include <cstdint>
#include <exception>
#include <ostream>
#include <string>

#include "ov_config.hpp"
#include "trx_handle.hpp"
#include "vexa.h"
#include "xelt.h"

namespace orvane {

class Replicator {
public:
    // Where the node stands in the group; changed only along the allowed transitions.
    enum State {
        S_DESTROYED = 0,
        S_CLOSED    = 1,
        S_CLOSING   = 2,
        S_CONNECTED = 3,
        S_JOINING   = 4,
        S_JOINED    = 5,
        S_SYNCED    = 6,
        S_DONOR     = 7
    };
    static const int N_STATES = 8;

    // The snapshot method name of a transfer without a snapshot.
    static const std::string TRIVIAL_SST;

    struct Param {
        static const std::string debug_log; // "debug"
    };

    // Registers "debug" with "no".
    static void register_params(ov::Config& conf);

    virtual ~Replicator() {}

    virtual xelt_status_t connect(const std::string& cluster_name,
                                  const std::string& cluster_url,
                                  const std::string& state_donor, bool bootstrap) = 0;
    virtual xelt_status_t close()                  = 0;
    virtual xelt_status_t async_recv(void* recv_ctx) = 0;

    [[nodiscard]] virtual int trx_proto_ver() const  = 0;
    [[nodiscard]] virtual int repl_proto_ver() const = 0;

    virtual TrxHandle* get_local_trx(xelt_trx_id_t, bool create)       = 0;
    virtual void       unref_local_trx(TrxHandle* trx)                  = 0;
    virtual void       discard_local_trx(TrxHandle* trx)                = 0;
    virtual TrxHandle* local_conn_trx(xelt_conn_id_t, bool create)      = 0;
    virtual void       discard_local_conn_trx(xelt_conn_id_t conn_id)   = 0;

    virtual xelt_status_t replicate(TrxHandle* trx, xelt_trx_meta_t* meta)  = 0;
    virtual xelt_status_t pre_commit(TrxHandle* trx, xelt_trx_meta_t* meta) = 0;
    virtual xelt_status_t interim_commit(TrxHandle* trx)                    = 0;
    virtual xelt_status_t post_commit(TrxHandle* trx)                       = 0;
    virtual xelt_status_t post_rollback(TrxHandle* trx)                     = 0;
    virtual xelt_status_t replay_trx(TrxHandle* trx, void* recv_ctx)        = 0;
    virtual void          abort_trx(TrxHandle* trx)                         = 0;
    virtual xelt_status_t causal_read(xelt_gtid_t* gtid)                    = 0;
    virtual xelt_status_t to_isolation_begin(TrxHandle* trx, xelt_trx_meta_t* meta) = 0;
    virtual xelt_status_t to_isolation_end(TrxHandle* trx)                  = 0;
    virtual xelt_status_t preordered_collect(xelt_po_handle_t& handle, const xelt_buf* data,
                                             size_t count, bool copy)       = 0;
    virtual xelt_status_t preordered_commit(xelt_po_handle_t& handle,
                                            const xelt_uuid_t& source, uint64_t flags,
                                            int pa_range, bool commit)      = 0;
    virtual xelt_status_t sst_sent(const xelt_gtid_t& state_id, int rcode)  = 0;
    virtual xelt_status_t sst_received(const xelt_gtid_t& state_id, const void* state,
                                       size_t state_len, int rcode)         = 0;

    virtual void process_trx(void* recv_ctx, TrxHandle* trx)                   = 0;
    virtual void process_commit_cut(xelt_seqno_t seq, xelt_seqno_t seqno_l)    = 0;
    virtual void process_conf_change(void* recv_ctx, const xelt_view_info_t& view_info,
                                     int repl_proto, State next_state,
                                     xelt_seqno_t seqno_l)                     = 0;
    virtual void process_state_req(void* recv_ctx, const void* req, size_t req_size,
                                   xelt_seqno_t seqno_l, xelt_seqno_t donor_seq) = 0;
    virtual void process_join(xelt_seqno_t seqno_j, xelt_seqno_t seqno_l)      = 0;
    virtual void process_sync(xelt_seqno_t seqno_l)                            = 0;

    virtual const xelt_stats_var* stats_get()                                  = 0;
    virtual void                  stats_reset()                                = 0;
    virtual void fetch_pfs_info(xelt_node_info_t* nodes, uint32_t size)        = 0;

    // Run-time change of one key; throws ov::NotFound when no component takes it.
    virtual void        param_set(const std::string& key, const std::string& value) = 0;
    [[nodiscard]] virtual std::string param_get(const std::string& key) const     = 0;
    [[nodiscard]] virtual const ov::Config& params() const                        = 0;

    virtual xelt_seqno_t pause()  = 0;
    virtual void         resume() = 0;
    virtual void         desync() = 0;
    virtual void         resync() = 0;

    // Releases the local-monitor slot of a delivered action whose handling failed
    // before its handler took the slot; for a configuration action also lets the group
    // service deliver again.  Keeps the other receive loops from waiting for good.
    virtual void cancel_action(xelt_seqno_t seqno_l, bool conf) = 0;
    // A write set the group ordered that does not read: its numbers cannot be applied
    // nor given up without this node diverging from the group, so the node stops.
    [[noreturn]] virtual void unreadable_write_set(const vexa_action& act,
                                                   const std::exception& e) = 0;
};

// The state's name; a value outside the enumeration is a fatal ov::Exception.
std::ostream& operator<<(std::ostream& os, Replicator::State state);

} // namespace orvane

#endif // ORVANE_REPLICATOR_HPP
