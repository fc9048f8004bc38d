// Key-set records, writer and reader.

#include "key_set.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ov_endian.hpp"
#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace orvane {

namespace {

// Indexed by the numeric Version value, so the order must follow the enum.
const char* const VERSION_NAMES[] = {"EMPTY", "FLAT8", "FLAT8A", "FLAT16", "FLAT16A"};

// Integer division does the rounding, so a must not be 0: round_up(11, 8) is 16 and
// round_down(65535, 8) is 65528.
constexpr size_t round_up(size_t x, size_t a) { return (x + a - 1) / a * a; }
constexpr size_t round_down(size_t x, size_t a) { return x / a * a; }

// The largest value the 2-byte annotation size field can hold.
constexpr size_t MAX_ANNT_SIZE = 65535;

} // namespace

// ------------------------------------------------------------------------- KeySet

KeySet::Version KeySet::version(const std::string& name)
{
    for (int v = EMPTY; v <= MAX_VERSION; ++v) {
        // strcasecmp stops at the first NUL byte, so the length test rejects a name that carries
        // more bytes after one.
        if (::strcasecmp(name.c_str(), VERSION_NAMES[v]) == 0 &&
            name.size() == std::strlen(VERSION_NAMES[v])) {
            return static_cast<Version>(v);
        }
    }
    ov_throw_error(EINVAL) << "Unsupported KeySet version: " << name;
    return EMPTY; // not reached
}

KeySet::Version KeySet::version(int const ver)
{
    if (ver < EMPTY || ver > MAX_VERSION) throw_version(ver);
    return static_cast<Version>(ver);
}

void KeySet::throw_version(int const ver)
{
    ov_throw_error(EINVAL) << "Unsupported KeySet version: " << ver;
    // Keeps the [[noreturn]] promise in the compiler's eyes.
    std::abort(); // not reached: the statement above throws
}

const char* KeySet::version_name(int const ver)
{
    if (ver < EMPTY || ver > MAX_VERSION) return "UNKNOWN";
    return VERSION_NAMES[ver];
}

const char* KeySet::type(xelt_key_type_t const t)
{
    switch (t) {
    case XELT_KEY_SHARED: return "SH";
    case XELT_KEY_SEMI: return "SS";
    case XELT_KEY_EXCLUSIVE: return "EX";
    }
    return "??";
}

// ------------------------------------------------------------------------ KeyPart

KeySet::KeyPart::KeyPart(const byte_t* const buf, size_t const size) : data_(nullptr)
{
    if (size < 1) {
        ov_throw_error(EINVAL) << "Buffer too short: expected 1, got " << size;
    }
    // For example, byte 0 = 0x0A has prefix 2 in bits 0-1 and version 2 (FLAT8A) in bits 2-4.
    int const ver = (buf[0] >> VERSION_SHIFT) & VERSION_MASK;
    // Versions 0 and 5-7 have no defined length: nothing behind byte 0 can be trusted.
    if (ver == EMPTY || ver > MAX_VERSION) throw_version(ver);

    size_t const hsize = static_cast<size_t>(hash_size(ver));
    size_t       need  = hsize;
    // The size field is asked for once the hash fits, so the error names the first thing lacking:
    // a FLAT8A buffer of 5 bytes reports 8 expected, one of 9 bytes reports 10.
    if (size >= hsize && annotated(ver)) need += ANNT_SIZE_LEN;
    if (size < need) {
        ov_throw_error(EINVAL) << "Buffer too short: expected " << need << ", got " << size;
    }
    if (annotated(ver)) {
        size_t const annt = ov::load_le<uint16_t>(buf + hsize);
        // The annotation size counts its own two bytes. serial_size() adds it to the hash size, so
        // a smaller value would end the record inside this field.
        if (annt < ANNT_SIZE_LEN) {
            ov_throw_error(EINVAL) << "Corrupted key part: annotation size " << annt
                                   << " is below " << ANNT_SIZE_LEN;
        }
        need = hsize + annt;
        if (size < need) {
            ov_throw_error(EINVAL) << "Buffer too short: expected " << need << ", got "
                                   << size;
        }
    }
    // From here on serial_size() and print() rely on the checks above and read the size field
    // without knowing the buffer's length.
    data_ = buf;
}

