/*
 * Carries the server's C calls to the replicator and turns the outcome, thrown exceptions
 * included, into a status or another plain C value. xelt_loader copies the static table into the
 * server's struct, init stores a replicator in that copy's ctx, and tear-down clears it again. For
 * a local transaction the append entries create a handle and cache its pointer in the server's ws
 * handle; replicate and pre-commit work on that handle, and post-commit or post-rollback discards
 * it. Isolated operations keep their handle under the connection id between start and end. Applier
 * entries are handed theirs directly and share the commit monitor, which each write set must enter
 * and leave in step.
 */
#include "xelt_provider.hpp"

#include "replicator_smm.hpp"
#include "xelt_params.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "replicator.hpp"

using orvane::Replicator;
namespace entry = orvane::entry;

#ifndef ORV_SOURCE_REVISION
// Pasted into the table's version string as a literal, so a build that defines it must supply a
// quoted string. With the fallback the version reads "1.0.0(runknown)".
#define ORV_SOURCE_REVISION "unknown"
#endif

// The interface is C: every entry returns to the server, whatever happens inside.
// Entries marked "replicator" still answer as an uninitialised provider until the
// replicator exists: run() refuses them while ctx is null, and ctx stays null until
// init builds one.

// ---- initialisation and tear-down ------------------------------------------------

xelt_status_t orvane_init(xelt_t* gh, const xelt_init_args* args)
{
    // Neither entry::run() nor call() can serve here, as both refuse a null ctx and ctx is what
    // this entry creates.
    return ov::c_boundary(
        [&]() -> xelt_status_t {
            if (gh == nullptr || args == nullptr) return XELT_NODE_FAIL;
            // When the constructor throws, the assignment never happens: ctx keeps the null that
            // the loader's copy gave it, and later entries go on answering as uninitialised.
            gh->ctx = new orvane::ReplicatorSMM(args);
            return XELT_OK;
        },
        [](const ov::CaughtException& e) -> xelt_status_t {
            // A key that does not read has been named by the registry already.
            if (e.kind == ov::CaughtException::NOT_FOUND) return XELT_NODE_FAIL;
            // A standard exception is an ordinary failed start and goes out at ERROR with its
            // message. Anything else has no message to show, hence the fixed text at FATAL. The
            // server gets the same status for both.
            entry::log_line(ov::is_std_exception(e) ? ov::LOG_ERROR : ov::LOG_FATAL,
                            ov::is_std_exception(e) ? e.what : "non-standard exception");
            return XELT_NODE_FAIL;
        });
}

uint64_t orvane_capabilities(xelt_t* gh)
{
    // The result is a bit mask and has no room for a status, so a missing replicator and an
    // exception both give 0. The larger mask holds the smaller one: 0x517F is 0x7F plus 0x5100, so
    // protocol 5 and up only adds bits.
    return entry::run<uint64_t>(gh, "capabilities", 0, 0, [&](Replicator& r) -> uint64_t {
        return r.repl_proto_ver() >= 5 ? 0x517F : 0x7F;
    });
}

void orvane_tear_down(xelt_t* gh)
{
    Replicator* const repl = entry::replicator(gh);
    if (repl == nullptr) return;
    // Cleared before the delete so that the table never points at a replicator under destruction.
    // A second tear-down finds null and returns.
    gh->ctx = nullptr;
    delete repl; // destructors do not throw: the replicator stops its parts itself
}

// ---- option strings -------------------------------------------------------------

xelt_status_t orvane_parameters_set(xelt_t* gh, const char* params)
{
    // Does the null check itself and calls guard() directly, because entry::run() would log
    // failures at ERROR and this entry needs another level.
    Replicator* const repl = entry::replicator(gh);
    if (repl == nullptr) {
        entry::log_line(ov::LOG_ERROR, "options_set: provider is not initialised");
        return XELT_NODE_FAIL;
    }
    // The WARN line of the failing pair has named it already: the message goes at DEBUG.
    return entry::guard<xelt_status_t>(
        [&]() -> xelt_status_t {
            xelt_set_params(*repl, params);
            return XELT_OK;
        },
        ov::LOG_DEBUG, XELT_NODE_FAIL, XELT_FATAL);
}

char* orvane_parameters_get(xelt_t* gh)
{
    // Null stands for both a missing replicator and an exception; only the log tells them apart. A
    // non-null result belongs to the caller, who must free it.
    return entry::run<char*>(gh, "options_get", nullptr, nullptr,
                             [&](Replicator& r) -> char* { return xelt_get_params(r); });
}

// ---- connection and the receive loop ---------------------------------------------

