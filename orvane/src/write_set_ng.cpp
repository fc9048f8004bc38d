// Write-set header, writer and reader of versions 3 and 4.

#include "write_set_ng.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>

#include "ov_abort.h"
#include "ov_date.hpp"
#include "ov_endian.hpp"
#include "ov_exception.hpp"
#include "ov_hash.hpp"
#include "ov_logger.hpp"
#include "ov_pfs.hpp"
#include "ov_thread.hpp"

namespace orvane {

namespace {

// Builds and reads write sets: a checksummed header followed by key, data, unordered and
// annotation sets in that order. On the way out, WriteSetOut charges each append to left_, and
// gather() lists header and sets in one vector, once; header fields set afterwards change the
// listed bytes in place. On the way in, read_buf() checks the header, then init() sets up the keys
// and parses the rest without verifying, verifies it at once, or starts a thread for that. check_
// carries the outcome, and verify_checksum() joins the thread before reading it.
typedef WriteSetNG::Header Header;

int64_t monotonic_ns() { return ov::datetime::Date::monotonic().get_utc(); }

void check_header_size(int const hsize, ssize_t const bufsize)
{
    if (bufsize < hsize) {
        ov_throw_error(EMSGSIZE) << "Input buffer size " << bufsize
                                 << " smaller than header size " << hsize;
    }
    // Versions 3 and 4 read fixed fields up to byte 63 and the checksum behind them.
    if (hsize < Header::V3_SIZE) {
        ov_throw_error(EPROTO) << "Writeset header size " << hsize << " is below "
                               << Header::V3_SIZE;
    }
}

std::string hex16(uint64_t const v)
{
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

uint16_t clamp_pa_range(int64_t const r)
{
    // Clamping happens in 64 bits before the cast, since a plain cast would turn -1 into 65535.
    return static_cast<uint16_t>(std::min<int64_t>(std::max<int64_t>(r, 0),
                                                   WriteSetNG::MAX_PA_RANGE));
}

} // namespace

// ----------------------------------------------------------------------- WriteSetNG

int WriteSetNG::version(const void* const buf, size_t const size)
{
    if (size < 4) return -1;
    const ov::byte_t* const b = static_cast<const ov::byte_t*>(buf);
    // Byte 1 is a version range, the high half its top and the low half its bottom. 0x33 reads as
    // version 3, 0x43 as MAX_VERSION because the range reaches down to 3, and 0x34 is rejected for
    // lo above hi.
    if (b[0] == Header::MAGIC_BYTE && b[1] >= ((VER3 << 4) | VER3) &&
        b[2] >= Header::MIN_DETECT_SIZE) {
        int const lo = b[1] & 0x0F;
        int const hi = b[1] >> 4;
        if (lo > hi) return -1;
        if (hi == VER3) return VER3;
        if (lo <= MAX_VERSION) return MAX_VERSION;
        return lo; // too new to read
    }
    if (b[1] == 0 && b[2] == 0 && b[3] <= 2) return b[3]; // the old format
    return -1;
}

WriteSetNG::Version WriteSetNG::version(int const ver)
{
    if (ver != VER3 && ver != VER4) {
        ov_throw_error(EPROTO) << "Unrecognized writeset version: " << ver;
    }
    return static_cast<Version>(ver);
}

// --------------------------------------------------------------------------- Header

void Header::Checksum::compute(const void* const ptr, size_t const size, type_t& value)
{
    ov::FastHash::digest(ptr, size, value);
}

void Header::Checksum::verify(Version const ver, const void* const ptr, ssize_t const size)
{
    (void)ver; // every version keeps the checksum in the last 8 header bytes
    if (size < V3_SIZE) {
        ov_throw_error(EPROTO) << "Writeset header size " << size << " is below " << V3_SIZE;
    }
    // The sum covers every header byte before itself, so a change to a field must be followed by a
    // new checksum. The check above keeps this subtraction from wrapping.
    size_t const n = static_cast<size_t>(size) - V3_CHECKSUM_SIZE;
    type_t       computed;
    compute(ptr, n, computed);
    type_t const found = ov::load_le64(static_cast<const ov::byte_t*>(ptr) + n);
    if (computed != found) {
        ov_throw_error(EINVAL) << "Header checksum mismatch: computed " << hex16(computed)
                               << ", found " << hex16(found);
    }
}

Header::Header(Version const ver) : local_(), ptr_(local_), ver_(ver), size_(0)
{
    size_ = static_cast<ov::byte_t>(size(ver));
}

Header::Header() : local_(), ptr_(local_), ver_(MAX_VERSION), size_(0) {}

int Header::size(Version const ver)
{
    switch (ver) {
    case VER3:
    case VER4: return V3_SIZE;
    }
    log_fatal << "Unknown writeset version: " << int(ver);
    ov_abort();
}

size_t Header::gather(KeySet::Version const kver, DataSet::Version const dver,
                      bool const unord, bool const annot, uint16_t const flags,
                      const xelt_uuid_t& source, const uint64_t& conn, const uint64_t& trx,
                      GatherVector& out)
{
    ptr_[0]              = MAGIC_BYTE;
    // The low half is fixed at VER3, so version 4 gives 0x43 and version 3 gives 0x33, which
    // version() maps back to MAX_VERSION and VER3.
    ptr_[V3.header_ver_] = static_cast<ov::byte_t>((ver_ << 4) | VER3);
    ptr_[V3.header_size_] = size_;
    // The key version takes the upper four bits and the data version bits 2 and 3: kver 2 and dver
    // 1 give 0x24 before the flags are added.
    ptr_[V3.sets_]        = static_cast<ov::byte_t>((kver << 4) | (dver << 2) |
                                             (unord ? V3_UNORD_FLAG : 0) |
                                             (annot ? V3_ANNOT_FLAG : 0));
    ov::store_le<uint16_t>(ptr_ + V3.flags_, flags);
    // Gathering resets the range to 0, so set_seqno(), set_pa_range() and set_preordered() must
    // come after it.
    ov::store_le<uint16_t>(ptr_ + V3.pa_range_, 0);
    std::memcpy(ptr_ + V3.source_id_, source.data, sizeof(source.data));
    ov::store_le<uint64_t>(ptr_ + V3.conn_id_, conn);
    ov::store_le<uint64_t>(ptr_ + V3.trx_id_, trx);
    update_checksum();
    // The vector gets a pointer to the header, not a copy of its bytes. Later setters therefore
    // reach what will be sent, and the header must outlive the vector's use.
    out->push_back(ov_buf{ptr_, size_});
    return size_;
}

void Header::update_checksum()
{
    size_t const     n = size_t(size_) - V3_CHECKSUM_SIZE;
    Checksum::type_t c;
    Checksum::compute(ptr_, n, c);
    ov::store_le<uint64_t>(ptr_ + n, c);
}

void Header::set_last_seen(const int64_t& last_seen)
{
    ov::store_le<uint64_t>(ptr_ + V3.last_seen_, static_cast<uint64_t>(last_seen));
    ov::store_le<uint64_t>(ptr_ + V3.timestamp_, static_cast<uint64_t>(monotonic_ns()));
    update_checksum();
}

void Header::set_seqno(const int64_t& seqno, uint16_t const pa_range)
{
    ov::store_le<uint16_t>(ptr_ + V3.pa_range_, pa_range);
    ov::store_le<uint64_t>(ptr_ + V3.seqno_, static_cast<uint64_t>(seqno));
    update_checksum();
}

void Header::set_preordered(uint16_t const pa_range) { set_pa_range(pa_range); }

void Header::set_flags(uint16_t const flags)
{
    ov::store_le<uint16_t>(ptr_ + V3.flags_, flags);
    update_checksum();
}

void Header::set_pa_range(uint16_t const pa_range)
{
    ov::store_le<uint16_t>(ptr_ + V3.pa_range_, pa_range);
    update_checksum();
}

void Header::read_buf(const ov_buf& buf)
{
    size_t const avail = buf.size > 0 ? static_cast<size_t>(buf.size) : 0;
    int const    ver   = WriteSetNG::version(buf.ptr, avail);
    if (ver != VER3 && ver != VER4) {
        ov_throw_error(EPROTO) << "Unrecognized writeset version: " << ver;
    }
    const ov::byte_t* const b     = static_cast<const ov::byte_t*>(buf.ptr);
    int const               hsize = b[V3.header_size_];
    // hsize comes from the buffer itself, so it is checked against the real size before the
    // checksum reads that many bytes. The members change only after all checks, so a refused
    // buffer leaves the header as it was.
    check_header_size(hsize, buf.size);
    Checksum::verify(static_cast<Version>(ver), b, hsize);

    // Certification writes the global seqno into the received header in place.
    ptr_  = const_cast<ov::byte_t*>(b);
    ver_  = static_cast<Version>(ver);
    size_ = static_cast<ov::byte_t>(hsize);
}

ov::Buf Header::copy(bool const include_keys, bool const include_unrd)
{
    if (size_ > sizeof(local_)) {
        ov_throw_error(EMSGSIZE) << "Writeset header of " << int(size_)
                                 << " bytes exceeds the copy room of " << sizeof(local_);
    }
    if (ptr_ != local_) std::memcpy(local_, ptr_, size_);
    // The mask keeps the data version in bits 2 and 3 and drops the annotation flag in every case.
    // Without keys but with unordered data it is 0x0C plus the unordered flag.
    ov::byte_t const keep = static_cast<ov::byte_t>(0x0C | (include_keys ? 0xF0 : 0) |
                                                    (include_unrd ? V3_UNORD_FLAG : 0));
    local_[V3.sets_] &= keep;
    // update_checksum() would sum and write through ptr_, which may still be the received buffer,
    // so the sum is redone here on local_.
    size_t const     n = size_t(size_) - V3_CHECKSUM_SIZE;
    Checksum::type_t c;
    Checksum::compute(local_, n, c);
    ov::store_le<uint64_t>(local_ + n, c);
    return ov::Buf{local_, size_};
}

uint16_t Header::flags() const { return ov::load_le<uint16_t>(ptr_ + V3.flags_); }
uint16_t Header::pa_range() const { return ov::load_le<uint16_t>(ptr_ + V3.pa_range_); }
int64_t  Header::last_seen() const
{
    return static_cast<int64_t>(ov::load_le64(ptr_ + V3.last_seen_));
}
int64_t Header::seqno() const { return static_cast<int64_t>(ov::load_le64(ptr_ + V3.seqno_)); }
int64_t Header::timestamp() const
{
    return static_cast<int64_t>(ov::load_le64(ptr_ + V3.timestamp_));
}
xelt_uuid_t Header::source_id() const
{
    xelt_uuid_t ret;
    std::memcpy(ret.data, ptr_ + V3.source_id_, sizeof(ret.data));
    return ret;
}
uint64_t Header::conn_id() const { return ov::load_le64(ptr_ + V3.conn_id_); }
uint64_t Header::trx_id() const { return ov::load_le64(ptr_ + V3.trx_id_); }

// ---------------------------------------------------------------------- WriteSetOut

namespace {

// One eighth of the reserved room, a multiple of 8.
size_t reserved_unit(size_t const reserved_size) { return (reserved_size >> 6) << 3; }

ov::byte_t* reserved_at(ov::byte_t* const reserved, size_t const off)
{
    return reserved ? reserved + off : nullptr;
}

} // namespace

// Splits the reserved room into eighths: one for keys, five for data, two for unordered data. With
// 1024 bytes the unit is 128, so keys start at 0, data at 128 with 640 bytes, and unordered data
// at 768 with 256.
WriteSetOut::WriteSetOut(const std::string& dir_name, uint64_t const id,
                         KeySet::Version const kver, ov::byte_t* const reserved,
                         size_t const reserved_size, uint16_t const flags,
                         ov::RecordSet::Version const rsv, WriteSetNG::Version const ver,
                         DataSet::Version const dver, DataSet::Version const uver,
                         size_t const max_size)
    : header_(ver), base_name_(dir_name, id), kbn_(base_name_),
      keys_(reserved_at(reserved, 0), reserved_unit(reserved_size), kbn_, kver, rsv, ver),
      dbn_(base_name_),
      data_(reserved_at(reserved, reserved_unit(reserved_size)),
            5 * reserved_unit(reserved_size), dbn_, dver, rsv),
      ubn_(base_name_),
      unrd_(reserved_at(reserved, 6 * reserved_unit(reserved_size)),
            2 * reserved_unit(reserved_size), ubn_, uver, rsv),
      abn_(base_name_), annt_(), left_(0), flags_(flags), gathered_(false)
{
    // A limit above the ssize_t range is capped, because the cast would otherwise make it negative
    // and gather() would refuse the write set.
    ssize_t const budget =
        max_size > size_t(std::numeric_limits<ssize_t>::max()) ? std::numeric_limits<ssize_t>::max()
                                                               : static_cast<ssize_t>(max_size);
    left_ = budget - keys_.size() - data_.size() - unrd_.size() - header_.size();
}

// An append may push left_ below zero without failing here; gather() is where the limit is
// enforced. The same holds for the other append methods.
size_t WriteSetOut::append_key(const KeyData& kd)
{
    size_t const added = keys_.append(kd);
    left_ -= static_cast<ssize_t>(added);
    return added;
}

size_t WriteSetOut::append_data(const void* const ptr, size_t const size, bool const store)
{
    size_t const added = data_.append(ptr, size, store);
    left_ -= static_cast<ssize_t>(added);
    return added;
}

size_t WriteSetOut::append_unordered(const void* const ptr, size_t const size, bool const store)
{
    size_t const added = unrd_.append(ptr, size, store);
    left_ -= static_cast<ssize_t>(added);
    return added;
}

size_t WriteSetOut::append_annotation(const void* const ptr, size_t const size,
                                      bool const store)
{
    if (!annt_) {
        // data_.version() gives the data set version; the cast to the base class reaches the
        // record set version it hides, and the annotation set takes over both.
        ov::RecordSet::Version const rsv =
            static_cast<const ov::RecordSet&>(data_).version();
        annt_.reset(new DataSetOut(nullptr, 0, abn_, data_.version(), rsv));
        left_ -= annt_->size();
    }
    size_t const added = annt_->append(ptr, size, store);
    left_ -= static_cast<ssize_t>(added);
    return added;
}

size_t WriteSetOut::gather(const xelt_uuid_t& source, const uint64_t& conn,
                           const uint64_t& trx, GatherVector& out)
{
    if (left_ < 0) {
        ov_throw_error(EMSGSIZE) << "Maximum writeset size exceeded by " << -left_;
    }
    if (gathered_) {
        // The record sets have written their headers into their first pieces already.
        ov_throw_error(EPERM) << "Writeset already gathered";
    }

    // Reserving comes before gathered_ is set and before any set is gathered, so a failed
    // allocation leaves the write set ready for another gather().
    out.reserve(out.size() + 1 + keys_.pieces() + data_.pieces() + unrd_.pieces() +
                (annt_ ? annt_->pieces() : 0) + 4);

    // A set without records is announced as EMPTY, since the reader treats an announced set that
    // is missing as corruption.
    KeySet::Version const  kver  = keys_.count() > 0 ? keys_.version() : KeySet::EMPTY;
    DataSet::Version const dver  = data_.count() > 0 ? data_.version() : DataSet::EMPTY;
    bool const             unord = unrd_.count() > 0 && unrd_.version() != DataSet::EMPTY;
    bool const             annot = annt_ != nullptr;

    // Raised before the sets write anything, so a gather that throws midway cannot be repeated on
    // half-written headers.
    gathered_    = true;
    size_t total = header_.gather(kver, dver, unord, annot, flags_, source, conn, trx, out);
    // The order of these calls is the order on the wire; parse_sets() finds each set by stepping
    // over the one before it.
    total += static_cast<size_t>(keys_.gather(out));
    total += static_cast<size_t>(data_.gather(out));
    total += static_cast<size_t>(unrd_.gather(out));
    if (annt_) total += static_cast<size_t>(annt_->gather(out));
    return total;
}

void WriteSetOut::set_preordered(ssize_t const pa_range)
{
    // The range is stored plus 2: 0 becomes 2, -5 becomes -3 and is clamped to 0, and one below
    // the maximum is clamped to the maximum. Testing the limit first keeps the addition from
    // overflowing on a huge input.
    int64_t const r = pa_range > WriteSetNG::MAX_PA_RANGE ? WriteSetNG::MAX_PA_RANGE
                                                          : int64_t(pa_range) + 2;
    header_.set_preordered(clamp_pa_range(r));
    header_.set_last_seen(0);
}

// ----------------------------------------------------------------------- WriteSetIn

WriteSetIn::WriteSetIn()
    : header_(), size_(0), keys_(), data_(), unrd_(), annt_(), check_thr_id_(),
      check_thr_(false), check_(false)
{}

WriteSetIn::WriteSetIn(const ov_buf& buf, ssize_t const st, ov::ThreadStarter const start)
    : WriteSetIn()
{
    read_buf(buf, st, start);
}

WriteSetIn::~WriteSetIn() { join_check(); }

void WriteSetIn::join_check()
{
    if (check_thr_) {
        pthread_join(check_thr_id_, nullptr);
        check_thr_ = false;
    }
}

void WriteSetIn::read_buf(const ov_buf& buf, ssize_t const st, ov::ThreadStarter const start)
{
    // A check of the previous buffer may still be writing annt_, check_ and the data sets, so it
    // must end before they are reset.
    join_check();
    annt_.reset();
    check_ = false;
    header_.read_buf(buf);
    size_ = buf.size;
    init(st, start);
}

namespace {

// A set the header announces must really be there: a record-set header that reads as
// EMPTY would pass every check while the keys or data were lost.
void require_set(const ov::RecordSet& rs, const char* const what, ssize_t const offset)
{
    if (rs.version() == ov::RecordSet::EMPTY) {
        ov_throw_error(EPROTO) << "Corrupted writeset: announced " << what
                               << " set missing at offset " << offset;
    }
}

} // namespace

// Chooses by st how the payload is checked. At 0 or below it is parsed unverified and check_ is
// simply set; with st 1024, a 1000-byte write set is verified here, and one of 1024 bytes or more
// goes to a thread. A failure here throws at once, while one on the thread surfaces in
// verify_checksum(). The key set is set up on the calling thread before any thread starts.
void WriteSetIn::init(ssize_t const st, ov::ThreadStarter const start)
{
    int const kver = header_.keyset_ver();
    if (kver > KeySet::MAX_VERSION) KeySet::throw_version(kver);
    if (kver != KeySet::EMPTY) {
        keys_.init(static_cast<KeySet::Version>(kver), header_.payload(),
                   static_cast<size_t>(size_ - header_.size()), false);
        require_set(keys_, "key", header_.size());
    } else {
        keys_.init(KeySet::EMPTY, nullptr, 0, false);
    }

    if (st <= 0) {
        parse_sets(false);
        check_ = true;
        return;
    }
    if (size_ < st) {
        checksum();
        if (!check_) ov_throw_error(EINVAL) << "Writeset checksum failed";
        return;
    }
    int const err = start(&check_thr_id_, nullptr, checksum_thread, this);
    if (err == 0) {
        check_thr_ = true;
        return;
    }
    log_warn << "Starting checksum thread failed: " << err << "(" << std::strerror(err) << ")";
    checksum();
    if (!check_) ov_throw_error(EINVAL) << "Writeset checksum failed";
}

void WriteSetIn::parse_sets(bool const verify)
{
    // pos counts from the start of the header. Each set moves it by its own serial size, so with a
    // 200-byte key set the data set begins 200 bytes after the header.
    ssize_t pos = header_.size();
    if (keys_.size() > 0) {
        if (verify) keys_.checksum();
        pos += keys_.serial_size();
    }

    int const dver = header_.dataset_ver();
    if (dver > DataSet::MAX_VERSION) {
        ov_throw_error(EINVAL) << "Unrecognized DataSet version: " << dver;
    }
    const ov::byte_t* const base = header_.ptr();
    DataSet::Version const  ver  = static_cast<DataSet::Version>(dver);
    if (ver != DataSet::EMPTY) {
        data_.init(ver, base + pos, static_cast<size_t>(size_ - pos), verify);
        require_set(data_, "data", pos);
        pos += data_.serial_size();
    }
    if (header_.has_unrd()) {
        unrd_.init(ver, base + pos, static_cast<size_t>(size_ - pos), verify);
        require_set(unrd_, "unordered", pos);
        pos += unrd_.serial_size();
    }
    if (header_.has_annt()) {
        std::unique_ptr<DataSetIn> annt(
            new DataSetIn(ver, base + pos, static_cast<size_t>(size_ - pos), false));
        require_set(*annt, "annotation", pos);
        annt_ = std::move(annt);
    }
}

// Turns every exception into a log line and leaves check_ false, because one leaving a thread
// function could terminate the process. check_ becomes true only after all announced sets were
// parsed.
void WriteSetIn::checksum()
{
    try {
        parse_sets(true);
        check_ = true;
    } catch (const std::exception& e) {
        log_error << e.what();
    } catch (...) {
        log_error << "Non-standard exception in WriteSet::checksum()";
    }
}

void* WriteSetIn::checksum_thread(void* const arg)
{
    // The check runs whether or not the thread could be announced.
    std::optional<ov::PfsThreadScope> scope;
    try {
        scope.emplace(XELT_PFS_INSTR_TAG_WRITESET_CHECKSUM_THREAD);
    } catch (const ov::Exception& e) {
        log_warn << "Checksum thread not instrumented: " << e.what();
    }
    static_cast<WriteSetIn*>(arg)->checksum();
    return nullptr;
}

// Joining first makes the thread's write to check_ visible here. Calls can be repeated, and each
// one after a failed check throws again.
void WriteSetIn::verify_checksum()
{
    join_check();
    if (!check_) ov_throw_error(EINVAL) << "Writeset checksum failed";
}

size_t WriteSetIn::gather(GatherVector& out, bool const include_keys, bool const include_unrd)
{
    join_check(); // the data sets belong to a running check until it ends
    if (include_keys && include_unrd) {
        out->push_back(ov_buf{header_.ptr(), size_});
        return static_cast<size_t>(size_);
    }

    // Four entries suffice: the header, the data, the annotation, and either keys or unordered
    // data, since both together took the branch above.
    out.reserve(out.size() + 4);
    // The copy carries the reduced set flags and leaves the received header as it is. It lies
    // inside this object, which must therefore outlive the use of out, as must the received
    // buffer.
    ov::Buf const hdr = header_.copy(include_keys, include_unrd);
    out->push_back(hdr);
    size_t total = static_cast<size_t>(hdr.size);

    auto add = [&](const ov::RecordSetInBase& rs) {
        ov_buf const b = rs.buf();
        if (b.ptr != nullptr && b.size > 0) {
            out->push_back(b);
            total += static_cast<size_t>(b.size);
        }
    };
    if (include_keys && header_.has_keys()) add(keys_);
    if (header_.dataset_ver() != DataSet::EMPTY) add(data_);
    if (include_unrd && header_.has_unrd()) add(unrd_);
    // The copied header no longer announces it, so receivers skip these bytes.
    if (annt_) add(*annt_);
    return total;
}

namespace {

void write_escaped(std::ostream& os, const ov::byte_t* const p, ssize_t const n)
{
    for (ssize_t i = 0; i < n; ++i) {
        unsigned char const c = p[i];
        // Bytes from 0x80 up pass through, so multi-byte UTF-8 text stays readable; the unsigned
        // type keeps them from comparing as negative.
        if (c >= 0x20 && c != 0x7F) {
            os.put(static_cast<char>(c));
            continue;
        }
        switch (c) {
        case '\n': os << "\\n"; break;
        case '\r': os << "\\r"; break;
        case '\t': os << "\\t"; break;
        default: {
            char esc[5];
            std::snprintf(esc, sizeof(esc), "\\x%02x", c);
            os << esc;
        }
        }
    }
}

} // namespace

// Does not wait for a running check, which is what creates annt_; after a read_buf() that started
// a thread, verify_checksum() must come first.
void WriteSetIn::write_annotation(std::ostream& os) const
{
    if (!annt_) return;
    annt_->rewind();
    for (int i = 0; i < annt_->count() && os.good(); ++i) {
        DataSet::RecordIn const rec = annt_->next();
        // A record that is empty or begins with a zero byte is left out whole.
        if (rec.size() > 0 && rec.buf()[0] != 0) write_escaped(os, rec.buf(), rec.size());
    }
}

// The seqno and the clamped range go into the buffer given to read_buf(), so that memory must be
// writable. A negative pa_range is stored as 0.
void WriteSetIn::set_seqno(const int64_t& seqno, int64_t const pa_range)
{
    header_.set_seqno(seqno, clamp_pa_range(pa_range));
}

} // namespace orvane