xelt_key_type_t KeySet::KeyPart::xelt_type(int const ws_ver) const
{
    int const p = prefix();
    switch (p) {
    case 0: return XELT_KEY_SHARED;
    // Prefix 1 changes meaning with the write-set version: exclusive before 4, semi from 4 on. A
    // semi key written at version 3 therefore reads back as exclusive.
    case 1: return ws_ver >= 4 ? XELT_KEY_SEMI : XELT_KEY_EXCLUSIVE;
    case 2: return XELT_KEY_EXCLUSIVE;
    }
    ov_throw_error(EPROTO) << "Unsupported key prefix: " << p;
    return XELT_KEY_SHARED; // not reached
}

int KeySet::KeyPart::prefix(xelt_key_type_t const type, int const ws_ver)
{
    // Compared unsigned: negative versions are refused as well.
    if (static_cast<unsigned int>(ws_ver) <= 4) {
        // A type outside the enum matches no case and falls through to the error below.
        switch (type) {
        case XELT_KEY_SHARED: return 0;
        case XELT_KEY_SEMI: return 1;
        case XELT_KEY_EXCLUSIVE: return ws_ver == 4 ? 2 : 1;
        }
    }
    ov_throw_error(EINVAL) << "Internal program error: xelt key type: " << int(type)
                           << ", writeset version: " << ws_ver;
    return 0; // not reached
}

// Every non-empty version keeps at least 8 hash bytes, so the load stays inside the record. The
// shift drops the prefix and version bits, which lets records of the same parts but different type
// share one hash.
uint64_t KeySet::KeyPart::hash() const { return ov::load_le64(data_) >> 5; }

bool KeySet::KeyPart::matches(const KeyPart& other) const
{
    int const my  = version();
    int const his = other.version();
    // The lower version decides how much is compared, so the shorter record is not read past its
    // end. FLAT8A against FLAT16 compares the first 8 bytes, FLAT16 against FLAT16A all 16.
    int const v   = std::min(my, his);
    if (v == EMPTY) {
        ov_throw_error(EINVAL) << "Attempt to match against an empty key (" << my << ","
                               << his << ")";
    }
    bool ret = (ov::load_le64(data_) >> 5) == (ov::load_le64(other.data_) >> 5);
    // Bytes 8 to 15 hold no header bits and can be compared as they are.
    if (ret && hash_size(v) == 16) {
        ret = std::memcmp(data_ + 8, other.data_ + 8, 8) == 0;
    }
    return ret;
}

size_t KeySet::KeyPart::serial_size() const
{
    if (data_ == nullptr) return 0;
    int const    ver   = version();
    size_t const hsize = static_cast<size_t>(hash_size(ver));
    if (!annotated(ver)) return hsize;
    return hsize + ov::load_le<uint16_t>(data_ + hsize);
}

void KeySet::KeyPart::serialize_to(byte_t* const buf, size_t const size) const
{
    std::memcpy(buf, data_, std::min(size, serial_size()));
}

const byte_t* KeySet::KeyPart::store(ov::RecordSetOut<KeyPart>& rs) const
{
    return rs.append(*this).first;
}

void KeySet::KeyPart::print(std::ostream& os) const
{
    int const ver = version();
    os << "(" << prefix() << "," << version_name(ver) << ")";
    if (data_ == nullptr || ver == EMPTY) return;
    int const hsize = hash_size(ver);
    os << ov::Hexdump(data_, static_cast<size_t>(hsize), false);
    if (annotated(ver)) {
        os << "=";
        print_annotation(os, data_ + hsize);
    }
}

