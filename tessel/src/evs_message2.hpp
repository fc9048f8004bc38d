// EVS wire messages: the common header, the seven message kinds, the node list of
// join and install messages and the aggregate sub-header of user messages.
//
// Messages are plain values: copies are deep (node list and delayed list included) and
// every object is externally synchronized.  Readers take (buf, buflen, offset), never
// touch a byte at or beyond buflen and fail with ov::SerializationException (or
// ov::UUIDSerializeException inside a UUID); the header reader adds EINVAL and
// EPROTONOSUPPORT errors for a bad kind, order or version.  All integers are
// little-endian, fields follow each other without gaps.
#ifndef TESSEL_EVS_MESSAGE2_HPP
#define TESSEL_EVS_MESSAGE2_HPP

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>

#include "ov_date.hpp"
#include "tessel/map.hpp"
#include "tessel/protolay.hpp"
#include "tessel/uuid.hpp"
#include "tessel/view.hpp"

namespace tessel {
namespace evs {

// Keeps the fields of all message kinds in one base class, Message; the derived classes add
// constructors, a few setters, body sizes and wire functions, but no data members. serialize(),
// unserialize() and serial_size() are not virtual, so the static type picks the code: a call
// through a Message reference covers the header alone, and the body needs the class that type()
// names. A full message is the header, 32 or 48 bytes depending on F_SOURCE, followed by the body
// of its kind. Join and install bodies end in a node list, whose entries each carry a MessageNode
// and, inside it, a Range. Sequence numbers default to -1, meaning none.
typedef int64_t seqno_t;
typedef uint8_t SegmentId;

// One member's received range: everything below lu_ is here, hs_ is the highest number
// seen.  16 bytes on the wire (lu, hs).
class Range {
public:
    // Not explicit, so a lone sequence number converts to a Range. Range(5) leaves hs at -1, which
    // is_empty() reports as empty because 5 > -1.
    Range(seqno_t lu = -1, seqno_t hs = -1) : lu_(lu), hs_(hs) {}
    seqno_t lu() const { return lu_; }
    seqno_t hs() const { return hs_; }
    void set_lu(seqno_t s) { lu_ = s; }
    void set_hs(seqno_t s) { hs_ = s; }
    // The second test is needed because the default (-1, -1) does not satisfy lu > hs. By the
    // first test (3, 2) is empty, while (3, 3) is not.
    bool is_empty() const { return lu_ > hs_ || (lu_ == -1 && hs_ == -1); }
    bool operator==(const Range& o) const { return lu_ == o.lu_ && hs_ == o.hs_; }
    bool operator!=(const Range& o) const { return !(*this == o); }

    // Two 64-bit numbers of 8 bytes each. MessageNode::entry_size and GapMessage::body_size both
    // count on this value.
    static constexpr size_t serial_size() { return 16; }
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset);

private:
    seqno_t lu_;
    seqno_t hs_;
};

std::ostream& operator<<(std::ostream& os, const Range& r);

// One member's entry in a join or install node list (54 bytes on the wire).
class MessageNode {
public:
    // Separate bits, so one flags byte can hold any combination. Leaving has no bit here because
    // it is derived from leave_seq_.
    enum { F_OPERATIONAL = 1, F_SUSPECTED = 2, F_EVICTED = 4 };

    // Wire layout of an entry.
    static constexpr size_t flags_offset     = 0;
    static constexpr size_t segment_offset   = 1;
    // Each offset is the previous one plus the width of the previous field: 2 + 8 = 10, 10 + 20 =
    // 30, 30 + 8 = 38 and 38 + 16 = 54. Changing one width moves everything after it and changes
    // the size of join and install messages.
    static constexpr size_t leave_seq_offset = 2;
    static constexpr size_t view_id_offset   = 10;
    static constexpr size_t safe_seq_offset  = 30;
    static constexpr size_t range_offset     = 38;
    static constexpr size_t entry_size       = 54;

