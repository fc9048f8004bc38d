// Record-set writer and reader.

#include "ov_rset.hpp"

#include "ov_abort.h"
#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_serialize.hpp"

#include <cerrno>
#include <climits>
#include <iomanip>
#include <limits>
#include <sstream>

namespace ov {

namespace {

// Heap budget and spill page size of every writer.
constexpr Allocator::heap_size_type MAX_RAM        = 4 << 20;
constexpr Allocator::page_size_type DISK_PAGE_SIZE = 64 << 20;

// The reserved room in front of a VER2 short header.
constexpr ssize_t VER2_SHORT_ROOM = RecordSet::VER2_HEADER_MAX - RecordSet::VER2_SHORT_SIZE;

// Sits in byte 0 between the check type (bits 0 to 2) and the version (bits 4 to 7). The reader
// looks at it only for VER2.
constexpr byte_t SHORT_FORM_BIT = 0x08;

// For a bad version inside the program, which aborts; a bad version in received data is refused
// with an exception by header_version().
[[noreturn]] void unsupported_version(int version)
{
    log_fatal << "Unsupported RecordSet::Version value: " << version;
    ov_abort();
}

int header_version(const byte_t* buf)
{
    int const ver = buf[0] >> 4;
    // The same test as ver > MAX_VERSION, because the low four bits cannot lift the byte to the
    // next version. A first byte of 0x29 has version 2, the short-form bit and check type 1.
    if (buf[0] >= ((RecordSet::MAX_VERSION + 1) << 4)) {
        ov_throw_error(EPROTO) << "Unsupported RecordSet version: " << ver;
    }
    return ver;
}

RecordSet::CheckType header_check_type(RecordSet::Version ver, const byte_t* buf)
{
    // An empty set carries no checksum, so its low bits are not examined.
    if (ver == RecordSet::EMPTY) return RecordSet::CHECK_NONE;
    int const ct = buf[0] & 0x07;
    switch (ct) {
    case RecordSet::CHECK_NONE:
    case RecordSet::CHECK_MMH64:
    case RecordSet::CHECK_MMH128: return static_cast<RecordSet::CheckType>(ct);
    case RecordSet::CHECK_MMH32:
        // With any version but VER1 this falls through to the throw, matching what the writer's
        // constructor refuses.
        if (ver == RecordSet::VER1) return RecordSet::CHECK_MMH32;
        break;
    }
    ov_throw_error(EPROTO) << "Unsupported RecordSet checksum type: " << ct;
    return RecordSet::CHECK_NONE; // not reached: the statement above throws
}

// Covers the header bytes up to the hash field itself, zero padding included; writer and reader
// must use the same range.
uint32_t header_hash(const byte_t* hdr, int hsize)
{
    return ov_fast_hash32(hdr, static_cast<size_t>(hsize - RecordSet::HEADER_HASH_SIZE));
}

} // namespace

RecordSet::RecordSet(Version const version, CheckType const check_type)
    : size_(0), count_(0), version_(static_cast<byte_t>(version)),
      check_type_(static_cast<byte_t>(check_type)),
      alignment_(version > VER1 ? VER2_ALIGNMENT : 1)
{}

// Bytes the checksum takes up behind the header. The largest, 16, is what the digest buffers of
// the writer and the reader hold.
int RecordSet::check_size(CheckType const ct)
{
    switch (ct) {
    case CHECK_NONE: return 0;
    case CHECK_MMH32: return 4;
    case CHECK_MMH64: return 8;
    case CHECK_MMH128: return 16;
    }
    log_fatal << "Non-existing RecordSet::CheckType value: " << static_cast<int>(ct);
    ov_abort();
}

// ---------------------------------------------------------------------------- writer

RecordSetOutBase::RecordSetOutBase(byte_t* const reserved, size_t const reserved_size,
                                   const Allocator::BaseName& base_name,
                                   CheckType const check_type, Version const version)
    : RecordSet(version, check_type),
      prev_stored_(true),
      alloc_(base_name, reserved,
             reserved_size > std::numeric_limits<Allocator::page_size_type>::max()
                 ? std::numeric_limits<Allocator::page_size_type>::max()
                 : static_cast<Allocator::page_size_type>(reserved_size),
             MAX_RAM, DISK_PAGE_SIZE),
      check_(),
      bufs_()
{
    if (version == VER2 && check_type == CHECK_MMH32) {
        // Its records would not start 8-byte aligned, and readers refuse it.
        ov_throw_error(EINVAL) << "Unsupported RecordSet checksum type: " << int(check_type)
                               << " for version " << int(version);
    }
    // The final header length depends on size and count, which are not known yet. Room for the
    // longest header and the checksum is taken now, and size_ counts all of it until
    // write_header() takes off the unused part.
    int const hmax  = header_size_max();
    int const csize = check_size(check_type);
    size_           = hmax + csize;
    bool new_page   = false;
    byte_t* const room = alloc_.alloc(static_cast<Allocator::page_size_type>(size_), new_page);
    bufs_->push_back(ov_buf{room, size_});
}

byte_t* RecordSetOutBase::alloc(size_t const size, bool& new_page)
{
    if (size > std::numeric_limits<Allocator::page_size_type>::max()) {
        // Pages are measured in 32 bits: a larger piece would be cut short.
        ov_throw_error(EMSGSIZE) << "RecordSet: " << size
                                 << " bytes exceed the largest single allocation";
    }
    byte_t* const ret = alloc_.alloc(static_cast<Allocator::page_size_type>(size), new_page);
    // After a piece that was not stored, the last entry of bufs_ points to the caller's memory.
    // The new bytes cannot extend it, even when the allocator continues on the same page, so a new
    // piece is forced.
    new_page          = new_page || !prev_stored_;
    return ret;
}

void RecordSetOutBase::post_alloc(bool const new_page, const byte_t* const ptr,
                                  ssize_t const size)
{
    if (new_page) {
        bufs_->push_back(ov_buf{ptr, size});
    } else {
        bufs_->back().size += size; // adjacent to the last piece
    }
    // Comes after the list has changed, so a failed push_back() leaves size_ equal to the sum of
    // the pieces.
    size_ += size;
}

// The checksum depends on the order of the bytes, so this must run in the order in which the
// pieces were added. A call without new_record continues the current record and leaves the count
// alone.
void RecordSetOutBase::post_append(bool const new_record, const byte_t* const ptr,
                                   ssize_t const size)
{
    if (new_record) ++count_;
    if (check_type_ != CHECK_NONE) check_.append(ptr, static_cast<size_t>(size));
}

// With store the bytes are copied into the writer's pages. Without it only the pointer is kept,
// and the caller's bytes must stay in place and unchanged until the gathered output has been used.
// The returned pointer tells where the bytes of the set now are.
std::pair<const byte_t*, size_t> RecordSetOutBase::append_bytes(const void* const src,
                                                                ssize_t const size,
                                                                bool const store,
                                                                bool const new_record)
{
    if (size < 0) {
        ov_throw_error(EINVAL) << "RecordSet: negative append size " << size;
    }
    const byte_t* dst;
    bool          new_page;
    if (store) {
        byte_t* const mem = alloc(static_cast<size_t>(size), new_page);
        // The guard allows a null src for an empty piece, which memcpy() does not.
        if (size > 0) std::memcpy(mem, src, static_cast<size_t>(size));
        dst = mem;
    } else {
        dst      = static_cast<const byte_t*>(src);
        new_page = true;
    }
    // The piece first: it is the only step that can fail (the piece list may grow), and
    // a failed append must leave count and checksum as they were.
    post_alloc(new_page, dst, size);
    // Set only after alloc(), which needs the value left by the previous append.
    prev_stored_ = store;
    post_append(new_record, dst, size);
    return std::pair<const byte_t*, size_t>(dst, static_cast<size_t>(size));
}

int RecordSetOutBase::header_size_max() const
{
    switch (version_) {
    case VER1: return VER1_HEADER_MAX;
    case VER2: return VER2_HEADER_MAX;
    }
    unsupported_version(version_);
}

// Must run while size_ still counts the full header room, that is, before write_header() reduces
// it; both branches start from that assumption.
int RecordSetOutBase::header_size() const
{
    int h;
    switch (version_) {
    case VER1: h = VER1_HEADER_MAX; break;
    case VER2:
        // Adding the unused room to the limit is the same as comparing the size the set would have
        // with a short header.
        if (count_ <= VER2_SHORT_COUNT_MAX && size_ <= VER2_SHORT_SIZE_MAX + VER2_SHORT_ROOM) {
            return VER2_SHORT_SIZE;
        }
        h = VER2_HEADER_MAX;
        break;
    default: unsupported_version(version_);
    }
    // The header's own length changes the size it encodes: iterate to the fixed point.
    uint64_t s = static_cast<uint64_t>(size_);
    // Example for VER1: 3 records in a set of about 100 bytes need 1 + 1 + 1 + 4 = 7 bytes, as
    // ULEB128 stores values below 128 in one byte. Taking the saved bytes off s can only shorten
    // its encoding, so n never grows from round to round and the loop ends.
    for (;;) {
        int n = 1 + static_cast<int>(uleb128_size<uint64_t>(s)) +
                static_cast<int>(uleb128_size<uint64_t>(static_cast<uint64_t>(count_))) +
                HEADER_HASH_SIZE;
        // Rounds up to the alignment: with 8, a length of 10 becomes (10 + 7) / 8 * 8 = 16.
        if (version_ == VER2) n = (n + VER2_ALIGNMENT - 1) / VER2_ALIGNMENT * VER2_ALIGNMENT;
        if (n == h) return h;
        s -= static_cast<uint64_t>(h - n);
        h = n;
    }
}

int RecordSetOutBase::write_header(byte_t* const buf, ssize_t const size)
{
    int const csize = check_size(static_cast<CheckType>(check_type_));
    int const hsize = header_size();
    int const hmax  = header_size_max();
    // The header is placed at the end of its room, directly against the checksum at hmax; the
    // unused bytes are left in front, where gather() can cut them off.
    int const off   = hmax - hsize;
    size_ -= off; // from here on the real size of the set

    byte_t* const hdr   = buf + off;
    byte_t const  byte0 = static_cast<byte_t>(version_ << 4 | (check_type_ & 0x07));
    size_t const  hlen  = static_cast<size_t>(hsize - HEADER_HASH_SIZE);

    if (version_ == VER2 && hsize == VER2_SHORT_SIZE) {
        // Bits 0 to 7 hold byte 0, bits 8 to 17 the count less one, bits 18 to 31 the size less
        // one. Count 3 gives 2 << 8 = 0x200 and size 64 gives 63 << 18 = 0xFC0000. Storing one
        // less lets 10 bits reach 1024 and 14 bits reach 16384; a count of 0 cannot be written,
        // and gather() returns before that.
        uint32_t const word = uint32_t(byte0 | SHORT_FORM_BIT) |
                              (uint32_t(count_ - 1) << 8) | (uint32_t(size_ - 1) << 18);
        serialize4(word, hdr, 0);
    } else {
        std::memset(hdr, 0, hlen); // VER2: zero padding in front of the hash
        hdr[0]        = byte0;
        size_t offset = uleb128_encode<uint64_t>(static_cast<uint64_t>(size_), hdr, hlen, 1);
        uleb128_encode<uint64_t>(static_cast<uint64_t>(count_), hdr, hlen, offset);
    }
    // Written once the bytes before it are final, since the hash covers them.
    serialize4(header_hash(hdr, hsize), hdr, hlen);

    if (csize > 0) {
        byte_t digest[16];
        // The header goes in last, after records and padding, because it is known only now; the
        // reader's checksum() follows the same order. Only the first csize bytes of the digest are
        // stored.
        check_.append(hdr, static_cast<size_t>(hsize));
        check_.gather16(digest);
        std::memcpy(buf + hmax, digest, static_cast<size_t>(csize));
    }
    (void)size;
    return off;
}

// Finishes the set and can be done once: write_header() reduces size_ and adds the header to the
// running checksum, so a second call would start from changed values.
ssize_t RecordSetOutBase::gather(GatherVector& out)
{
    // A set without records produces no output at all, not even a header.
    if (count_ == 0) return 0;

    ssize_t pad = 0;
    if (version_ == VER2 && size_ % VER2_ALIGNMENT != 0) {
        // With an alignment of 8 and a size of 61 the remainder is 5, so 3 zero bytes follow. They
        // are added before the header is written because the checksum takes them in ahead of it.
        pad                 = VER2_ALIGNMENT - size_ % VER2_ALIGNMENT;
        bool new_page       = false;
        byte_t* const zeros = alloc(static_cast<size_t>(pad), new_page);
        std::memset(zeros, 0, static_cast<size_t>(pad));
        if (check_type_ != CHECK_NONE) check_.append(zeros, static_cast<size_t>(pad));
        if (new_page) {
            bufs_->push_back(ov_buf{zeros, pad});
        } else {
            bufs_->back().size += pad;
        }
        // size_ stays the size without padding
    }

    // Taken after the padding step, which may grow the list and move its entries.
    ov_buf& first = bufs_[0];
    // The first piece is always the writer's own memory.
    int const off = write_header(const_cast<byte_t*>(static_cast<const byte_t*>(first.ptr)),
                                 first.size);
    first.ptr  = static_cast<const byte_t*>(first.ptr) + off;
    first.size -= off;

    // Hands over pointers and sizes, not bytes: the writer must outlive the use of out.
    for (size_t i = 0; i < bufs_.size(); ++i) out->push_back(bufs_[i]);
    // size_ is the real size by now, so the sum is the number of bytes in the pieces.
    return size_ + pad;
}

// ---------------------------------------------------------------------------- reader

RecordSetInBase::RecordSetInBase(const byte_t* const buf, size_t const size,
                                 bool const check_now)
    : RecordSet(), head_(nullptr), next_(0), begin_(0)
{
    init(buf, size, check_now);
}

void RecordSetInBase::init(const byte_t* const buf, size_t const size, bool const check_now)
{
    // Rebinding starts from nothing: a failed init leaves no trace of an earlier set.
    static_cast<RecordSet&>(*this) = RecordSet();
    head_  = nullptr;
    next_  = 0;
    begin_ = 0;

    // No buffer gives a valid set with no records, not an error.
    if (buf == nullptr || size == 0) return;

    Version const   ver = static_cast<Version>(header_version(buf));
    CheckType const ct  = header_check_type(ver, buf);
    version_            = static_cast<byte_t>(ver);
    check_type_         = static_cast<byte_t>(ct);
    alignment_          = ver > VER1 ? VER2_ALIGNMENT : 1;
    head_               = buf;
    // An empty set has nothing behind its first byte to parse.
    if (ver == EMPTY) return;

    parse_header_v1_2(size);
    if (check_now) checksum();
    // Reading starts at the first record, and only once the header and any requested checksum have
    // passed.
    next_ = begin_;
}

void RecordSetInBase::parse_header_v1_2(size_t const size)
{
    int      hsize;
    uint64_t set_size;
    uint64_t count;

    if (version_ == VER2 && (head_[0] & SHORT_FORM_BIT)) {
        hsize = VER2_SHORT_SIZE;
        // Only the word with size and count is needed to judge the set against the
        // buffer; the hash behind it is read once the set is known to hold it.
        if (size < sizeof(uint32_t)) {
            ov_throw_error(EPROTO) << "RecordSet header of " << hsize
                                   << " bytes exceeds buffer size " << size;
        }
        uint32_t word;
        unserialize4(head_, size, 0, word);
        // Undoes the packing of write_header(): 0xFC0000 >> 18 is 63, so the size is 64.
        set_size = (word >> 18) + 1;
        count    = ((word >> 8) & 0x3FF) + 1;
    } else {
        // Decoding starts behind byte 0, and each call returns the offset of the next field.
        size_t offset = uleb128_decode<uint64_t>(head_, size, 1, set_size);
        uint32_t c;
        offset = uleb128_decode<uint32_t>(head_, size, offset, c);
        count  = c;
        hsize  = static_cast<int>(offset) + HEADER_HASH_SIZE;
        // Includes the zero padding between count and hash: with an alignment of 8, fields ending
        // at offset 5 plus the 4-byte hash make 9, rounded up to 16. VER1 has an alignment of 1
        // and stays as it is.
        hsize  = (hsize + alignment_ - 1) / alignment_ * alignment_;
    }

    // Size against the buffer and count against the size come first, as every reader
    // reports them; the checks after them keep the header hash and the checksum inside
    // the set, and so inside the buffer.
    if (set_size > size) {
        ov_throw_error(EPROTO) << "RecordSet size " << set_size << " exceeds buffer size "
                               << size << "\nfirst 4 bytes: "
                               << Hexdump(head_, size < 4 ? size : 4, false);
    }
    if (set_size < count) {
        ov_throw_error(EPROTO) << "Corrupted RecordSet header: count " << count
                               << " exceeds size " << set_size;
    }
    int const csize = check_size(static_cast<CheckType>(check_type_));
    if (set_size < static_cast<uint64_t>(hsize + csize)) {
        ov_throw_error(EPROTO) << "Corrupted RecordSet header: size " << set_size
                               << " is less than header and checksum size " << (hsize + csize);
    }
    // count_ is an int, so a larger value would not survive the cast below.
    if (count > static_cast<uint64_t>(INT_MAX)) {
        ov_throw_error(EPROTO) << "Corrupted RecordSet header: count " << count
                               << " is out of range";
    }
    // Set before serial_size() is called, which takes no arguments and works on the object's
    // state.
    size_  = static_cast<ssize_t>(set_size);
    count_ = static_cast<int>(count);
    if (static_cast<size_t>(serial_size()) > size) {
        // The checksum covers the padding too: it must lie inside the buffer.
        ov_throw_error(EPROTO) << "RecordSet padded size " << serial_size()
                               << " exceeds buffer size " << size;
    }

    uint32_t const computed = header_hash(head_, hsize);
    uint32_t       found;
    unserialize4(head_, size, static_cast<size_t>(hsize - HEADER_HASH_SIZE), found);
    if (computed != found) {
        std::ostringstream os;
        os << std::hex << std::setfill('0') << "\ncomputed: 0x" << std::setw(8) << computed
           << "\nfound:    0x" << std::setw(8) << found;
        ov_throw_error(EPROTO) << "RecordSet header CRC mismatch: " << os.str();
    }
    // The layout is header, checksum, records, so the first record starts behind both.
    begin_ = static_cast<int16_t>(hsize + csize);
}

// Hashes records and padding first and the header second, as the writer did, and leaves out the
// stored digest between them. With begin_ 24 and a 16-byte checksum, the header is bytes 0 to 7,
// the digest 8 to 23, and the records start at 24.
void RecordSetInBase::checksum() const
{
    int const csize = check_size(static_cast<CheckType>(check_type_));
    if (csize == 0) return;

    MMH3 check;
    check.append(head_ + begin_, static_cast<size_t>(serial_size() - begin_));
    check.append(head_, static_cast<size_t>(begin_ - csize));
    byte_t computed[16];
    check.gather16(computed);
    const byte_t* const stored = head_ + begin_ - csize;
    if (std::memcmp(computed, stored, static_cast<size_t>(csize)) != 0) {
        ov_throw_error(EINVAL) << "RecordSet checksum does not match:"
                               << "\ncomputed: " << Hexdump(computed, size_t(csize), false)
                               << "\nfound:    " << Hexdump(stored, size_t(csize), false);
    }
}

// Returns the checksum as stored, without verifying it; 0 when there is none.
uint64_t RecordSetInBase::get_checksum() const
{
    int const csize = check_size(static_cast<CheckType>(check_type_));
    if (csize == 0 || head_ == nullptr) return 0;
    const byte_t* const stored = head_ + begin_ - csize;
    int const           n      = csize < 8 ? csize : 8;
    uint64_t            ret    = 0;
    // Goes from the last byte to the first, so the first stored byte ends up lowest on any
    // platform: 01 02 00 00 gives 0x201. A 4-byte checksum leaves the upper half zero, and a
    // 16-byte one is cut to its first 8 bytes.
    for (int i = n - 1; i >= 0; --i) ret = ret << 8 | stored[i];
    return ret;
}

// Does not return: the two known codes throw, and any other value is a program error that aborts.
void RecordSetInBase::throw_error(Error const err) const
{
    if (err == E_PERM) {
        ov_throw_error(EPERM) << "Access beyond record set end.";
    } else if (err == E_FAULT) {
        ov_throw_error(EFAULT) << "Corrupted record set: record extends " << next_
                               << " beyond set boundary " << size_;
    }
    log_fatal << "Unknown error in RecordSetIn.";
    ov_abort();
}

} // namespace ov