xelt_status_t orvane_connect(xelt_t* gh, const char* cluster_name, const char* cluster_url,
                             const char* state_donor, xelt_bool_t bootstrap)
{
    return entry::run_status(gh, "connect", XELT_NODE_FAIL, [&](Replicator& r) {
        try {
            // The server may leave any of the three strings null; connect() then sees an empty
            // string.
            return r.connect(cluster_name ? cluster_name : "", cluster_url ? cluster_url : "",
                             state_donor ? state_donor : "", bootstrap);
        } catch (const ov::Exception& e) {
            // Caught here only to put the prefix on the line. Other exceptions pass on to
            // run_status(): a standard one also gives XELT_NODE_FAIL, an unknown one XELT_FATAL.
            entry::log_line(ov::LOG_ERROR,
                            std::string("Failed to connect to cluster: ") + e.what());
            return XELT_NODE_FAIL;
        }
    });
}

xelt_status_t orvane_disconnect(xelt_t* gh)
{
    return entry::run_status(gh, "disconnect", XELT_NODE_FAIL,
                             [&](Replicator& r) { return r.close(); });
}

xelt_status_t orvane_recv(xelt_t* gh, void* recv_ctx)
{
    // The default failure is XELT_FATAL, unlike in connect and disconnect: a missing replicator
    // and a standard exception other than ov::Exception both end as fatal for the receiving
    // thread.
    return entry::run_status(gh, "recv", XELT_FATAL, [&](Replicator& r) {
        try {
            return r.async_recv(recv_ctx);
        } catch (const ov::Exception& e) {
            entry::log_line(ov::LOG_ERROR, e.what());
            // The one way to the milder status: an ov::Exception whose error number is not
            // ENOTRECOVERABLE gives XELT_NODE_FAIL.
            return e.get_errno() == ENOTRECOVERABLE ? XELT_FATAL : XELT_NODE_FAIL;
        }
    });
}

// ---- how entries translate exceptions ------------------------------------------

