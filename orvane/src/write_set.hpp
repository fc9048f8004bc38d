// orvane::WriteSet: the body of an old-format write set (protocol versions 0 to 2), a
// block of serialized keys and a block of data, each behind a 32-bit length.
//
//   0      4  K, length of the key block      |  4 + K  4  D, length of the data block
//   4      K  KeyOS keys back to back         |  8 + K  D  the data as appended
//
// A WriteSet owns copies of its keys and data; the static segment() and keys() read a
// received buffer in place without copying it.  Externally synchronized.
#ifndef ORVANE_WRITE_SET_HPP
#define ORVANE_WRITE_SET_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "key_data.hpp"
#include "key_os.hpp"
#include "ov_buffer.hpp"

namespace orvane {

class WriteSet {
public:
    typedef std::deque<KeyOS>                        KeySequence;
    typedef std::unordered_multimap<uint64_t, size_t> KeyRefMap; // key hash -> offset

    // `version` is the key version of the keys appended and parsed.
    explicit WriteSet(int version) : version_(version), keys_(), key_refs_(), data_() {}

    int  version() const { return version_; }
    void set_version(int version) { version_ = version; }

    // Adds the key (version kd.proto_ver, flagged shared for a shared key) unless an
    // equal one (same parts and flags) is present.
    void append_key(const KeyData& kd);
    // Copies the bytes to the end of the data block.
    void append_data(const void* data, size_t size);

    // Parses the key block into keys (appending).
    void get_keys(KeySequence& keys) const;
    const ov::Buffer& get_key_buf() const { return keys_; }
    const ov::Buffer& get_data() const { return data_; }

    bool empty() const { return keys_.empty() && data_.empty(); }
    // Drops keys, key references and data.
    void clear();

    // 4 + K + 4 + D; ov::RepresentationException for a block above 4 GiB - 1.
    size_t serial_size() const;
    // Writes nothing unless the whole body fits (ov::SerializationException with the
    // end of the block that does not fit); returns the offset after the body.
    size_t serialize(ov::byte_t* buf, size_t buflen, size_t offset) const;
    // Replaces both blocks; the key references are dropped with the old keys.  On
    // failure (ov::SerializationException) the write set is unchanged.
    size_t unserialize(const ov::byte_t* buf, size_t buflen, size_t offset);

    // (offset of the block's bytes, block length) of the length-prefixed block at
    // offset: ov::SerializationException when its length field does not fit, EMSGSIZE
    // when the block runs past buflen.
    static std::pair<size_t, size_t> segment(const ov::byte_t* buf, size_t buflen,
                                             size_t offset);
    // Parses the key block at offset into keys; every key must lie inside the block.
    // Returns the offset after the last key parsed.
    static size_t keys(const ov::byte_t* buf, size_t buflen, size_t offset, int version,
                       KeySequence& keys);

private:
    int        version_;
    ov::Buffer keys_;
    KeyRefMap  key_refs_;
    ov::Buffer data_;
};

} // namespace orvane

#endif // ORVANE_WRITE_SET_HPP
