// EVS message codecs.  Every field is written and read with a bounds check against
// buflen; see evs_message2.hpp for the layouts.
#include "evs_message2.hpp"

#include <cerrno>
#include <ostream>

#include "ov_logger.hpp"
#include "ov_serialize.hpp"

namespace tessel {
namespace evs {

namespace {

// Encodes and decodes the EVS messages. Message writes and reads the common header, and each
// derived type adds its own body behind it. Every step takes an offset and returns the next one,
// so a reader must consume fields in exactly the order the writer produced them. A caller that has
// already decoded the header passes skip_header with the offset just past it, and only the body is
// read. Short buffers end in an exception, which can leave the object partly filled.
bool is_join_or_install(Message::Type t)
{
    return t == Message::EVS_T_JOIN || t == Message::EVS_T_INSTALL;
}

// A needs-check for fields that are not read at all (the reserved header byte).
void need(size_t buflen, size_t end)
{
    // An end equal to buflen still fits: with buflen 4, end 4 passes and end 5 throws.
    if (end > buflen) throw ov::SerializationException(end, buflen);
}

} // namespace

// ---- Range ---------------------------------------------------------------------------

size_t Range::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    // Takes 16 bytes, the lower number first. Gap messages and node entries both embed this form,
    // so a change here alters both layouts.
    offset = ov::serialize8(lu_, buf, buflen, offset);
    return ov::serialize8(hs_, buf, buflen, offset);
}

size_t Range::unserialize(const byte_t* buf, size_t buflen, size_t offset)
{
    offset = ov::unserialize8(buf, buflen, offset, lu_);
    return ov::unserialize8(buf, buflen, offset, hs_);
}

std::ostream& operator<<(std::ostream& os, const Range& r)
{
    return os << "[" << r.lu() << "," << r.hs() << "]";
}

// ---- MessageNode -----------------------------------------------------------------------

size_t MessageNode::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    // The three states share one byte, and the cast is needed because | promotes its operands to
    // int.
    uint8_t const b = static_cast<uint8_t>((operational_ ? F_OPERATIONAL : 0) |
                                           (suspected_ ? F_SUSPECTED : 0) |
                                           (evicted_ ? F_EVICTED : 0));
    // Apart from the view id, an entry takes 34 bytes: flags 1, segment 1, leave number 8, safe
    // number 8 and range 16. Join and install sizes build on MessageNode::serial_size(), which has
    // to follow any change here.
    offset = ov::serialize1(b, buf, buflen, offset);
    offset = ov::serialize1(segment_, buf, buflen, offset);
    offset = ov::serialize8(leave_seq_, buf, buflen, offset);
    offset = view_id_.serialize(buf, buflen, offset);
    offset = ov::serialize8(safe_seq_, buf, buflen, offset);
    return im_range_.serialize(buf, buflen, offset);
}

size_t MessageNode::unserialize(const byte_t* buf, size_t buflen, size_t offset)
{
    uint8_t b = 0;
    offset = ov::unserialize1(buf, buflen, offset, b);
    // Extra bits only cause a warning, so an entry that sets them still decodes. They are not
    // kept, and encoding the node again writes them as zero.
    if (b & ~(F_OPERATIONAL | F_SUSPECTED | F_EVICTED)) {
        log_warn << "unknown flags: " << static_cast<int>(b);
    }
    operational_ = (b & F_OPERATIONAL) != 0;
    suspected_   = (b & F_SUSPECTED) != 0;
    evicted_     = (b & F_EVICTED) != 0;
    offset = ov::unserialize1(buf, buflen, offset, segment_);
    offset = ov::unserialize8(buf, buflen, offset, leave_seq_);
    offset = view_id_.unserialize(buf, buflen, offset);
    offset = ov::unserialize8(buf, buflen, offset, safe_seq_);
    return im_range_.unserialize(buf, buflen, offset);
}

std::ostream& operator<<(std::ostream& os, const MessageNode& n)
{
    os << " {";
    os << "o=" << n.operational() << ",";
    os << "s=" << n.suspected() << ",";
    os << "e=" << n.evicted() << ",";
    os << "ls=" << n.leave_seq() << ",";
    os << "vid=" << n.view_id() << ",";
    os << "ss=" << n.safe_seq() << ",";
    os << "ir=" << n.im_range() << ",";
    os << "}";
    return os;
}

