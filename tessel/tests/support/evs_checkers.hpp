// Property checkers over what the recorders of a SimNet run kept.  Each checker is a
// function of the records alone, so a scenario runs whichever apply; each answers the
// violations it found (empty: the property holds), one line of detail each.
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

struct Violation {
    std::string property;
    std::string detail;
};

// The agreed and safe deliveries of any two nodes in one regular view are prefixes of
// each other.
std::vector<Violation> check_total_order(const Records& recs);
// Nodes that deliver the same transitional view (id and members) after the same regular
// view delivered the same messages in them.
std::vector<Violation> check_virtual_synchrony(const Records& recs);
// No node delivers a message twice.
std::vector<Violation> check_no_duplicates(const Records& recs);
// Every delivery is of a message its source had accepted for sending.
std::vector<Violation> check_only_sent(const Records& recs);
// Per sender, a node delivers its ordered messages in sending order, without holes
// within one regular view.
std::vector<Violation> check_fifo(const Records& recs);
// Every accepted send is delivered on its own node before that node's next regular view
// (at the end of the run, when it has not crashed).
std::vector<Violation> check_self_delivery(const Records& recs);
// A safe message delivered by one member in a regular view is delivered by every member
// of that view that did not crash.
std::vector<Violation> check_safe_delivery(const Records& recs);
// Every view a node delivers holds the node itself, and regular views of one id agree
// on their members.
std::vector<Violation> check_views(const Records& recs);

// All of the above.
std::vector<Violation> check_all(const Records& recs);

// The violations as one text for net's failure report ("" when none).
std::string failure_text(const SimNet& net, const std::vector<Violation>& v);

} // namespace sim
} // namespace evs
} // namespace tessel

#endif // TESSEL_TESTS_EVS_CHECKERS_HPP
