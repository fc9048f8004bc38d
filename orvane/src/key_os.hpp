// orvane::KeyOS: one key of the old write-set format (protocol versions 0 to 2), its
// parts as length-prefixed bytes, with a shared flag in key version 2.
//
//   version 1: 2-byte length L of the parts block, L bytes
//   version 2: 1-byte flags, 2-byte length L, L bytes
//   parts block: for each part a 1-byte length N (<= 255) and N bytes; <= 255 parts
//
// A KeyOS owns a copy of its parts block.  Plain value type: externally synchronized.
#ifndef ORVANE_KEY_OS_HPP
#define ORVANE_KEY_OS_HPP

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "ov_buffer.hpp"
#include "xelt.h"

namespace orvane {

class KeyOS {
public:
    enum { F_SHARED = 0x01 };

    static constexpr size_t MAX_PARTS       = 255;
    static constexpr size_t MAX_PART_LENGTH = 255;

    // An empty key to parse into.
    explicit KeyOS(int version) : version_(version), flags_(0), keys_() {}
    // EINVAL "maximum number of key parts exceeded: <n>" above 255 parts; a version
    // other than 1 or 2 is a fault of the program ("unsupported key version: <v>",
    // ov::ThrowFatal).  Parts longer than 255 bytes keep their first 255.
    KeyOS(int version, const xelt_buf_t* parts, size_t parts_num, uint8_t flags);

    int                version() const { return version_; }
    uint8_t            flags() const { return flags_; }
    const ov::Buffer&  keys() const { return keys_; }
    // The 64-bit fast hash of the parts block; version and flags do not count.
    uint64_t hash() const;

    // The serialize calls write nothing unless the whole key fits
    // (ov::SerializationException otherwise).  unserialize refuses key versions other
    // than 1 and 2 with EPROTONOSUPPORT and never reads at or past buflen.
    size_t serial_size() const;
    size_t serialize(ov::byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const ov::byte_t* buf, size_t buflen, size_t offset);

    // Same parts block and flags.
    bool operator==(const KeyOS& other) const
    {
        return flags_ == other.flags_ && keys_ == other.keys_;
    }
    bool operator!=(const KeyOS& other) const { return !(*this == other); }

private:
    int        version_;
    uint8_t    flags_;
    ov::Buffer keys_;
};

// Version 2: the flags in hex and a space; then every part as two-digit hex bytes and a
// space.  The stream's format is restored.  A part running past the block, or a version
// other than 1 or 2, is a fault of the program (ov::ThrowFatal).
std::ostream& operator<<(std::ostream& os, const KeyOS& key);

} // namespace orvane

#endif // ORVANE_KEY_OS_HPP
