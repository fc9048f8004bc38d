/*
 * Tests what each simulated node recorded, its views and the messages it delivered between them,
 * against the ordering and membership promises of group communication. Each property checker is a
 * pure function of the record list: it builds its own indexes from scratch and returns its
 * violations, so no checker depends on another having run. Most of the delivery checks name a
 * message by source and payload hash, and several first cut a record into per-view segments. The
 * combined check joins the results in a fixed order, and the failure text gives the first of them
 * as the headline.
 */
#include "support/evs_checkers.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tessel {
namespace evs {
namespace sim {

namespace {

// Two sends of one source with the same payload hash are one message to the checkers, so a
// scenario has to give each send of a node its own payload; a repeated payload that is delivered
// twice is reported as a duplicate.
typedef std::pair<UUID, uint64_t> Key; // source, payload hash

// A half-open range [begin, end) of indexes into the entries of the record it was cut from. It
// holds no deliveries itself and means nothing for another record.
struct Segment {
    ViewId view;
    bool   regular;
    size_t begin; // first entry after the view entry
    size_t end;
};

// Each segment is opened as if it ran to the end of the record and is cut short when the next view
// entry turns up, so the last one keeps the full tail. Entries "view, d, d, view, d" give [1,3)
// and [4,5). Deliveries before the first view entry fall in no segment.
std::vector<Segment> segments(const NodeRecord& r)
{
    std::vector<Segment> out;
    for (size_t i = 0; i < r.entries.size(); ++i) {
        if (!r.entries[i].is_view) continue;
        if (!out.empty()) out.back().end = i;
        out.push_back(Segment{r.entries[i].view.id(), r.entries[i].view.type() == V_REG, i + 1,
                              r.entries.size()});
    }
    return out;
}

// The view entry sits just before begin. segments() sets begin to at least 1, so the subtraction
// cannot wrap; s has to come from segments() on this same r.
const View& view_of(const NodeRecord& r, const Segment& s) { return r.entries[s.begin - 1].view; }

// The wider of the two tests: everything that takes part in a sender's FIFO sequence, including
// the agreed and safe messages that totally_ordered() picks out.
bool ordered(Order o) { return o == O_FIFO || o == O_AGREED || o == O_SAFE; }

// FIFO messages go up as soon as their sender's earlier ones are here, so only agreed
// and safe ones share one order across the members.
bool totally_ordered(Order o) { return o == O_AGREED || o == O_SAFE; }

Key key_of(const Delivery& d) { return Key(d.source, d.hash); }

// The payload hash names a message well enough to spread keys.
struct KeyHash {
    // The source is left out, so equal payloads of two sources share a hash value; the equality of
    // the pair still tells them apart.
    size_t operator()(const Key& k) const { return static_cast<size_t>(k.second); }
};

// The incarnation is part of the text because a restarted node can come back under the same UUID,
// with a record of its own.
std::string who(const NodeRecord& r)
{
    std::ostringstream os;
    os << "node " << r.node << "#" << r.incarnation << " (" << r.uuid << ")";
    return os.str();
}

// Formatting in a stream of its own keeps std::hex, which sticks to a stream, from turning the
// decimal counts in the callers' messages into hex. The source is written before the switch.
std::string key_text(const Key& k)
{
    std::ostringstream os;
    os << k.first << "/" << std::hex << k.second;
    return os.str();
}

std::set<UUID> uuids(const NodeList& l)
{
    std::set<UUID> out;
    for (const auto& m : l) out.insert(m.first);
    return out;
}

std::string uuids_text(const std::set<UUID>& s)
{
    std::ostringstream os;
    os << "{";
    // Comparing addresses finds the first element, which gets no space before it. For an empty set
    // the body never runs, so begin() is not dereferenced.
    for (const UUID& u : s) os << (&u == &*s.begin() ? "" : " ") << u;
    os << "}";
    return os.str();
}

// std::set_difference needs both inputs sorted, which the sets guarantee. {A,B,C} minus {B,D} is
// {A,C}; elements found only in b have no effect.
std::set<UUID> minus(const std::set<UUID>& a, const std::set<UUID>& b)
{
    std::set<UUID> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

std::string prev_id_text(const ViewId& v)
{
    std::ostringstream os;
    os << v;
    return os.str();
}

// Taking b away from a removes nothing exactly when they share no element. An empty a is disjoint
// from everything.
bool disjoint(const std::set<UUID>& a, const std::set<UUID>& b) { return minus(a, b).size() == a.size(); }

// The agreed and safe deliveries of segment s, and of the transitional segment after
// it when there is one.
std::vector<Key> through_transitional(const NodeRecord& r, const std::vector<Segment>& segs, size_t i)
{
    std::vector<Key> keys;
    // When the next segment is transitional the range runs on to its end. It then spans that
    // view's own entry too, which is why the loop has to test is_view. With segments [1,3) regular
    // and [4,6) transitional it covers 1 to 5 and skips entry 3.
    size_t const end = (i + 1 < segs.size() && !segs[i + 1].regular) ? segs[i + 1].end : segs[i].end;
    for (size_t k = segs[i].begin; k < end; ++k) {
        const Entry& e = r.entries[k];
        if (!e.is_view && totally_ordered(e.delivery.order)) keys.push_back(key_of(e.delivery));
    }
    return keys;
}

// Two messages that x and y deliver in opposite orders, if any ("" when none).
std::string crossed(const std::vector<Key>& x, const std::vector<Key>& y)
{
    // Position of each message in x. emplace keeps the first position if x holds a message twice.
    std::unordered_map<Key, size_t, KeyHash> at;
    for (size_t i = 0; i < x.size(); ++i) at.emplace(x[i], i);
    bool   have = false;
    size_t last = 0;
    Key    last_key;
    // Only messages found in both lists count, and their positions in x must not fall while y is
    // walked. Comparing with the previous common message is enough, since any inversion causes a
    // fall between some two neighbours. With x = A B C D and y = B D C the positions are 1, 3, 2,
    // so D and C are returned.
    for (const Key& k : y) {
        auto const i = at.find(k);
        if (i == at.end()) continue;
        if (have && i->second < last) return key_text(last_key) + " and " + key_text(k);
        have     = true;
        last     = i->second;
        last_key = k;
    }
    return "";
}

} // namespace

// The list borrows the records: recs must keep owning them for as long as the list is used.
RecordList list_of(const Records& recs)
{
    RecordList out;
    for (const auto& r : recs) out.push_back(r.get());
    return out;
}

// Collects, for each regular view id, one item per node that was in it, then compares every pair
// of them. Each pair yields at most one violation.
std::vector<Violation> check_total_order(const RecordList& recs)
{
    std::vector<Violation> out;
    struct InView {
        const NodeRecord* rec;
        std::vector<Key>  regular; // in the regular view alone
        std::vector<Key>  through; // and in its transitional view
    };
    std::map<ViewId, std::vector<InView>> by_view;
    for (const NodeRecord* r : recs) {
        std::vector<Segment> const segs = segments(*r);
        for (size_t i = 0; i < segs.size(); ++i) {
            if (!segs[i].regular) continue;
            // Takes the index and not the segment, because the helper has to look at the segment
            // that follows.
            InView v{r, {}, through_transitional(*r, segs, i)};
            for (size_t k = segs[i].begin; k < segs[i].end; ++k) {
                const Entry& e = r->entries[k];
                if (!e.is_view && totally_ordered(e.delivery.order)) v.regular.push_back(key_of(e.delivery));
            }
            by_view[segs[i].view].push_back(std::move(v));
        }
    }
    for (const auto& v : by_view) {
        const auto& list = v.second;
        for (size_t a = 0; a < list.size(); ++a) {
            for (size_t b = a + 1; b < list.size(); ++b) {
                const auto& x = list[a].regular;
                const auto& y = list[b].regular;
                // Only the common length is compared, so one node may have stopped earlier: A B
                // against A B C passes, A B against A C differs at delivery 1.
                size_t const n = std::min(x.size(), y.size());
                bool prefix = true;
                for (size_t i = 0; i < n && prefix; ++i) {
                    if (x[i] == y[i]) continue;
                    prefix = false;
                    std::ostringstream os;
                    os << "view " << v.first << ": " << who(*list[a].rec) << " and " << who(*list[b].rec)
                       << " differ at delivery " << i << ": " << key_text(x[i]) << " vs " << key_text(y[i]);
                    out.push_back(Violation{"total order", os.str()});
                }
                // A pair that already differs inside the regular view is not tested again over the
                // wider range, which could report the same disagreement a second time.
                if (!prefix) continue;
                // Past the regular view the two nodes may have gone into different transitional
                // views and hold different messages, so the prefix rule no longer applies. Only
                // the relative order of the messages they share is tested.
                std::string const c = crossed(list[a].through, list[b].through);
                if (c.empty()) continue;
                std::ostringstream os;
                os << "view " << v.first << " and its transitional view: " << who(*list[a].rec) << " and "
                   << who(*list[b].rec) << " deliver " << c << " in opposite orders";
                out.push_back(Violation{"total order", os.str()});
            }
        }
    }
    return out;
}

// Groups the nodes by regular view, following transitional view and the members of the latter,
// then compares each node with the first of its group. Equality is transitive, so this covers all
// pairs without comparing each of them.
std::vector<Violation> check_virtual_synchrony(const RecordList& recs)
{
    std::vector<Violation> out;
    // Nodes leaving one regular view into different new views share the id of the
    // transitional view but not its members: the members name the group that moves on
    // together.
    typedef std::pair<std::pair<ViewId, ViewId>, std::vector<UUID>> GroupKey;
    struct InGroup {
        const NodeRecord* rec;
        std::set<Key>     all;     // ordered deliveries
        std::vector<Key>  through; // agreed and safe ones, in delivery order
    };
    std::map<GroupKey, std::vector<InGroup>> groups;
    for (const NodeRecord* r : recs) {
        std::vector<Segment> const segs = segments(*r);
        for (size_t i = 0; i + 1 < segs.size(); ++i) {
            // Only a regular view directly followed by a transitional one counts. A node whose
            // record ends in the regular view, for instance after a crash, is held to nothing
            // here.
            if (!segs[i].regular || segs[i + 1].regular) continue;
            InGroup g{r, {}, through_transitional(*r, segs, i)};
            for (size_t k = segs[i].begin; k < segs[i + 1].end; ++k) {
                const Entry& e = r->entries[k];
                if (!e.is_view && ordered(e.delivery.order)) g.all.insert(key_of(e.delivery));
            }
            std::vector<UUID> members;
            for (const auto& m : view_of(*r, segs[i + 1]).members()) members.push_back(m.first);
            groups[GroupKey(std::make_pair(segs[i].view, segs[i + 1].view), members)].push_back(std::move(g));
        }
    }
    for (const auto& g : groups) {
        // A group exists only because a node was pushed into it, so element 0 is there.
        const auto& first = g.second[0];
        for (size_t a = 1; a < g.second.size(); ++a) {
            const auto& other = g.second[a];
            std::ostringstream os;
            os << "views " << g.first.first.first << " -> " << g.first.first.second << ": " << who(*first.rec);
            // The sets are compared first, which leaves FIFO messages free to be interleaved
            // differently on each node. Only when the sets agree is the sequence of the agreed and
            // safe messages compared, so a missing message is not reported as a wrong order.
            if (other.all != first.all) {
                os << " delivered " << first.all.size() << " messages, " << who(*other.rec) << " "
                   << other.all.size() << ", not the same ones";
                out.push_back(Violation{"virtual synchrony", os.str()});
            } else if (other.through != first.through) {
                size_t i = 0;
                while (i < first.through.size() && first.through[i] == other.through[i]) ++i;
                os << " and " << who(*other.rec) << " deliver the same agreed and safe messages in "
                   << "another order, first at " << i << " of " << first.through.size() << ": "
                   << key_text(first.through[i]) << " vs " << key_text(other.through[i]);
                out.push_back(Violation{"one sequence through the transitional view", os.str()});
            }
        }
    }
    return out;
}

std::vector<Violation> check_no_duplicates(const RecordList& recs)
{
    std::vector<Violation> out;
    for (const NodeRecord* r : recs) {
        // Fresh for each record, so a later incarnation may deliver a message again that an
        // earlier one had. Within a record, three deliveries of one message give two violations.
        std::set<Key> seen;
        for (const Entry& e : r->entries) {
            if (e.is_view) continue;
            if (!seen.insert(key_of(e.delivery)).second) {
                out.push_back(Violation{"no duplicates", who(*r) + " delivered " +
                                                             key_text(key_of(e.delivery)) +
                                                             " twice"});
            }
        }
    }
    return out;
}

// The sends of all records are gathered before any delivery is looked at, since a receiver may
// come before the sender in the list. The list must hold the records of every sender, or their
// messages count as never sent.
std::vector<Violation> check_only_sent(const RecordList& recs)
{
    std::vector<Violation> out;
    std::set<Key> sent;
    for (const NodeRecord* r : recs) {
        for (const Send& s : r->sends) sent.insert(Key(r->uuid, s.hash));
    }
    for (const NodeRecord* r : recs) {
        for (const Entry& e : r->entries) {
            if (e.is_view || sent.count(key_of(e.delivery)) != 0) continue;
            out.push_back(Violation{"nothing never sent",
                                    who(*r) + " delivered " + key_text(key_of(e.delivery)) +
                                        ", which its source never sent"});
        }
    }
    return out;
}

std::vector<Violation> check_fifo(const RecordList& recs)
{
    std::vector<Violation> out;
    // (source, hash) -> (sending record, index among its ordered sends)
    std::map<Key, std::pair<const NodeRecord*, size_t>> index;
    for (const NodeRecord* r : recs) {
        // Numbers the ordered sends only. For sends "FIFO a, local-causal b, agreed c" a gets 0
        // and c gets 1, so b, which no other node delivers, does not look like a hole.
        size_t i = 0;
        for (const Send& s : r->sends) {
            if (ordered(s.order)) index[Key(r->uuid, s.hash)] = std::make_pair(r, i++);
        }
    }
    for (const NodeRecord* r : recs) {
        // The latest ordered delivery from one source: the record that sent it, its number among
        // that record's ordered sends, and the segment it was delivered in.
        struct Last {
            const NodeRecord* sender;
            size_t            idx;
            size_t            segment;
        };
        std::map<UUID, Last> last;
        std::vector<Segment> const segs = segments(*r);
        // Index of the segment that holds entry k, moved forward as k grows. Deliveries ahead of
        // the first view entry count with segment 0.
        size_t seg = 0;
        for (size_t k = 0; k < r->entries.size(); ++k) {
            while (seg + 1 < segs.size() && k >= segs[seg + 1].begin) ++seg;
            const Entry& e = r->entries[k];
            if (e.is_view || !ordered(e.delivery.order)) continue;
            auto const i = index.find(key_of(e.delivery));
            if (i == index.end()) continue; // check_only_sent reports it
            auto const l = last.find(e.delivery.source);
            // A restarted sender has a new record whose numbers begin at 0 again, so numbers are
            // compared only when both messages come from the same record.
            if (l != last.end() && l->second.sender == i->second.first) {
                // Holes matter only between two deliveries in one regular view; across a view
                // change or in a transitional view messages may be missing. The empty() test
                // guards the index for a record without views.
                bool const same_view = l->second.segment == seg && !segs.empty() && segs[seg].regular;
                // After message 3, message 5 is a violation in the same regular view but passes in
                // another segment; message 3 or 2 is a violation in either case.
                if (i->second.second <= l->second.idx ||
                    (same_view && i->second.second != l->second.idx + 1)) {
                    std::ostringstream os;
                    os << who(*r) << " delivered message " << i->second.second << " of "
                       << who(*i->second.first) << " after message " << l->second.idx;
                    out.push_back(Violation{"per-sender FIFO without holes", os.str()});
                }
            }
            // Updated even after a violation, so one break in the sequence is not reported again
            // for each message that follows it.
            last[e.delivery.source] = Last{i->second.first, i->second.second, seg};
        }
    }
    return out;
}

// Goes over each record twice: forward for sender, sending order and view, then backward for the
// ordered messages each local-causal one had to wait for.
std::vector<Violation> check_local_causal(const RecordList& recs)
{
    std::vector<Violation> out;
    for (const NodeRecord* r : recs) {
        std::map<uint64_t, std::pair<size_t, ViewId>> sent; // hash -> place among them, view
        for (const Send& s : r->sends) {
            // size() is read before the insertion, so the places run 0, 1, 2 in sending order.
            if (s.order == O_LOCAL_CAUSAL) sent.emplace(s.hash, std::make_pair(sent.size(), s.view));
        }
        bool   have = false;
        size_t last = 0;
        for (const Entry& e : r->entries) {
            if (e.is_view || e.delivery.order != O_LOCAL_CAUSAL) continue;
            std::ostringstream os;
            os << who(*r) << " local-causal " << key_text(key_of(e.delivery));
            if (e.delivery.source != r->uuid) {
                out.push_back(Violation{"local-causal on its sender only", os.str() + " of another node"});
                continue;
            }
            auto const s = sent.find(e.delivery.hash);
            if (s == sent.end()) continue; // check_only_sent reports it
            // Using <= also catches a second delivery of the same send, not just an older one.
            if (have && s->second.first <= last) {
                os << " (send " << s->second.first << ") after send " << last;
                out.push_back(Violation{"local-causal in sending order", os.str()});
            }
            if (s->second.second != e.delivery.view) {
                os << " sent in " << s->second.second << ", delivered in " << e.delivery.view;
                out.push_back(Violation{"local-causal in sending order", os.str()});
            }
            have = true;
            last = s->second.first;
        }
        // Walking back: the lowest number of each view's ordered deliveries still to come.
        std::map<ViewId, std::pair<int64_t, Key>> later;
        // The test reads k before decrementing it, so the body sees size - 1 down to 0 and the
        // unsigned counter does not wrap inside the loop.
        for (size_t k = r->entries.size(); k-- > 0;) {
            const Entry& e = r->entries[k];
            if (e.is_view) continue;
            if (ordered(e.delivery.order)) {
                auto const l = later.find(e.delivery.view);
                if (l == later.end() || e.delivery.seq < l->second.first) {
                    later[e.delivery.view] = std::make_pair(e.delivery.seq, key_of(e.delivery));
                }
            } else if (e.delivery.order == O_LOCAL_CAUSAL && e.delivery.source == r->uuid) {
                auto const l = later.find(e.delivery.view);
                // For a local-causal delivery seq is the number it waited for. If it waited for 7
                // and ordered messages 9 and 6 of that view come after it, the lowest is 6 and it
                // is reported; with only 8 and 9 still to come it passes. The lowest alone
                // decides, so one number per view is enough.
                if (l == later.end() || l->second.first > e.delivery.seq) continue;
                std::ostringstream os;
                os << who(*r) << " delivered local-causal " << key_text(key_of(e.delivery)) << " waiting for "
                   << e.delivery.seq << " before " << key_text(l->second.second) << " numbered "
                   << l->second.first << " in " << e.delivery.view;
                out.push_back(Violation{"local-causal after what it waited for", os.str()});
            }
        }
    }
    return out;
}

// Tests the numbering both ways: numbered maps a message to the number it was first seen with, and
// named maps a number to the messages first seen under it. Later records are compared with that
// first sighting.
std::vector<Violation> check_seqno(const RecordList& recs)
{
    std::vector<Violation> out;
    typedef std::pair<ViewId, std::pair<UUID, int64_t>> Number;
    std::map<Number, std::pair<const NodeRecord*, std::vector<uint64_t>>> named;
    std::map<Key, std::pair<const NodeRecord*, std::pair<ViewId, int64_t>>> numbered;
    // One budget of ten for both kinds of mismatch and all records, so a run with shifted numbers
    // does not flood the result.
    size_t reported = 0;
    for (const NodeRecord* r : recs) {
        // Several messages may share a number when they were sent as an aggregate, so the hashes
        // are collected for the whole record before any comparison; a half-filled list would
        // differ from a complete one.
        std::map<Number, std::vector<uint64_t>> mine;
        for (const Entry& e : r->entries) {
            if (e.is_view || !ordered(e.delivery.order)) continue;
            const Delivery& d = e.delivery;
            mine[Number(d.view, std::make_pair(d.source, d.seq))].push_back(d.hash);
            auto const n = numbered.emplace(key_of(d), std::make_pair(r, std::make_pair(d.view, d.seq)));
            // The increment comes last in the condition, so only real mismatches use up the
            // budget.
            if (!n.second && n.first->second.second != std::make_pair(d.view, d.seq) && reported++ < 10) {
                std::ostringstream os;
                os << who(*r) << " delivered " << key_text(key_of(d)) << " as " << d.seq << " in " << d.view
                   << ", " << who(*n.first->second.first) << " as " << n.first->second.second.second << " in "
                   << n.first->second.second.first;
                out.push_back(Violation{"one number per message", os.str()});
            }
        }
        for (auto& m : mine) {
            // The lists are compared as sequences: the same messages under one number but in
            // another order count as a mismatch.
            auto const n = named.emplace(m.first, std::make_pair(r, m.second));
            if (n.second || n.first->second.second == m.second || reported++ >= 10) continue;
            std::ostringstream os;
            os << who(*r) << " and " << who(*n.first->second.first) << " deliver other messages as "
               << m.first.second.second << " of " << m.first.second.first << " in " << m.first.first;
            out.push_back(Violation{"one number per message", os.str()});
        }
    }
    return out;
}

// Each send has a window of entry positions: from the send's own position up to the next regular
// view, or to the end of the record if none follows. The delivery has to fall inside it.
std::vector<Violation> check_self_delivery(const RecordList& recs)
{
    std::vector<Violation> out;
    for (const NodeRecord* r : recs) {
        std::map<uint64_t, size_t> delivered_at; // own payload hash -> entry position
        std::vector<size_t>        regular_views;
        for (size_t k = 0; k < r->entries.size(); ++k) {
            const Entry& e = r->entries[k];
            if (e.is_view) {
                // Only regular views close the window; a message may still be delivered in the
                // transitional view before one.
                if (e.view.type() == V_REG) regular_views.push_back(k);
            } else if (e.delivery.source == r->uuid) {
                delivered_at.emplace(e.delivery.hash, k);
            }
        }
        for (const Send& s : r->sends) {
            size_t deadline = r->entries.size();
            // The positions were collected in rising order, so the first one at or after the send
            // is its next regular view. For a send at position 2 and regular views at 0 and 5,
            // deliveries at 2 to 4 are in time.
            for (size_t v : regular_views) {
                if (v >= s.position) {
                    deadline = v;
                    break;
                }
            }
            auto const d = delivered_at.find(s.hash);
            bool const ok = d != delivered_at.end() && d->second >= s.position && d->second < deadline;
            if (ok) continue;
            // A crash excuses a missing delivery only when no regular view followed the send. Once
            // the node went on to one, it had to deliver first, crashed later or not.
            if (deadline == r->entries.size() && r->crashed) continue;
            std::ostringstream os;
            os << who(*r) << " did not deliver its own message " << std::hex << s.hash
               << std::dec << " (order " << s.order << ", view " << s.view << ")"
               << (deadline == r->entries.size() ? " by the end of the run"
                                                 : " before its next regular view");
            out.push_back(Violation{"self-delivery", os.str()});
        }
    }
    return out;
}

std::vector<Violation> check_safe_delivery(const RecordList& recs)
{
    std::vector<Violation> out;
    // The nodes whose records show that they delivered the view, not the member list inside it. A
    // listed member that never got as far as delivering the view is not asked for the message.
    std::map<ViewId, std::vector<const NodeRecord*>> members;
    // Everything a node delivered, in any view and under any order, so a member that delivers the
    // safe message only in its transitional view satisfies the check. It has to be complete before
    // the second pass, which looks into the records of other nodes.
    std::map<const NodeRecord*, std::unordered_set<Key, KeyHash>> all;
    for (const NodeRecord* r : recs) {
        for (const Entry& e : r->entries) {
            if (e.is_view) {
                if (e.view.type() == V_REG) members[e.view.id()].push_back(r);
            } else {
                all[r].insert(key_of(e.delivery));
            }
        }
    }
    // Keeps it to one violation per message and missing node, however many members delivered that
    // message.
    std::set<std::pair<Key, const NodeRecord*>> reported;
    for (const NodeRecord* r : recs) {
        // A safe delivery in a transitional view is safe among the members that move on
        // together only: the regular view's other members need not have it.
        bool regular = false;
        for (const Entry& e : r->entries) {
            if (e.is_view) {
                regular = e.view.type() == V_REG;
                continue;
            }
            if (!regular || e.delivery.order != O_SAFE) continue;
            auto const m = members.find(e.delivery.view);
            if (m == members.end()) continue;
            for (const NodeRecord* other : m->second) {
                if (other->crashed || all[other].count(key_of(e.delivery)) != 0) continue;
                if (!reported.insert(std::make_pair(key_of(e.delivery), other)).second) continue;
                out.push_back(Violation{"safe delivery", who(*r) + " delivered safe message " +
                                                             key_text(key_of(e.delivery)) +
                                                             ", " + who(*other) + " never did"});
            }
        }
    }
    return out;
}

// Walks the views of each record in order and tests each view's lists against the node's previous
// regular view. Two maps shared across the records hold the first node's account of each view and
// of each move between views, for later nodes to be compared with.
std::vector<Violation> check_views(const RecordList& recs)
{
    std::vector<Violation> out;
    // Keeps at most ten violations per property by counting those already in out, so one property
    // that fails everywhere cannot crowd out the others.
    auto add = [&out](const char* property, const std::string& detail) {
        size_t same = 0;
        for (const Violation& v : out) same += v.property == property ? 1 : 0;
        if (same < 10) out.push_back(Violation{property, detail});
    };
    // View id to the first record that delivered it, with its members and left nodes. Joined and
    // partitioned nodes are not kept, as they depend on the view each node came from and may
    // rightly differ.
    std::map<ViewId, std::pair<const NodeRecord*, std::pair<std::set<UUID>, std::set<UUID>>>> seen;
    // A node back under its old UUID numbers its views on from its restored primary
    // view (none: from 0); views it formed after that view in an earlier incarnation
    // may get their ids again.  Views of such nodes are not compared across records.
    std::set<UUID> restarted;
    for (const NodeRecord* r : recs) {
        if (r->incarnation > 0) restarted.insert(r->uuid);
    }
    auto comparable = [&restarted](const ViewId& v) { return restarted.count(v.uuid()) == 0; };
    // Who went from regular view P through a transitional view to regular view R: the
    // same transitional view and the same R, lists and all, on every node (a member of
    // the transitional view may go on otherwise, cut off during the installation).
    std::map<std::pair<ViewId, ViewId>, std::pair<const NodeRecord*, std::string>> steps;
    // This text is both what two nodes' steps are compared by and what the violation shows, so a
    // list dropped from it would also drop out of the check.
    auto lists = [](const View& v) {
        std::ostringstream os;
        os << v.id() << " members " << uuids_text(uuids(v.members())) << " joined "
           << uuids_text(uuids(v.joined())) << " left " << uuids_text(uuids(v.left())) << " partitioned "
           << uuids_text(uuids(v.partitioned()));
        return os.str();
    };
    for (const NodeRecord* r : recs) {
        std::set<UUID> prev{r->uuid}; // a node starts in a view of itself alone
        bool           any_view  = false; // else a first regular view came from elsewhere
        bool           have_prev = false;
        ViewId         prev_id;
        std::set<UUID> trans;
        std::string    trans_lists;
        bool           after_trans = false;
        for (const Entry& e : r->entries) {
            if (!e.is_view) continue;
            const View& v = e.view;
            std::ostringstream at;
            at << who(*r) << " view " << v.id() << " members " << uuids_text(uuids(v.members()));
            bool const first_view = !any_view;
            any_view              = true;
            // Clearing have_prev means that a transitional view right after the close does not
            // start a step from the view before it.
            if (v.members().empty()) { // the empty view at close
                after_trans = false;
                have_prev   = false;
                continue;
            }
            if (!v.is_member(r->uuid)) add("self in every view", at.str() + " without itself");
            std::set<UUID> const m = uuids(v.members()), joined = uuids(v.joined()), left = uuids(v.left()),
                                 part = uuids(v.partitioned());
            // Joined nodes are not part of this test, since they are members of the new view.
            if (!disjoint(m, left) || !disjoint(m, part) || !disjoint(left, part)) {
                add("view lists", at.str() + " left " + uuids_text(left) + " partitioned " + uuids_text(part) +
                                      " overlap");
            }
            if (v.type() == V_TRANS) {
                if (!joined.empty()) add("view lists", at.str() + " joined " + uuids_text(joined) + " in a transitional view");
                std::set<UUID> gone(left);
                gone.insert(part.begin(), part.end());
                // No member may be new, and left and partitioned together must be exactly those
                // who are gone. From {A,B,C} to a transitional {A,B}, C must be in one of the two
                // lists.
                if (!minus(m, prev).empty() || gone != minus(prev, m)) {
                    add("view lists", at.str() + " left " + uuids_text(left) + " partitioned " + uuids_text(part) +
                                          " after " + uuids_text(prev));
                }
                trans       = m;
                trans_lists = lists(v);
                // A step needs a regular view to start from; without one prev_id names nothing.
                // prev is not touched here, so the next regular view is compared with the previous
                // regular one and not with this transitional view.
                after_trans = have_prev;
                continue;
            }
            // From {A,B,C} to {A,D} with B in left, joined must be {D} and partitioned {C}: nodes
            // that left are taken out of those who vanished. The first view of a record is exempt,
            // because the node may have been in a view the record does not show.
            if (!first_view && (joined != minus(m, prev) || part != minus(minus(prev, m), left))) {
                add("view lists", at.str() + " joined " + uuids_text(joined) + " partitioned " + uuids_text(part) +
                                      " left " + uuids_text(left) + " after " + uuids_text(prev));
            }
            // The transitional members move on together, so the new view must hold them all: after
            // {A,B}, a view {A,C} is reported for the missing B.
            if (after_trans && !minus(trans, m).empty()) {
                add("view lists", at.str() + " after transitional members " + uuids_text(trans));
            }
            if (after_trans && comparable(prev_id) && comparable(v.id())) {
                std::string const step = trans_lists + ", then " + lists(v);
                // The first node to take the step from prev_id to this view sets the text; a later
                // node with any other list in either view is reported against it.
                auto const i = steps.emplace(std::make_pair(prev_id, v.id()), std::make_pair(r, step));
                if (!i.second && i.first->second.second != step) {
                    add("moving on together", who(*i.first->second.first) + " went from " + prev_id_text(prev_id) +
                                                  " through " + i.first->second.second + "; " + who(*r) +
                                                  " through " + step);
                }
            }
            after_trans = false;
            // For a view that is not compared, the pair with true stands in for a fresh insertion.
            // The test below then stops at its first operand and never dereferences seen.end().
            auto const i = comparable(v.id()) ? seen.emplace(v.id(), std::make_pair(r, std::make_pair(m, left)))
                                              : std::make_pair(seen.end(), true);
            if (!i.second && (i.first->second.second.first != m || i.first->second.second.second != left)) {
                std::ostringstream os;
                os << who(*i.first->second.first) << " and " << who(*r) << " disagree on the members or left nodes of "
                   << v.id();
                add("views agreed by id", os.str());
            }
            // Reached for regular views only, as transitional and empty ones leave the loop
            // earlier. It has to come after the tests above, which still need the old prev.
            prev      = m;
            prev_id   = v.id();
            have_prev = true;
        }
    }
    return out;
}

// The order of the list decides which violation comes first, and so which one failure_text() gives
// in full. A new checker needs the same signature to join it.
std::vector<Violation> check_all(const RecordList& recs)
{
    std::vector<Violation> out;
    for (auto* f : {check_total_order, check_virtual_synchrony, check_no_duplicates, check_only_sent,
                    check_fifo, check_local_causal, check_seqno, check_self_delivery, check_safe_delivery,
                    check_views}) {
        std::vector<Violation> v = f(recs);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

std::vector<Violation> check_all(const Records& recs) { return check_all(list_of(recs)); }

// The violations the net saw during the run come last, so one of them is the headline only if the
// records themselves show none.
std::vector<Violation> check_all(const SimNet& net)
{
    std::vector<Violation> out = check_all(net.records());
    out.insert(out.end(), net.safe_violations().begin(), net.safe_violations().end());
    return out;
}

std::string failure_text(const SimNet& net, const std::vector<Violation>& v)
{
    // Returns early because the code below reads v[0].
    if (v.empty()) return std::string();
    std::ostringstream os;
    os << v.size() << " violation(s); first:\n" << net.report(v[0].property, v[0].detail);
    // With 12 violations the first goes to the net's report, the next nine get a line each, and
    // the last two show only in the totals.
    for (size_t i = 1; i < v.size() && i < 10; ++i) {
        os << "also \"" << v[i].property << "\": " << v[i].detail << "\n";
    }
    std::map<std::string, size_t> count;
    // Counts all of v and not just the ones printed. The totals are still lower bounds for the
    // properties whose checkers stop adding after ten.
    for (const Violation& x : v) ++count[x.property];
    os << "violated:";
    for (const auto& c : count) os << " \"" << c.first << "\" x" << c.second;
    os << "\n";
    return os.str();
}

} // namespace sim
} // namespace evs
} // namespace tessel