    // The flags and the segment sit next to each other and convert into one another silently, so
    // swapped arguments still compile. Note that evicted comes after segment, not beside the other
    // two flags.
    MessageNode(bool operational = false, bool suspected = false, SegmentId segment = 0,
                bool evicted = false, seqno_t leave_seq = -1, const ViewId& view_id = ViewId(),
                seqno_t safe_seq = -1, const Range& im_range = Range())
        : operational_(operational), suspected_(suspected), segment_(segment),
          evicted_(evicted), leave_seq_(leave_seq), view_id_(view_id), safe_seq_(safe_seq),
          im_range_(im_range)
    {}

    bool operational() const { return operational_; }
    bool suspected() const { return suspected_; }
    bool evicted() const { return evicted_; }
    // -1 is the only value that means "not leaving"; a leave sequence number of 0 already counts
    // as leaving.
    bool leaving() const { return leave_seq_ != -1; }
    SegmentId segment() const { return segment_; }
    seqno_t leave_seq() const { return leave_seq_; }
    const ViewId& view_id() const { return view_id_; }
    seqno_t safe_seq() const { return safe_seq_; }
    const Range& im_range() const { return im_range_; }

    // Compares what membership agreement looks at: segment and evicted are left out.
    bool operator==(const MessageNode& o) const
    {
        // Two entries that compare equal may still differ in segment() or evicted(), so equality
        // must not be used to decide that one can replace the other unchanged.
        return operational_ == o.operational_ && suspected_ == o.suspected_ &&
               leave_seq_ == o.leave_seq_ && view_id_ == o.view_id_ &&
               safe_seq_ == o.safe_seq_ && im_range_ == o.im_range_;
    }
    bool operator!=(const MessageNode& o) const { return !(*this == o); }

    static constexpr size_t serial_size() { return entry_size; }
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset);

private:
    bool      operational_;
    bool      suspected_;
    SegmentId segment_;
    bool      evicted_;
    seqno_t   leave_seq_;
    ViewId    view_id_;
    seqno_t   safe_seq_;
    Range     im_range_;
};

std::ostream& operator<<(std::ostream& os, const MessageNode& n);

// Keyed by member UUID. The type is held by value in every Message, so copying a message copies
// the whole list.
class MessageNodeList : public Map<UUID, MessageNode> {
public:
    ~MessageNodeList() override {}
};

// Selects node-list entries: those of view `vid` (any view when vid is the empty view
// id) whose operational flag and leaving state match (op, lv), or all of them when both
// are true.  Appends to `nl`.
class SelectNodesOp {
public:
    SelectNodesOp(MessageNodeList& nl, const ViewId& vid, bool op, bool lv)
        : nl_(nl), view_id_(vid), operational_(op), leaving_(lv)
    {}
    void operator()(const MessageNodeList::value_type& vt) const;

private:
    // Held by reference, so the target list must outlive this object. That is also why the const
    // call operator can append to it. The view id is copied and carries no such condition.
    MessageNodeList& nl_;
    ViewId const     view_id_;
    bool const       operational_;
    bool const       leaving_;
};

class Message {
public:
    // These values go on the wire in a three-bit field, so 0 to 7 use it up and a further kind
    // would not fit without a new header layout. EVS_T_INSTALL, for example, contributes 5 << 2 =
    // 0x14 to byte 0.
    enum Type {
        EVS_T_NONE         = 0,
        EVS_T_USER         = 1,
        EVS_T_DELEGATE     = 2,
        EVS_T_GAP          = 3,
        EVS_T_JOIN         = 4,
        EVS_T_INSTALL      = 5,
        EVS_T_LEAVE        = 6,
        EVS_T_DELAYED_LIST = 7
    };
    // One more than the highest kind, counting EVS_T_NONE, so an array of this size can be indexed
    // directly by type().
    static constexpr int num_message_types = 8;

