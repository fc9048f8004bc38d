// Key sets: the hashed key-part records of a version 3 or 4 write set.
//
// Every prefix of a key becomes one record: the leading 8 or 16 bytes of a running
// MurmurHash3 over the parts up to it, tagged with a prefix (the key type) and the
// key-set version, optionally followed by a readable copy of the parts (annotation).
// KeySet::KeyPart views one encoded record it does not own; KeySetOut owns its record
// set (pages and spill files) and the index over it, and borrows the part bytes of the
// keys it remembers unless told to copy them; KeySetIn reads a buffer it does not own.
// All of them are externally synchronized: one thread at a time per object.
//
// Record layout (little-endian):
//   byte 0          bits 0-1 prefix, bits 2-4 key-set version, bits 5-7 hash bits
//   1 .. H-1        the rest of the H hash bytes (H = 8 for FLAT8*, 16 for FLAT16*)
//   H, 2 bytes      annotated versions only: annotation size A, these 2 bytes included
//   H + 2 .. H + A  for each part so far: 1-byte length L (<= 255), L bytes; zero fill
#ifndef ORVANE_KEY_SET_HPP
#define ORVANE_KEY_SET_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <utility>

#include "key_data.hpp"
#include "ov_alloc.hpp"
#include "ov_buffer.hpp"
#include "ov_mmh3.hpp"
#include "ov_rset.hpp"
#include "ov_vector.hpp"
#include "xelt.h"

namespace orvane {

typedef ov::byte_t byte_t;

class KeySet {
public:
    // Four bits in the write-set header, three in every record.
    enum Version : int { EMPTY = 0, FLAT8 = 1, FLAT8A = 2, FLAT16 = 3, FLAT16A = 4 };
    static constexpr Version MAX_VERSION = FLAT16A;

    // The name in any letter case ("EMPTY" included); EINVAL
    // "Unsupported KeySet version: <name>" otherwise.
    static Version version(const std::string& name);
    // 0 to 4; any other number goes to throw_version().
    static Version version(int ver);
    // EINVAL "Unsupported KeySet version: <ver>".
    [[noreturn]] static void throw_version(int ver);
    // "EMPTY", "FLAT8", "FLAT8A", "FLAT16", "FLAT16A"; "UNKNOWN" for anything else.
    static const char* version_name(int ver);
    // "SH", "SS", "EX"; "??" for a value outside the key types.
    static const char* type(xelt_key_type_t t);

    static constexpr bool annotated(int ver) { return ver == FLAT8A || ver == FLAT16A; }
    // Hash bytes kept in a record: 8, 16, or 0 for EMPTY and unknown versions.
    static constexpr int hash_size(int ver)
    {
        return (ver == FLAT8 || ver == FLAT8A) ? 8 : (ver == FLAT16 || ver == FLAT16A) ? 16 : 0;
    }

    // One encoded record; the bytes belong to whoever holds the buffer.
    class KeyPart {
    public:
        static constexpr int    PREFIX_MASK     = 0x03;
        static constexpr int    VERSION_MASK    = 0x07;
        static constexpr int    VERSION_SHIFT   = 2;
        static constexpr int    HEADER_MASK     = 0x1F;
        static constexpr int    MAX_HASH_SIZE   = 16;
        static constexpr size_t TMP_STORE_SIZE  = 4096;
        static constexpr size_t MAX_PART_LENGTH = 255;
        static constexpr size_t ANNT_SIZE_LEN   = 2;

        KeyPart() : data_(nullptr) {}
        // Checks that `size` bytes hold the whole record before anything past byte 0 is
        // read: EINVAL "Buffer too short: expected <n>, got <size>"; a record whose
        // version bits read 0 or 5 to 7 has no length and is refused through
        // throw_version(); so is an annotation size below its own 2 bytes.
        KeyPart(const byte_t* buf, size_t size);