void SelectNodesOp::operator()(const MessageNodeList::value_type& vt) const
{
    const MessageNode& node(MessageNodeList::value(vt));
    // A default view id matches nodes of any view. Setting both operational_ and leaving_ switches
    // the state filter off and takes every node of the view. Any other pair must match exactly:
    // operational true with leaving false picks nodes that are operational and not leaving, while
    // false with false picks those that are neither.
    if ((view_id_ == ViewId() || node.view_id() == view_id_) &&
        ((operational_ && leaving_) ||
         (node.operational() == operational_ && node.leaving() == leaving_))) {
        nl_.insert_unique(vt);
    }
}

// ---- Message ---------------------------------------------------------------------------

Message::Message()
    : version_(0), type_(EVS_T_NONE), user_type_(0xff), order_(O_DROP), seq_(-1),
      seq_range_(-1), aru_seq_(-1), fifo_seq_(-1), flags_(0), source_(), source_view_id_(),
      install_view_id_(), range_uuid_(), range_(), tstamp_(ov::datetime::Date::monotonic()),
      node_list_(), delayed_list_()
{}

// The derived constructors pass -1 or empty values for fields their type does not use. The
// timestamp is taken from the local monotonic clock at construction; it is neither written by
// serialize nor compared by operator==, so it has meaning only on this node.
Message::Message(uint8_t version, Type type, const UUID& source, const ViewId& source_view_id,
                 const ViewId& install_view_id, uint8_t user_type, Order order,
                 int64_t fifo_seq, seqno_t seq, seqno_t seq_range, seqno_t aru_seq,
                 uint8_t flags, const UUID& range_uuid, const Range& range,
                 const MessageNodeList& node_list)
    : version_(version), type_(type), user_type_(user_type), order_(order), seq_(seq),
      seq_range_(seq_range), aru_seq_(aru_seq), fifo_seq_(fifo_seq), flags_(flags),
      source_(source), source_view_id_(source_view_id), install_view_id_(install_view_id),
      range_uuid_(range_uuid), range_(range), tstamp_(ov::datetime::Date::monotonic()),
      node_list_(node_list), delayed_list_()
{}

size_t Message::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    // Joins and installs leave this bit clear whatever their version; for them only the version
    // byte tells.
    uint8_t const versioned = (version_ != 0 && !is_join_or_install(type_)) ? 1 : 0;
    // Bit 0 is the versioned mark, bits 2 to 4 hold the type and bits 5 to 7 the order; bit 1
    // stays zero. A versioned message with type value 1 and order value 2 gives 1 + 4 + 64 = 69.
    uint8_t const b0 = static_cast<uint8_t>(versioned | ((static_cast<int>(type_) & 0x7) << 2) |
                                            ((static_cast<int>(order_) & 0x7) << 5));
    offset = ov::serialize1(b0, buf, buflen, offset);
    offset = ov::serialize1(flags_, buf, buflen, offset);
    offset = ov::serialize1(version_, buf, buflen, offset);
    offset = ov::serialize1(uint8_t(0), buf, buflen, offset);
    offset = ov::serialize8(fifo_seq_, buf, buflen, offset);
    // The source is optional on the wire, and the reader learns of it from the flags byte, which
    // therefore has to be written earlier.
    if (flags_ & F_SOURCE) offset = source_.serialize(buf, buflen, offset);
    return source_view_id_.serialize(buf, buflen, offset);
}