size_t KeySet::KeyPart::store_annotation(const xelt_buf_t* const parts, int const part_num,
                                         byte_t* const buf, int const size,
                                         int const alignment)
{
    // An alignment of 0 or less becomes 1, as the rounding divides by it; a negative size counts
    // as no room.
    size_t const align = alignment > 0 ? static_cast<size_t>(alignment) : 1;
    size_t const room  = size > 0 ? static_cast<size_t>(size) : 0;

    size_t total = ANNT_SIZE_LEN;
    for (int i = 0; i < part_num; ++i) total += 1 + std::min(parts[i].len, MAX_PART_LENGTH);

    // Each limit is rounded down before it is applied, so the result stays a multiple of the
    // alignment. Parts of 3 and 4 bytes need 2 + 4 + 5 = 11 bytes, which alignment 8 raises to 16.
    // With room for 12 the size drops to 8: the first part fits whole and the second keeps one
    // byte.
    size_t annt = round_up(total, align);
    annt        = std::min(annt, round_down(MAX_ANNT_SIZE, align));
    annt        = std::min(annt, round_down(room, align));
    if (annt < ANNT_SIZE_LEN) return 0; // no room for even the size field

    ov::store_le(buf, static_cast<uint16_t>(annt));
    size_t off = ANNT_SIZE_LEN;
    for (int i = 0; i < part_num && off < annt; ++i) {
        // The loop condition keeps off below annt, so the subtraction cannot wrap. It may give 0,
        // and the part is then just a length byte.
        size_t const len = std::min(std::min(parts[i].len, MAX_PART_LENGTH), annt - off - 1);
        buf[off] = static_cast<byte_t>(len);
        if (len > 0) std::memcpy(buf + off + 1, parts[i].ptr, len);
        off += 1 + len;
    }
    // The constructor that calls this passes an uninitialized stack buffer, so the fill keeps
    // leftover bytes out of the record.
    if (off < annt) std::memset(buf + off, 0, annt - off);
    return annt;
}

void KeySet::KeyPart::print_annotation(std::ostream& os, const byte_t* const buf)
{
    size_t const annt = ov::load_le<uint16_t>(buf);

    // First find the parts, so that the last one can be told apart; every length is
    // bounded by the annotation's real end, whatever its length byte claims.
    struct Piece {
        const byte_t* ptr;
        size_t        len;
    };
    ov::Vector<Piece, 8> pieces;
    size_t               off = ANNT_SIZE_LEN;
    while (off < annt) {
        // The length byte itself takes one byte, hence the - 1. A piece thus ends at annt at the
        // latest.
        size_t const len = std::min(static_cast<size_t>(buf[off]), annt - off - 1);
        pieces->push_back(Piece{buf + off + 1, len});
        off += 1 + len;
    }

    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) os << "/";
        bool const last  = i + 1 == pieces.size();
        // A last piece of 8 bytes or fewer is dumped in plain hex; longer or earlier pieces let
        // Hexdump show text.
        bool const alpha = !(last && pieces[i].len <= 8);
        os << ov::Hexdump(pieces[i].ptr, pieces[i].len, alpha);
    }
}

// ------------------------------------------------------------------ KeySetOut::KeyParts

KeySetOut::KeyParts::KeyParts() : first_(), second_(), first_size_(0) {}

std::pair<KeySet::KeyPart*, bool> KeySetOut::KeyParts::insert(const KeySet::KeyPart& kp)
{
    // The low six hash bits pick the slot, and up to three neighbours are tried, wrapping round:
    // slot 63 tries 63, 0 and 1. An empty entry ends the search, which is right only while no
    // holes appear in front of older entries.
    uint32_t const slot = static_cast<uint32_t>(kp.hash()) & FIRST_MASK;
    for (uint32_t i = 0; i < FIRST_DEPTH; ++i) {
        KeySet::KeyPart& entry = first_[(slot + i) & FIRST_MASK];
        if (entry.ptr() == nullptr) {
            entry = kp;
            ++first_size_;
            return std::make_pair(&entry, true);
        }
        if (entry.matches(kp)) return std::make_pair(&entry, false);
    }
    // unordered_set nodes stay in place when the table rehashes, so pointers to overflow entries
    // hold just as those into first_ do.
    if (!second_) second_.reset(new Overflow());
    std::pair<Overflow::iterator, bool> const res = second_->insert(kp);
    // Set elements are only exposed const because their hash must not change; the
    // entry is only ever re-pointed at another copy of a matching record, which has
    // the same hash bits.
    return std::make_pair(const_cast<KeySet::KeyPart*>(&*res.first), res.second);
}