    // One bit per flag, using 0x3f of the byte and leaving 0x40 and 0x80 free. F_SOURCE differs
    // from the others in that it also changes the header length.
    static constexpr uint8_t F_MSG_MORE  = 0x1;
    static constexpr uint8_t F_RETRANS   = 0x2;
    static constexpr uint8_t F_SOURCE    = 0x4;
    static constexpr uint8_t F_AGGREGATE = 0x8;
    static constexpr uint8_t F_COMMIT    = 0x10;
    static constexpr uint8_t F_BC        = 0x20;

    // Header layout.  Byte 0: bit 0 "versioned" (version != 0, not join/install), bits
    // 2-4 kind, bits 5-7 order.  The source UUID is present only with F_SOURCE.
    static constexpr size_t type_offset      = 0;
    static constexpr size_t flags_offset     = 1;
    static constexpr size_t version_offset   = 2;
    static constexpr size_t reserved_offset  = 3;
    static constexpr size_t fifo_seq_offset  = 4;
    // The source UUID and the view id compete for this position. With F_SOURCE the UUID takes
    // bytes 12 to 27 and the view id bytes 28 to 47; without it the view id starts here and ends
    // at byte 31.
    static constexpr size_t source_offset    = 12;
    static constexpr size_t header_size      = 32;
    static constexpr size_t header_size_src  = 48;

    Message();
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
    virtual ~Message() {}

    uint8_t version() const { return version_; }
    Type type() const { return type_; }
    uint8_t user_type() const { return user_type_; }
    Order order() const { return order_; }
    seqno_t seq() const { return seq_; }
    seqno_t seq_range() const { return seq_range_; }
    seqno_t aru_seq() const { return aru_seq_; }
    int64_t fifo_seq() const { return fifo_seq_; }
    uint8_t flags() const { return flags_; }
    const UUID& source() const { return source_; }
    const ViewId& source_view_id() const { return source_view_id_; }
    const ViewId& install_view_id() const { return install_view_id_; }
    const UUID& range_uuid() const { return range_uuid_; }
    const Range& range() const { return range_; }
    ov::datetime::Date tstamp() const { return tstamp_; }
    const MessageNodeList& node_list() const { return node_list_; }
    const std::map<UUID, uint8_t>& delayed_list() const { return delayed_list_; }

    // Replaces the whole flag byte rather than adding to it. Turning F_SOURCE on or off changes
    // serial_size() by 16, so set the flags before sizing a buffer.
    void set_flags(uint8_t f) { flags_ = f; }
    // Does not touch flags_: the UUID counts towards the size only when F_SOURCE is set as well.
    void set_source(const UUID& s) { source_ = s; }
    // A received message carries its receive time.
    void set_tstamp(ov::datetime::Date t) { tstamp_ = t; }

    bool is_membership() const
    {
        // User, delegate and gap messages give false, and so does a message of kind EVS_T_NONE.
        return type_ == EVS_T_JOIN || type_ == EVS_T_INSTALL || type_ == EVS_T_LEAVE ||
               type_ == EVS_T_DELAYED_LIST;
    }

    // The header alone.
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset);
    // The derived classes add their body to this value, so the F_SOURCE choice is made in one
    // place. A user message thus takes 32 + 20 = 52 or 48 + 20 = 68 bytes.
    size_t serial_size() const { return (flags_ & F_SOURCE) ? header_size_src : header_size; }

    // Ignores the time stamp, the delayed list and the segment and evicted flags of
    // node-list entries.
    bool operator==(const Message& o) const;
    bool operator!=(const Message& o) const { return !(*this == o); }