size_t Message::unserialize(const byte_t* buf, size_t buflen, size_t offset)
{
    uint8_t b0 = 0;
    offset = ov::unserialize1(buf, buflen, offset, b0);
    // Undoes the packing of serialize: 69 >> 2 is 17, masked to 1 for the type, and 69 >> 5 is 2
    // for the order. Bit 0 is not consulted, since the version byte below carries the full value.
    int const type = (b0 >> 2) & 0x7;
    if (type == EVS_T_NONE) ov_throw_error(EINVAL) << "invalid type " << type;
    int const order = (b0 >> 5) & 0x7;
    // Three bits can hold values above O_SAFE, so the range is checked before the cast to Order.
    // Both checks come before type_ and order_ are assigned, so a refused byte leaves them
    // unchanged.
    if (order > O_SAFE) ov_throw_error(EINVAL) << "invalid safety prefix " << order;
    type_  = static_cast<Type>(type);
    order_ = static_cast<Order>(order);

    offset = ov::unserialize1(buf, buflen, offset, flags_);
    offset = ov::unserialize1(buf, buflen, offset, version_);
    // Joins and installs are let through with any version, while other types stop at 1. A version
    // 2 join decodes here, but a version 2 user message throws EPROTONOSUPPORT. type_ must already
    // be set for this test.
    if (!is_join_or_install(type_) && version_ > 1) {
        ov_throw_error(EPROTONOSUPPORT)
            << "protocol version " << static_cast<int>(version_) << " not supported";
    }
    // Skipping the byte by hand bypasses the check that the unserialize helpers make, so it is
    // done explicitly.
    need(buflen, offset + 1); // reserved byte, not read
    offset += 1;
    offset = ov::unserialize8(buf, buflen, offset, fifo_seq_);
    // Without F_SOURCE, source_ keeps its earlier value, and the sender has to be learned some
    // other way.
    if (flags_ & F_SOURCE) offset = source_.unserialize(buf, buflen, offset);
    return source_view_id_.unserialize(buf, buflen, offset);
}

// These 16 bytes are shared by the user, gap, join, install and leave bodies, so reordering them
// changes all five formats.
size_t Message::serialize_seqs(byte_t* buf, size_t buflen, size_t offset) const
{
    offset = ov::serialize8(seq_, buf, buflen, offset);
    return ov::serialize8(aru_seq_, buf, buflen, offset);
}

size_t Message::unserialize_seqs(const byte_t* buf, size_t buflen, size_t offset)
{
    offset = ov::unserialize8(buf, buflen, offset, seq_);
    return ov::unserialize8(buf, buflen, offset, aru_seq_);
}

// The map's own wire form: a u32 count, then each UUID and its entry.  Reading stores
// an entry only once its bytes were there, so a hostile count costs no more memory than
// the datagram; a repeated UUID is refused ("Failed to unserialize map").
size_t Message::serialize_node_list(byte_t* buf, size_t buflen, size_t offset) const
{
    return node_list_.serialize(buf, buflen, offset);
}

size_t Message::unserialize_node_list(const byte_t* buf, size_t buflen, size_t offset)
{
    return node_list_.unserialize(buf, buflen, offset);
}

// Compares the message fields and the node list. The timestamp and the delayed list take no part,
// so two delayed list messages that differ only in their entries compare equal.
bool Message::operator==(const Message& o) const
{
    if (!(version_ == o.version_ && type_ == o.type_ && user_type_ == o.user_type_ &&
          order_ == o.order_ && seq_ == o.seq_ && seq_range_ == o.seq_range_ &&
          aru_seq_ == o.aru_seq_ && fifo_seq_ == o.fifo_seq_ && flags_ == o.flags_ &&
          source_ == o.source_ && source_view_id_ == o.source_view_id_ &&
          install_view_id_ == o.install_view_id_ && range_uuid_ == o.range_uuid_ &&
          range_ == o.range_ && node_list_.size() == o.node_list_.size())) {
        return false;
    }
    auto i = node_list_.begin();
    auto j = o.node_list_.begin();
    // The sizes were found equal above, so testing one iterator against its end is enough for
    // both.
    for (; i != node_list_.end(); ++i, ++j) {
        if (i->first != j->first || i->second != j->second) return false;
    }
    return true;
}

std::ostream& operator<<(std::ostream& os, const Message& m)
{
    os << "{";
    // The casts to int make the small fields print as numbers; a uint8_t would be streamed as a
    // character.
    os << "v=" << static_cast<int>(m.version()) << ",";
    os << "t=" << static_cast<int>(m.type()) << ",";
    os << "ut=" << static_cast<int>(m.user_type()) << ",";
    os << "o=" << static_cast<int>(m.order()) << ",";
    os << "s=" << m.seq() << ",";
    os << "sr=" << m.seq_range() << ",";
    os << "as=" << m.aru_seq() << ",";
    os << "f=" << static_cast<int>(m.flags()) << ",";
    os << "src=" << m.source() << ",";
    os << "srcvid=" << m.source_view_id() << ",";
    os << "insvid=" << m.install_view_id() << ",";
    os << "ru=" << m.range_uuid() << ",";
    os << "r=" << m.range() << ",";
    os << "fs=" << m.fifo_seq();
    os << "nl=(\n";
    for (const auto& e : m.node_list()) os << "\t" << e.first << e.second << "\n";
    os << ")\n";
    os << "}";
    return os;
}

