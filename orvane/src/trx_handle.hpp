// orvane::TrxHandle: the one object through which the provider sees a transaction, a
// local one being built by a server connection or a received one parsed from a delivered
// buffer (trx_handle_parse.cpp).  A handle lives in a block of a memory pool, is counted
// by references and goes back to its pool with the last unref(), in whatever thread; a
// local handle of version 3 or 4 carries its write-set writer and the writer's first
// record-set memory in the same block.  The handle owns its write sets, its old-format
// collection and its state machine; it borrows the delivered buffer it was parsed from.
// Thread safety: ref()/unref() are safe for concurrent use; everything else is changed
// only by the thread that holds the handle's mutex (or the one receive loop that owns a
// received handle): externally synchronized.
#ifndef ORVANE_TRX_HANDLE_HPP
#define ORVANE_TRX_HANDLE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

#include "key_data.hpp"
#include "key_set.hpp"
#include "mapped_buffer.hpp"
#include "ov_atomic.hpp"
#include "ov_buffer.hpp"
#include "ov_mempool.hpp"
#include "ov_mutex.hpp"
#include "ov_rset.hpp"
#include "trx_fsm.hpp"
#include "write_set.hpp"
#include "write_set_ng.hpp"
#include "xelt.h"

namespace orvane {

// An entry of certification's old-format key index.  Defined, with the two functors
// below, by that index: the handle only keeps and empties the map of its records.
class KeyEntryOS;
struct KeyEntryPtrHash {
    size_t operator()(const KeyEntryOS* entry) const;
};
struct KeyEntryPtrEqualAll {
    bool operator()(const KeyEntryOS* left, const KeyEntryOS* right) const;
};

class TrxHandle : public TrxHandleStates {
public:
    enum Flags : uint32_t {
        F_COMMIT      = 1 << 0,
        F_ROLLBACK    = 1 << 1,
        F_OOC         = 1 << 2,
        F_MAC_HEADER  = 1 << 3,
        F_MAC_PAYLOAD = 1 << 4,
        F_ANNOTATION  = 1 << 5,
        F_ISOLATION   = 1 << 6,
        F_PA_UNSAFE   = 1 << 7,
        F_PREORDERED  = 1 << 8
    };

    // First protocol version that uses the write sets of versions 3 and 4.
    static constexpr int WS_NG_VERSION = WriteSetNG::VER3;
    // Old-format collections move to a mapped file above this.
    static constexpr size_t COLLECTION_THRESHOLD = 1 << 20;

    // Provider interface flags (1 commit, 2 rollback, 4 isolation, 8 PA unsafe) to
    // handle flags; other bits are dropped.
    static uint32_t xelt_flags_to_trx_flags(uint32_t flags)
    {
        uint32_t const ret = (flags & (XELT_FLAG_COMMIT | XELT_FLAG_ROLLBACK)) |
                             ((flags & (XELT_FLAG_ISOLATION | XELT_FLAG_PA_UNSAFE)) << 4);
        return ret & 0xFF;
    }
    // The reverse: only the four flags above are passed on.
    static uint32_t trx_flags_to_xelt_flags(uint32_t flags)
    {
        return (flags & (F_COMMIT | F_ROLLBACK)) | ((flags & (F_ISOLATION | F_PA_UNSAFE)) >> 4);
    }
    // Write-set header flags to handle flags; header bits above bit 3 are dropped.
    static uint32_t wsng_flags_to_trx_flags(uint16_t flags)
    {
        return xelt_flags_to_trx_flags(flags);
    }

    struct Params {
        Params(const std::string& working_dir, int version, KeySet::Version key_format,
               ov::RecordSet::Version record_set_ver = ov::RecordSet::VER2,
               int max_write_set_size = int(WriteSetNG::MAX_SIZE))
            : working_dir_(working_dir), version_(version), key_format_(key_format),
              record_set_ver_(record_set_ver), max_write_set_size_(max_write_set_size)
        {}

        std::string            working_dir_;
        int                    version_;
        KeySet::Version        key_format_;
        ov::RecordSet::Version record_set_ver_;
        int                    max_write_set_size_;
    };

