// Link messages of the group multicast transport: constructors, wire form, reader.
#include "plenk_message.hpp"

#include <cerrno>
#include <ostream>

#include "ov_exception.hpp"
#include "ov_serialize.hpp"

namespace tessel {
namespace plenk {

// Turns link messages and their node entries into bytes and back. The constructors set flags that
// say which optional fields a message carries, and serial_size, serialize and read_v0 follow those
// flags, so a change to the fields has to be made in all three. Reading starts in unserialize,
// which checks the version byte before read_v0 takes the rest. A node entry is a zero word
// followed by two addresses.
size_t Node::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    offset = ov::serialize4(uint32_t(0), buf, buflen, offset);
    offset = addr_.serialize(buf, buflen, offset);
    return mcast_addr_.serialize(buf, buflen, offset);
}

// Must mirror serialize field by field: without reading the reserved word, both addresses would be
// taken four bytes too early.
size_t Node::unserialize(const byte_t* buf, size_t buflen, size_t offset)
{
    uint32_t reserved = 0; // ignored
    offset            = ov::unserialize4(buf, buflen, offset, reserved);
    offset            = addr_.unserialize(buf, buflen, offset);
    return mcast_addr_.unserialize(buf, buflen, offset);
}

std::ostream& operator<<(std::ostream& os, const Node& n)
{
    return os << "node: {addr=" << n.addr() << ",mcast_addr=" << n.mcast_addr() << "}";
}

// A blank message for unserialize to fill. Fields whose flag is off in the bytes read keep the
// values they had, so read into a fresh message.
Message::Message()
    : version_(0), type_(PLENK_T_INVALID), flags_(0), segment_id_(0), handshake_uuid_(),
      source_uuid_(), node_address_or_error_(), group_name_(), node_list_()
{}

// The handshake UUID is stored and flagged for PLENK_T_HANDSHAKE and dropped for other types. A
// handshake thus takes 20 + 16 = 36 bytes, another type built here the bare 20.
Message::Message(int version, Type type, const UUID& handshake_uuid, const UUID& source_uuid,
                 uint8_t segment_id)
    : version_(static_cast<uint8_t>(version)), type_(type),
      flags_(type == PLENK_T_HANDSHAKE ? F_HANDSHAKE_UUID : 0), segment_id_(segment_id),
      handshake_uuid_(type == PLENK_T_HANDSHAKE ? handshake_uuid : UUID()), source_uuid_(source_uuid),
      node_address_or_error_(), group_name_(), node_list_()
{}

// Used by handle_down for user messages. The relay flags it sets later add no bytes, so the header
// size stays the same while they are switched.
Message::Message(int version, Type type, const UUID& source_uuid, uint8_t segment_id)
    : Message(version, type, UUID(), source_uuid, segment_id)
{}

Message::Message(int version, Type type, const UUID& handshake_uuid, const UUID& source_uuid,
                 const std::string& node_address, const std::string& group_name, uint8_t segment_id)
    : version_(static_cast<uint8_t>(version)), type_(type),
      flags_(F_GROUP_NAME | F_NODE_ADDRESS_OR_ERROR | F_HANDSHAKE_UUID), segment_id_(segment_id),
      handshake_uuid_(handshake_uuid), source_uuid_(source_uuid), node_address_or_error_(node_address),
      group_name_(group_name), node_list_()
{
    // The three field flags are set whatever the type, so another type must be refused here or it
    // would go out with the fields of a handshake response.
    if (type_ != PLENK_T_HANDSHAKE_RESPONSE) {
        ov_throw_fatal << "Invalid message type " << type_to_string(type_)
                       << " in handshake response constructor";
    }
}

// An empty error leaves the flag off and the field out of the wire form, so a plain OK or
// keepalive is just the fixed head.
Message::Message(int version, Type type, const UUID& source_uuid, uint8_t segment_id,
                 const std::string& error)
    : version_(static_cast<uint8_t>(version)), type_(type),
      flags_(error.empty() ? 0 : F_NODE_ADDRESS_OR_ERROR), segment_id_(segment_id), handshake_uuid_(),
      source_uuid_(source_uuid), node_address_or_error_(error), group_name_(), node_list_()
{
    if (type_ != PLENK_T_OK && type_ != PLENK_T_FAIL && type_ != PLENK_T_KEEPALIVE) {
        ov_throw_fatal << "Invalid message type " << type_to_string(type_)
                       << " in ok/fail/keepalive constructor";
    }
}

// The segment id stays 0. The node list is flagged even when empty, and then takes its 4-byte
// count alone.
Message::Message(int version, Type type, const UUID& source_uuid, const std::string& group_name,
                 const NodeList& nodes)
    : version_(static_cast<uint8_t>(version)), type_(type), flags_(F_GROUP_NAME | F_NODE_LIST),
      segment_id_(0), handshake_uuid_(), source_uuid_(source_uuid), node_address_or_error_(),
      group_name_(group_name), node_list_(nodes)
{
    if (type_ != PLENK_T_TOPOLOGY_CHANGE) {
        ov_throw_fatal << "Invalid message type " << type_to_string(type_)
                       << " in topology change constructor";
    }
}

// Must match what serialize writes and read_v0 consumes: the receiving side uses it to find where
// the payload starts, and relay uses it to see whether the header fits. The fixed head is four
// single bytes and a 16-byte UUID, 20 in all.
size_t Message::serial_size() const
{
    size_t n = header_size_;
    if (flags_ & F_HANDSHAKE_UUID) n += 16;
    if (flags_ & F_NODE_ADDRESS_OR_ERROR) n += addr_size_;
    if (flags_ & F_GROUP_NAME) n += group_name_size_;
    if (flags_ & F_NODE_LIST) n += 4 + node_list_.size() * node_size_;
    return n;
}

size_t Message::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    offset = ov::serialize1(version_, buf, buflen, offset);
    offset = ov::serialize1(static_cast<uint8_t>(type_), buf, buflen, offset);
    offset = ov::serialize1(flags_, buf, buflen, offset);
    offset = ov::serialize1(segment_id_, buf, buflen, offset);
    offset = source_uuid_.serialize(buf, buflen, offset);
    if (flags_ & F_HANDSHAKE_UUID) offset = handshake_uuid_.serialize(buf, buflen, offset);
    if (flags_ & F_NODE_ADDRESS_OR_ERROR) offset = node_address_or_error_.serialize(buf, buflen, offset);
    if (flags_ & F_GROUP_NAME) offset = group_name_.serialize(buf, buflen, offset);
    if (flags_ & F_NODE_LIST) offset = node_list_.serialize(buf, buflen, offset);
    return offset;
}

