// Transaction handle: creation in pool blocks, release, building and applying write sets,
// the old envelope and the printed form.  Parsing delivered buffers is in
// trx_handle_parse.cpp.

#include "trx_handle.hpp"

#include <limits>


#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <sstream>

#include "apply_exception.hpp"
#include "ov_abort.h"
#include "ov_date.hpp"
#include "ov_exception.hpp"
#include "ov_serialize.hpp"
#include "ov_uuid.hpp"

namespace orvane {

namespace {

// Rounds n up to a multiple of a, which must not be zero: (13, 8) gives 20 / 8 * 8 = 16, and 16
// stays 16.
constexpr size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// A local handle's block: the handle, the writer, then the writer's reserved storage.
constexpr size_t WSO_OFFSET      = align_up(sizeof(TrxHandle), alignof(WriteSetOut));
constexpr size_t RESERVED_OFFSET = align_up(WSO_OFFSET + sizeof(WriteSetOut),
                                            alignof(std::max_align_t));

// The smallest block LOCAL_STORAGE_SIZE() gives on any page size of 4 KiB or more; the
// writer must leave room for the first record-set pages in it.
static_assert(RESERVED_OFFSET + 1024 <= 8192, "a local handle and its writer fit a block");
// The offsets above are aligned only relative to the start of the block, so the block itself must
// be aligned strictly enough for both objects.
static_assert(alignof(TrxHandle) <= alignof(std::max_align_t) &&
                  alignof(WriteSetOut) <= alignof(std::max_align_t),
              "pool blocks come from operator new");

int64_t realtime_ns() { return ov::datetime::Date::calendar().get_utc(); }

void check_block(int const buf_size, size_t const need)
{
    // The sign is tested first, because a negative size converted to size_t would become huge and
    // pass the comparison.
    if (buf_size < 0 || size_t(buf_size) < need) {
        ov_throw_error(EINVAL) << "Pool blocks of " << buf_size
                               << " bytes cannot hold a transaction handle of " << need;
    }
}

ov_uuid_t to_ov_uuid(const xelt_uuid_t& u)
{
    ov_uuid_t ret;
    std::memcpy(ret.data, u.data, sizeof(ret.data));
    return ret;
}

} // namespace

// Handles created from a slave pool take their working directory and version from these values.
const TrxHandle::Params TrxHandle::Defaults(".", -1, KeySet::FLAT16A, ov::RecordSet::VER2,
                                            int(WriteSetNG::MAX_SIZE));

size_t TrxHandle::LOCAL_STORAGE_SIZE()
{
    static size_t const size = [] {
        size_t const page = ov_page_size();
        size_t const max  = 8192;
        if (page == 0) return max;
        // The result is a whole number of pages: 4096 gives 8192 / 4096 * 4096 = 8192, and a page
        // of 65536 is used as it is.
        return page >= max ? page : max / page * page;
    }();
    return size;
}

// ----------------------------------------------------------------- creation, release

TrxHandle::TrxHandle(LocalPool& pool, const Params& params, const xelt_uuid_t& source_id,
                     xelt_conn_id_t const conn_id, xelt_trx_id_t const trx_id,
                     const std::shared_ptr<LocalPool>& keeper)
    : source_id_(source_id), conn_id_(conn_id), trx_id_(trx_id),
      mutex_(XELT_PFS_INSTR_TAG_TRX_HANDLE_MUTEX),
      write_set_collection_(params.working_dir_, COLLECTION_THRESHOLD),
      state_(trans_map_, S_EXECUTING), local_seqno_(XELT_SEQNO_UNDEFINED),
      global_seqno_(XELT_SEQNO_UNDEFINED), last_seen_seqno_(XELT_SEQNO_UNDEFINED),
      depends_seqno_(XELT_SEQNO_UNDEFINED), timestamp_(realtime_ns()),
      write_set_(params.version_), write_set_in_(), annotation_(), cert_keys_(),
      write_set_buffer_(nullptr, 0), mem_pool_(pool), pool_keeper_(keeper), action_(nullptr),
      vexa_handle_(-1), version_(params.version_), refcnt_(1), write_set_flags_(0),
      local_(true), certified_(false), committed_(false), interim_committed_(false),
      exit_loop_(false), wso_(false), payload_checked_(false), mac_()
{
    // Only versions from WS_NG_VERSION on get a separate writer; older ones collect into
    // write_set_. If anything in this body throws, the destructor does not run, but the members
    // are already complete and are undone by the language.
    if (version_ >= WS_NG_VERSION) {
        WriteSetNG::Version const ver = WriteSetNG::version(version_); // EPROTO above 4
        // A negative limit becomes 0 instead of wrapping to an enormous size_t.
        size_t const max_size =
            params.max_write_set_size_ > 0 ? size_t(params.max_write_set_size_) : 0;
        // The writer is built inside the handle's own block and uses the rest of it as its first
        // storage. The subtraction cannot wrap, because new_local() has checked that the block
        // reaches RESERVED_OFFSET.
        new (block() + WSO_OFFSET)
            WriteSetOut(params.working_dir_, trx_id, params.key_format_,
                        block() + RESERVED_OFFSET, size_t(pool.buf_size()) - RESERVED_OFFSET,
                        0, params.record_set_ver_, ver, DataSet::VER1, DataSet::VER1,
                        max_size);
        // Set only after the constructor has succeeded, so a true wso_ means that a live writer
        // exists at WSO_OFFSET.
        wso_ = true;
    }
}

// A handle of this kind has no writer and no pool keeper: write_set_out() throws EPERM for it, and
// the caller must keep the pool alive until release().
TrxHandle::TrxHandle(SlavePool& pool)
    : source_id_(XELT_UUID_UNDEFINED), conn_id_(XELT_CONN_ID_UNDEFINED),
      trx_id_(XELT_TRX_ID_UNDEFINED), mutex_(XELT_PFS_INSTR_TAG_TRX_HANDLE_MUTEX),
      write_set_collection_(Defaults.working_dir_, COLLECTION_THRESHOLD),
      state_(trans_map_, S_EXECUTING), local_seqno_(XELT_SEQNO_UNDEFINED),
      global_seqno_(XELT_SEQNO_UNDEFINED), last_seen_seqno_(XELT_SEQNO_UNDEFINED),
      depends_seqno_(XELT_SEQNO_UNDEFINED), timestamp_(0), write_set_(Defaults.version_),
      write_set_in_(), annotation_(), cert_keys_(), write_set_buffer_(nullptr, 0),
      mem_pool_(pool), pool_keeper_(), action_(nullptr), vexa_handle_(-1),
      version_(Defaults.version_), refcnt_(1), write_set_flags_(0), local_(false),
      certified_(false), committed_(false), interim_committed_(false), exit_loop_(false),
      wso_(false), payload_checked_(false), mac_()
{}

TrxHandle::~TrxHandle()
{
    // The writer lives in raw storage, so the language does not destroy it. The flag prevents a
    // second destruction after release_write_set_out().
    if (wso_) destroy_write_set_out();
}

TrxHandle* TrxHandle::new_local(LocalPool& pool, const std::shared_ptr<LocalPool>& keeper,
                                const Params& params, const xelt_uuid_t& source_id,
                                xelt_conn_id_t const conn_id, xelt_trx_id_t const trx_id)
{
    // An old-version handle has no writer, so the block only needs to hold the handle itself.
    check_block(pool.buf_size(),
                params.version_ >= WS_NG_VERSION ? RESERVED_OFFSET : sizeof(TrxHandle));
    void* const block = pool.acquire();
    try {
        return new (block) TrxHandle(pool, params, source_id, conn_id, trx_id, keeper);
    } catch (...) {
        // Placement new does not give memory back, so a failed constructor would otherwise cost
        // the pool a block.
        pool.recycle(block);
        throw;
    }
}

TrxHandle* TrxHandle::New(LocalPool& pool, const Params& params, const xelt_uuid_t& source_id,
                          xelt_conn_id_t const conn_id, xelt_trx_id_t const trx_id)
{
    // With an empty keeper the handle holds only a reference to the pool, which must then outlive
    // it.
    return new_local(pool, std::shared_ptr<LocalPool>(), params, source_id, conn_id, trx_id);
}

TrxHandle* TrxHandle::New(const std::shared_ptr<LocalPool>& pool, const Params& params,
                          const xelt_uuid_t& source_id, xelt_conn_id_t const conn_id,
                          xelt_trx_id_t const trx_id)
{
    if (!pool) ov_throw_error(EINVAL) << "No pool for a local transaction handle";
    // Passing the shared pointer on as keeper makes the handle a co-owner of the pool until
    // release().
    return new_local(*pool, pool, params, source_id, conn_id, trx_id);
}

TrxHandle* TrxHandle::New(SlavePool& pool)
{
    check_block(pool.buf_size(), sizeof(TrxHandle));
    void* const block = pool.acquire();
    try {
        return new (block) TrxHandle(pool);
    } catch (...) {
        pool.recycle(block);
        throw;
    }
}

void TrxHandle::release()
{
    // The pool may be kept alive by this handle alone: hold it until the block is back.
    std::shared_ptr<LocalPool> const keeper(std::move(pool_keeper_));
    // Both locals are taken from members before the destructor ends them. After that `this` is
    // only the address of a block, and the keeper is dropped last, once recycle() has returned. No
    // reference count is examined here, and the handle must not be used afterwards.
    ov::MemPool<true>&               pool = mem_pool_;
    this->~TrxHandle();
    pool.recycle(this);
}

WriteSetOut& TrxHandle::write_set_out()
{
    if (!wso_) ov_throw_error(EPERM) << "The transaction has no write-set writer";
    // The writer was created by placement new in bytes belonging to the block, so std::launder is
    // needed to get a valid pointer to it from a plain address.
    return *std::launder(reinterpret_cast<WriteSetOut*>(block() + WSO_OFFSET));
}

void TrxHandle::destroy_write_set_out()
{
    // The accessor throws when no writer exists, so callers test wso_ first. The flag is cleared
    // afterwards, because the accessor needs it.
    write_set_out().~WriteSetOut();
    wso_ = false;
}

void TrxHandle::release_write_set_out()
{
    // Repeated calls do nothing. Once the writer is gone, set_flags() and set_last_seen_seqno()
    // update only the handle, while append_key() and append_data() on a new-version handle throw
    // EPERM.
    if (wso_ && version_ >= WS_NG_VERSION) destroy_write_set_out();
}

// ------------------------------------------------------------------------- setters

void TrxHandle::set_flags(uint32_t const flags)
{
    write_set_flags_ = flags;
    // The writer keeps its own copy of the flags in another encoding, reached through two
    // conversions, so both copies have to change together.
    if (version_ >= WS_NG_VERSION && wso_) {
        write_set_out().set_flags(
            WriteSetNG::xelt_flags_to_ws_flags(trx_flags_to_xelt_flags(flags)));
    }
}

void TrxHandle::set_last_seen_seqno(xelt_seqno_t const s)
{
    if (version_ >= WS_NG_VERSION && wso_) write_set_out().set_last_seen(s);
    last_seen_seqno_ = s;
}

void TrxHandle::set_received(const void* const action, xelt_seqno_t const local_seqno,
                             xelt_seqno_t const global_seqno)
{
    action_       = action;
    local_seqno_  = local_seqno;
    global_seqno_ = global_seqno;
    // A seqno read from a peer's bytes may be anything: no step below the lowest.
    if (preordered()) {
        // A preordered write set gets the seqno just before its own as last seen: global 100 gives
        // 99.
        last_seen_seqno_ = global_seqno > std::numeric_limits<xelt_seqno_t>::min()
                               ? global_seqno - 1
                               : XELT_SEQNO_UNDEFINED;
    }
}

void TrxHandle::set_received_from_ws()
{
    xelt_seqno_t const global = write_set_in_.seqno();
    set_received(nullptr, XELT_SEQNO_UNDEFINED, global);
    xelt_seqno_t depends;
    // The dependency is stored as a distance: global 100 with range 5 gives 95. A range of 120
    // gives -20, and a subtraction that overflows is set to -1; both end up as undefined.
    if (__builtin_sub_overflow(global, xelt_seqno_t(write_set_in_.pa_range()), &depends)) depends = -1;
    depends_seqno_             = depends < 0 ? XELT_SEQNO_UNDEFINED : depends;
}

void TrxHandle::mark_certified()
{
    if (version_ >= WS_NG_VERSION) {
        // The reverse of the calculation in set_received_from_ws(): global 100 and dependency 97
        // give 3. Capping a larger distance can only move the dependency read back to a later
        // seqno, not an earlier one. The global and dependency seqnos must be set before this
        // call.
        int64_t const pa_range =
            depends_seqno_ < 0
                ? 0
                : std::min<int64_t>(global_seqno_ - depends_seqno_, WriteSetNG::MAX_PA_RANGE);
        write_set_in_.set_seqno(global_seqno_, pa_range);
    }
    certified_ = true;
}

// ------------------------------------------------------------ building a write set

void TrxHandle::append_key(const KeyData& key)
{
    // Checked before either container is touched, so a key of the wrong version leaves the write
    // set unchanged.
    if (key.proto_ver != version_) {
        ov_throw_error(EINVAL) << "key version '" << key.proto_ver
                               << "' does not match to trx version' " << version_ << "'";
    }
    if (version_ < WS_NG_VERSION) {
        write_set_.append_key(key);
    } else {
        write_set_out().append_key(key);
    }
}

void TrxHandle::append_data(const void* const data, size_t const size,
                            xelt_data_type_t const type, bool const store)
{
    // Data of other types is dropped silently, without an error to the caller. The `store`
    // argument has an effect only on the new-version path.
    if (type != XELT_DATA_ORDERED) return;
    if (version_ < WS_NG_VERSION) {
        write_set_.append_data(data, size);
    } else {
        write_set_out().append_data(data, size, store);
    }
}

void TrxHandle::flush(size_t const mem_limit)
{
    if (version_ >= WS_NG_VERSION) return;
    size_t const len = write_set_.serial_size();
    // A write set smaller than the limit stays in memory: with a limit of 1024, 1000 bytes stay
    // and 1024 are moved out.
    if (len < mem_limit) return;

    ov::Buffer tmp(len);
    write_set_.serialize(tmp.data(), tmp.size(), 0);
    // The envelope must be in place before the data is appended. On an empty collection the
    // reverse order would put data at offset 0, and the envelope would then be written over it.
    prepare_write_set_collection();
    append_write_set(tmp.data(), tmp.size());
    // Without this the next flush would append the same records again.
    write_set_.clear();
}

void TrxHandle::prepare_write_set_collection()
{
    // Room for the envelope is made only on the first call; later calls rewrite it in place to
    // pick up changed fields. Its length must therefore stay the same once data follows, or it
    // would overwrite that data or leave a gap.
    if (write_set_collection_.empty()) write_set_collection_.resize(serial_size());
    serialize(write_set_collection_.data(), write_set_collection_.size(), 0);
}

void TrxHandle::append_write_set(const void* const data, size_t const size)
{
    if (size == 0) return;
    size_t const old = write_set_collection_.size();
    // Resizing may move the storage, so `data` must not point into the collection, and pointers
    // obtained earlier from write_set_buffer() must not be kept across this call.
    write_set_collection_.resize(old + size);
    std::memcpy(write_set_collection_.data() + old, data, size);
}

std::pair<const ov::byte_t*, size_t> TrxHandle::write_set_buffer() const
{
    // A buffer that was set explicitly wins. A handle that is not local returns its buffer even
    // when it is empty, and apply() then makes no callback.
    if (write_set_buffer_.first != nullptr || !local_) return write_set_buffer_;

    size_t const env = serial_size();
    // A local collection starts with the envelope, which is skipped: 300 bytes with an envelope of
    // 60 leave 240. Anything shorter than the envelope means prepare_write_set_collection() has
    // not run.
    if (write_set_collection_.size() < env) ov_throw_fatal << "Write set buffer not populated";
    return std::make_pair(write_set_collection_.data() + env, write_set_collection_.size() - env);
}

void TrxHandle::clear()
{
    // Does nothing for new versions, whose contents stay in the writer until it is destroyed.
    if (version_ >= WS_NG_VERSION) return;
    write_set_.clear();
    write_set_collection_.clear();
}

size_t TrxHandle::size() const
{
    // New versions report the received write set, not the writer's contents; old versions report
    // the envelope alone, without the data behind it.
    if (version_ >= WS_NG_VERSION) return size_t(write_set_in_.size());
    return serial_size();
}

// --------------------------------------------------------- using a received write set

bool TrxHandle::payload_ready() const
{
    return new_version() && write_set_in_.size() > 0 && payload_checked_;
}

void TrxHandle::verify_checksum()
{
    if (!new_version() || write_set_in_.size() == 0) return;
    write_set_in_.verify_checksum();
    // Reached only when the check did not throw, so payload_ready() stays false after a first
    // failed check.
    payload_checked_ = true;
}

void TrxHandle::apply(void* const recv_ctx, xelt_apply_cb_t const apply_cb,
                      const xelt_trx_meta_t& meta)
{
    uint32_t const flags = trx_flags_to_xelt_flags(write_set_flags_);
    auto const     call  = [&](const void* const ptr, size_t const len) {
        xelt_cb_status_t const r = apply_cb(recv_ctx, ptr, len, flags, &meta);
        // The first failing callback ends the whole application; the remaining records are not
        // offered.
        if (r != XELT_CB_SUCCESS) {
            std::ostringstream os;
            os << "Failed to apply app buffer: seqno: " << global_seqno_ << ", status: " << int(r);
            throw ApplyException(os.str(), int(r));
        }
    };

    if (new_version()) {
        // The data set belongs to a running payload check until it is joined.
        verify_checksum();
        const DataSetIn& ds = write_set_in_.dataset();
        // Reading advances a position inside the set, so a repeated apply has to start from the
        // first record again.
        ds.rewind();
        for (int i = 0; i < ds.count(); ++i) {
            DataSet::RecordIn const rec = ds.next();
            call(rec.buf(), size_t(rec.size()));
        }
        return;
    }

    std::pair<const ov::byte_t*, size_t> const ws = write_set_buffer();
    size_t                                     off = 0;
    while (off < ws.second) {
        // Old write sets alternate a key segment and a data segment, each returned as offset and
        // length. If keys are (4, 20), the data segment is looked up at 24; if that gives (28,
        // 100), the next round starts at 128. Only data reaches the callback.
        std::pair<size_t, size_t> const keys = WriteSet::segment(ws.first, ws.second, off);
        std::pair<size_t, size_t> const data =
            WriteSet::segment(ws.first, ws.second, keys.first + keys.second);
        off = data.first + data.second;
        call(ws.first + data.first, data.second);
    }
}

void TrxHandle::unordered(void* const recv_ctx, xelt_unordered_cb_t const unordered_cb)
{
    if (!new_version() || unordered_cb == nullptr) return;
    verify_checksum();
    const DataSetIn& us = write_set_in_.unrdset();
    // The callback's result is discarded, so unlike in apply() a failure does not stop the
    // remaining records.
    for (int i = 0; i < us.count(); ++i) {
        DataSet::RecordIn const rec = us.next();
        (void)unordered_cb(recv_ctx, rec.buf(), size_t(rec.size()));
    }
}

void TrxHandle::update_stats(ov::Atomic<long long>& kc, ov::Atomic<long long>& kb,
                             ov::Atomic<long long>& db, ov::Atomic<long long>& ub)
{
    // A failed check must not keep the counters from being updated, so the exception ends here and
    // payload_checked_ is not set.
    try {
        // The data sets' sizes are known once a payload check in its own thread ends.
        verify_checksum();
    } catch (const ov::Exception&) {
        // Logged by the check; verify_checksum() reports it again where it matters.
    }
    kc += write_set_in_.keyset().count();
    kb += write_set_in_.keyset().size();
    db += write_set_in_.dataset().size();
    ub += write_set_in_.unrdset().size();
}

// ----------------------------------------------------------------------- envelope

size_t TrxHandle::Mac::serialize(ov::byte_t* const buf, size_t const buflen,
                                 size_t const offset) const
{
    return ov::serialize2(uint16_t(0), buf, buflen, offset);
}

size_t TrxHandle::serial_size() const
{
    // Has to add up exactly the fields serialize() writes, under the same conditions, because
    // flush() and write_set_buffer() use this length to find where the data begins.
    size_t size = ENV_FIXED_SIZE;
    if (has_annotation()) size += ov::serial_size4(annotation_);
    if (has_mac()) size += mac_.serial_size();
    return size;
}

size_t TrxHandle::serialize(ov::byte_t* const buf, size_t const buflen, size_t offset) const
{
    // The version takes the top byte and only the low eight flag bits are kept: version 2 with
    // flags 0x101 gives 0x02000001. The return value is the offset just past the last field
    // written.
    uint32_t const head = (uint32_t(version_) << 24) | (write_set_flags_ & 0xFF);
    offset              = ov::serialize4(head, buf, buflen, offset);
    offset              = ov_uuid_serialize(to_ov_uuid(source_id_), buf, buflen, offset);
    offset              = ov::serialize8(conn_id_, buf, buflen, offset);
    offset              = ov::serialize8(trx_id_, buf, buflen, offset);
    offset              = ov::serialize8(last_seen_seqno_, buf, buflen, offset);
    offset              = ov::serialize8(timestamp_, buf, buflen, offset);
    if (has_annotation()) offset = ov::serialize4(annotation_, buf, buflen, offset);
    if (has_mac()) offset = mac_.serialize(buf, buflen, offset);
    return offset;
}

// ------------------------------------------------------------------------ printing

std::ostream& operator<<(std::ostream& os, const TrxHandle& trx)
{
    // The ids are printed as signed numbers, so one with all bits set appears as -1 and not as a
    // twenty-digit value.
    os << "source: " << to_ov_uuid(trx.source_id_) << " version: " << trx.version_
       << " local: " << (trx.local_ ? 1 : 0) << " state: " << trx.state_()
       << " flags: " << trx.write_set_flags_ << " conn_id: " << int64_t(trx.conn_id_)
       << " trx_id: " << int64_t(trx.trx_id_) << " seqnos (l: " << trx.local_seqno_
       << ", g: " << trx.global_seqno_ << ", s: " << trx.last_seen_seqno_
       << ", d: " << trx.depends_seqno_ << ", ts: " << trx.timestamp_ << ")";
    // The annotation set belongs to a running payload check until it is joined.
    if (trx.payload_ready() && trx.write_set_in_.annotated()) {
        // Printing does not start or wait for the payload check itself; until that check has
        // passed, the annotation is simply left out.
        os << "\nAnnotation:\n";
        trx.write_set_in_.write_annotation(os);
        os << std::endl;
    }
    return os;
}

} // namespace orvane