// ---- UserMessage -----------------------------------------------------------------------

UserMessage::UserMessage(uint8_t version, const UUID& source, const ViewId& source_view_id,
                         seqno_t seq, seqno_t aru_seq, seqno_t seq_range, Order order,
                         int64_t fifo_seq, uint8_t user_type, uint8_t flags)
    : Message(version, EVS_T_USER, source, source_view_id, ViewId(), user_type, order,
              fifo_seq, seq, seq_range, aru_seq, flags, UUID(), Range(), MessageNodeList())
{}

size_t UserMessage::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    // The range travels in one byte, so only 0 to 255 can be sent; 256 would be cut to 0 and claim
    // too few numbers. The check precedes the first write, so a refused message leaves the buffer
    // untouched.
    if (!(seq_range_ <= seqno_t(0xff))) {
        ov_throw_fatal << "seq_range_ <= seqno_t(0xff): " << seq_range_;
    }
    // Negative values are refused too: -1, the default of an empty Message, would go out as 255.
    if (!(seq_range_ >= 0)) ov_throw_fatal << "seq_range_ >= 0: " << seq_range_;
    offset = Message::serialize(buf, buflen, offset);
    offset = ov::serialize1(user_type_, buf, buflen, offset);
    offset = ov::serialize1(static_cast<uint8_t>(seq_range_), buf, buflen, offset);
    // Two zero bytes of padding bring the body to 20 bytes: user type 1, range 1, padding 2 and
    // the two sequence numbers 16.
    offset = ov::serialize2(uint16_t(0), buf, buflen, offset);
    return serialize_seqs(buf, buflen, offset);
}

size_t UserMessage::unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header)
{
    if (!skip_header) offset = Message::unserialize(buf, buflen, offset);
    offset = ov::unserialize1(buf, buflen, offset, user_type_);
    // Reading into a byte and widening it afterwards keeps the decoded range within 0 to 255, the
    // same limits serialize enforces.
    uint8_t sr = 0;
    offset = ov::unserialize1(buf, buflen, offset, sr);
    seq_range_ = sr;
    uint16_t pad = 0;
    offset = ov::unserialize2(buf, buflen, offset, pad);
    // Nonzero padding is only logged; decoding goes on and the value is dropped.
    if (pad != 0) log_warn << "invalid pad: " << pad;
    return unserialize_seqs(buf, buflen, offset);
}

// ---- AggregateMessage --------------------------------------------------------------------

AggregateMessage::AggregateMessage(uint8_t flags, size_t len, uint8_t user_type)
    : flags_(flags), user_type_(user_type), len_(static_cast<uint16_t>(len))
{}

// A four byte header of its own, without the common Message header: flags, user type, then a two
// byte length. No type, version or source is written, so the reader must already know that this
// form comes next.
size_t AggregateMessage::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    offset = ov::serialize1(flags_, buf, buflen, offset);
    offset = ov::serialize1(user_type_, buf, buflen, offset);
    return ov::serialize2(len_, buf, buflen, offset);
}

size_t AggregateMessage::unserialize(const byte_t* buf, size_t buflen, size_t offset)
{
    offset = ov::unserialize1(buf, buflen, offset, flags_);
    offset = ov::unserialize1(buf, buflen, offset, user_type_);
    return ov::unserialize2(buf, buflen, offset, len_);
}

// ---- DelegateMessage ---------------------------------------------------------------------

DelegateMessage::DelegateMessage(uint8_t version, const UUID& source,
                                 const ViewId& source_view_id, int64_t fifo_seq)
    : Message(version, EVS_T_DELEGATE, source, source_view_id, ViewId(), 0xff, O_UNRELIABLE,
              fifo_seq, -1, -1, -1, 0, UUID(), Range(), MessageNodeList())
{}

size_t DelegateMessage::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    // There is no body, so the returned offset is the first byte after the common header.
    return Message::serialize(buf, buflen, offset);
}