        const byte_t* ptr() const { return data_; }
        // EMPTY for a default-constructed part.
        Version version() const
        {
            return data_ ? static_cast<Version>((data_[0] >> VERSION_SHIFT) & VERSION_MASK)
                         : EMPTY;
        }
        int prefix() const { return data_ ? (data_[0] & PREFIX_MASK) : 0; }
        // The key type the prefix stands for in a write set of version ws_ver; EPROTO
        // "Unsupported key prefix: 3" for the prefix that is never written.
        xelt_key_type_t xelt_type(int ws_ver) const;
        // The prefix a part of that type gets in a write set of version ws_ver; EINVAL
        // "Internal program error: xelt key type: <t>, writeset version: <v>" for a
        // version above 4 or an unknown type.
        static int prefix(xelt_key_type_t type, int ws_ver);

        // The first 8 record bytes, little-endian, without the 5 header bits.
        uint64_t hash() const;
        // Same kept hash bits (annotations and prefixes do not count); EINVAL
        // "Attempt to match against an empty key (<v1>,<v2>)" when either is EMPTY.
        bool matches(const KeyPart& other) const;
        // Bytes of the record; 0 for a default-constructed part.
        size_t serial_size() const;

        // Record-set writer interface: copies the record's serial_size() bytes.
        void serialize_to(byte_t* buf, size_t size) const;
        // Appends the record to `rs` as one new record; returns the stored copy.
        const byte_t* store(ov::RecordSetOut<KeyPart>& rs) const;
        // Re-points this view at another copy of the same record.
        void update_ptr(const byte_t* p) { data_ = p; }

        // "(<prefix>,<version name>)" and the hash bytes in hex; annotated versions add
        // "=" and the annotation.  Bytes other than printable ASCII never reach the
        // stream as they are.
        void print(std::ostream& os) const;

        // Writes the annotation of parts[0 .. part_num - 1] into buf (room `size`);
        // its length is a multiple of `alignment`, at most 65535 and at most `size`;
        // parts longer than 255 bytes keep their first 255, a part that does not fit is
        // cut short and the parts after it are left out.  Returns the annotation size.
        static size_t store_annotation(const xelt_buf_t* parts, int part_num, byte_t* buf,
                                       int size, int alignment);
        // Prints the annotation at buf, which must hold as many bytes as its size field
        // says (a KeyPart constructed over it has checked that): the parts separated by
        // "/", each never beyond the annotation's end.
        static void print_annotation(std::ostream& os, const byte_t* buf);

    private:
        const byte_t* data_;
    };

    struct KeyPartHash {
        size_t operator()(const KeyPart& kp) const { return static_cast<size_t>(kp.hash()); }
    };
    struct KeyPartEqual {
        bool operator()(const KeyPart& a, const KeyPart& b) const { return a.matches(b); }
    };
};

inline std::ostream& operator<<(std::ostream& os, const KeySet::KeyPart& kp)
{
    kp.print(os);
    return os;
}

// The key-set writer of one transaction.
class KeySetOut : public ov::RecordSetOut<KeySet::KeyPart> {
public:
    // The duplicate index: records already in the set, by kept hash bits.
    class KeyParts {
    public:
        static constexpr uint32_t FIRST_SIZE  = 64;
        static constexpr uint32_t FIRST_MASK  = 0x3F;
        static constexpr uint32_t FIRST_DEPTH = 3;

        KeyParts();
        KeyParts(const KeyParts&)            = delete;
        KeyParts& operator=(const KeyParts&) = delete;

        // The index entry matching kp, or a new entry holding kp (true).  Entries never
        // move, so the returned pointer stays valid as long as the index.
        std::pair<KeySet::KeyPart*, bool> insert(const KeySet::KeyPart& kp);
        // Takes back the entry the last insert() added (it must be that one).
        void erase_last(KeySet::KeyPart* entry);

        size_t size() const { return first_size_ + (second_ ? second_->size() : 0); }
        bool   overflowed() const { return second_ != nullptr; }

    private:
        typedef std::unordered_set<KeySet::KeyPart, KeySet::KeyPartHash, KeySet::KeyPartEqual>
            Overflow;

