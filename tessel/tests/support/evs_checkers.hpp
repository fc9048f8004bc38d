// Property checkers over what the recorders of a SimNet run kept.  Each checker is a
// function of the records alone, so a scenario runs whichever apply; each answers the
// violations it found (empty: the property holds), one line of detail each.  The
// primary-component harness keeps the same records of what EVS hands its layer, so
// every checker here runs on its scenarios too.
//
// Segments: a node's regular view runs from the entry of a regular view to the next view
// entry; a transitional view from its entry to the next regular view entry.  Ordered
// deliveries are those of orders FIFO, AGREED and SAFE (local-causal ones stay on the
// sending node and are not in the total order).
#ifndef TESSEL_TESTS_EVS_CHECKERS_HPP
#define TESSEL_TESTS_EVS_CHECKERS_HPP

#include <memory>
#include <string>
#include <vector>

#include "support/evs_simnet.hpp"

namespace tessel {
namespace evs {
namespace sim {

typedef std::vector<std::unique_ptr<NodeRecord>> Records;
typedef std::vector<const NodeRecord*>           RecordList;

RecordList list_of(const Records& recs);

// The agreed and safe deliveries of any two nodes in one regular view are prefixes of
// each other; through the regular view and its transitional view together, any two
// nodes deliver the messages they both deliver in the same order.
std::vector<Violation> check_total_order(const RecordList& recs);
// Nodes that deliver the same transitional view (id and members) after the same regular
// view delivered the same messages in them, and the agreed and safe ones in one
// sequence through both views.
std::vector<Violation> check_virtual_synchrony(const RecordList& recs);
// No node delivers a message twice.
std::vector<Violation> check_no_duplicates(const RecordList& recs);
// Every delivery is of a message its source had accepted for sending.
std::vector<Violation> check_only_sent(const RecordList& recs);
// Per sender, a node delivers its ordered messages in sending order, without holes
// within one regular view.
std::vector<Violation> check_fifo(const RecordList& recs);
// Local-causal messages go up on their sender only, in the order it sent them, each in
// the view it was sent in and after every ordered message of that view numbered at or
// below the number it waited for.
std::vector<Violation> check_local_causal(const RecordList& recs);
// A message has one number (view, source, sequence) on every node, and a number names
// the same message (or aggregate of messages) on every node.
std::vector<Violation> check_seqno(const RecordList& recs);
// Every accepted send is delivered on its own node before that node's next regular view
// (at the end of the run, when it has not crashed).
std::vector<Violation> check_self_delivery(const RecordList& recs);
// A safe message delivered by one member in a regular view is delivered by every member
// of that view that did not crash.  (SimNet checks at each such delivery that every
// member had received it: SimNet::safe_violations.)
std::vector<Violation> check_safe_delivery(const RecordList& recs);
// Every view a node delivers holds the node itself; regular views of one id agree on
// their members and left nodes; a regular view's joined and partitioned nodes are those
// that came and went since the node's previous regular view, a transitional view's
// members are members of the views before and after it, and its left and partitioned
// nodes the rest of the view before; every member of a transitional view that goes on
// delivers the same transitional view and the same regular view after it.
std::vector<Violation> check_views(const RecordList& recs);

// All of the above.
std::vector<Violation> check_all(const RecordList& recs);
std::vector<Violation> check_all(const Records& recs);
// All of the above on net's records, and the safe deliveries net saw made too early.
std::vector<Violation> check_all(const SimNet& net);

// The violations as one text for net's failure report ("" when none).
std::string failure_text(const SimNet& net, const std::vector<Violation>& v);

} // namespace sim
} // namespace evs
} // namespace tessel

#endif // TESSEL_TESTS_EVS_CHECKERS_HPP