namespace {

using orvane::ReplicatorSMM;
using orvane::TrxHandle;
using orvane::TrxHandleLock;
using ov::CaughtException;

ReplicatorSMM* smm(const xelt_t* gh)
{
    // init creates nothing else: the table's context is always this class.
    return static_cast<ReplicatorSMM*>(entry::replicator(gh));
}

using entry::Classes;

// For handlers that are not a Classes object but must answer an unknown exception in the same way.
xelt_status_t non_standard() noexcept
{
    entry::log_line(ov::LOG_FATAL, "non-standard exception");
    return XELT_FATAL;
}

// Runs body(replicator) with its failures translated by `on_error`; without a
// replicator logs "<name>: provider is not initialised" and returns `uninit`.
template <typename R, typename Handler, typename Body>
R call(const xelt_t* gh, const char* name, R uninit, Handler&& on_error, Body&& body) noexcept
{
    // Works like entry::run() with two differences: the body gets the concrete ReplicatorSMM, and
    // the caller's handler, not a fixed rule, chooses the log level and result for each kind of
    // exception.
    ReplicatorSMM* const r = smm(gh);
    if (r == nullptr) {
        entry::log_line(ov::LOG_ERROR, std::string(name) + ": provider is not initialised");
        return uninit;
    }
    return ov::c_boundary([&]() -> R { return body(*r); }, std::forward<Handler>(on_error));
}

// Short form for status entries. Without a replicator the answer is XELT_NODE_FAIL whatever the
// handler would return: append_key, for example, reports its own failures as XELT_CONN_FAIL but an
// uninitialised provider as XELT_NODE_FAIL.
template <typename Handler, typename Body>
xelt_status_t call(const xelt_t* gh, const char* name, Handler&& on_error, Body&& body) noexcept
{
    return call<xelt_status_t>(gh, name, XELT_NODE_FAIL, std::forward<Handler>(on_error),
                               std::forward<Body>(body));
}

// The entry's own reference to a local transaction, dropped on every way out.
class TrxRef {
public:
    // Takes over a reference that the caller already holds and does not add one. Pair it with
    // lookup() or get_local_trx(), not with a handle from local_conn_trx(), whose reference
    // belongs to the registry.
    TrxRef(Replicator& r, TrxHandle* trx) : r_(r), trx_(trx) {}
    ~TrxRef()
    {
        if (trx_ != nullptr) r_.unref_local_trx(trx_);
    }
    // A copy would drop the same reference a second time.
    TrxRef(const TrxRef&)            = delete;
    TrxRef& operator=(const TrxRef&) = delete;

private:
    Replicator& r_;
    TrxHandle*  trx_;
};

// The handle of the server's transaction, with one reference added for the caller:
// the cached one, else the registry's (created when asked), which is then cached.
TrxHandle* lookup(Replicator& r, xelt_ws_handle_t& h, bool create)
{
    // The cached pointer is a plain one and carries no counted reference of its own, so ref() is
    // called here to give the caller the same single reference as the registry path does. The
    // cache must therefore be cleared when the handle is discarded, as finish_entry() does.
    if (h.opaque != nullptr) {
        auto* const trx = static_cast<TrxHandle*>(h.opaque);
        trx->ref();
        return trx;
    }
    TrxHandle* const trx = r.get_local_trx(h.trx_id, create);
    // A null result is stored too, which leaves the cache empty: the next call asks the registry
    // again and can still create the handle.
    h.opaque             = trx;
    return trx;
}

void trx_not_found(const xelt_ws_handle_t* h)
{
    if (h == nullptr) return;
    // Callers return XELT_OK right after this line; swallowing a logging failure keeps it from
    // turning that answer into an error.
    try {
        log_debug << "trx " << h->trx_id << " not found";
    } catch (...) {
    }
}

void reset_meta(xelt_trx_meta_t* meta)
{
    // Leaves the server with no position at all, so an entry that fails early cannot make it read
    // the values of an earlier transaction.
    if (meta == nullptr) return;
    std::memset(meta->gtid.uuid.data, 0, sizeof(meta->gtid.uuid.data));
    meta->gtid.seqno = XELT_SEQNO_UNDEFINED;
    meta->depends_on = XELT_SEQNO_UNDEFINED;
}

void append_keys(Replicator& r, TrxHandle& trx, const xelt_key_t* keys, size_t n,
                 xelt_key_type_t type, bool copy)
{
    // Null keys add nothing, whatever the count says; to_execute_start passes the server's pointer
    // on without a check of its own.
    if (keys == nullptr) return;
    // Read once, so all keys of one call are built for the same protocol version.
    int const ver = r.trx_proto_ver();
    for (size_t i = 0; i < n; ++i)
        trx.append_key(orvane::KeyData(ver, keys[i].key_parts, int64_t(keys[i].key_parts_num),
                                       type, copy));
}

void append_ordered(TrxHandle& trx, const xelt_buf_t* data, size_t n, bool copy)
{
    // Null data adds nothing, whatever the count says, which lets to_execute_start replicate keys
    // alone.
    if (data == nullptr) return;
    for (size_t i = 0; i < n; ++i)
        trx.append_data(data[i].ptr, data[i].len, XELT_DATA_ORDERED, copy);
}

// replicate (and pre_commit when `then_pre_commit`) of the server's transaction.
xelt_status_t replicate_entry(xelt_t* gh, const char* name, xelt_conn_id_t conn_id,
                              xelt_ws_handle_t* ws, uint32_t flags, xelt_trx_meta_t* meta,
                              bool set_conn, bool replicate, bool then_pre_commit)
{
    // Comes before call(), so the metadata is already undefined when the provider is not
    // initialised or no handle is found. A plain pre_commit skips it and leaves the metadata as
    // the server passed it.
    if (set_conn) reset_meta(meta);
    // The third value is the answer to an ov::Exception with EMSGSIZE: an oversized write set
    // gives XELT_SIZE_EXCEEDED, where other failures give XELT_NODE_FAIL.
    return call(gh, name, Classes{ov::LOG_ERROR, XELT_NODE_FAIL, XELT_SIZE_EXCEEDED},
                [&](ReplicatorSMM& r) {
                    if (ws == nullptr) return XELT_OK;
                    // Looks up without creating, since handles of local transactions are made by
                    // the append entries. A transaction that appended nothing has no handle and
                    // nothing to replicate, which counts as success.
                    TrxHandle* const trx = lookup(r, *ws, false);
                    if (trx == nullptr) return XELT_OK;
                    // The order of these two matters: locals are destroyed in reverse, so the lock
                    // is released before the reference is dropped. The other way round, the handle
                    // could go away while its mutex is still held.
                    TrxRef        ref(r, trx);
                    TrxHandleLock lock(*trx);
                    // Only the replicating entries set these. For a plain pre_commit the
                    // connection id and flags already on the handle stay as they are.
                    if (set_conn) {
                        trx->set_conn_id(conn_id);
                        trx->set_flags(TrxHandle::xelt_flags_to_trx_flags(flags));
                    }
                    xelt_status_t st = replicate ? r.replicate(trx, meta) : XELT_OK;
                    // The combined entry goes on to pre_commit only after a successful replicate;
                    // any other status is returned at once. For plain pre_commit st starts as
                    // XELT_OK, so this step runs on its own.
                    if (st == XELT_OK && then_pre_commit) st = r.pre_commit(trx, meta);
                    return st;
                });
}

// post_commit or post_rollback: after every outcome the handle is discarded and the
// server's cached pointer cleared.
xelt_status_t finish_entry(xelt_t* gh, const char* name, xelt_ws_handle_t* ws, bool commit)
{
    // The lookup does not create, so finishing an unknown transaction, or one already finished, is
    // XELT_OK with a debug line.
    return call(gh, name, Classes{ov::LOG_ERROR, XELT_NODE_FAIL}, [&](ReplicatorSMM& r) {
        if (ws == nullptr) return XELT_OK;
        TrxHandle* const trx = lookup(r, *ws, false);
        if (trx == nullptr) {
            trx_not_found(ws);
            return XELT_OK;
        }
        // Destroyed last: after the entry's reference is dropped.
        struct Discard {
            Replicator&       r;
            TrxHandle*        trx;
            xelt_ws_handle_t* ws;
            ~Discard()
            {
                // Runs in a destructor, perhaps while an exception from post_commit() or
                // post_rollback() is unwinding; an exception escaping here would end the process.
                // The boundary keeps a failed discard inside.
                ov::c_boundary("discard of a finished transaction", 0, [&] {
                    r.discard_local_trx(trx);
                    return 0;
                });
                // Cleared even when the discard failed, because lookup() trusts a non-null pointer
                // without asking the registry and would use a handle that may be gone.
                ws->opaque = nullptr;
            }
        } discard{r, trx, ws};
        TrxRef        ref(r, trx);
        TrxHandleLock lock(*trx);
        return commit ? r.post_commit(trx) : r.post_rollback(trx);
    });
}

} // namespace

