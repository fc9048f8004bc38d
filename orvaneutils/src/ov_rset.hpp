// Record sets: a versioned header guarded by its own hash, an optional checksum, then
// the records back to back.  The writer (ov::RecordSetOut<R>) copies records into its
// page allocator or refers to the caller's bytes, and gather() lists the pieces without
// copying; it owns its pages, referenced bytes stay the caller's.  The reader
// (ov::RecordSetIn<R>) works in place on a buffer it does not own and never reads
// outside it.  Both are externally synchronized; checksum() does not modify the reader.

// Layout (all integers little-endian):
//   [header: hsize][checksum: csize][records ...][VER2: zeros up to a multiple of 8]
//   byte 0: bits 0-2 check type, bit 3 short form (VER2), bits 4-7 version
//   long form:  byte 0, ULEB128 size, ULEB128 count, (VER2: zeros to hsize - 4), hash
//   short form (VER2, count <= 1024, size <= 16384): 32-bit word
//               (byte 0 | (count - 1) << 8 | (size - 1) << 18), hash; hsize 8
//   hash: 32-bit fast hash of the header bytes in front of it
//   checksum: first csize bytes of MurmurHash3 x64-128 over the records, the padding,
//             then the whole header
#ifndef OV_RSET_HPP
#define OV_RSET_HPP

#include "ov_alloc.hpp"
#include "ov_buffer.hpp"
#include "ov_hash.hpp"
#include "ov_vector.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace ov {

// The running checksum of record sets.
typedef MMH3 Hash;

class RecordSet {
public:
    enum Version { EMPTY = 0, VER1 = 1, VER2 = 2 };
    static constexpr Version MAX_VERSION = VER2;

    enum CheckType { CHECK_NONE = 0, CHECK_MMH32 = 1, CHECK_MMH64 = 2, CHECK_MMH128 = 3 };

    static constexpr int VER2_ALIGNMENT = 8;

    // Header sizes: the largest long forms and the short form.
    static constexpr int VER1_HEADER_MAX  = 23;
    static constexpr int VER2_HEADER_MAX  = 24;
    static constexpr int VER2_SHORT_SIZE  = 8;
    static constexpr int HEADER_HASH_SIZE = 4;
    // Limits of the short form.
    static constexpr int     VER2_SHORT_COUNT_MAX = 1024;
    static constexpr ssize_t VER2_SHORT_SIZE_MAX  = 16384;

    RecordSet(Version version, CheckType check_type);
    RecordSet() : size_(0), count_(0), version_(EMPTY), check_type_(CHECK_NONE), alignment_(0)
    {}

    // Bytes of the set: header, checksum and records, without VER2 trailing padding.
    ssize_t size() const { return size_; }
    // Bytes the set occupies on the wire: size() rounded up to the alignment.
    ssize_t serial_size() const
    {
        return alignment_ > 1 ? (size_ + alignment_ - 1) / alignment_ * alignment_ : size_;
    }
    int       count() const { return count_; }
    Version   version() const { return static_cast<Version>(version_); }
    CheckType check_type() const { return static_cast<CheckType>(check_type_); }
    int       alignment() const { return alignment_; }

    // 0, 4, 8 or 16; any other value is a fault of the program and aborts it.
    static int check_size(CheckType ct);

protected:
    ssize_t size_;
    int     count_;
    byte_t  version_;
    byte_t  check_type_;
    byte_t  alignment_;
};

static_assert(RecordSet::VER1_HEADER_MAX >= 1 + 10 + 5 + RecordSet::HEADER_HASH_SIZE,
              "room for the longest long header: byte 0, 10-byte size, 5-byte count, hash");
static_assert(RecordSet::EMPTY == 0 && RecordSet::VER1 == 1 && RecordSet::VER2 == 2,
              "version numbers travel in byte 0");
static_assert(RecordSet::CHECK_NONE == 0 && RecordSet::CHECK_MMH32 == 1 &&
                  RecordSet::CHECK_MMH64 == 2 && RecordSet::CHECK_MMH128 == 3,
              "check types travel in byte 0");
static_assert(RecordSet::VER2_HEADER_MAX % RecordSet::VER2_ALIGNMENT == 0 &&
                  RecordSet::VER2_SHORT_SIZE % RecordSet::VER2_ALIGNMENT == 0,
              "VER2 headers keep the records 8-byte aligned");
static_assert(RecordSet::VER2_SHORT_COUNT_MAX - 1 <= 0x3FF &&
                  RecordSet::VER2_SHORT_SIZE_MAX - 1 <= 0x3FFF,
              "short form: 10 bits of count - 1, 14 bits of size - 1");

class RecordSetOutBase : public RecordSet {
public:
    typedef Vector<ov_buf, 16> GatherVector;

    // Finishes the set and appends its pieces to `out`: the header and records stay in
    // this writer's memory (or the caller's, for referenced bytes), which must not change
    // until they are sent.  Returns the bytes appended, 0 for a set without records.
    // Call once.
    ssize_t gather(GatherVector& out);

protected:
    // `reserved` (may be null) is the first memory the set uses and must outlive the
    // writer; VER2 takes every check type but CHECK_MMH32 (ov::Exception EINVAL).
    RecordSetOutBase(byte_t* reserved, size_t reserved_size,
                     const Allocator::BaseName& base_name, CheckType check_type,
                     Version version);
    ~RecordSetOutBase() = default;

