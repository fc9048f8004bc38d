// UUIDs for class code: ov::UUID over ov_uuid_t, binary (de)serialization, text and
// stream forms, and their exceptions.
//
// ov::UUID holds its 16 bytes by value and has no virtual operations; other subsystems
// derive their node identifier classes from it.  Ordering is byte-wise, so ordered
// containers sort identifiers by bytes.  Plain value type: externally synchronized.
#ifndef OV_UUID_HPP
#define OV_UUID_HPP

#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>

#include "ov_exception.hpp"
#include "ov_uuid.h"

static_assert(sizeof(ov_uuid_t) == 16, "ov_uuid_t is 16 bytes on the wire");

namespace ov {

// Fewer than `need` (16) bytes left (`have`) for a UUID.  Text "<need> > <have>",
// EMSGSIZE.
class UUIDSerializeException : public Exception {
public:
    UUIDSerializeException(size_t need, size_t have);
};

// Text that is not a UUID: "could not parse UUID from '<text>'", EINVAL.
class UUIDScanException : public Exception {
public:
    explicit UUIDScanException(const std::string& text);
};

} // namespace ov

inline size_t ov_uuid_serial_size(const ov_uuid_t&) { return sizeof(ov_uuid_t); }

// Copies the 16 bytes to buf + offset and returns offset + 16; throws
// ov::UUIDSerializeException(16, bytes left) and writes nothing when they do not fit.
size_t ov_uuid_serialize(const ov_uuid_t& uuid, void* buf, size_t buflen, size_t offset);
// The reverse, with the same check.
size_t ov_uuid_unserialize(const void* buf, size_t buflen, size_t offset, ov_uuid_t& uuid);

// ov_uuid_scan over the whole text; throws ov::UUIDScanException(text) when it fails.
void ov_uuid_from_string(const std::string& text, ov_uuid_t& uuid);

// The 36-character text form.
std::ostream& operator<<(std::ostream& os, const ov_uuid_t& uuid);
// Reads one whitespace-delimited word of at most 36 characters and scans it; throws
// ov::UUIDScanException with the word when it is not a UUID.
std::istream& operator>>(std::istream& is, ov_uuid_t& uuid);

namespace ov {

class UUID {
public:
    UUID() : uuid_(OV_UUID_NIL) {}
    // A new identifier; null and 0 give a random node.
    UUID(const void* node, size_t node_len) : uuid_(OV_UUID_NIL)
    {
        ov_uuid_generate(&uuid_, node, node_len);
    }
    UUID(const ov_uuid_t& uuid) : uuid_(uuid) {} // NOLINT: converts on purpose

    ov_uuid_t*       uuid_ptr() { return &uuid_; }
    const ov_uuid_t* uuid_ptr() const { return &uuid_; }

    // True when this one's timestamp is earlier than other's.
    bool older(const UUID& other) const { return ov_uuid_older(&uuid_, &other.uuid_) > 0; }

    bool operator==(const UUID& other) const { return ov_uuid_compare(&uuid_, &other.uuid_) == 0; }
    bool operator!=(const UUID& other) const { return !(*this == other); }
    bool operator<(const UUID& other) const { return ov_uuid_compare(&uuid_, &other.uuid_) < 0; }

    size_t serial_size() const { return ov_uuid_serial_size(uuid_); }
    size_t serialize(void* buf, size_t buflen, size_t offset) const
    {
        return ov_uuid_serialize(uuid_, buf, buflen, offset);
    }
    size_t unserialize(const void* buf, size_t buflen, size_t offset)
    {
        return ov_uuid_unserialize(buf, buflen, offset, uuid_);
    }

    std::ostream& write_stream(std::ostream& os) const;
    std::istream& read_stream(std::istream& is);

protected:
    ov_uuid_t uuid_;
};

inline std::ostream& operator<<(std::ostream& os, const UUID& uuid) { return uuid.write_stream(os); }
inline std::istream& operator>>(std::istream& is, UUID& uuid) { return uuid.read_stream(is); }

} // namespace ov

#endif // OV_UUID_HPP