// ---- local transactions ---------------------------------------------------------

xelt_status_t orvane_replicate(xelt_t* gh, xelt_conn_id_t conn_id, xelt_ws_handle_t* trx_handle,
                               uint32_t flags, xelt_trx_meta_t* meta)
{
    return replicate_entry(gh, "replicate", conn_id, trx_handle, flags, meta, true, true,
                           false);
}

xelt_status_t orvane_pre_commit(xelt_t* gh, xelt_conn_id_t conn_id,
                                xelt_ws_handle_t* trx_handle, uint32_t flags,
                                xelt_trx_meta_t* meta)
{
    // conn_id and flags are accepted for the interface but have no effect, as set_conn is false.
    return replicate_entry(gh, "pre_commit", conn_id, trx_handle, flags, meta, false, false,
                           true);
}

xelt_status_t orvane_replicate_pre_commit(xelt_t* gh, xelt_conn_id_t conn_id,
                                          xelt_ws_handle_t* trx_handle, uint32_t flags,
                                          xelt_trx_meta_t* meta)
{
    return replicate_entry(gh, "replicate_pre_commit", conn_id, trx_handle, flags, meta, true,
                           true, true);
}

xelt_status_t orvane_interim_commit(xelt_t* gh, xelt_ws_handle_t* ws_handle)
{
    // Unlike finish_entry(), this leaves the handle registered and cached: the transaction is
    // still to be ended by post_commit or post_rollback.
    return call(gh, "interim_commit", Classes{ov::LOG_ERROR, XELT_NODE_FAIL},
                [&](ReplicatorSMM& r) {
                    if (ws_handle == nullptr) return XELT_OK;
                    TrxHandle* const trx = lookup(r, *ws_handle, false);
                    if (trx == nullptr) {
                        trx_not_found(ws_handle);
                        return XELT_OK;
                    }
                    TrxRef        ref(r, trx);
                    TrxHandleLock lock(*trx);
                    return r.interim_commit(trx);
                });
}

xelt_status_t orvane_post_commit(xelt_t* gh, xelt_ws_handle_t* ws_handle)
{
    return finish_entry(gh, "post_commit", ws_handle, true);
}

xelt_status_t orvane_post_rollback(xelt_t* gh, xelt_ws_handle_t* ws_handle)
{
    return finish_entry(gh, "post_rollback", ws_handle, false);
}

xelt_status_t orvane_replay_trx(xelt_t* gh, xelt_ws_handle_t* trx_handle, void* recv_ctx)
{
    // Declared outside the body so that on_error can name the transaction. It stays null if the
    // lookup itself throws, and then only the exception's message is logged.
    TrxHandle* trx = nullptr;
    auto on_error  = [&](const CaughtException& e) -> xelt_status_t {
        if (!ov::is_std_exception(e)) return non_standard();
        if (trx != nullptr) {
            std::ostringstream os;
            os << "failed to replay trx: " << *trx;
            entry::log_line(ov::LOG_WARN, os.str());
        }
        entry::log_line(ov::LOG_WARN, e.what);
        return XELT_CONN_FAIL;
    };
    return call(gh, "replay_trx", on_error, [&](ReplicatorSMM& r) {
        trx = trx_handle != nullptr ? lookup(r, *trx_handle, false) : nullptr;
        if (trx == nullptr) {
            // Only a transaction reported as needing replay may come here.
            entry::log_line(ov::LOG_WARN,
                            "replay_trx: trx " +
                                (trx_handle ? std::to_string(trx_handle->trx_id)
                                            : std::string("(no handle)")) +
                                " not found");
            // Elsewhere a missing handle often means there is nothing to do; here the server
            // expects a replay that cannot take place, so it must not be told XELT_OK.
            return XELT_TRX_MISSING;
        }
        TrxRef        ref(r, trx);
        TrxHandleLock lock(*trx);
        return r.replay_trx(trx, recv_ctx);
    });
}