size_t DelegateMessage::unserialize(const byte_t* buf, size_t buflen, size_t offset,
                                    bool skip_header)
{
    // With skip_header nothing is read at all and the offset comes back as it was given.
    if (!skip_header) offset = Message::unserialize(buf, buflen, offset);
    return offset;
}

// ---- GapMessage --------------------------------------------------------------------------

GapMessage::GapMessage(uint8_t version, const UUID& source, const ViewId& source_view_id,
                       seqno_t seq, seqno_t aru_seq, int64_t fifo_seq, const UUID& range_uuid,
                       const Range& range, uint8_t flags)
    : Message(version, EVS_T_GAP, source, source_view_id, ViewId(), 0xff, O_UNRELIABLE,
              fifo_seq, seq, -1, aru_seq, flags, range_uuid, range, MessageNodeList())
{}

// The body is 48 bytes: sequence numbers 16, range UUID 16 and range 16. The UUID precedes the
// range it belongs to, and unserialize relies on that order.
size_t GapMessage::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    offset = Message::serialize(buf, buflen, offset);
    offset = serialize_seqs(buf, buflen, offset);
    offset = range_uuid_.serialize(buf, buflen, offset);
    return range_.serialize(buf, buflen, offset);
}

size_t GapMessage::unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header)
{
    // The body has no marker of its own, so with skip_header the offset must be exactly where the
    // header ended; otherwise unrelated bytes would be read as sequence numbers.
    if (!skip_header) offset = Message::unserialize(buf, buflen, offset);
    offset = unserialize_seqs(buf, buflen, offset);
    offset = range_uuid_.unserialize(buf, buflen, offset);
    return range_.unserialize(buf, buflen, offset);
}

// ---- JoinMessage -------------------------------------------------------------------------

JoinMessage::JoinMessage(uint8_t version, const UUID& source, const ViewId& source_view_id,
                         seqno_t seq, seqno_t aru_seq, int64_t fifo_seq,
                         const MessageNodeList& node_list)
    : Message(version, EVS_T_JOIN, source, source_view_id, ViewId(), 0xff, O_UNRELIABLE,
              fifo_seq, seq, -1, aru_seq, 0, UUID(), Range(), node_list)
{}

// The constructor passes flags 0, so unless F_SOURCE is set later the header goes out without the
// source UUID.
size_t JoinMessage::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    offset = Message::serialize(buf, buflen, offset);
    offset = serialize_seqs(buf, buflen, offset);
    return serialize_node_list(buf, buflen, offset);
}

size_t JoinMessage::unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header)
{
    if (!skip_header) offset = Message::unserialize(buf, buflen, offset);
    offset = unserialize_seqs(buf, buflen, offset);
    // The node list comes last because its length varies; the fixed fields before it can be read
    // without knowing the count.
    return unserialize_node_list(buf, buflen, offset);
}

// Each list entry costs its 16 byte UUID key plus the encoded node, on top of the header and the
// fixed body. A change to the body layout has to be matched in body_size.
size_t JoinMessage::serial_size() const
{
    return Message::serial_size() + body_size +
           node_list_.size() * (16 + MessageNode::serial_size());
}

// ---- InstallMessage ----------------------------------------------------------------------

InstallMessage::InstallMessage(uint8_t version, const UUID& source,
                               const ViewId& source_view_id, const ViewId& install_view_id,
                               seqno_t seq, seqno_t aru_seq, int64_t fifo_seq,
                               const MessageNodeList& node_list)
    : Message(version, EVS_T_INSTALL, source, source_view_id, install_view_id, 0xff,
              O_UNRELIABLE, fifo_seq, seq, -1, aru_seq, F_SOURCE, UUID(), Range(), node_list)
{}

// Differs from a join by the install view id between the sequence numbers and the node list. The
// constructor sets F_SOURCE, so the header normally carries the source UUID as well.
size_t InstallMessage::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    offset = Message::serialize(buf, buflen, offset);
    offset = serialize_seqs(buf, buflen, offset);
    offset = install_view_id_.serialize(buf, buflen, offset);
    return serialize_node_list(buf, buflen, offset);
}