void KeySetOut::KeyParts::erase_last(KeySet::KeyPart* const entry)
{
    // The address tells which table holds the entry. Taking back any but the newest one could
    // leave a hole in first_ that stops a later insert() before it reaches a match.
    if (entry >= first_ && entry < first_ + FIRST_SIZE) {
        *entry = KeySet::KeyPart();
        --first_size_;
    } else if (second_) {
        // The lookup hashes the record, so the bytes the entry views must still be readable at
        // this point.
        second_->erase(*entry);
    }
}

// ------------------------------------------------------------------- KeySetOut::KeyPart

KeySetOut::KeyPart::KeyPart(KeySet::Version const ver)
    : hash_(), part_(nullptr), value_(nullptr), size_(0), ver_(ver), own_()
{}

KeySetOut::KeyPart::KeyPart(KeyParts& added, KeySetOut& store, const KeyPart* const parent,
                            const KeyData& kd, int const part_num, int const ws_ver,
                            int const alignment)
    : hash_(parent->hash_), part_(nullptr),
      value_(static_cast<const byte_t*>(kd.parts[part_num].ptr)),
      size_(kd.parts[part_num].len), ver_(parent->ver_), own_()
{
    // Every part hashes on from its parent, so equal leading parts give equal records.
    uint32_t const len_le = ov::host_to_le(static_cast<uint32_t>(size_));
    // Hashing the length ahead of the bytes keeps the keys "ab","c" and "a","bc" apart. The fixed
    // byte order gives the same hash on every host.
    hash_.append(&len_le, sizeof(len_le));
    if (size_ > 0) hash_.append(value_, size_);

    bool const last = part_num + 1 == kd.parts_num;
    // Only the last part carries the key's own type; the leading ones are shared branches. An
    // exclusive key a/b at write-set version 4 gives a the prefix 0 and a/b the prefix 2.
    int const  pfx  = KeySet::KeyPart::prefix(last ? kd.type : XELT_KEY_SHARED, ws_ver);

    byte_t digest[16];
    hash_.gather16(digest);
    int const hsize = KeySet::hash_size(ver_);
    if (hsize == 0) KeySet::throw_version(ver_);

    byte_t tmp[KeySet::KeyPart::TMP_STORE_SIZE];
    std::memcpy(tmp, digest, static_cast<size_t>(hsize));
    // The low five digest bits give way to version and prefix. For FLAT16A with prefix 2 they
    // become 4 << 2 | 2 = 0x12, so a digest byte of 0xFF is stored as 0xF2.
    tmp[0] = static_cast<byte_t>((digest[0] & ~KeySet::KeyPart::HEADER_MASK) |
                                 (ver_ << KeySet::KeyPart::VERSION_SHIFT) | pfx);
    size_t rec_size = static_cast<size_t>(hsize);
    if (KeySet::annotated(ver_)) {
        // The annotation repeats all parts up to this one, and what is left of tmp after the hash
        // is its room: 4088 bytes for FLAT8A, 4080 for FLAT16A.
        rec_size += KeySet::KeyPart::store_annotation(
            kd.parts, part_num + 1, tmp + hsize,
            static_cast<int>(sizeof(tmp)) - hsize, alignment);
    }
    KeySet::KeyPart const rec(tmp, rec_size);

    std::pair<KeySet::KeyPart*, bool> const found = added.insert(rec);
    KeySet::KeyPart* const                  entry = found.first;
    if (found.second) {
        // The entry points into tmp until the record is stored: take it back if that
        // fails, so the index never outlives the stack.
        try {
            // Moves the entry from tmp, which ends with this constructor, to the copy kept by the
            // record set.
            entry->update_ptr(rec.store(store));
        } catch (...) {
            added.erase_last(entry);
            throw;
        }
    } else {
        int const existing = entry->prefix();
        // The same parts are stored with a weaker type, for instance as a shared branch of a
        // longer key.
        if (existing < pfx) {
            // The weaker record stays in the set; the index now finds the stronger one.
            entry->update_ptr(rec.store(store));
        } else if (existing > pfx || last) {
            // Either a stronger key ends at this part and covers everything below it, or this is
            // the whole key again with the same prefix. append() catches this and stops adding
            // parts.
            throw DUPLICATE();
        }
        // else: a branch stored already; reuse it.
    }
    // Points at the index entry, not at the record, so if a later key strengthens the entry,
    // prefix() of a remembered part shows it at once.
    part_ = entry;
}

