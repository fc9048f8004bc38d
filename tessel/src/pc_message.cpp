// Primary-component messages: wire form and printed forms.
#include "pc_message.hpp"

#include <cerrno>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <vector>

#include "ov_exception.hpp"
#include "ov_serialize.hpp"

namespace tessel {
namespace pc {

// Turns primary-component messages and their node records into bytes and back, and prints them for
// the logs. Writing starts with the header and, for state and install messages, passes the running
// offset on to the node map; the offset behind the last byte comes back to the caller. Reading
// follows the same order and checks version and type before it stores a field. read_message is the
// entry for received datagrams, whose bytes may lie in a header area and a payload.
static_assert(Node::SERIAL_SIZE == 36, "a node record is 36 bytes behind its 16-byte UUID");
static_assert(Message::HEADER_SIZE == 8, "the message header is 8 bytes");

// A weight of -1 means unknown: bit 1 stays clear and the weight byte stays 0, which keeps it
// apart from a real weight of 0. A primary node in segment 2 with weight 5 gives the word
// 0x05020003.
size_t Node::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    uint32_t word = (prim_ ? F_PRIM : 0) | (un_ ? F_UN : 0) | (evicted_ ? F_EVICTED : 0);
    word |= static_cast<uint32_t>(segment_) << 16;
    if (weight_ >= 0) {
        word |= F_WEIGHT;
        word |= static_cast<uint32_t>(weight_ & 0xff) << 24;
    }
    offset = ov::serialize4(word, buf, buflen, offset);
    offset = ov::serialize4(last_seq_, buf, buflen, offset);
    offset = last_prim_.serialize(buf, buflen, offset);
    return ov::serialize8(to_seq_, buf, buflen, offset);
}

// All values are read into locals first, so a short buffer that throws midway leaves the record as
// it was.
size_t Node::unserialize(const byte_t* buf, size_t buflen, size_t offset)
{
    uint32_t word = 0;
    offset        = ov::unserialize4(buf, buflen, offset, word);
    uint32_t ls   = 0;
    offset        = ov::unserialize4(buf, buflen, offset, ls);
    ViewId lp;
    offset     = lp.unserialize(buf, buflen, offset);
    int64_t ts = 0;
    offset     = ov::unserialize8(buf, buflen, offset, ts);
    prim_      = word & F_PRIM;
    un_        = word & F_UN;
    evicted_   = word & F_EVICTED;
    segment_   = static_cast<uint8_t>((word >> 16) & 0xff);
    weight_    = (word & F_WEIGHT) ? static_cast<int>(word >> 24) : -1;
    last_seq_  = ls;
    last_prim_ = lp;
    to_seq_    = ts;
    return offset;
}

// evicted_ is not printed, so two records that look alike in a log may still differ in it.
std::string Node::to_string() const
{
    std::ostringstream os;
    os << "prim=" << prim_ << ",un=" << un_ << ",last_seq=" << last_seq_ << ",last_prim=" << last_prim_
       << ",to_seq=" << to_seq_ << ",weight=" << weight_ << ",segment=" << static_cast<int>(segment_);
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const Node& n) { return os << n.to_string(); }

const char* Message::to_string(Type type)
{
    switch (type) {
    case PC_T_NONE: return "NONE";
    case PC_T_STATE: return "STATE";
    case PC_T_INSTALL: return "INSTALL";
    case PC_T_USER: return "USER";
    default: return "unknown";
    }
}

size_t Message::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    // The masks keep an oversized version or flag value out of its neighbours' bits. Version 1,
    // flags 1, type 3 and checksum 0xabcd give 0xabcd0311.
    const uint32_t word = (static_cast<uint32_t>(version_) & 0x0f) |
                          ((static_cast<uint32_t>(flags_) & 0x0f) << 4) |
                          ((static_cast<uint32_t>(type_) & 0xff) << 8) |
                          (static_cast<uint32_t>(crc16_) << 16);
    offset = ov::serialize4(word, buf, buflen, offset);
    offset = ov::serialize4(seq_, buf, buflen, offset);
    if (!has_node_map()) return offset;
    return node_map_.serialize(buf, buflen, offset);
}

// A throw while the header is read leaves the message unchanged. A throw from the node map comes
// later, when the header fields already hold the new values.
size_t Message::unserialize(const byte_t* buf, size_t buflen, size_t offset)
{
    uint32_t word = 0;
    offset        = ov::unserialize4(buf, buflen, offset, word);
    const int version = static_cast<int>(word & 0x0f);
    if (version > 1) {
        ov_throw_error(EPROTONOSUPPORT) << "Unsupported protocol varsion: " << version;
    }
    const int type = static_cast<int>((word >> 8) & 0xff);
    if (type <= PC_T_NONE || type >= PC_T_MAX) ov_throw_error(EINVAL) << "Bad type value: " << type;
    uint32_t seq = 0;
    offset       = ov::unserialize4(buf, buflen, offset, seq);
    version_     = version;
    flags_       = static_cast<int>((word >> 4) & 0x0f);
    type_        = static_cast<Type>(type);
    crc16_       = static_cast<uint16_t>(word >> 16);
    seq_         = seq;
    node_map_.clear();
    // has_node_map() looks at type_, so the type must be stored before this test.
    if (has_node_map()) offset = node_map_.unserialize(buf, buflen, offset);
    return offset;
}

std::string Message::to_string() const
{
    std::ostringstream os;
    os << "pcmsg{ type=" << to_string(type_) << ", seq=" << seq_ << ", flags=" << std::setw(2)
       << std::hex << flags_ << std::dec << ", node_map {" << node_map_ << "}}";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const Message& m) { return os << m.to_string(); }

size_t read_message(const Datagram& dg, Message& msg)
{
    const byte_t* p = begin(dg);
    const size_t  n = available(dg);
    const size_t  hl = dg.header_len();
    // The message lies in one part unless the read position is in the header area and
    // the header bytes there end before the message does: then read a joined copy.
    if (dg.offset() >= hl || dg.payload().empty()) {
        return msg.unserialize(p, n, 0);
    }
    // The header word is little-endian, so byte 1 holds the type. A user message ends with its 8
    // header bytes and leaves the payload to the layer above; no joined copy is needed, however
    // large the payload is.
    if (n >= Message::HEADER_SIZE && ((p[1] & 0xff) == Message::PC_T_USER)) {
        return msg.unserialize(p, n, 0);
    }
    std::vector<byte_t> joined(p, p + n);
    joined.insert(joined.end(), dg.payload().begin(), dg.payload().end());
    return msg.unserialize(joined.data(), joined.size(), 0);
}

} // namespace pc
} // namespace tessel