    // Parameters of received handles: ".", version -1, FLAT16A, record sets VER2,
    // 2147483647 bytes.
    static const Params Defaults;

    typedef ov::MemPool<true> LocalPool;
    typedef ov::MemPool<true> SlavePool;

    // Block size of the local pool: the largest multiple of the page size not above
    // 8192 bytes, or one page when the page is larger.
    static size_t LOCAL_STORAGE_SIZE();

    // The two-byte MAC field of the old envelope; it carries no data of its own.
    class Mac {
    public:
        Mac() = default;
        size_t serial_size() const { return 2; }
        // Writes a MAC of type 0 without body.
        size_t serialize(ov::byte_t* buf, size_t buflen, size_t offset) const;
        // Skips the MAC at offset and its body; returns the offset after them.  A
        // non-zero type is logged at WARN.  ov::SerializationException when the field or
        // the body runs past buflen.
        size_t unserialize(const ov::byte_t* buf, size_t buflen, size_t offset);
    };

    // Certification's records of the old-format key prefixes this transaction stored:
    // entry -> (full key, shared).
    typedef std::unordered_map<KeyEntryOS*, std::pair<bool, bool>, KeyEntryPtrHash,
                               KeyEntryPtrEqualAll>
        CertKeySet;

    // Old envelope (protocol versions 0 to 2), little-endian:
    //   0 version << 24 | flags & 0xFF (32) | 4 source UUID (16) | 20 conn_id (64)
    //   28 trx_id (64) | 36 last seen (64) | 44 timestamp (64)
    //   52 with F_ANNOTATION: length n (32), n bytes
    //   next with F_MAC_HEADER or F_MAC_PAYLOAD: 16-bit MAC (low byte body length,
    //   high byte type), then the body | rest: the old write set
    static constexpr size_t ENV_SOURCE_OFF    = 4;
    static constexpr size_t ENV_CONN_OFF      = 20;
    static constexpr size_t ENV_TRX_OFF       = 28;
    static constexpr size_t ENV_LAST_SEEN_OFF = 36;
    static constexpr size_t ENV_TIMESTAMP_OFF = 44;
    static constexpr size_t ENV_FIXED_SIZE    = 52;

    // A local handle in a block of `pool` with one reference.  `params` must outlive the
    // handle (its collection and writer keep the working directory by reference); the
    // pool must outlive the handle too (the local registry keeps its pool alive through
    // the handles it created).  For params.version_ above 2 the writer is built as well;
    // a write-set version other than 3 or 4 fails with EPROTO, an EMPTY key format with
    // EINVAL.  On failure nothing is left allocated.
    [[nodiscard]] static TrxHandle* New(LocalPool& pool, const Params& params,
                                        const xelt_uuid_t& source_id, xelt_conn_id_t conn_id,
                                        xelt_trx_id_t trx_id);
    // The same in a pool shared with the caller: the pool lives at least until this
    // handle is released.
    [[nodiscard]] static TrxHandle* New(const std::shared_ptr<LocalPool>& pool,
                                        const Params& params, const xelt_uuid_t& source_id,
                                        xelt_conn_id_t conn_id, xelt_trx_id_t trx_id);
    // A received handle (Defaults) in a block of `pool`, which must outlive it; parse a
    // buffer into it with unserialize().  The pool's blocks must hold a handle (EINVAL).
    [[nodiscard]] static TrxHandle* New(SlavePool& pool);

    TrxHandle(const TrxHandle&)            = delete;
    TrxHandle& operator=(const TrxHandle&) = delete;

    void ref() { ++refcnt_; }
    // The call that drops the last reference destroys the handle (joining a running
    // payload check) and returns its block to the pool.
    void unref()
    {
        if (--refcnt_ == 0) release();
    }
    int refcnt() const { return refcnt_(); }