xelt_status_t orvane_abort_pre_commit(xelt_t* gh, xelt_seqno_t /* bf_seqno */,
                                      xelt_trx_id_t victim_trx)
{
    return call(gh, "abort_pre_commit", Classes{ov::LOG_ERROR, XELT_NODE_FAIL},
                [&](ReplicatorSMM& r) {
                    // The victim comes as an id, with no ws handle to cache in, so the registry is
                    // asked directly. A victim that is no longer there needs no abort and gives
                    // XELT_OK.
                    TrxHandle* const trx = r.get_local_trx(victim_trx, false);
                    if (trx == nullptr) return XELT_OK;
                    TrxRef        ref(r, trx);
                    TrxHandleLock lock(*trx);
                    r.abort_trx(trx);
                    return XELT_OK;
                });
}

xelt_status_t orvane_append_key(xelt_t* gh, xelt_ws_handle_t* trx_handle, const xelt_key_t* keys,
                                size_t keys_num, xelt_key_type_t key_type, xelt_bool_t copy)
{
    return call(gh, "append_key", Classes{ov::LOG_WARN, XELT_CONN_FAIL}, [&](ReplicatorSMM& r) {
        if (trx_handle == nullptr) return XELT_TRX_MISSING;
        // Creates the handle on the transaction's first key and caches it, so later entries given
        // the same ws handle skip the registry.
        TrxHandle* const trx = lookup(r, *trx_handle, true);
        TrxRef           ref(r, trx);
        TrxHandleLock    lock(*trx);
        append_keys(r, *trx, keys, keys_num, key_type, copy);
        return XELT_OK;
    });
}

xelt_status_t orvane_append_data(xelt_t* gh, xelt_ws_handle_t* trx_handle,
                                 const xelt_buf_t* data, size_t count, xelt_data_type_t type,
                                 xelt_bool_t copy)
{
    // Tested before call(): null data is XELT_OK even when the provider is not initialised. The
    // handle is still created for non-null data of a type that is then ignored.
    if (data == nullptr) return XELT_OK;
    return call(gh, "append_data", Classes{ov::LOG_WARN, XELT_CONN_FAIL}, [&](ReplicatorSMM& r) {
        if (trx_handle == nullptr) return XELT_TRX_MISSING;
        TrxHandle* const trx = lookup(r, *trx_handle, true);
        TrxRef           ref(r, trx);
        TrxHandleLock    lock(*trx);
        // Unordered data and annotations are not replicated.
        if (type == XELT_DATA_ORDERED) append_ordered(*trx, data, count, copy);
        return XELT_OK;
    });
}

xelt_status_t orvane_causal_read(xelt_t* gh, xelt_gtid_t* gtid)
{
    return call(gh, "causal_read", Classes{ov::LOG_WARN, XELT_CONN_FAIL},
                [&](ReplicatorSMM& r) { return r.causal_read(gtid); });
}

xelt_status_t orvane_free_connection(xelt_t* /* gh */, xelt_conn_id_t /* conn_id */)
{
    // Nothing to release: the connection entry made by to_execute_start is discarded by
    // to_execute_end, or by the start itself when it fails.
    return XELT_OK;
}

// ---- applier commit order -------------------------------------------------------
// The handle is the received write set's, as the commit callback passed it; the
// callback's thread holds that handle's mutex.  In commit-order mode 0 (BYPASS) the
// commit monitor is never positioned and its order may not be asked: the server
// orders its commits itself, and the entries only keep the interim mark.

xelt_status_t orvane_applier_pre_commit(xelt_t* gh, void* trx_handle)
{
    return call(gh, "applier_pre_commit", Classes{ov::LOG_ERROR, XELT_NODE_FAIL},
                [&](ReplicatorSMM& r) {
                    if (trx_handle == nullptr) return XELT_TRX_MISSING;
                    auto& trx = *static_cast<TrxHandle*>(trx_handle);
                    if (r.co_mode() == orvane::CommitOrder::BYPASS) return XELT_OK;
                    // Needs exactly one matching leave(): from interim commit if the server makes
                    // that call, otherwise from post commit. All three build the order object from
                    // the same handle and mode, so they refer to the same place in the order.
                    r.commit_monitor().enter(orvane::CommitOrder(trx, r.co_mode()));
                    return XELT_OK;
                });
}