KeySetOut::KeyPart::KeyPart(KeyPart&& other) noexcept
    : hash_(other.hash_), part_(other.part_), value_(other.value_), size_(other.size_),
      ver_(other.ver_), own_(std::move(other.own_))
{
    // A private copy lives on the heap and does not move with own_, so the value_ taken over stays
    // valid; the source must forget it.
    other.value_ = nullptr;
    other.size_  = 0;
}

KeySetOut::KeyPart& KeySetOut::KeyPart::operator=(KeyPart&& other) noexcept
{
    if (this != &other) {
        hash_        = other.hash_;
        part_        = other.part_;
        value_       = other.value_;
        size_        = other.size_;
        ver_         = other.ver_;
        own_         = std::move(other.own_);
        other.value_ = nullptr;
        other.size_  = 0;
    }
    return *this;
}

void KeySetOut::KeyPart::acquire()
{
    // An empty part needs no copy, since match() reads no bytes when the size is 0.
    if (own_ || size_ == 0) return;
    // The copy is complete before any member changes, so a failed allocation leaves the part on
    // its borrowed bytes.
    std::unique_ptr<byte_t[]> copy(new byte_t[size_]);
    std::memcpy(copy.get(), value_, size_);
    own_   = std::move(copy);
    value_ = own_.get();
}

bool KeySetOut::KeyPart::match(const void* const ptr, size_t const size) const
{
    return size_ == size && (size == 0 || std::memcmp(value_, ptr, size) == 0);
}

void KeySetOut::KeyPart::print(std::ostream& os) const
{
    if (part_ != nullptr) {
        part_->print(os);
    } else {
        os << "0x0";
    }
    os << "(" << ov::Hexdump(value_, size_, true) << ")";
}

// -------------------------------------------------------------------------- KeySetOut

namespace {

ov::RecordSet::CheckType key_set_check_type(KeySet::Version const ver)
{
    // Runs while the base class arguments are evaluated, so EMPTY is refused before the record set
    // is built.
    if (ver == KeySet::EMPTY || ver > KeySet::MAX_VERSION) KeySet::throw_version(ver);
    return ov::RecordSet::CHECK_MMH128;
}

} // namespace

KeySetOut::KeySetOut(byte_t* const reserved, size_t const reserved_size,
                     const ov::Allocator::BaseName& base_name, KeySet::Version const version,
                     ov::RecordSet::Version const rsv, int const ws_ver)
    : ov::RecordSetOut<KeySet::KeyPart>(reserved, reserved_size, base_name,
                                        key_set_check_type(version), rsv),
      added_(), prev_(), new_(), version_(version), ws_ver_(ws_ver)
{
    // prev_[0] is the root that append() starts from when a key shares nothing with the previous
    // one. It has to be there before the first append().
    prev_->emplace_back(version_);
}

