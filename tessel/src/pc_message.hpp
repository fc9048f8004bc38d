// Messages of the primary-component layer and the node records they carry.
//
// Wire form (little-endian).  Every message starts with an 8-byte header: one uint32
// word with the version in bits 0-3, the flags in bits 4-7, the type in bits 8-15 and
// the checksum in bits 16-31, then the uint32 sequence number.  State and install
// messages go on with the node map: uint32 count, then per node in UUID order the
// 16-byte UUID and a 36-byte record (record word: bit 0 prim, bit 1 weight present,
// bit 2 unknown state, bit 3 evicted, bits 16-23 segment, bits 24-31 weight; uint32
// last_seq; the 20-byte last primary view id; int64 to_seq).
//
// Readers never read past the given length: a short buffer raises the serialization
// exception of the part that does not fit, a version above 1 ov::Exception
// EPROTONOSUPPORT, a type outside 1..3 EINVAL, a UUID twice in a node map EPROTO.
// Plain value types: externally synchronized.
#ifndef TESSEL_PC_MESSAGE_HPP
#define TESSEL_PC_MESSAGE_HPP

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "tessel/datagram.hpp"
#include "tessel/map.hpp"
#include "tessel/uuid.hpp"
#include "tessel/view.hpp"

namespace tessel {
namespace pc {

class Node {
public:
    enum Flags { F_PRIM = 0x1, F_WEIGHT = 0x2, F_UN = 0x4, F_EVICTED = 0x8 };
    static constexpr size_t SERIAL_SIZE = 4 + 4 + ViewId::SERIAL_SIZE + 8;

    Node(bool prim = false, bool un = false, bool evicted = false, uint32_t last_seq = 0xffffffffU,
         const ViewId& last_prim = ViewId(V_NON_PRIM), int64_t to_seq = -1, int weight = -1,
         uint8_t segment = 0)
        : prim_(prim), un_(un), evicted_(evicted), last_seq_(last_seq), last_prim_(last_prim),
          to_seq_(to_seq), weight_(weight), segment_(segment)
    {}

    void set_prim(bool v) { prim_ = v; }
    void set_un(bool v) { un_ = v; }
    void set_evicted(bool v) { evicted_ = v; }
    void set_last_seq(uint32_t v) { last_seq_ = v; }
    void set_last_prim(const ViewId& v) { last_prim_ = v; }
    void set_to_seq(int64_t v) { to_seq_ = v; }
    void set_weight(int v) { weight_ = v; }
    void set_segment(uint8_t v) { segment_ = v; }

    bool          prim() const { return prim_; }
    bool          un() const { return un_; }
    bool          evicted() const { return evicted_; }
    uint32_t      last_seq() const { return last_seq_; }
    const ViewId& last_prim() const { return last_prim_; }
    int64_t       to_seq() const { return to_seq_; }
    int           weight() const { return weight_; }
    uint8_t       segment() const { return segment_; }

    // evicted_ takes no part.
    bool operator==(const Node& o) const
    {
        return prim_ == o.prim_ && un_ == o.un_ && last_seq_ == o.last_seq_ &&
               last_prim_ == o.last_prim_ && to_seq_ == o.to_seq_ && weight_ == o.weight_ &&
               segment_ == o.segment_;
    }
    bool operator!=(const Node& o) const { return !(*this == o); }

    static constexpr size_t serial_size() { return SERIAL_SIZE; }
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset);

    // "prim=1,un=0,last_seq=..,last_prim=..,to_seq=..,weight=..,segment=..".
    std::string to_string() const;

private:
    bool     prim_;
    bool     un_;
    bool     evicted_;
    uint32_t last_seq_;
    ViewId   last_prim_;
    int64_t  to_seq_;
    int      weight_;
    uint8_t  segment_;
};

std::ostream& operator<<(std::ostream& os, const Node& n);

class NodeMap : public Map<UUID, Node> {};

class Message {
public:
    enum Type { PC_T_NONE = 0, PC_T_STATE = 1, PC_T_INSTALL = 2, PC_T_USER = 3, PC_T_MAX = 4 };
    enum { F_CRC16 = 0x1, F_BOOTSTRAP = 0x2, F_WEIGHT_CHANGE = 0x4 };
    static constexpr size_t HEADER_SIZE = 8;

    explicit Message(int version = 0, Type type = PC_T_NONE, uint32_t seq = 0)
        : version_(version), flags_(0), type_(type), seq_(seq), crc16_(0), node_map_()
    {}
    virtual ~Message() = default;
    Message(const Message&)            = default;
    Message& operator=(const Message&) = default;

    // "NONE", "STATE", "INSTALL", "USER"; "unknown" otherwise.
    static const char* to_string(Type type);

    int             version() const { return version_; }
    Type            type() const { return type_; }
    uint32_t        seq() const { return seq_; }
    int             flags() const { return flags_; }
    void            flags(int f) { flags_ = f; }
    uint16_t        checksum() const { return crc16_; }
    void            checksum(uint16_t crc, bool on)
    {
        crc16_ = crc;
        if (on) flags_ |= F_CRC16;
        else flags_ &= ~F_CRC16;
    }
    const NodeMap& node_map() const { return node_map_; }
    NodeMap&       node_map() { return node_map_; }
    // Fatal "element <uuid> not found" when absent.
    const Node& node(const UUID& uuid) const { return NodeMap::value(node_map_.find_checked(uuid)); }
    Node&       node(const UUID& uuid) { return NodeMap::value(node_map_.find_checked(uuid)); }

    size_t serial_size() const
    {
        return has_node_map() ? HEADER_SIZE + node_map_.serial_size() : HEADER_SIZE;
    }
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    // Replaces every field (the node map is emptied first).
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset);

    std::string to_string() const;

private:
    bool has_node_map() const { return type_ == PC_T_STATE || type_ == PC_T_INSTALL; }

    int      version_;
    int      flags_;
    Type     type_;
    uint32_t seq_;
    uint16_t crc16_;
    NodeMap  node_map_;
};

std::ostream& operator<<(std::ostream& os, const Message& m);

class StateMessage : public Message {
public:
    explicit StateMessage(int version) : Message(version, PC_T_STATE, 0) {}
};

class InstallMessage : public Message {
public:
    explicit InstallMessage(int version) : Message(version, PC_T_INSTALL, 0) {}
};

class UserMessage : public Message {
public:
    UserMessage(int version, uint32_t seq) : Message(version, PC_T_USER, seq) {}
};

// Reads the message at dg's read position (header bytes, then payload) into msg;
// returns the number of bytes it took.  The errors of Message::unserialize.
size_t read_message(const Datagram& dg, Message& msg);

} // namespace pc
} // namespace tessel

#endif // TESSEL_PC_MESSAGE_HPP