xelt_status_t orvane_applier_interim_commit(xelt_t* gh, void* trx_handle)
{
    return call(gh, "applier_interim_commit", Classes{ov::LOG_ERROR, XELT_NODE_FAIL},
                [&](ReplicatorSMM& r) {
                    if (trx_handle == nullptr) return XELT_TRX_MISSING;
                    auto& trx = *static_cast<TrxHandle*>(trx_handle);
                    if (r.co_mode() != orvane::CommitOrder::BYPASS)
                        r.commit_monitor().leave(orvane::CommitOrder(trx, r.co_mode()));
                    // Set only after leave() has returned; if leave() throws, the mark stays off
                    // and post commit tries again. In BYPASS nothing is left, but the mark is
                    // still kept.
                    trx.mark_interim_committed(true);
                    return XELT_OK;
                });
}

xelt_status_t orvane_applier_post_commit(xelt_t* gh, void* trx_handle)
{
    return call(gh, "applier_post_commit", Classes{ov::LOG_ERROR, XELT_NODE_FAIL},
                [&](ReplicatorSMM& r) {
                    if (trx_handle == nullptr) return XELT_TRX_MISSING;
                    auto& trx = *static_cast<TrxHandle*>(trx_handle);
                    // Leaves exactly once, whether or not interim commit left already.
                    if (!trx.is_interim_committed() &&
                        r.co_mode() != orvane::CommitOrder::BYPASS)
                        r.commit_monitor().leave(
                            orvane::CommitOrder(trx, r.co_mode()));
                    // Ends the cycle. With interim commit: enter, leave, mark on, then here no
                    // second leave and mark off. Without it: enter, then leave here, and the mark
                    // was off all along.
                    trx.mark_interim_committed(false);
                    return XELT_OK;
                });
}

// ---- total-order isolation and preordered write sets ------------------------------

xelt_status_t orvane_to_execute_start(xelt_t* gh, xelt_conn_id_t conn_id, const xelt_key_t* keys,
                                      size_t keys_num, const xelt_buf_t* data, size_t count,
                                      xelt_trx_meta_t* meta)
{
    Classes const on_error{ov::LOG_WARN, XELT_CONN_FAIL};
    return call(gh, "to_execute_start", on_error, [&](ReplicatorSMM& r) {
        // The registry's connection entry holds the handle: no reference of our own.
        TrxHandle* const    trx = r.local_conn_trx(conn_id, true);
        // The inner boundary turns an exception into a status, so the discard below runs for
        // thrown failures as well. With the outer one alone, an exception would skip it and leave
        // a half-built handle under this connection id. The lock lives inside the lambda and is
        // released before the discard.
        xelt_status_t const st  = ov::c_boundary(
            [&]() -> xelt_status_t {
                TrxHandleLock lock(*trx);
                // Keys and data are added with copy off: the server's buffers are used where they
                // lie, and replicate() follows within this same call.
                append_keys(r, *trx, keys, keys_num, XELT_KEY_EXCLUSIVE, false);
                append_ordered(*trx, data, count, false);
                trx->set_flags(TrxHandle::F_COMMIT | TrxHandle::F_ISOLATION);
                xelt_status_t s = r.replicate(trx, meta);
                if (s == XELT_OK) s = r.to_isolation_begin(trx, meta);
                return s;
            },
            on_error);
        // On success the handle stays registered under conn_id, where to_execute_end looks for it.
        if (st != XELT_OK) r.discard_local_conn_trx(conn_id);
        return st;
    });
}

xelt_status_t orvane_to_execute_end(xelt_t* gh, xelt_conn_id_t conn_id)
{
    Classes const on_error{ov::LOG_WARN, XELT_CONN_FAIL};
    return call(gh, "to_execute_end", on_error, [&](ReplicatorSMM& r) {
        // Does not create: an end without a successful start finds nothing and gets XELT_WARNING.
        TrxHandle* const trx = r.local_conn_trx(conn_id, false);
        if (trx == nullptr) {
            entry::log_line(ov::LOG_WARN, "Could not find local connection object for " +
                                              std::to_string(conn_id));
            return XELT_WARNING;
        }
        xelt_status_t const st = ov::c_boundary(
            [&]() -> xelt_status_t {
                TrxHandleLock lock(*trx);
                return r.to_isolation_end(trx);
            },
            on_error);
        // Discards whatever the outcome, exceptions included, thanks to the inner boundary.
        // Otherwise the connection's next isolated operation would find the old handle.
        r.discard_local_conn_trx(conn_id);
        return st;
    });
}