size_t InstallMessage::unserialize(const byte_t* buf, size_t buflen, size_t offset,
                                   bool skip_header)
{
    if (!skip_header) offset = Message::unserialize(buf, buflen, offset);
    offset = unserialize_seqs(buf, buflen, offset);
    // Must be read before the list: the list decoder would otherwise take the first bytes of the
    // view id for its entry count.
    offset = install_view_id_.unserialize(buf, buflen, offset);
    return unserialize_node_list(buf, buflen, offset);
}

size_t InstallMessage::serial_size() const
{
    // The same sum as for a join, but with this class's own body_size, which has to allow for the
    // install view id.
    return Message::serial_size() + body_size +
           node_list_.size() * (16 + MessageNode::serial_size());
}

// ---- LeaveMessage ------------------------------------------------------------------------

LeaveMessage::LeaveMessage(uint8_t version, const UUID& source, const ViewId& source_view_id,
                           seqno_t seq, seqno_t aru_seq, int64_t fifo_seq, uint8_t flags)
    : Message(version, EVS_T_LEAVE, source, source_view_id, ViewId(), 0xff, O_UNRELIABLE,
              fifo_seq, seq, -1, aru_seq, flags, UUID(), Range(), MessageNodeList())
{}

// The body is just the two sequence numbers, 16 bytes after the header.
size_t LeaveMessage::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    offset = Message::serialize(buf, buflen, offset);
    return serialize_seqs(buf, buflen, offset);
}

size_t LeaveMessage::unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header)
{
    if (!skip_header) offset = Message::unserialize(buf, buflen, offset);
    return unserialize_seqs(buf, buflen, offset);
}

// ---- DelayedListMessage ------------------------------------------------------------------

DelayedListMessage::DelayedListMessage(uint8_t version, const UUID& source,
                                       const ViewId& source_view_id, int64_t fifo_seq)
    : Message(version, EVS_T_DELAYED_LIST, source, source_view_id, ViewId(), 0xff, O_DROP,
              fifo_seq, -1, -1, -1, 0, UUID(), Range(), MessageNodeList())
{}

size_t DelayedListMessage::serialize(byte_t* buf, size_t buflen, size_t offset) const
{
    // The count is one byte: a longer list would go out with a count that does not
    // match its entries, so refuse it as the buffer being too short.
    if (delayed_list_.size() > max_entries) {
        // Reports the size the full list would have needed: header, one count byte and 17 bytes
        // per entry, of which 16 are the UUID and one its counter. It is thrown before anything is
        // written.
        throw ov::SerializationException(offset + Message::serial_size() + 1 +
                                             delayed_list_.size() * 17,
                                         buflen);
    }
    offset = Message::serialize(buf, buflen, offset);
    // The cast cannot lose anything, because lists above max_entries were refused above.
    offset = ov::serialize1(static_cast<uint8_t>(delayed_list_.size()), buf, buflen, offset);
    for (const auto& e : delayed_list_) {
        offset = e.first.serialize(buf, buflen, offset);
        offset = ov::serialize1(e.second, buf, buflen, offset);
    }
    return offset;
}

size_t DelayedListMessage::unserialize(const byte_t* buf, size_t buflen, size_t offset,
                                       bool skip_header)
{
    if (!skip_header) offset = Message::unserialize(buf, buflen, offset);
    // Emptied first so that decoding into a used object does not mix old entries with new ones.
    delayed_list_.clear();
    uint8_t count = 0;
    offset = ov::unserialize1(buf, buflen, offset, count);
    // Each entry is bounds checked as it is read, so a count larger than the data throws partway,
    // with the entries read so far left in the list.
    for (int i = 0; i < count; ++i) {
        UUID    uuid;
        uint8_t cnt = 0;
        offset = uuid.unserialize(buf, buflen, offset);
        offset = ov::unserialize1(buf, buflen, offset, cnt);
        // A repeated UUID still consumes its 17 bytes but adds no entry, so the list can end up
        // shorter than the count said.
        delayed_list_.insert(std::make_pair(uuid, cnt)); // first entry wins
    }
    return offset;
}

size_t DelayedListMessage::serial_size() const
{
    // Capped at max_entries, the longest list serialize accepts. Three entries come to the header
    // plus 1 + 3 * 17 = 52 bytes.
    size_t const n = delayed_list_.size() < max_entries ? delayed_list_.size() : max_entries;
    return Message::serial_size() + 1 + n * 17;
}

} // namespace evs
} // namespace tessel