    void lock() const OV_ACQUIRE(mutex_) { mutex_.lock(); }
    void unlock() const OV_RELEASE(mutex_) { mutex_.unlock(); }
    // Takes the mutex only when it is free, without waiting and beside the
    // instrumentation (which has no such operation), as the monitors' own waits on it do;
    // such a hold ends with unlock_tried().
    // (The analysis cannot see the POSIX calls on the mutex's handle.)
    [[nodiscard]] bool try_lock() const OV_TRY_ACQUIRE(true, mutex_) OV_NO_THREAD_SAFETY_ANALYSIS
    {
        return pthread_mutex_trylock(&mutex_.impl()) == 0;
    }
    void unlock_tried() const OV_RELEASE(mutex_) OV_NO_THREAD_SAFETY_ANALYSIS
    {
        pthread_mutex_unlock(&mutex_.impl());
    }

    int  version() const { return version_; }
    bool new_version() const { return version_ >= WS_NG_VERSION; }

    const xelt_uuid_t& source_id() const { return source_id_; }
    xelt_trx_id_t      trx_id() const { return trx_id_; }
    xelt_conn_id_t     conn_id() const { return conn_id_; }
    bool               is_local() const { return local_; }
    bool               is_certified() const { return certified_; }
    bool               is_committed() const { return committed_; }
    bool               is_interim_committed() const { return interim_committed_; }
    State              state() const { return state_(); }
    int64_t            vexa_handle() const { return vexa_handle_; }
    const void*        action() const { return action_; }
    xelt_seqno_t       local_seqno() const { return local_seqno_; }
    xelt_seqno_t       global_seqno() const { return global_seqno_; }
    xelt_seqno_t       last_seen_seqno() const { return last_seen_seqno_; }
    xelt_seqno_t       depends_seqno() const { return depends_seqno_; }
    int64_t            timestamp() const { return timestamp_; }
    uint32_t           flags() const { return write_set_flags_; }
    bool               exit_loop() const { return exit_loop_; }

    const ov::Buffer&   annotation() const { return annotation_; }
    const WriteSet&     write_set() const { return write_set_; }
    const WriteSetIn&   write_set_in() const { return write_set_in_; }
    MappedBuffer&       write_set_collection() { return write_set_collection_; }
    const MappedBuffer& write_set_collection() const { return write_set_collection_; }
    CertKeySet&         cert_keys() { return cert_keys_; }
    const CertKeySet&   cert_keys() const { return cert_keys_; }

    bool has_mac() const { return write_set_flags_ & (F_MAC_HEADER | F_MAC_PAYLOAD); }
    bool has_annotation() const { return write_set_flags_ & F_ANNOTATION; }
    bool is_toi() const { return write_set_flags_ & F_ISOLATION; }
    bool pa_unsafe() const { return write_set_flags_ & F_PA_UNSAFE; }
    bool preordered() const { return write_set_flags_ & F_PREORDERED; }

    void set_conn_id(xelt_conn_id_t id) { conn_id_ = id; }
    void set_vexa_handle(int64_t h) { vexa_handle_ = h; }
    // Once asked to exit, the receive loop stays asked: the flag is OR-ed.
    void set_exit_loop(bool b) { exit_loop_ = exit_loop_ || b; }
    void set_depends_seqno(xelt_seqno_t s) { depends_seqno_ = s; }
    void mark_committed() { committed_ = true; }
    void mark_interim_committed(bool b) { interim_committed_ = b; }

    // Checked state change: a transition the table lacks logs at FATAL and aborts.
    void set_state(State s) { state_.shift_to(s); }
    void shift_to(State s) { state_.shift_to(s); }

    // Also sets the writer's header flags (versions 3 and 4, while it exists).
    void set_flags(uint32_t flags);
    // Also writes the last-seen field of the writer's header (versions 3 and 4).
    void set_last_seen_seqno(xelt_seqno_t s);
    // With F_PREORDERED also last seen = global - 1.
    void set_received(const void* action, xelt_seqno_t local_seqno, xelt_seqno_t global_seqno);
    // An already ordered write set of version 3 or 4: global seqno and dependency from
    // its header.
    void set_received_from_ws();
    // Versions 3 and 4 write the global seqno and the parallel-applying range into the
    // received header first.
    void mark_certified();