xelt_status_t orvane_preordered_collect(xelt_t* gh, xelt_po_handle_t* handle,
                                        const xelt_buf_t* data, size_t count, xelt_bool_t copy)
{
    return call(gh, "preordered_collect", Classes{ov::LOG_WARN, XELT_TRX_FAIL},
                [&](ReplicatorSMM& r) {
                    if (handle == nullptr) return XELT_TRX_FAIL;
                    // No registry transaction is involved, hence neither TrxRef nor lock: the
                    // server's own handle connects the collect calls with the commit.
                    return r.preordered_collect(*handle, data, count, copy);
                });
}

xelt_status_t orvane_preordered_commit(xelt_t* gh, xelt_po_handle_t* handle,
                                       const xelt_uuid_t* source_id, uint32_t flags, int pa_range,
                                       xelt_bool_t commit)
{
    return call(gh, "preordered_commit", Classes{ov::LOG_WARN, XELT_TRX_FAIL},
                [&](ReplicatorSMM& r) {
                    // Both pointers are dereferenced in the call below, so a null in either is
                    // refused first, with the status this entry also uses for exceptions.
                    if (handle == nullptr || source_id == nullptr) return XELT_TRX_FAIL;
                    return r.preordered_commit(*handle, *source_id, flags, pa_range, commit);
                });
}

// ---- state transfer -------------------------------------------------------------

xelt_status_t orvane_sst_sent(xelt_t* gh, const xelt_gtid_t* state_id, int rcode)
{
    return call(gh, "sst_sent", Classes{ov::LOG_ERROR, XELT_NODE_FAIL}, [&](ReplicatorSMM& r) {
        // Without a state id there is nothing to report, even when rcode already tells of a failed
        // transfer.
        if (state_id == nullptr) return XELT_NODE_FAIL;
        return r.sst_sent(*state_id, rcode);
    });
}

xelt_status_t orvane_sst_received(xelt_t* gh, const xelt_gtid_t* state_id, const void* state,
                                  size_t state_len, int rcode)
{
    return call(gh, "sst_received", Classes{ov::LOG_ERROR, XELT_NODE_FAIL},
                [&](ReplicatorSMM& r) {
                    if (state_id == nullptr) return XELT_NODE_FAIL;
                    return r.sst_received(*state_id, state, state_len, rcode);
                });
}

xelt_status_t orvane_snapshot(xelt_t* /* gh */, const void* /* msg */, size_t /* msg_len */,
                              const char* /* donor_spec */)
{
    return XELT_NOT_IMPLEMENTED;
}

// ---- status ---------------------------------------------------------------------

namespace {

// A failure of a status entry: one line, no result.
struct LogOnly {
    // The 0 only gives call<int>() a value to return; the void entries that use this handler throw
    // it away.
    int operator()(const CaughtException& e) const noexcept
    {
        if (ov::is_std_exception(e)) entry::log_line(ov::LOG_ERROR, e.what);
        else entry::log_line(ov::LOG_FATAL, "non-standard exception");
        return 0;
    }
};

} // namespace

xelt_stats_var* orvane_stats_get(xelt_t* gh)
{
    return call<xelt_stats_var*>(
        gh, "stats_get", nullptr,
        [](const CaughtException& e) -> xelt_stats_var* {
            (void)LogOnly()(e);
            // Null covers both a missing replicator and a failure, so the server must check before
            // reading the array.
            return nullptr;
        },
        [&](ReplicatorSMM& r) { return const_cast<xelt_stats_var*>(r.stats_get()); });
}

void orvane_stats_free(xelt_t* /* gh */, xelt_stats_var* stats)
{
    // The block is self-contained: it outlives the provider if need be.
    ReplicatorSMM::stats_free(stats);
}

void orvane_stats_reset(xelt_t* gh)
{
    (void)call<int>(gh, "stats_reset", 0, LogOnly(), [&](ReplicatorSMM& r) {
        r.stats_reset();
        return 0;
    });
}

void orvane_fetch_pfs_info(xelt_t* gh, xelt_node_info_t* nodes, uint32_t size)
{
    (void)call<int>(gh, "fetch_pfs_info", 0, LogOnly(), [&](ReplicatorSMM& r) {
        // A null array is skipped quietly and does not count as a failure.
        if (nodes != nullptr) r.fetch_pfs_info(nodes, size);
        return 0;
    });
}

// ---- flow of the node -----------------------------------------------------------

