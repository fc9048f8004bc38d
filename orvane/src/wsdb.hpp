// orvane::Wsdb: the replicator's registry of local transaction handles.  It maps the
// server's transaction ids (and, for the undefined id -1, the calling thread) and its
// connections' total-order-isolation actions to handles, creating them on first use in
// the pool of local handles it owns.  Every listed handle carries one reference that
// belongs to the registry; the pool lives until the registry and every handle taken from
// it are gone.
// Thread safety: safe for concurrent use; the transaction maps are guarded by
// `trx_mutex_`, the connection map by `conn_mutex_`, never both at once.
#ifndef ORVANE_WSDB_HPP
#define ORVANE_WSDB_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <unordered_map>

#include "ov_mutex.hpp"
#include "ov_thread_annotations.hpp"
#include "trx_handle.hpp"
#include "xelt.h"

namespace orvane {

class Wsdb {
public:
    // `release_wait` is how long each of the five rounds of waiting for outstanding
    // handles lasts at destruction (paused through ov::sleep_for).
    explicit Wsdb(std::chrono::milliseconds release_wait = std::chrono::seconds(1));
    // Waits (at most five rounds) for listed handles to be discarded, then drops the
    // registry's references.  Handles that callers still hold stay valid until their
    // last unref().
    ~Wsdb();

    Wsdb(const Wsdb&)            = delete;
    Wsdb& operator=(const Wsdb&) = delete;

    // The handle of trx_id (of the calling thread for -1), created when missing and
    // `create` is set; null otherwise.  A returned handle carries one reference for
    // the caller.  `params` must outlive the handles created with it.
    [[nodiscard]] TrxHandle* get_trx(const TrxHandle::Params& params,
                                     const xelt_uuid_t& source_id, xelt_trx_id_t trx_id,
                                     bool create);
    // Drops the registry's reference; nothing for an id that is not listed.
    void discard_trx(xelt_trx_id_t trx_id);

    // The connection's total-order-isolation handle, created with the connection entry
    // when missing and `create` is set; null for a connection that never asked when
    // `create` is clear.  No reference is added for the caller: the handle stays valid
    // until discard_conn_query(), which the server calls from the connection's thread.
    [[nodiscard]] TrxHandle* get_conn_query(const TrxHandle::Params& params,
                                            const xelt_uuid_t& source_id,
                                            xelt_conn_id_t conn_id, bool create);
    // Drops the connection's handle and forgets the connection.
    void discard_conn_query(xelt_conn_id_t conn_id);

    // Entries of the transaction map (transactions with an id) and of the connection map.
    size_t trx_map_size() const;
    size_t conn_map_size() const;

    // "trx map:\n", "<id> <handle>\n" per transaction, "conn query map:\n", "<id> " per
    // connection, "\n".  For diagnostics: the handles' fields are read without their
    // mutexes.
    void print(std::ostream& os) const;

private:
    struct Conn {
        explicit Conn(xelt_conn_id_t id) : conn_id_(id), trx_(nullptr) {}
        xelt_conn_id_t conn_id_;
        TrxHandle*     trx_; // null until the connection gets a handle
    };

    struct TrxHash {
        size_t operator()(uint64_t id) const { return size_t(id); }
    };
    typedef TrxHash ConnTrxHash;
    typedef TrxHash ConnHash;

    typedef std::unordered_map<xelt_trx_id_t, TrxHandle*, TrxHash> TrxMap;
    typedef std::unordered_map<uint64_t, TrxHandle*, ConnTrxHash>  ConnTrxMap;
    typedef std::unordered_map<xelt_conn_id_t, Conn, ConnHash>     ConnMap;

    // Creates and lists a handle; `trx_mutex_` must be held.  Its one reference is
    // the registry's.
    TrxHandle* create_trx(const TrxHandle::Params& params, const xelt_uuid_t& source_id,
                          xelt_trx_id_t trx_id) OV_REQUIRES(trx_mutex_);

    // Shared with every handle taken from it, so that it outlives the last of them.
    std::shared_ptr<TrxHandle::LocalPool> trx_pool_;
    TrxMap                                trx_map_ OV_GUARDED_BY(trx_mutex_);
    ConnTrxMap                            conn_trx_map_ OV_GUARDED_BY(trx_mutex_);
    ov::MutexWithPFS                      trx_mutex_;
    ConnMap                               conn_map_ OV_GUARDED_BY(conn_mutex_);
    ov::MutexWithPFS                      conn_mutex_;
    std::chrono::milliseconds const       release_wait_;
};

} // namespace orvane

#endif // ORVANE_WSDB_HPP
