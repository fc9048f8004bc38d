// Membership views of the protocol stack: view identifiers with their total order and
// 20-byte wire form, member records, views, and the saved primary-view file.
//
// ViewId order (every map and set of view ids uses it): by sequence number; among equal
// sequence numbers the id whose representative UUID carries the later time sorts first;
// then by UUID bytes; then by type (V_REG < V_TRANS < V_NON_PRIM < V_PRIM).  It is a
// strict weak order consistent with ==.
//
// ViewId wire form (20 bytes): the UUID's 16 bytes, then one little-endian uint32 word
// with type + 1 in bits 29-31 and the sequence number in bits 0-28.  Sequence numbers
// above 2^29 - 1 cannot be written.  Plain value types: externally synchronized.
#ifndef TESSEL_VIEW_HPP
#define TESSEL_VIEW_HPP

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "ov_config.hpp"
#include "tessel/map.hpp"
#include "tessel/types.hpp"
#include "tessel/uuid.hpp"

namespace tessel {

enum ViewType { V_NONE = -1, V_REG = 0, V_TRANS = 1, V_NON_PRIM = 2, V_PRIM = 3 };

// "NONE", "REG", "TRANS", "NON_PRIM", "PRIM"; "UNKNOWN" for anything else.
const char* to_string(ViewType type);

class ViewId {
public:
    static constexpr size_t   SERIAL_SIZE = 20;
    static constexpr uint32_t SEQ_MAX     = 0x1fffffffU; // largest sequence on the wire
    static constexpr int      TYPE_SHIFT  = 29;

    ViewId(ViewType type = V_NONE, const UUID& uuid = UUID::nil(), uint32_t seq = 0)
        : type_(type), uuid_(uuid), seq_(seq)
    {}
    // The other id's UUID and sequence number with the given type.
    ViewId(ViewType type, const ViewId& other) : type_(type), uuid_(other.uuid_), seq_(other.seq_) {}
    virtual ~ViewId() = default;
    ViewId(const ViewId&)            = default;
    ViewId& operator=(const ViewId&) = default;

    ViewType    type() const { return type_; }
    const UUID& uuid() const { return uuid_; }
    uint32_t    seq() const { return seq_; }

    bool operator<(const ViewId& o) const;
    bool operator>(const ViewId& o) const { return o < *this; }
    bool operator==(const ViewId& o) const
    {
        return seq_ == o.seq_ && type_ == o.type_ && uuid_ == o.uuid_;
    }
    bool operator!=(const ViewId& o) const { return !(*this == o); }

    static constexpr size_t serial_size() { return SERIAL_SIZE; }
    // Both return offset + 20.  serialize: ov::SerializationException when fewer than 20
    // bytes are left, ERANGE for a sequence number above SEQ_MAX (nothing written).
    // unserialize: ov::SerializationException when fewer than 20 bytes are left, EPROTO
    // for a type field that names no type (the id is unchanged either way).
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset);

    // "view_id(<type>,<short uuid>,<seq>)".
    std::ostream& write_stream(std::ostream& os) const;

private:
    ViewType type_;
    UUID     uuid_;
    uint32_t seq_;
};

inline std::ostream& operator<<(std::ostream& os, const ViewId& vi) { return vi.write_stream(os); }

// A member record of a view.  Wire form: the segment, one byte.
class Node {
public:
    explicit Node(SegmentId segment = 0) : segment_(segment) {}

    SegmentId segment() const { return segment_; }
    bool operator==(const Node& o) const { return segment_ == o.segment_; }
    bool operator!=(const Node& o) const { return segment_ != o.segment_; }
    bool operator<(const Node& o) const { return segment_ < o.segment_; }

    static constexpr size_t serial_size() { return 1; }
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const
    {
        return ov::serialize1(segment_, buf, buflen, offset);
    }
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset)
    {
        return ov::unserialize1(buf, buflen, offset, segment_);
    }

private:
    SegmentId segment_;
};

std::ostream& operator<<(std::ostream& os, const Node& n);