    // The key's version must be the handle's (EINVAL "key version '<k>' does not match
    // to trx version' <v>'"; nothing changes then).
    void append_key(const KeyData& key);
    // Only ordered data is kept.  Versions 3 and 4 reference the bytes unless `store`;
    // such bytes must stay unchanged until the write set has been sent.
    void append_data(const void* data, size_t size, xelt_data_type_t type, bool store);

    // The writer in the handle's block; valid only while it lives (EPERM otherwise).
    WriteSetOut& write_set_out();
    bool         has_write_set_out() const { return wso_; }
    // Destroys the writer (versions 3 and 4); later calls do nothing.
    void release_write_set_out();

    // Versions 0 to 2: serializes the envelope and the old write set into the
    // collection and empties the write set, when the write set holds at least mem_limit
    // bytes (always for 0).
    void flush(size_t mem_limit);
    // Writes the envelope at the collection's start (sizing an empty collection first).
    void prepare_write_set_collection();
    // Copies `size` bytes after the collection's end.
    void append_write_set(const void* data, size_t size);
    // The old write set after the envelope: the received one, or the local collection's
    // (fatal "Write set buffer not populated" while it is shorter than the envelope).
    std::pair<const ov::byte_t*, size_t> write_set_buffer() const;
    // Versions 0 to 2: empties the old write set and the collection.
    void clear();
    // Versions 3 and 4: the received write set's size; 0 to 2: the envelope's size.
    size_t size() const;

    // Calls apply_cb once per data buffer, in order; a result other than
    // XELT_CB_SUCCESS stops it with orvane::ApplyException "Failed to apply app buffer:
    // seqno: <g>, status: <r>".  A write set whose payload check failed is refused with
    // EINVAL "Writeset checksum failed" before anything is applied.
    void apply(void* recv_ctx, xelt_apply_cb_t apply_cb, const xelt_trx_meta_t& meta);
    // Passes the unordered records from the reader's current position; nothing for a
    // null callback or versions below 3.  Results are ignored.
    void unordered(void* recv_ctx, xelt_unordered_cb_t unordered_cb);
    // Adds the received write set's key count and its key, data and unordered set sizes.
    void update_stats(ov::Atomic<long long>& kc, ov::Atomic<long long>& kb,
                      ov::Atomic<long long>& db, ov::Atomic<long long>& ub);
    // Waits for the payload check of a received write set of version 3 or 4; EINVAL
    // "Writeset checksum failed" when it failed.  Nothing for other handles.
    void verify_checksum();

    // The old envelope.  serialize() writes it at offset and returns the offset after
    // it; a field that does not fit throws ov::SerializationException (the UUID
    // ov::UUIDSerializeException).  An annotation above 4294967295 bytes throws
    // ov::RepresentationException in both.
    size_t serial_size() const;
    size_t serialize(ov::byte_t* buf, size_t buflen, size_t offset) const;
    // Parses a whole delivered buffer of any protocol version into the handle, always
    // from buf[0] (offset is not used); returns buflen.  The buffer must outlive the
    // handle.  Refuses what it cannot read with ov::Exception after a FATAL diagnostic;
    // the handle may then be partly filled and is to be released.
    size_t unserialize(const ov::byte_t* buf, size_t buflen, size_t offset);

private:
    // Local handle.
    TrxHandle(LocalPool& pool, const Params& params, const xelt_uuid_t& source_id,
              xelt_conn_id_t conn_id, xelt_trx_id_t trx_id,
              const std::shared_ptr<LocalPool>& keeper);
    // Received handle.
    explicit TrxHandle(SlavePool& pool);
    ~TrxHandle();

    static TrxHandle* new_local(LocalPool& pool, const std::shared_ptr<LocalPool>& keeper,
                                const Params& params, const xelt_uuid_t& source_id,
                                xelt_conn_id_t conn_id, xelt_trx_id_t trx_id);
    void release();
    void destroy_write_set_out();
    ov::byte_t* block() { return reinterpret_cast<ov::byte_t*>(this); }

