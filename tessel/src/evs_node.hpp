// EVS node records: what the protocol machine knows about one node (its own included),
// and the map of all of them ordered by UUID.
//
// A record owns private copies of the last join, leave and delayed-list messages taken
// from its node.  Records are copied only by construction (as map insertion does); a
// copy is deep and starts without retransmission bookkeeping.  Owned by the protocol
// machine and externally synchronized (the network mutex).
#ifndef TESSEL_EVS_NODE_HPP
#define TESSEL_EVS_NODE_HPP

#include <cstddef>
#include <iosfwd>
#include <limits>
#include <memory>

#include "evs_message2.hpp"
#include "ov_date.hpp"

namespace tessel {
namespace evs {

class Proto;

class Node {
public:
    static const size_t invalid_index;

    explicit Node(const Proto& proto);
    Node(const Node& n);
    Node& operator=(const Node&) = delete;
    ~Node() = default;

    void set_index(size_t idx) { index_ = idx; }
    size_t index() const { return index_; }
    void set_operational(bool op) { operational_ = op; }
    bool operational() const { return operational_; }
    void set_suspected(bool s) { suspected_ = s; }
    bool suspected() const { return suspected_; }
    bool is_suspected() const { return suspected_; }
    void set_inactive(bool i) { inactive_ = i; }
    bool is_inactive() const { return inactive_; }
    void set_committed(bool c) { committed_ = c; }
    bool committed() const { return committed_; }
    void set_installed(bool i) { installed_ = i; }
    bool installed() const { return installed_; }

    // Each stores a deep copy of the argument (null clears), freeing the old copy.
    void set_join_message(const JoinMessage* msg);
    const JoinMessage* join_message() const { return join_message_.get(); }
    void set_leave_message(const LeaveMessage* msg);
    const LeaveMessage* leave_message() const { return leave_message_.get(); }
    void set_delayed_list_message(const DelayedListMessage* msg);
    const DelayedListMessage* delayed_list_message() const { return delayed_list_message_.get(); }

    void set_tstamp(ov::datetime::Date t) { tstamp_ = t; }
    ov::datetime::Date tstamp() const { return tstamp_; }
    void set_seen_tstamp(ov::datetime::Date t) { seen_tstamp_ = t; }
    ov::datetime::Date seen_tstamp() const { return seen_tstamp_; }

    // Records the range and stamps the request with the current time.
    void last_requested_range(const Range& r);
    const Range& last_requested_range() const { return last_requested_range_; }
    ov::datetime::Date last_requested_range_tstamp() const { return last_requested_range_tstamp_; }

    void set_fifo_seq(int64_t s) { fifo_seq_ = s; }
    int64_t fifo_seq() const { return fifo_seq_; }
    SegmentId segment() const { return segment_; }

    const Proto& proto() const { return proto_; }

private:
    const Proto&                        proto_;
    size_t                              index_;
    bool                                operational_;
    bool                                suspected_;
    bool                                inactive_;
    bool                                committed_;
    bool                                installed_;
    std::unique_ptr<JoinMessage>        join_message_;
    std::unique_ptr<LeaveMessage>       leave_message_;
    std::unique_ptr<DelayedListMessage> delayed_list_message_;
    ov::datetime::Date                  tstamp_;
    ov::datetime::Date                  seen_tstamp_;
    ov::datetime::Date                  last_requested_range_tstamp_;
    Range                               last_requested_range_;
    int64_t                             fifo_seq_;
    SegmentId                           segment_;
};

std::ostream& operator<<(std::ostream& os, const Node& n);

class NodeMap : public Map<UUID, Node> {};

// Sets or clears the suspected and inactive flags of a record from its time stamp and
// the owning machine's suspect and inactive timeouts, logging each new flag once.
class InspectNode {
public:
    void operator()(std::pair<const UUID, Node>& vt) const;
};

// Copies operational records into a target map.
class OperationalSelect {
public:
    explicit OperationalSelect(NodeMap& nm) : nm_(nm) {}
    void operator()(const std::pair<const UUID, Node>& vt) const
    {
        if (vt.second.operational()) nm_.insert_unique(vt);
    }

private:
    NodeMap& nm_;
};

} // namespace evs
} // namespace tessel

#endif // TESSEL_EVS_NODE_HPP