protected:
    // Protected, so outside code can set the kind only by building a derived class or reading a
    // header. The argument order differs from the derived constructors: here seq_range comes
    // before aru_seq, while UserMessage takes aru_seq first. All are 64-bit integers, so a mix-up
    // compiles without complaint.
    Message(uint8_t version, Type type, const UUID& source, const ViewId& source_view_id,
            const ViewId& install_view_id, uint8_t user_type, Order order, int64_t fifo_seq,
            seqno_t seq, seqno_t seq_range, seqno_t aru_seq, uint8_t flags,
            const UUID& range_uuid, const Range& range, const MessageNodeList& node_list);

    // Bodies shared by several kinds.
    size_t serialize_seqs(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize_seqs(const byte_t* buf, size_t buflen, size_t offset);
    // A list takes a 4-byte count and then 70 bytes per member: a 16-byte UUID and a 54-byte
    // MessageNode entry.
    size_t serialize_node_list(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize_node_list(const byte_t* buf, size_t buflen, size_t offset);

    uint8_t                 version_;
    Type                    type_;
    uint8_t                 user_type_;
    Order                   order_;
    seqno_t                 seq_;
    // 64 bits wide in memory but far narrower on the wire, where it shares four bytes with the
    // user type and padding. Values must therefore stay small.
    seqno_t                 seq_range_;
    seqno_t                 aru_seq_;
    int64_t                 fifo_seq_;
    uint8_t                 flags_;
    UUID                    source_;
    ViewId                  source_view_id_;
    ViewId                  install_view_id_;
    UUID                    range_uuid_;
    Range                   range_;
    ov::datetime::Date      tstamp_;
    MessageNodeList         node_list_;
    // Holds at most one count per UUID. Equality ignores it, so two delayed-list messages with
    // different entries can compare equal.
    std::map<UUID, uint8_t> delayed_list_;
};

std::ostream& operator<<(std::ostream& os, const Message& m);

class UserMessage : public Message {
public:
    static constexpr size_t body_size = 20;

    UserMessage(uint8_t version = 0, const UUID& source = UUID(),
                const ViewId& source_view_id = ViewId(), seqno_t seq = -1,
                seqno_t aru_seq = -1, seqno_t seq_range = 0, Order order = O_SAFE,
                int64_t fifo_seq = -1, uint8_t user_type = 0xff, uint8_t flags = 0);
    ~UserMessage() override {}

    // Lets the aru seq be updated on a finished message. The field has a fixed width, so
    // serial_size() stays the same.
    void set_aru_seq(seqno_t s) { aru_seq_ = s; }

    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header = false);
    size_t serial_size() const { return Message::serial_size() + body_size; }
};

// Not a Message: it has no common header, source or view. Its four bytes are flags, user type and
// a 16-bit length, so one sub-header can describe at most 65535 bytes, although the constructor
// accepts a size_t.
class AggregateMessage {
public:
    AggregateMessage(uint8_t flags = 0, size_t len = 0, uint8_t user_type = 0xff);
    uint8_t flags() const { return flags_; }
    uint8_t user_type() const { return user_type_; }
    size_t len() const { return len_; }

    static constexpr size_t serial_size() { return 4; }
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset);
    bool operator==(const AggregateMessage& o) const
    {
        return flags_ == o.flags_ && user_type_ == o.user_type_ && len_ == o.len_;
    }

private:
    uint8_t  flags_;
    uint8_t  user_type_;
    uint16_t len_;
};

class DelegateMessage : public Message {
public:
    DelegateMessage(uint8_t version = 0, const UUID& source = UUID(),
                    const ViewId& source_view_id = ViewId(), int64_t fifo_seq = -1);
    ~DelegateMessage() override {}

    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header = false);
    // Header only, 32 or 48 bytes; anything placed after it is not counted here.
    size_t serial_size() const { return Message::serial_size(); }
};

class GapMessage : public Message {
public:
    // The total is 80 bytes, or 96 with F_SOURCE. The range and its UUID are separate from the
    // message's own source and seq.
    static constexpr size_t body_size = 48;