// The version comes first because the layout of the rest depends on it. An unsupported one throws
// before a member is changed.
size_t Message::unserialize(const byte_t* buf, size_t buflen, size_t offset)
{
    uint8_t version = 0;
    offset          = ov::unserialize1(buf, buflen, offset, version);
    if (version != 0) {
        ov_throw_error(EPROTONOSUPPORT)
            << "Unsupported/unrecognized plenk protocol version: " << int(version);
    }
    version_ = version;
    return read_v0(buf, buflen, offset);
}

size_t Message::read_v0(const byte_t* buf, size_t buflen, size_t offset)
{
    uint8_t t = 0;
    offset    = ov::unserialize1(buf, buflen, offset, t);
    // Going by the order of the name table below, types 1 to 6 and 8 pass, while 0, 7 and those
    // above 8 are refused. The test comes before the cast, so type_ does not take on an unknown
    // value.
    if (t == PLENK_T_INVALID || t == 7 || (t > PLENK_T_KEEPALIVE && t != PLENK_T_USER_BASE)) {
        ov_throw_error(EINVAL) << "invalid message type " << int(t);
    }
    type_  = static_cast<Type>(t);
    offset = ov::unserialize1(buf, buflen, offset, flags_);
    offset = ov::unserialize1(buf, buflen, offset, segment_id_);
    offset = source_uuid_.unserialize(buf, buflen, offset);
    // The flags are used as received, not matched against the type, so a user message can come
    // with a node list. The order must be that of serialize, or a field would be read from
    // another's bytes.
    if (flags_ & F_HANDSHAKE_UUID) offset = handshake_uuid_.unserialize(buf, buflen, offset);
    if (flags_ & F_NODE_ADDRESS_OR_ERROR) {
        offset = node_address_or_error_.unserialize(buf, buflen, offset);
    }
    if (flags_ & F_GROUP_NAME) offset = group_name_.unserialize(buf, buflen, offset);
    if (flags_ & F_NODE_LIST) offset = node_list_.unserialize(buf, buflen, offset);
    return offset;
}

const char* Message::type_to_string(int type)
{
    static const char* const names[PLENK_T_MAX] = {
        "INVALID", "HANDSHAKE", "HANDSHAKE_RESPONSE", "HANDSHAKE_OK", "HANDSHAKE_FAIL",
        "TOPOLOGY_CHANGE", "KEEPALIVE", "RESERVED_7", "USER_BASE"};
    // Keeps an unknown number from indexing outside the table. Type 7 has a name here although
    // read_v0 refuses it.
    if (type < 0 || type >= PLENK_T_MAX) return "UNDEFINED PACKET TYPE";
    // A slot added without a name would be null, and streaming a null char pointer is undefined,
    // so it gives an empty string.
    return names[type] ? names[type] : "";
}

std::ostream& operator<<(std::ostream& os, const Message& m)
{
    // The casts print flags and segment id as numbers; a uint8_t would be streamed as a character.
    return os << "plenk.msg{v=" << m.version() << ",t=" << Message::type_to_string(m.type())
              << ",f=" << int(m.flags()) << ",s=" << int(m.segment_id()) << ",src=" << m.source_uuid()
              << "}";
}

} // namespace plenk
} // namespace tessel