size_t KeySetOut::append(const KeyData& kd)
{
    if (kd.parts_num < 0) {
        ov_throw_error(EINVAL) << "Negative number of key parts: " << kd.parts_num;
    }
    // Returns before prev_ is touched, so the next key is still compared with the last real one.
    if (kd.parts_num == 0) return 0;

    int const kp = KeySet::KeyPart::prefix(kd.type, ws_ver_);
    int const ex = KeySet::KeyPart::prefix(XELT_KEY_EXCLUSIVE, ws_ver_);

    size_t const n    = static_cast<size_t>(kd.parts_num);
    auto&        prev = prev_();
    // Leading parts equal to the previous key's: their records and hashes are reused.
    size_t common = 0;
    // prev[common + 1] is part number common, because the root takes index 0. After a/b, the key
    // a/c gives common = 1, and only c is hashed, continuing from prev[1].
    while (common < n && common + 1 < prev.size() &&
           prev[common + 1].match(kd.parts[common].ptr, kd.parts[common].len)) {
        ++common;
    }

    if (common > 0) {
        // The prefix of the deepest shared part. If a is remembered as exclusive, a shared a/b
        // ends here without any hashing.
        int const e = prev[common].prefix();
        if (e > kp) return 0;  // covered by a stronger type
        if (e == ex) return 0; // nothing is stronger than what is remembered
        if (common == n) {
            // The whole key was matched, so an equal prefix means the same key again.
            if (e == kp) return 0;
            // Stepping back makes prev[common] the parent of the last part. Shared a/b followed by
            // exclusive a/b goes from 2 to 1, and b is stored once more with the higher prefix.
            --common; // the last part again, with the stronger prefix
        }
    }

    // Taking the difference of sizes also counts records that were stored before a DUPLICATE cut
    // the key short.
    ssize_t const before = size();
    auto&         added  = new_();
    added.clear();
    added.reserve(n - common); // parents are taken from here: it must not reallocate
    try {
        for (size_t i = common; i < n; ++i) {
            // The first new part continues from the remembered part or the root, each later one
            // from the part just added.
            const KeyPart* const parent = i == common ? &prev[common] : &added.back();
            added.emplace_back(added_, *this, parent, kd, static_cast<int>(i), ws_ver_,
                               alignment());
        }
    } catch (const KeyPart::DUPLICATE&) {
        // prev_ is left alone, so it still describes the last key that was added in full.
        return static_cast<size_t>(size() - before);
    }

    // Entries 0 to common stay as the shared start of both keys; longer leftovers of the previous
    // key are dropped and the new parts go in behind.
    prev.resize(n + 1);
    for (size_t i = 0; i < added.size(); ++i) {
        KeyPart& dst = prev[common + 1 + i];
        dst          = std::move(added[i]);
        // Copying waits until the key is complete, so a key cut short by DUPLICATE costs no
        // allocation here.
        if (kd.copy) dst.acquire();
    }
    return static_cast<size_t>(size() - before);
}

// --------------------------------------------------------------------------- KeySetIn

KeySetIn::KeySetIn(KeySet::Version const ver, const byte_t* const buf, size_t const size,
                   bool const check_now)
    : ov::RecordSetIn<KeySet::KeyPart>(), version_(KeySet::EMPTY)
{
    // Shares the version check with init(), which can also be called later on a
    // default-constructed reader.
    init(ver, buf, size, check_now);
}

void KeySetIn::init(KeySet::Version const ver, const byte_t* const buf, size_t const size,
                    bool const check_now)
{
    // EMPTY is accepted here, whereas the writer refuses it.
    if (ver < KeySet::EMPTY || ver > KeySet::MAX_VERSION) KeySet::throw_version(ver);
    // Set before the buffer is parsed, so if the base init() throws, version() already returns the
    // new value.
    version_ = ver;
    ov::RecordSetIn<KeySet::KeyPart>::init(buf, size, check_now);
}

} // namespace orvane