    GapMessage(uint8_t version = 0, const UUID& source = UUID(),
               const ViewId& source_view_id = ViewId(), seqno_t seq = -1,
               seqno_t aru_seq = -1, int64_t fifo_seq = -1, const UUID& range_uuid = UUID(),
               const Range& range = Range(), uint8_t flags = 0);
    ~GapMessage() override {}

    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header = false);
    size_t serial_size() const { return Message::serial_size() + body_size; }
};

class JoinMessage : public Message {
public:
    // Covers only the fixed part. Three members without F_SOURCE make 32 + 20 + 3 * 70 = 262
    // bytes, so the size has to be taken after the node list is final.
    static constexpr size_t body_size = 20; // seq, aru seq, count; then 70 per entry

    JoinMessage(uint8_t version = 0, const UUID& source = UUID(),
                const ViewId& source_view_id = ViewId(), seqno_t seq = -1,
                seqno_t aru_seq = -1, int64_t fifo_seq = -1,
                const MessageNodeList& node_list = MessageNodeList());
    ~JoinMessage() override {}

    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header = false);
    size_t serial_size() const;
};

class InstallMessage : public Message {
public:
    // The same layout as a join plus a 20-byte view id. Two members without F_SOURCE make 32 + 40
    // + 2 * 70 = 212 bytes.
    static constexpr size_t body_size = 40; // seq, aru seq, install view id, count

    InstallMessage(uint8_t version = 0, const UUID& source = UUID(),
                   const ViewId& source_view_id = ViewId(),
                   const ViewId& install_view_id = ViewId(), seqno_t seq = -1,
                   seqno_t aru_seq = -1, int64_t fifo_seq = -1,
                   const MessageNodeList& node_list = MessageNodeList());
    ~InstallMessage() override {}

    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header = false);
    size_t serial_size() const;
};

class LeaveMessage : public Message {
public:
    // Just seq and aru seq, 8 bytes each, giving 48 bytes in total or 64 with F_SOURCE.
    static constexpr size_t body_size = 16;

    LeaveMessage(uint8_t version = 0, const UUID& source = UUID(),
                 const ViewId& source_view_id = ViewId(), seqno_t seq = -1,
                 seqno_t aru_seq = -1, int64_t fifo_seq = -1, uint8_t flags = 0);
    ~LeaveMessage() override {}

    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header = false);
    size_t serial_size() const { return Message::serial_size() + body_size; }
};

class DelayedListMessage : public Message {
public:
    static constexpr size_t max_entries = 255;

    // Takes no entries: the list starts empty and is filled through add().
    DelayedListMessage(uint8_t version = 0, const UUID& source = UUID(),
                       const ViewId& source_view_id = ViewId(), int64_t fifo_seq = -1);
    ~DelayedListMessage() override {}

    // Keeps an existing entry unchanged.
    void add(const UUID& uuid, uint8_t cnt) { delayed_list_.insert(std::make_pair(uuid, cnt)); }

    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset, bool skip_header = false);
    size_t serial_size() const;
};

// Wire sizes that other layers and the tests rely on.
static_assert(Message::header_size == 12 + 20, "header: 12 fixed bytes and a view id");
static_assert(Message::header_size_src == Message::header_size + 16, "F_SOURCE adds a UUID");
// 38 + 16 = 54. A field added to the entry without moving the later offsets stops the build here
// instead of shifting bytes between nodes.
static_assert(MessageNode::entry_size == MessageNode::range_offset + Range::serial_size(),
              "node entry ends with the range");
static_assert(MessageNode::safe_seq_offset == MessageNode::view_id_offset + 20,
              "safe seq follows the view id");
static_assert(UserMessage::body_size == 4 + 8 + 8, "user type, range, pad, seq, aru seq");
static_assert(GapMessage::body_size == 8 + 8 + 16 + 16, "seq, aru, range uuid, range");
static_assert(InstallMessage::body_size == JoinMessage::body_size + 20,
              "install adds the install view id");

} // namespace evs
} // namespace tessel

#endif // TESSEL_EVS_MESSAGE2_HPP