    void unserialize_envelope(const ov::byte_t* buf, size_t buflen);
    void unserialize_ws_ng(const ov::byte_t* buf, size_t buflen);
    // True when the data, unordered and annotation sets of the reader may be read.
    bool payload_ready() const;

    friend std::ostream& operator<<(std::ostream& os, const TrxHandle& trx);
    friend class TrxHandleLock; // names mutex_ in its annotations

    xelt_uuid_t                          source_id_;
    xelt_conn_id_t                       conn_id_;
    xelt_trx_id_t                        trx_id_;
    ov::MutexWithPFS                     mutex_;
    MappedBuffer                         write_set_collection_;
    Fsm                                  state_;
    xelt_seqno_t                         local_seqno_;
    xelt_seqno_t                         global_seqno_;
    xelt_seqno_t                         last_seen_seqno_;
    xelt_seqno_t                         depends_seqno_;
    int64_t                              timestamp_;
    WriteSet                             write_set_;
    WriteSetIn                           write_set_in_;
    ov::Buffer                           annotation_;
    CertKeySet                           cert_keys_;
    std::pair<const ov::byte_t*, size_t> write_set_buffer_;
    ov::MemPool<true>&                   mem_pool_;
    // Set for handles of a shared local pool: keeps the pool alive until this handle's
    // block is back in it.
    std::shared_ptr<LocalPool>           pool_keeper_;
    const void*                          action_;
    int64_t                              vexa_handle_;
    int                                  version_;
    ov::Atomic<int>                      refcnt_;
    uint32_t                             write_set_flags_;
    bool                                 local_;
    bool                                 certified_;
    bool                                 committed_;
    bool                                 interim_committed_;
    bool                                 exit_loop_;
    bool                                 wso_;
    // The reader's payload check has been joined (or ran in the parsing thread).
    bool                                 payload_checked_;
    Mac                                  mac_;
};

static_assert(TrxHandle::F_COMMIT == XELT_FLAG_COMMIT &&
                  TrxHandle::F_ROLLBACK == XELT_FLAG_ROLLBACK,
              "commit and rollback keep the interface's bits");
static_assert(TrxHandle::F_PREORDERED == 256 && TrxHandle::F_PA_UNSAFE == 128 &&
                  TrxHandle::F_ISOLATION == 64 && TrxHandle::F_ANNOTATION == 32,
              "handle flag values");
static_assert(TrxHandle::ENV_SOURCE_OFF + sizeof(xelt_uuid_t) == TrxHandle::ENV_CONN_OFF &&
                  TrxHandle::ENV_CONN_OFF + 8 == TrxHandle::ENV_TRX_OFF &&
                  TrxHandle::ENV_TRX_OFF + 8 == TrxHandle::ENV_LAST_SEEN_OFF &&
                  TrxHandle::ENV_LAST_SEEN_OFF + 8 == TrxHandle::ENV_TIMESTAMP_OFF &&
                  TrxHandle::ENV_TIMESTAMP_OFF + 8 == TrxHandle::ENV_FIXED_SIZE,
              "old envelope layout");

// "source: <uuid> version: <v> local: <0|1> state: <s> flags: <f> conn_id: <c> trx_id:
// <t> seqnos (l: <l>, g: <g>, s: <s>, d: <d>, ts: <ts>)", ids as signed numbers, then
// the received write set's annotation when it has one.
std::ostream& operator<<(std::ostream& os, const TrxHandle& trx);

// Holds a handle's mutex from construction to destruction; the handle must outlive it.
class OV_SCOPED_CAPABILITY TrxHandleLock {
public:
    explicit TrxHandleLock(TrxHandle& trx) OV_ACQUIRE(trx.mutex_) : trx_(trx) { trx_.lock(); }
    ~TrxHandleLock() OV_RELEASE() { trx_.unlock(); }

    TrxHandleLock(const TrxHandleLock&)            = delete;
    TrxHandleLock& operator=(const TrxHandleLock&) = delete;

private:
    TrxHandle& trx_;
};

} // namespace orvane

#endif // ORVANE_TRX_HANDLE_HPP
