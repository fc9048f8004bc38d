// Local transaction registry: lookups, creation and discards under the map mutexes, and
// the shutdown that waits for server threads to discard their handles.

#include "wsdb.hpp"

#include <pthread.h>

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_sleep.hpp"

namespace orvane {

namespace {

constexpr int LOCAL_POOL_RESERVE = 512;
// Bounds the destructor's wait: with the default release_wait of one second, a handle that is
// never discarded delays shutdown by about five seconds, not forever.
constexpr int RELEASE_ROUNDS     = 5;

// Key of the handles created with the undefined transaction id.
uint64_t thread_key() { return uint64_t(pthread_self()); }

} // namespace

Wsdb::Wsdb(std::chrono::milliseconds const release_wait)
    : trx_pool_(std::make_shared<TrxHandle::LocalPool>(int(TrxHandle::LOCAL_STORAGE_SIZE()),
                                                       LOCAL_POOL_RESERVE, "LocalTrxHandle")),
      trx_map_(), conn_trx_map_(), trx_mutex_(XELT_PFS_INSTR_TAG_WSDB_TRX_MUTEX), conn_map_(),
      conn_mutex_(XELT_PFS_INSTR_TAG_WSDB_CONN_MUTEX), release_wait_(release_wait)
{}

// Waits for listed handles, drops the registry's references map by map, then reports handles that
// still keep the pool alive. No mutex is held between rounds, so server threads can get into the
// discard methods while this one sleeps. Handles listed by thread do not prolong the wait, because
// trx_map_size() counts just those with a transaction id.
Wsdb::~Wsdb()
{
    log_debug << "wsdb trx map usage " << trx_map_size() << " conn query map usage "
              << conn_map_size();
    log_debug << *trx_pool_;

    // Server threads still inside the provider get the chance to discard their own.
    for (int i = 0; i < RELEASE_ROUNDS && (trx_map_size() > 0 || conn_map_size() > 0); ++i) {
        log_info << "giving timeslice for connection/transaction handle" << " to get released";
        // The period is built from a nanosecond count, so the milliseconds are converted first:
        // 1000 ms becomes 1000000000.
        ov::sleep_for(ov::datetime::Period(
            std::chrono::duration_cast<std::chrono::nanoseconds>(release_wait_).count()));
    }

    {
        // Dropping the registry's reference frees a handle only if no caller took one through
        // get_trx(); otherwise the caller's last unref() does.
        ov::Lock lock(trx_mutex_);
        for (const auto& e : trx_map_) e.second->unref();
        for (const auto& e : conn_trx_map_) e.second->unref();
        trx_map_.clear();
        conn_trx_map_.clear();
    }
    {
        ov::Lock lock(conn_mutex_);
        for (const auto& e : conn_map_) {
            if (e.second.trx_ != nullptr) e.second.trx_->unref();
        }
        conn_map_.clear();
    }

    // The registry's own share is subtracted: a use count of 3 here means two handles are still
    // out. The pool member is released after this body, so the count must be read before that.
    long const holders = trx_pool_.use_count() - 1;
    if (holders > 0) {
        log_warn << holders << " local transaction handle(s) outlive the registry; their pool "
                 << "is freed with the last of them";
    }
}

// Returns a handle whose single reference belongs to the map. The key is chosen as in get_trx()
// and discard_trx(): the calling thread for the undefined id, the id itself otherwise. The three
// must agree, or a listed handle could not be found again.
TrxHandle* Wsdb::create_trx(const TrxHandle::Params& params, const xelt_uuid_t& source_id,
                            xelt_trx_id_t const trx_id)
{
    TrxHandle* const trx =
        TrxHandle::New(trx_pool_, params, source_id, XELT_CONN_ID_UNDEFINED, trx_id);
    bool inserted;
    // Until the map has taken the pointer nobody else knows the handle, so a failed allocation in
    // emplace must give it back here.
    try {
        inserted = trx_id == XELT_TRX_ID_UNDEFINED
                       ? conn_trx_map_.emplace(thread_key(), trx).second
                       : trx_map_.emplace(trx_id, trx).second;
    } catch (...) {
        trx->unref();
        throw;
    }
    // get_trx() has just looked for the key under the same lock, so a duplicate means broken
    // bookkeeping and is treated as fatal. The new handle is released first; the listed one stays
    // untouched.
    if (!inserted) {
        trx->unref();
        ov_throw_fatal;
    }
    return trx;
}

TrxHandle* Wsdb::get_trx(const TrxHandle::Params& params, const xelt_uuid_t& source_id,
                         xelt_trx_id_t const trx_id, bool const create)
{
    // Lookup, creation and the caller's reference in one critical section: a discard in
    // another thread cannot release the handle before the caller holds it.
    ov::Lock   lock(trx_mutex_);
    TrxHandle* trx = nullptr;
    if (trx_id == XELT_TRX_ID_UNDEFINED) {
        auto const i = conn_trx_map_.find(thread_key());
        if (i != conn_trx_map_.end()) trx = i->second;
    } else {
        auto const i = trx_map_.find(trx_id);
        if (i != trx_map_.end()) trx = i->second;
    }
    if (trx == nullptr) {
        if (!create) return nullptr;
        trx = create_trx(params, source_id, trx_id);
    }
    // This is the caller's reference, on top of the map's: a handle created just now leaves with
    // two, one for discard_trx() to drop and one for the caller's own unref().
    trx->ref();
    return trx;
}

// For the undefined id the entry is found by the calling thread, so the discard has to run in the
// thread that created the handle.
void Wsdb::discard_trx(xelt_trx_id_t const trx_id)
{
    TrxHandle* trx = nullptr;
    {
        ov::Lock lock(trx_mutex_);
        if (trx_id == XELT_TRX_ID_UNDEFINED) {
            auto const i = conn_trx_map_.find(thread_key());
            if (i != conn_trx_map_.end()) {
                trx = i->second;
                conn_trx_map_.erase(i);
            }
        } else {
            auto const i = trx_map_.find(trx_id);
            if (i != trx_map_.end()) {
                trx = i->second;
                trx_map_.erase(i);
            }
        }
    }
    // Unlisted, the reference is ours alone; releasing the handle (which may join a
    // payload check) need not stall other lookups.
    if (trx != nullptr) trx->unref();
}

TrxHandle* Wsdb::get_conn_query(const TrxHandle::Params& params, const xelt_uuid_t& source_id,
                                xelt_conn_id_t const conn_id, bool const create)
{
    ov::Lock   lock(conn_mutex_);
    auto const i = conn_map_.find(conn_id);
    if (i == conn_map_.end()) {
        if (!create) return nullptr;
        TrxHandle* const trx =
            TrxHandle::New(trx_pool_, params, source_id, conn_id, XELT_TRX_ID_UNDEFINED);
        // The handle is created before the entry, so a throwing emplace must not leave it without
        // an owner.
        try {
            Conn conn(conn_id);
            conn.trx_ = trx;
            conn_map_.emplace(conn_id, conn);
        } catch (...) {
            trx->unref();
            throw;
        }
        return trx;
    }

    Conn& conn = i->second;
    if (conn.trx_ == nullptr && create) {
        conn.trx_ = TrxHandle::New(trx_pool_, params, source_id, conn_id, XELT_TRX_ID_UNDEFINED);
    }
    return conn.trx_;
}

// Unlists under the lock and releases after it, as discard_trx() does. The entry goes too, so the
// next get_conn_query() with create set starts with a fresh handle.
void Wsdb::discard_conn_query(xelt_conn_id_t const conn_id)
{
    TrxHandle* trx = nullptr;
    {
        ov::Lock   lock(conn_mutex_);
        auto const i = conn_map_.find(conn_id);
        if (i == conn_map_.end()) return;
        trx = i->second.trx_;
        conn_map_.erase(i);
    }
    if (trx != nullptr) trx->unref();
}

// The size may change as soon as the lock is gone, so it suits waiting and diagnostics, not
// decisions about a particular handle.
size_t Wsdb::trx_map_size() const
{
    ov::Lock lock(trx_mutex_);
    return trx_map_.size();
}

size_t Wsdb::conn_map_size() const
{
    ov::Lock lock(conn_mutex_);
    return conn_map_.size();
}

// The two locks are taken one after the other, so the halves may show different moments. Each is
// held while the stream is written, which stalls lookups on a slow stream.
void Wsdb::print(std::ostream& os) const
{
    {
        ov::Lock lock(trx_mutex_);
        os << "trx map:\n";
        for (const auto& e : trx_map_) os << e.first << " " << *e.second << "\n";
    }
    {
        ov::Lock lock(conn_mutex_);
        os << "conn query map:\n";
        for (const auto& e : conn_map_) os << e.first << " ";
    }
    os << "\n";
}

} // namespace orvane