xelt_seqno_t orvane_pause(xelt_t* gh)
{
    // A failure is a negated error number in place of the paused position.
    return call<xelt_seqno_t>(
        gh, "pause", -EBADFD,
        [](const CaughtException& e) -> xelt_seqno_t {
            if (!ov::is_std_exception(e)) {
                entry::log_line(ov::LOG_FATAL, "non-standard exception");
                return -ENOTRECOVERABLE;
            }
            entry::log_line(ov::LOG_ERROR, e.what);
            // The error number is used only when positive. An exception with EAGAIN (11 on Linux)
            // gives -11, while one with 0 gives -EINVAL: negating 0 would return 0, which does not
            // read as an error.
            return e.kind == CaughtException::OV_EXCEPTION && e.err > 0 ? -xelt_seqno_t(e.err)
                                                                        : -EINVAL;
        },
        [&](ReplicatorSMM& r) { return r.pause(); });
}

xelt_status_t orvane_resume(xelt_t* gh)
{
    return call(gh, "resume", Classes{ov::LOG_ERROR, XELT_NODE_FAIL}, [&](ReplicatorSMM& r) {
        r.resume();
        return XELT_OK;
    });
}

xelt_status_t orvane_desync(xelt_t* gh)
{
    // A failure here is XELT_TRX_FAIL, while resume and resync report XELT_NODE_FAIL.
    return call(gh, "desync", Classes{ov::LOG_ERROR, XELT_TRX_FAIL}, [&](ReplicatorSMM& r) {
        r.desync();
        return XELT_OK;
    });
}

xelt_status_t orvane_resync(xelt_t* gh)
{
    return call(gh, "resync", Classes{ov::LOG_ERROR, XELT_NODE_FAIL}, [&](ReplicatorSMM& r) {
        r.resync();
        return XELT_OK;
    });
}

// ---- group-wide locks: not provided ---------------------------------------------

xelt_status_t orvane_lock(xelt_t* /* gh */, const char* /* name */, xelt_bool_t /* shared */,
                          uint64_t /* owner */, int64_t /* timeout */)
{
    return XELT_NOT_IMPLEMENTED;
}

xelt_status_t orvane_unlock(xelt_t* /* gh */, const char* /* name */, uint64_t /* owner */)
{
    // Succeeds although lock() is not implemented: no lock can have been granted, so there is
    // nothing to release.
    return XELT_OK;
}

xelt_bool_t orvane_is_locked(xelt_t* /* gh */, const char* /* name */, uint64_t* /* owner */,
                             xelt_uuid_t* /* node */)
{
    // owner and node are left unwritten, so the caller may not read them after this answer.
    return false;
}

// ---- the table and the loader ---------------------------------------------------

namespace orvane {

// The initialiser is positional and must follow the field order of xelt_t exactly. Many entries
// share a signature, such as resume, desync and resync, so two swapped lines would still compile
// and send the server's calls to the wrong function.
const xelt_t orvane_str = {
    XELT_INTERFACE_VERSION,
    &orvane_init,
    &orvane_capabilities,
    &orvane_parameters_set,
    &orvane_parameters_get,
    &orvane_connect,
    &orvane_disconnect,
    &orvane_recv,
    &orvane_replicate,
    &orvane_pre_commit,
    &orvane_replicate_pre_commit,
    &orvane_interim_commit,
    &orvane_post_commit,
    &orvane_applier_pre_commit,
    &orvane_applier_interim_commit,
    &orvane_applier_post_commit,
    &orvane_post_rollback,
    &orvane_replay_trx,
    &orvane_abort_pre_commit,
    &orvane_append_key,
    &orvane_append_data,
    &orvane_causal_read,
    &orvane_free_connection,
    &orvane_to_execute_start,
    &orvane_to_execute_end,
    &orvane_preordered_collect,
    &orvane_preordered_commit,
    &orvane_sst_sent,
    &orvane_sst_received,
    &orvane_snapshot,
    &orvane_stats_get,
    &orvane_stats_free,
    &orvane_stats_reset,
    &orvane_fetch_pfs_info,
    &orvane_pause,
    &orvane_resume,
    &orvane_desync,
    &orvane_resync,
    &orvane_lock,
    &orvane_unlock,
    &orvane_is_locked,
    "Orvane",
    "1.0.0(r" ORV_SOURCE_REVISION ")",
    "Orvane project",
    &orvane_tear_down,
    nullptr, // dlh: the server's
    nullptr, // ctx: set by init
};

} // namespace orvane

// Overwrites the server's whole struct, so dlh and ctx both become null and the server can set dlh
// only after this returns. The result is 0 or a positive error number, not an xelt_status_t.
extern "C" int xelt_loader(xelt_t* hptr)
{
    if (hptr == nullptr) return EINVAL;
    *hptr = orvane::orvane_str;
    return 0;
}