    RecordSetOutBase(const RecordSetOutBase&)            = delete;
    RecordSetOutBase& operator=(const RecordSetOutBase&) = delete;

    // Appends `size` bytes: copied when `store`, otherwise referenced (they must stay
    // valid and unchanged until the set is sent); `new_record` when they begin a record.
    std::pair<const byte_t*, size_t> append_bytes(const void* src, ssize_t size, bool store,
                                                  bool new_record);

    // Memory for `size` bytes; new_page is also set when the last piece is not ours.
    byte_t* alloc(size_t size, bool& new_page);
    // Adds `size` bytes at ptr to the pieces (a new piece, or extends the last).
    void post_alloc(bool new_page, const byte_t* ptr, ssize_t size);
    // Counts the record and feeds the bytes into the checksum.
    void post_append(bool new_record, const byte_t* ptr, ssize_t size);

    int header_size() const;
    int header_size_max() const;
    // Writes the header at the end of the reserved room; returns the unused room in
    // front of it.
    int write_header(byte_t* buf, ssize_t size);

    // Pieces so far (tests and diagnostics).
    size_t pieces() const { return bufs_.size(); }
    const Allocator& allocator() const { return alloc_; }

    // True when the last piece is this writer's memory, so a stored record may extend it.
    bool prev_stored_;

private:
    Allocator         alloc_;
    Hash              check_;
    Vector<ov_buf, 4> bufs_;
};

// R, when appended as an object, provides serial_size() and
// serialize_to(byte_t* buf, size_t size) const writing exactly serial_size() bytes.
template <typename R>
class RecordSetOut : public RecordSetOutBase {
public:
    RecordSetOut(byte_t* reserved, size_t reserved_size, const Allocator::BaseName& base_name,
                 CheckType check_type, Version version)
        : RecordSetOutBase(reserved, reserved_size, base_name, check_type, version)
    {}

    // Copies the record's bytes into the set as one new record.
    std::pair<const byte_t*, size_t> append(const R& record)
    {
        size_t const size     = record.serial_size();
        bool         new_page = false;
        byte_t* const dst     = alloc(size, new_page);
        if (size > 0) record.serialize_to(dst, size);
        post_alloc(new_page, dst, static_cast<ssize_t>(size));
        prev_stored_ = true;
        post_append(true, dst, static_cast<ssize_t>(size));
        return std::pair<const byte_t*, size_t>(dst, size);
    }

    std::pair<const byte_t*, size_t> append(const void* src, ssize_t size, bool store = true,
                                            bool new_record = true)
    {
        return append_bytes(src, size, store, new_record);
    }

    using RecordSetOutBase::allocator;
    using RecordSetOutBase::pieces;
};

class RecordSetInBase : public RecordSet {
public:
    enum Error { E_PERM = 0, E_FAULT = 1 };

    RecordSetInBase() : RecordSet(), head_(nullptr), next_(0), begin_(0) {}
    // Binds to buf (not owned; it must stay valid and unchanged while the reader is
    // used) and verifies the header; with check_now also the checksum.  Throws
    // ov::Exception (EPROTO for a header that does not fit or describe the buffer).
    RecordSetInBase(const byte_t* buf, size_t size, bool check_now);

    void init(const byte_t* buf, size_t size, bool check_now);

    // Throws ov::Exception (EINVAL) when the stored checksum does not match.
    void checksum() const;
    // Up to the first 8 stored checksum bytes as a little-endian number; 0 without one.
    uint64_t get_checksum() const;

    void rewind() const { next_ = begin_; }
    // The whole set as it lies in the buffer, padding included.
    ov_buf buf() const { return ov_buf{head_, serial_size()}; }
    // Offset of the first record.
    int begin() const { return begin_; }

protected:
    [[noreturn]] void throw_error(Error err) const;

    const byte_t*   head_;
    mutable ssize_t next_;
    int16_t         begin_;

private:
    void parse_header_v1_2(size_t size);
};

// R is built from (pointer, bytes available up to the set's end) and reports its own
// length through serial_size().
template <typename R>
class RecordSetIn : public RecordSetInBase {
public:
    RecordSetIn() : RecordSetInBase() {}
    RecordSetIn(const void* buf, size_t size, bool check_now)
        : RecordSetInBase(static_cast<const byte_t*>(buf), size, check_now)
    {}

    void init(const void* buf, size_t size, bool check_now)
    {
        RecordSetInBase::init(static_cast<const byte_t*>(buf), size, check_now);
    }

    // The record at the current position; EPERM past the last one, EFAULT when a
    // record claims more bytes than the set has left.
    R next() const
    {
        if (next_ >= size_) throw_error(E_PERM);
        size_t const avail = static_cast<size_t>(size_ - next_);
        R            rec(head_ + next_, avail);
        size_t const len = rec.serial_size();
        if (len > avail) throw_error(E_FAULT);
        next_ += static_cast<ssize_t>(len);
        return rec;
    }

    void next(ov_buf& out) const
    {
        ssize_t const start = next_;
        next();
        out.ptr  = head_ + start;
        out.size = next_ - start;
    }
};

} // namespace ov

#endif // OV_RSET_HPP
