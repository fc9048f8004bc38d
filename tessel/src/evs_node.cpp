// EVS node records.
#include "evs_node.hpp"

#include <ostream>

#include "evs_proto.hpp"
#include "ov_logger.hpp"

namespace tessel {
namespace evs {

// Creates and copies the per-node records and ages them. The message setters replace a record's
// private copies, while InspectNode compares its time stamp with the machine's two timeouts and
// updates the suspected and inactive flags. All stamps taken here come from the monotonic clock,
// so they can be compared with each other. The constant below is the largest size_t and marks a
// record that has no index yet.
const size_t Node::invalid_index = std::numeric_limits<size_t>::max();

namespace {

// Null gives an empty pointer, which is how the setters clear a message.
template <typename M> std::unique_ptr<M> copy_of(const M* m)
{
    return m ? std::unique_ptr<M>(new M(*m)) : std::unique_ptr<M>();
}

} // namespace

// Stamping with the current time gives a new record a full timeout before it can be suspected.
// seen_tstamp_ reads tstamp_, so tstamp_ must stay declared before it. proto_ is a reference and
// must outlive the record.
Node::Node(const Proto& proto)
    : proto_(proto), index_(invalid_index), operational_(true), suspected_(false),
      inactive_(false), committed_(false), installed_(false), join_message_(),
      leave_message_(), delayed_list_message_(), tstamp_(ov::datetime::Date::monotonic()),
      seen_tstamp_(tstamp_), last_requested_range_tstamp_(), last_requested_range_(-1, -1),
      fifo_seq_(-1), segment_(0)
{}

// The time stamps are carried over, so copying a record does not restart its timeouts.
Node::Node(const Node& n)
    : proto_(n.proto_), index_(n.index_), operational_(n.operational_),
      suspected_(n.suspected_), inactive_(n.inactive_), committed_(n.committed_),
      installed_(n.installed_), join_message_(copy_of(n.join_message_.get())),
      leave_message_(copy_of(n.leave_message_.get())),
      delayed_list_message_(copy_of(n.delayed_list_message_.get())), tstamp_(n.tstamp_),
      seen_tstamp_(n.seen_tstamp_), last_requested_range_tstamp_(),
      last_requested_range_(-1, -1), fifo_seq_(n.fifo_seq_), segment_(n.segment_)
{}

// The new copy is complete before the old one is freed, so passing the record's own join_message()
// works.
void Node::set_join_message(const JoinMessage* msg) { join_message_ = copy_of(msg); }

void Node::set_leave_message(const LeaveMessage* msg) { leave_message_ = copy_of(msg); }

void Node::set_delayed_list_message(const DelayedListMessage* msg)
{
    delayed_list_message_ = copy_of(msg);
}

void Node::last_requested_range(const Range& r)
{
    last_requested_range_tstamp_ = ov::datetime::Date::monotonic();
    last_requested_range_        = r;
}

std::ostream& operator<<(std::ostream& os, const Node& n)
{
    os << "{";
    os << "o=" << n.operational() << ",";
    os << "s=" << n.suspected() << ",";
    // Prints installed, not inactive.
    os << "i=" << n.installed() << ",";
    os << "fs=" << n.fifo_seq() << ",";
    if (n.join_message() != nullptr) os << "jm=\n" << *n.join_message() << ",\n";
    if (n.leave_message() != nullptr) os << "lm=\n" << *n.leave_message() << ",\n";
    os << "}";
    return os;
}

void InspectNode::operator()(std::pair<const UUID, Node>& vt) const
{
    Node& node(vt.second);
    // Read once so that both tests use the same instant.
    ov::datetime::Date const now(ov::datetime::Date::monotonic());
    ov::datetime::Period const suspect(node.proto().suspect_timeout());
    ov::datetime::Period const inactive(node.proto().inactive_timeout());

    // Strictly older: with a 5 s timeout and a stamp at 10 s, the node is not suspected at 15 s,
    // only after it.
    if (node.tstamp() + suspect < now) {
        if (!node.suspected()) {
            log_info << "declaring node with index " << node.index() << " suspected, timeout "
                     << suspect << " (evs.suspect_timeout)";
        }
        node.set_suspected(true);
    } else {
        // A fresher stamp withdraws the suspicion, so a later lapse is logged again.
        node.set_suspected(false);
    }
    if (node.tstamp() + inactive < now) {
        if (!node.is_inactive()) {
            log_info << "declaring node with index " << node.index()
                     << " inactive (evs.inactive_timeout) ";
        }
        node.set_inactive(true);
    } else {
        node.set_inactive(false);
    }
}

} // namespace evs
} // namespace tessel
