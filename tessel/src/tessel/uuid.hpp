// tessel::UUID: the identity of a node in the protocol stack.
//
// An ov::UUID (16 bytes, byte-wise order, 16-byte wire form) with the framework's two
// printed forms: the full 36-character text and the short form, the first four bytes as
// eight lowercase hex digits, which every log line of the stack uses (operator<<).
// Plain value type: externally synchronized.
#ifndef TESSEL_UUID_HPP
#define TESSEL_UUID_HPP

#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>

#include "ov_uuid.hpp"

namespace tessel {

class UUID : public ov::UUID {
public:
    UUID() : ov::UUID() {}
    // A new time-based identifier; null and 0 give random node bytes.
    UUID(const void* node, size_t node_len) : ov::UUID(node, node_len) {}
    UUID(const ov_uuid_t& uuid) : ov::UUID(uuid) {} // NOLINT: converts on purpose

    static const UUID& nil() { return uuid_nil_; }

    // The 16 bytes at offset; returns offset + 16.  ov::UUIDSerializeException(16, bytes
    // left) and nothing written when they do not fit.  Inline: every layer header and
    // most stack messages carry UUIDs, and a call per UUID costs more than the copy.
    size_t serialize(void* buf, size_t buflen, size_t offset) const
    {
        if (offset > buflen || buflen - offset < sizeof(uuid_)) no_room(buflen, offset);
        std::memcpy(static_cast<unsigned char*>(buf) + offset, uuid_.data, sizeof(uuid_));
        return offset + sizeof(uuid_);
    }

    // The full form (36 characters) or the short form (8 hex digits).  The stream's
    // format flags and fill are restored afterwards.
    std::ostream& to_stream(std::ostream& os, bool full) const;
    [[nodiscard]] std::string full_str() const;
    [[nodiscard]] std::string short_str() const;

    static const UUID uuid_nil_;

private:
    [[noreturn]] static void no_room(size_t buflen, size_t offset);
};

// The short form.
inline std::ostream& operator<<(std::ostream& os, const UUID& uuid)
{
    return uuid.to_stream(os, false);
}

} // namespace tessel

#endif // TESSEL_UUID_HPP