        KeySet::KeyPart           first_[FIRST_SIZE];
        std::unique_ptr<Overflow> second_; // created on first need
        uint32_t                  first_size_;
    };

    // One part of a key being added, or of the key added before it.
    class KeyPart {
    public:
        // Raised inside the writer when a key is already covered.
        struct DUPLICATE {};

        // The root: a fresh hash context and no value.
        explicit KeyPart(KeySet::Version ver = KeySet::EMPTY);
        // Part `part_num` of kd, continuing the hash of `parent`; stores its record in
        // `store` unless the index already has it.  Throws DUPLICATE when the key turns
        // out to be covered by what is stored already.
        KeyPart(KeyParts& added, KeySetOut& store, const KeyPart* parent, const KeyData& kd,
                int part_num, int ws_ver, int alignment);

        KeyPart(KeyPart&& other) noexcept;
        KeyPart& operator=(KeyPart&& other) noexcept;
        KeyPart(const KeyPart&)            = delete;
        KeyPart& operator=(const KeyPart&) = delete;

        // Replaces the borrowed part bytes with a private copy.
        void acquire();
        bool own() const { return own_ != nullptr; }
        // Same length and bytes as the part.
        bool match(const void* ptr, size_t size) const;
        // Prefix of the indexed record; 0 for the root.
        int prefix() const { return part_ ? part_->prefix() : 0; }
        const KeySet::KeyPart* part() const { return part_; }

        // The indexed record's print (or "0x0"), then "(" the part bytes ")".
        void print(std::ostream& os) const;

    private:
        ov::MMH3                  hash_;
        const KeySet::KeyPart*    part_;  // index entry; null for the root
        const byte_t*             value_;
        size_t                    size_;
        KeySet::Version           ver_;
        std::unique_ptr<byte_t[]> own_;   // value_ points here when set
    };

    // Every version but EMPTY (EINVAL "Unsupported KeySet version: 0"); the record set
    // uses CHECK_MMH128 and version rsv.  `reserved` (may be null) is the first memory
    // of the set and must outlive the writer; so must base_name.
    KeySetOut(byte_t* reserved, size_t reserved_size, const ov::Allocator::BaseName& base_name,
              KeySet::Version version, ov::RecordSet::Version rsv, int ws_ver);

    // Adds the records of kd that the set does not hold yet; returns the bytes by which
    // the record set grew (0 when nothing was stored).  Keys already covered by a
    // stronger or equal one add nothing.  On failure the records stored before it stay.
    size_t append(const KeyData& kd);

    KeySet::Version version() const { return version_; }
    int             ws_version() const { return ws_ver_; }
    // Records indexed so far (tests and diagnostics).
    size_t indexed() const { return added_.size(); }

private:
    KeyParts               added_;
    ov::Vector<KeyPart, 5> prev_; // [0] root, [i + 1] part i of the previous key
    ov::Vector<KeyPart, 5> new_;  // the parts being added
    KeySet::Version        version_;
    int                    ws_ver_;
};

inline std::ostream& operator<<(std::ostream& os, const KeySetOut::KeyPart& kp)
{
    kp.print(os);
    return os;
}

// Reads the records of a received key set one after the other.
class KeySetIn : public ov::RecordSetIn<KeySet::KeyPart> {
public:
    KeySetIn() : ov::RecordSetIn<KeySet::KeyPart>(), version_(KeySet::EMPTY) {}
    // buf (not owned) must outlive the reader; a version above 4 goes to throw_version().
    // Record-set header errors are raised here, the checksum only with check_now.
    KeySetIn(KeySet::Version ver, const byte_t* buf, size_t size, bool check_now = false);
    void init(KeySet::Version ver, const byte_t* buf, size_t size, bool check_now = false);

    KeySet::Version version() const { return version_; }

private:
    KeySet::Version version_;
};

} // namespace orvane

#endif // ORVANE_KEY_SET_HPP
