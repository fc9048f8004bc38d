// tessel::plenk::Message: the link message of the group multicast transport.
//
// Every frame on a link starts with one: the link protocol's own messages (handshake,
// handshake response, ok, fail, topology change, keepalive) are the message alone; a
// user message is a 20-byte message of type PLENK_T_USER_BASE in front of the payload.
// Wire form, little-endian, optional fields always in this order whatever the order of
// their flag bits:
//   0 version (0), 1 type, 2 flags, 3 segment, 4..19 source UUID,
//   [16 handshake UUID]      F_HANDSHAKE_UUID
//   [64 node address/error]  F_NODE_ADDRESS_OR_ERROR
//   [32 group name]          F_GROUP_NAME
//   [4 + 148 n node list]    F_NODE_LIST  (uuid, uint32 reserved 0, addr, mcast addr)
// unserialize never reads past buflen: short buffers raise ov::SerializationException,
// ov::UUIDSerializeException or EMSGSIZE (a text); a bad version EPROTONOSUPPORT, a bad
// type EINVAL, a UUID twice in a node list EPROTO.  Plain value: externally synchronized.
#ifndef TESSEL_PLENK_MESSAGE_HPP
#define TESSEL_PLENK_MESSAGE_HPP

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "tessel/map.hpp"
#include "tessel/types.hpp"
#include "tessel/uuid.hpp"

namespace tessel {
namespace plenk {

class Node {
public:
    static const size_t ADDR_SIZE = 64;

    Node(const std::string& addr = "", const std::string& mcast_addr = "")
        : addr_(addr), mcast_addr_(mcast_addr)
    {}

    const std::string& addr() const { return addr_.to_string(); }
    const std::string& mcast_addr() const { return mcast_addr_.to_string(); }

    static constexpr size_t serial_size() { return 4 + 2 * ADDR_SIZE; }
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset);

    bool operator==(const Node& o) const { return addr_ == o.addr_ && mcast_addr_ == o.mcast_addr_; }

private:
    String<ADDR_SIZE> addr_;
    String<ADDR_SIZE> mcast_addr_;
};

std::ostream& operator<<(std::ostream& os, const Node& n);

class Message {
public:
    enum Type {
        PLENK_T_INVALID            = 0,
        PLENK_T_HANDSHAKE          = 1,
        PLENK_T_HANDSHAKE_RESPONSE = 2,
        PLENK_T_OK                 = 3,
        PLENK_T_FAIL               = 4,
        PLENK_T_TOPOLOGY_CHANGE    = 5,
        PLENK_T_KEEPALIVE          = 6,
        PLENK_T_USER_BASE          = 8,
        PLENK_T_MAX                = 255
    };

    enum Flags {
        F_GROUP_NAME            = 1 << 0,
        F_NODE_NAME             = 1 << 1,
        F_NODE_ADDRESS_OR_ERROR = 1 << 2,
        F_NODE_LIST             = 1 << 3,
        F_HANDSHAKE_UUID        = 1 << 4,
        F_RELAY                 = 1 << 5,
        F_SEGMENT_RELAY         = 1 << 6
    };

    typedef Map<UUID, Node> NodeList;

    static constexpr size_t header_size_     = 20;
    static constexpr size_t addr_size_       = 64;
    static constexpr size_t group_name_size_ = 32;
    static constexpr size_t node_size_       = 16 + Node::serial_size();

    // Type PLENK_T_INVALID, everything empty: filled by unserialize.
    Message();
    // Handshake (PLENK_T_HANDSHAKE) or user message (PLENK_T_USER_BASE, nil handshake
    // UUID).
    Message(int version, Type type, const UUID& handshake_uuid, const UUID& source_uuid,
            uint8_t segment_id);
    // User message header.
    Message(int version, Type type, const UUID& source_uuid, uint8_t segment_id);
    // Handshake response; fatal for any other type.
    Message(int version, Type type, const UUID& handshake_uuid, const UUID& source_uuid,
            const std::string& node_address, const std::string& group_name, uint8_t segment_id);
    // Ok, fail or keepalive, with the error text when not empty; fatal for other types.
    Message(int version, Type type, const UUID& source_uuid, uint8_t segment_id,
            const std::string& error);
    // Topology change (segment 0); fatal for any other type.
    Message(int version, Type type, const UUID& source_uuid, const std::string& group_name,
            const NodeList& nodes);

    int                version() const { return version_; }
    Type               type() const { return type_; }
    uint8_t            flags() const { return flags_; }
    void               set_flags(uint8_t f) { flags_ = f; }
    uint8_t            segment_id() const { return segment_id_; }
    const UUID&        handshake_uuid() const { return handshake_uuid_; }
    const UUID&        source_uuid() const { return source_uuid_; }
    const std::string& node_address() const { return node_address_or_error_.to_string(); }
    const std::string& error() const { return node_address_or_error_.to_string(); }
    const std::string& group_name() const { return group_name_.to_string(); }
    const NodeList&    node_list() const { return node_list_; }

    size_t serial_size() const;
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset);

    static const char* type_to_string(int type);

private:
    size_t read_v0(const byte_t* buf, size_t buflen, size_t offset);

    uint8_t               version_;
    Type                  type_;
    uint8_t               flags_;
    uint8_t               segment_id_;
    UUID                  handshake_uuid_;
    UUID                  source_uuid_;
    String<addr_size_>    node_address_or_error_;
    String<group_name_size_> group_name_;
    NodeList              node_list_;
};

static_assert(Message::header_size_ == 4 + 16, "user header: four bytes and the source UUID");
static_assert(Message::node_size_ == 148, "node record: uuid, reserved word, two addresses");

std::ostream& operator<<(std::ostream& os, const Message& m);

} // namespace plenk
} // namespace tessel

#endif // TESSEL_PLENK_MESSAGE_HPP
