// Keys of the old write-set format.

#include "key_os.hpp"

#include <algorithm>
#include <cerrno>
#include <iomanip>

#include "ov_exception.hpp"
#include "ov_hash.hpp"
#include "ov_serialize.hpp"

namespace orvane {

namespace {

// The constructor, serial_size() and operator<< treat a bad version as a fault of the program.
// unserialize() makes the same test itself, so that it can answer with an ordinary EPROTONOSUPPORT
// error instead.
void check_version(int const version)
{
    if (version != 1 && version != 2) ov_throw_fatal << "unsupported key version: " << version;
}

size_t header_size(int const version) { return version == 2 ? 1 : 0; }

} // namespace

KeyOS::KeyOS(int const version, const xelt_buf_t* const parts, size_t const parts_num,
             uint8_t const flags)
    : version_(version), flags_(flags), keys_()
{
    // With at most 255 parts of 1 + 255 bytes, the block stays within 65280 bytes, which its
    // 2-byte length field can hold.
    if (parts_num > MAX_PARTS) {
        ov_throw_error(EINVAL) << "maximum number of key parts exceeded: " << parts_num;
    }
    check_version(version);

    // This pass adds up exactly what the next one appends, so the buffer is allocated once.
    size_t total = 0;
    for (size_t i = 0; i < parts_num; ++i) total += 1 + std::min(parts[i].len, MAX_PART_LENGTH);
    keys_.reserve(total);
    for (size_t i = 0; i < parts_num; ++i) {
        size_t const            n = std::min(parts[i].len, MAX_PART_LENGTH);
        const ov::byte_t* const p = static_cast<const ov::byte_t*>(parts[i].ptr);
        keys_.push_back(static_cast<ov::byte_t>(n));
        // An empty part still keeps its length byte, and its pointer is not read. The parts "ab"
        // and "" become 02 61 62 00.
        if (n > 0) keys_.insert(keys_.end(), p, p + n);
    }
}

uint64_t KeyOS::hash() const
{
    uint64_t h;
    ov::FastHash::digest(keys_.data(), keys_.size(), h);
    return h;
}

size_t KeyOS::serial_size() const
{
    check_version(version_);
    return header_size(version_) + ov::serial_size2(keys_);
}

size_t KeyOS::serialize(ov::byte_t* const buf, size_t const buflen, size_t offset) const
{
    size_t const need = serial_size();
    // Testing offset first keeps buflen - offset from wrapping below zero.
    if (offset > buflen || need > buflen - offset) {
        throw ov::SerializationException(offset + need, buflen);
    }
    if (version_ == 2) offset = ov::serialize1(flags_, buf, buflen, offset);
    return ov::serialize2(keys_, buf, buflen, offset);
}

size_t KeyOS::unserialize(const ov::byte_t* const buf, size_t const buflen, size_t offset)
{
    if (version_ != 1 && version_ != 2) {
        ov_throw_error(EPROTONOSUPPORT) << "unsupported key version: " << version_;
    }
    // Both fields are read into locals and committed together at the end, so a throw while parsing
    // leaves the key as it was. Version 1 carries no flags byte, so its flags become 0.
    uint8_t flags = 0;
    if (version_ == 2) offset = ov::unserialize1(buf, buflen, offset, flags);
    ov::Buffer keys;
    offset = ov::unserialize2(buf, buflen, offset, keys);
    flags_ = flags;
    keys_.swap(keys);
    return offset;
}

std::ostream& operator<<(std::ostream& os, const KeyOS& key)
{
    check_version(key.version());

    // std::hex and the fill character stay set on a stream, so both exits put the caller's
    // settings back.
    std::ios_base::fmtflags const saved_flags = os.flags();
    char const                    saved_fill  = os.fill();
    try {
        if (key.version() == 2) os << std::hex << int(key.flags()) << " ";
        const ov::Buffer& b = key.keys();
        size_t            off = 0;
        while (off < b.size()) {
            size_t const len = b[off];
            size_t const end = off + 1 + len;
            if (end > b.size()) {
                // A part may end exactly at the block's end. Checking this before the byte loop
                // keeps b[i] in range.
                ov_throw_fatal << "Keys buffer overflow by " << (end - b.size())
                               << " bytes: " << end << "/" << b.size();
            }
            for (size_t i = off + 1; i < end; ++i) {
                os << std::hex << std::setw(2) << std::setfill('0') << int(b[i]);
            }
            os << " ";
            off = end;
        }
    } catch (...) {
        os.flags(saved_flags);
        os.fill(saved_fill);
        throw;
    }
    os.flags(saved_flags);
    os.fill(saved_fill);
    return os;
}

} // namespace orvane
