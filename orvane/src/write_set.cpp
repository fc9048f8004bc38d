// Old-format write-set body.

#include "write_set.hpp"

#include <cerrno>

#include "ov_exception.hpp"
#include "ov_serialize.hpp"

namespace orvane {

// Collects the keys and data of one old-format write set in two byte blocks and writes or parses
// them as length-prefixed blocks. append_key() stores a key only when no equal one is found
// through key_refs_, which maps a key's hash to the offset of its bytes in keys_. serialize()
// emits the keys first, then the data, and unserialize() reads them back in that order. The static
// segment() and keys() work on a raw buffer without a WriteSet object.
void WriteSet::append_key(const KeyData& kd)
{
    if (kd.parts_num < 0) {
        ov_throw_error(EINVAL) << "Negative number of key parts: " << kd.parts_num;
    }
    KeyOS const key(kd.proto_ver, kd.parts, static_cast<size_t>(kd.parts_num),
                    kd.type == XELT_KEY_SHARED ? uint8_t(KeyOS::F_SHARED) : uint8_t(0));

    uint64_t const h = key.hash();
    // Only keys of an equal hash are parsed and compared.
    auto const range = key_refs_.equal_range(h);
    for (auto it = range.first; it != range.second; ++it) {
        KeyOS stored(version_);
        stored.unserialize(keys_.data(), keys_.size(), it->second);
        if (stored == key) return;
    }

    // key_refs_ holds offsets, not pointers, because this resize may move the block.
    size_t const offset = keys_.size();
    keys_.resize(offset + key.serial_size());
    key.serialize(keys_.data(), keys_.size(), offset);
    try {
        // When the map cannot allocate, the bytes just written are cut off again; otherwise
        // get_keys() would return a key whose append had failed.
        key_refs_.emplace(h, offset);
    } catch (...) {
        keys_.resize(offset);
        throw;
    }
}

void WriteSet::append_data(const void* const data, size_t const size)
{
    const ov::byte_t* const p = static_cast<const ov::byte_t*>(data);
    if (size > 0) data_.insert(data_.end(), p, p + size);
}

void WriteSet::get_keys(KeySequence& keys) const
{
    size_t offset = 0;
    while (offset < keys_.size()) {
        KeyOS key(version_);
        offset = key.unserialize(keys_.data(), keys_.size(), offset);
        keys.push_back(key);
    }
}

void WriteSet::clear()
{
    keys_.clear();
    key_refs_.clear();
    data_.clear();
}

size_t WriteSet::serial_size() const { return ov::serial_size4(keys_) + ov::serial_size4(data_); }

size_t WriteSet::serialize(ov::byte_t* const buf, size_t const buflen, size_t const offset) const
{
    size_t const k = ov::serial_size4(keys_);
    size_t const d = ov::serial_size4(data_);
    // Both checks run before the first write, and they subtract so that a huge length cannot wrap.
    // With buflen 100, offset 90 and k 20, 20 exceeds the 10 bytes left and the exception names
    // 110.
    if (offset > buflen || k > buflen - offset) {
        throw ov::SerializationException(offset + k, buflen);
    }
    if (d > buflen - offset - k) throw ov::SerializationException(offset + k + d, buflen);
    size_t const off = ov::serialize4(keys_, buf, buflen, offset);
    return ov::serialize4(data_, buf, buflen, off);
}

size_t WriteSet::unserialize(const ov::byte_t* const buf, size_t const buflen, size_t offset)
{
    ov::Buffer keys;
    ov::Buffer data;
    offset = ov::unserialize4(buf, buflen, offset, keys);
    offset = ov::unserialize4(buf, buflen, offset, data);
    keys_.swap(keys);
    data_.swap(data);
    // The references described the keys just replaced.
    key_refs_.clear();
    return offset;
}

std::pair<size_t, size_t> WriteSet::segment(const ov::byte_t* const buf, size_t const buflen,
                                            size_t const offset)
{
    uint32_t     len = 0;
    size_t const off = ov::unserialize4(buf, buflen, offset, len);
    // off already lies past the four length bytes. With buflen 20 and offset 4 it is 8, so a
    // length of 12 fits and 13 is refused.
    if (len > buflen - off) ov_throw_error(EMSGSIZE);
    return std::make_pair(off, size_t(len));
}

size_t WriteSet::keys(const ov::byte_t* const buf, size_t const buflen, size_t const offset,
                      int const version, KeySequence& keys)
{
    std::pair<size_t, size_t> const seg = segment(buf, buflen, offset);
    size_t const                    end = seg.first + seg.second;
    size_t                          pos = seg.first;
    while (pos < end) {
        KeyOS key(version);
        // Bounded by the block: a key must not borrow bytes from what follows it.
        pos = key.unserialize(buf, end, pos);
        keys.push_back(key);
    }
    return pos;
}

} // namespace orvane