class NodeList : public Map<UUID, Node> {};

class View {
public:
    View() : version_(-1), bootstrap_(false), view_id_(), members_(), joined_(), left_(), partitioned_() {}
    View(int version, const ViewId& view_id, bool bootstrap = false)
        : version_(version), bootstrap_(bootstrap), view_id_(view_id), members_(), joined_(),
          left_(), partitioned_()
    {}

    // Each UUID goes into a list at most once; a second add keeps the first segment.
    void add_member(const UUID& uuid, SegmentId segment = 0);
    void add_joined(const UUID& uuid, SegmentId segment = 0);
    void add_left(const UUID& uuid, SegmentId segment = 0);
    void add_partitioned(const UUID& uuid, SegmentId segment = 0);

    const ViewId&   id() const { return view_id_; }
    ViewType        type() const { return view_id_.type(); }
    int             version() const { return version_; }
    bool            is_bootstrap() const { return bootstrap_; }
    const NodeList& members() const { return members_; }
    const NodeList& joined() const { return joined_; }
    const NodeList& left() const { return left_; }
    const NodeList& partitioned() const { return partitioned_; }
    bool            is_member(const UUID& uuid) const { return members_.find(uuid) != members_.end(); }

    // A view without members whose id has the nil UUID: what EVS delivers last when it
    // has left the group.
    bool is_empty() const { return view_id_.uuid() == UUID::nil() && members_.empty(); }

    // Every field equal.
    bool operator==(const View& o) const;
    bool operator!=(const View& o) const { return !(*this == o); }

private:
    friend class ViewState;

    int      version_;
    bool     bootstrap_;
    ViewId   view_id_;
    NodeList members_;
    NodeList joined_;
    NodeList left_;
    NodeList partitioned_;
};

std::ostream& operator<<(std::ostream& os, const View& view);

// The saved primary-view file: this node's UUID and the last primary view, so that a
// node that did not close gracefully can recover the primary component.
//
// File format (little-endian): "OVVS" magic, uint32 format version (1), uint32 body
// length, the body, then the CRC-32C of everything before it.  Body: the node UUID (16),
// int32 view version, uint8 bootstrap flag, the view id (20), then members, joined, left
// and partitioned as maps of UUID to Node.  A new file is written to "<name>.tmp",
// synced and renamed over the old one, so a reader sees the old file or the new one.
// Holds references to the caller's UUID and view, which must outlive it.  Externally
// synchronized; the file itself is not locked against other processes.
class ViewState {
public:
    // Base name of the file, "orvview.dat" (the replicator's orvane::VIEW_STATE_FILE).
    static const std::string FILE_NAME;

    ViewState(UUID& my_uuid, View& view, ov::Config& conf)
        : my_uuid_(my_uuid), view_(view), file_name_(get_viewstate_file_name(conf))
    {}

    // True when the file exists and was read whole and intact; my_uuid_ and view_ then
    // hold what it says.  False otherwise (a warning is logged for a damaged file), and
    // the referenced UUID and view are left unchanged.
    [[nodiscard]] bool read_file();
    // Replaces the file with my_uuid_ and view_.  Throws ov::Exception with errno when
    // the file cannot be written.
    void write_file() const;

    // Deletes the file; an absent file is no error.
    static void remove_file(const ov::Config& conf);
    // "base_dir" when registered and set, else ".", + "/" + "orvview.dat".
    static std::string get_viewstate_file_name(const ov::Config& conf);

    const std::string& file_name() const { return file_name_; }

    // The file's bytes for (uuid, view), and their reverse: false for bytes that are not
    // a whole, intact file (uuid and view unchanged then).  Never reads past len.
    static ov::Buffer encode(const UUID& uuid, const View& view);
    [[nodiscard]] static bool decode(const byte_t* buf, size_t len, UUID& uuid, View& view);

private:
    UUID&       my_uuid_;
    View&       view_;
    std::string file_name_;
};

} // namespace tessel

#endif // TESSEL_VIEW_HPP
