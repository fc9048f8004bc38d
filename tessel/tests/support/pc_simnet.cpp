/*
 * Runs primary-component nodes on a simulated EVS network and judges from their records what they
 * delivered. Each incarnation of a node gets a Gate below and a Tap above its pc::Proto: the Gate
 * logs the traffic exchanged with EVS, the Tap the views and messages the protocol passes up, both
 * into one PcRecord. Nodes join, leave and send through events booked on the simulated clock. The
 * checkers then compare the records; those that look at messages match them between nodes by
 * payload hash and so need a run with hashing on.
 */
#include "support/pc_simnet.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include "support/recording_layers.hpp"
#include "tessel/conf.hpp"

namespace tessel {
namespace pc {
namespace sim {

using evs::sim::hash_bytes;
using ov::datetime::Date;
using ov::datetime::Period;

namespace {

const long long ms = 1000000LL;

} // namespace

// ---- layers ----------------------------------------------------------------------------------

int Gate::handle_down(Datagram& dg, const ProtoDownMeta& dm)
{
    // State and install messages travel in the payload; byte 1 is the message type.
    if (refuse_installs > 0 && dg.header_len() == 0 && dg.payload().size() >= 2 &&
        dg.payload()[1] == Message::PC_T_INSTALL) {
        // With refuse_installs at 2 the first two install messages fail with EAGAIN and the third
        // goes through. The empty-header test above keeps user messages, whose protocol header
        // lies in the header part, from being taken for installs.
        --refuse_installs;
        ++refused;
        return EAGAIN;
    }
    if (dm.user_type() == 0xff) return send_down(dg, dm); // state and install messages
    // Read before the send, so that a delivery made inside send_down counts as coming after it.
    size_t const position = log_.position();
    // The bytes EVS will pass up on every node: this layer's header and the payload.
    uint64_t const hash = hash_payloads_ ? evs::sim::hash_readable(dg) : 0;
    int const      ret  = send_down(dg, dm);
    // The EVS record holds only messages that EVS accepted; a failed send leaves no trace in it.
    if (ret == 0 && hash_payloads_) log_.sent(hash, dm.order(), position);
    return ret;
}

void Gate::handle_up(const void*, const Datagram& dg, const ProtoUpMeta& um)
{
    if (hash_payloads_ && (um.has_view() || um.user_type() != 0xff)) log_.up(dg, um);
    // Unlike the log above, this includes state and install messages: a safe message delivered
    // outside a transitional view is reported to the net whatever its user type.
    if (hash_payloads_ && !um.has_view() && um.order() == O_SAFE && !log_.in_transitional()) {
        net_.witness_safe(node_, um);
    }
    send_up(dg, um);
}

void Tap::handle_up(const void*, const Datagram& dg, const ProtoUpMeta& um)
{
    // Without a hash a message could not be matched with other nodes' deliveries, so it is only
    // counted. Views are recorded in both modes, because the saved view and the quorum check
    // depend on them.
    if (!hash_payloads_ && !um.has_view()) {
        ++rec_.unrecorded;
        send_up(dg, um);
        return;
    }
    PcEntry e{};
    e.t = Date::monotonic().get_utc();
    if (um.has_view()) {
        e.is_view = true;
        e.view    = um.view();
        // Runs before the view goes further up, so the saved view and the weight are current by
        // the time the layers above see it.
        if (on_view_) on_view_(um.view());
    } else {
        e.is_view     = false;
        e.source      = um.source();
        e.source_view = um.source_view_id();
        e.order       = um.order();
        e.to_seq      = um.to_seq();
        e.hash        = evs::sim::hash_readable(dg);
    }
    // Stored before passing on, so the entry precedes whatever the layers above cause in response.
    rec_.entries.push_back(std::move(e));
    send_up(dg, um);
}

// ---- harness ---------------------------------------------------------------------------------

namespace {

// Works on its own copy of the options and replaces both callbacks in it, so values a caller set
// for these two are lost.
evs::sim::SimNet::Options with_layers(evs::sim::SimNet::Options opts,
                                      std::function<std::vector<std::unique_ptr<Protolay>>(
                                          evs::sim::NodeRecord&, ov::Config&)> upper,
                                      std::function<const View*(int)>      restored)
{
    opts.upper_layers  = std::move(upper);
    opts.restored_view = std::move(restored);
    return opts;
}

} // namespace

// Both callbacks capture this, and net_ calls them to build a node. The object must therefore stay
// at its address, and the members they use have to exist before net_ needs them.
PcSimNet::PcSimNet(uint64_t seed, const std::string& scenario, const evs::sim::SimNet::Options& opts)
    : state_(), views_(), records_(), current_(), hash_payloads_(opts.hash_payloads),
      net_(seed, scenario,
           with_layers(
               opts,
               [this](evs::sim::NodeRecord& rec, ov::Config& conf) { return build_upper(rec, conf); },
               [this](int n) { return state_.at(static_cast<size_t>(n)).restore; }))
{}

PcSimNet::~PcSimNet() = default;

// Returns the layers bottom first: Gate, pc::Proto, Tap. Each call opens a new PcRecord and keeps
// the older ones, so what a node delivered before a crash is checked apart from what it delivers
// after the restart.
std::vector<std::unique_ptr<Protolay>> PcSimNet::build_upper(evs::sim::NodeRecord& rec, ov::Config& conf)
{
    NodeState& st = state_.at(static_cast<size_t>(rec.node));
    records_.emplace_back(new PcRecord());
    PcRecord& pr   = *records_.back();
    pr.node        = rec.node;
    pr.incarnation = rec.incarnation;
    pr.uuid        = rec.uuid;
    pr.started     = Date::monotonic().get_utc();
    // The sends are not copied: the checkers read them through this pointer, so rec has to outlive
    // pr.
    pr.sends_of    = &rec;
    // Points to the newest incarnation from here on; leave() and stop() set their flags through
    // it.
    current_[rec.node] = &pr;

    pr.evs.node        = rec.node;
    pr.evs.incarnation = rec.incarnation;
    pr.evs.uuid        = rec.uuid;
    std::vector<std::unique_ptr<Protolay>> layers;
    layers.emplace_back(new Gate(conf, pr.evs, hash_payloads_, net_, rec.node));
    std::string const uri = st.pc_options.empty() ? "pc://" : "pc://?" + st.pc_options;
    pc::Proto* const proto = new pc::Proto(conf, rec.uuid, 0, ov::URI(uri), const_cast<View*>(st.restore));
    layers.emplace_back(proto);
    int const n = rec.node;
    // Every view refreshes the weight that check_quorum uses. Only a primary view replaces the
    // saved one, so after a fall to non-primary a restart still restores the last primary view.
    layers.emplace_back(new Tap(conf, pr, hash_payloads_, [this, n, proto, &pr](const View& v) {
        pr.weight = proto->weight();
        if (v.type() == V_PRIM) state_.at(static_cast<size_t>(n)).saved.reset(new View(v));
    }));
    return layers;
}

int PcSimNet::add_node(const std::string& pc_options)
{
    // The entry comes first because build_upper and the restored-view callback look the node up
    // with at(), which throws for an index not yet there. Nodes must be added only through here,
    // to keep the indexes of state_ and net_ equal.
    state_.emplace_back();
    state_.back().pc_options = pc_options;
    return net_.add_node();
}

// A bootstrapping node has no peers to wait for and joins at once; others first announce
// themselves until they know a peer or the time is up. Nothing happens in the call itself, as the
// work is booked as an event for the current time.
void PcSimNet::start(int n, bool start_prim)
{
    net_.at(net_.now(), n, [this, n, start_prim] {
        evs(n).shift_to(evs::Proto::S_JOINING, true);
        pc(n).connect(start_prim);
        if (start_prim) {
            finish_join(n);
        } else {
            announce(n, net_.now(), Period(Defaults::PcAnnounceTimeout));
        }
    });
}

// Repeats a join message every 500 ms until a second node is known. The time is tested only when a
// booked step runs, and strictly: with a timeout of 3 s the step at 3.0 s still goes on and the
// one at 3.5 s gives up. Giving up also ends in finish_join, so the node proceeds alone.
void PcSimNet::announce(int n, const Date& start, const Period& timeout)
{
    if (evs(n).known_size() > 1) {
        finish_join(n);
        return;
    }
    evs(n).send_join(false);
    net_.at(net_.now() + Period(500 * ms), n, [this, n, start, timeout] {
        if (net_.now() > start + timeout) {
            finish_join(n);
        } else {
            announce(n, start, timeout);
        }
    });
}

void PcSimNet::finish_join(int n)
{
    // A node that reached an operational view while announcing needs no further join message.
    if (evs(n).state() != evs::Proto::S_OPERATIONAL) evs(n).send_join(true);
}

void PcSimNet::leave(int n)
{
    // Lets check_quorum count this node's weight as departed in good order rather than lost.
    current_.at(n)->left = true;
    state_.at(static_cast<size_t>(n)).saved.reset(); // close removes the view file
    net_.at(net_.now(), n, [this, n] {
        pc(n).close(false);
        evs(n).close(false);
    });
}

// Crashes the node without a farewell. The saved view is kept, unlike in leave(), so restart() can
// restore it. A dead node is left alone, which lets restart() call this in any case and keeps the
// marks of a node that is already down.
void PcSimNet::stop(int n)
{
    if (!net_.alive(n)) return;
    // Marked so that check_self_delivery does not expect the messages that the crash cut off.
    current_.at(n)->stopped     = true;
    current_.at(n)->evs.crashed = true;
    net_.crash(n);
}

void PcSimNet::restart(int n)
{
    stop(n);
    NodeState& st = state_.at(static_cast<size_t>(n));
    st.restore    = nullptr;
    if (st.saved) {
        // The restored view is a copy of its own, because the next primary view replaces st.saved
        // and would leave a pointer into it dangling.
        views_.push_back(*st.saved);
        st.restore = &views_.back();
    }
    // restore has to be set by now: the callbacks that build the new incarnation read it. The node
    // then starts as a joiner, never as a bootstrapping one.
    net_.restart(n);
    start(n, false);
}

const View* PcSimNet::saved_view(int n) const { return state_.at(static_cast<size_t>(n)).saved.get(); }

void PcSimNet::traffic(const Date& until)
{
    for (size_t n = 0; n < size(); ++n) traffic_step(static_cast<int>(n), until);
}

// One link in a node's chain of sends. The next step is booked whether or not this one sent
// anything, so a node outside the primary view skips its turns and sends again once it is back;
// the chain ends at the first step at or after until.
void PcSimNet::traffic_step(int n, const Date& until)
{
    if (net_.now() >= until) return;
    if (net_.alive(n) && pc(n).state() == Proto::S_PRIM) {
        // Four of the seven entries are O_SAFE, so about 4 in 7 sends are safe ones. With
        // safe_only_ set no random number is drawn for the order, so the same seed gives another
        // run.
        static const Order all[] = {O_SAFE, O_SAFE, O_SAFE, O_SAFE, O_AGREED, O_FIFO, O_LOCAL_CAUSAL};
        size_t const len = static_cast<size_t>(rng().between(20, 1500));
        (void)net_.send(n, len, safe_only_ ? O_SAFE : all[rng().below(sizeof(all) / sizeof(all[0]))]);
    }
    Period const gap(rng().between(20, 100) * ms);
    net_.at(net_.now() + gap, n, [this, n, until] { traffic_step(n, until); });
}

// True when the living nodes of the group are all in state st and share one view made up of
// exactly themselves. Dead nodes are skipped, but a view that still lists one fails.
bool PcSimNet::all_in(const std::vector<int>& group, Proto::State st)
{
    std::set<UUID> want;
    for (int n : group) {
        if (alive(n)) want.insert(uuid(n));
    }
    ViewId id;
    bool   first = true;
    for (int n : group) {
        if (!alive(n)) continue;
        const Proto& p = pc(n);
        if (p.state() != st) return false;
        if (first) id = p.pc_view().id();
        first = false;
        if (p.pc_view().id() != id || p.pc_view().members().size() != want.size()) return false;
        // With the sizes equal, finding each member in want proves the two sets equal.
        for (const auto& m : p.pc_view().members()) {
            if (want.count(m.first) == 0) return false;
        }
    }
    // A group with no living node gives false, so a wait on this cannot succeed on an empty group.
    return !first;
}

// Here, unlike in all_in, a group with no living node gives true.
bool PcSimNet::all_non_prim(const std::vector<int>& group)
{
    for (int n : group) {
        if (alive(n) && pc(n).state() != Proto::S_NON_PRIM) return false;
    }
    return true;
}

// Takes the incarnations started at or after from, in the order they were built. The pointers are
// valid only as long as this object lives.
PcRecords PcSimNet::records(long long from) const
{
    PcRecords r;
    for (const auto& p : records_) {
        if (p->started >= from) r.push_back(p.get());
    }
    return r;
}

// ---- checkers --------------------------------------------------------------------------------

namespace {

// At most this many violations of one property are kept.
const size_t max_per_property = 10;

void add(std::vector<Violation>& v, const std::string& property, const std::string& detail)
{
    // Counts per property, so a flood of one kind of violation cannot crowd out the others.
    size_t same = 0;
    for (const Violation& x : v) same += x.property == property ? 1 : 0;
    if (same < max_per_property) v.push_back(Violation{property, detail});
}

std::string who(const PcRecord& r)
{
    std::ostringstream os;
    os << "node " << r.node << "." << r.incarnation;
    return os.str();
}

// A to_seq of -1 marks a message delivered without a place in the total order.
bool numbered(const PcEntry& e) { return !e.is_view && e.to_seq != -1; }

} // namespace

// Tests the total order in two ways: along each node's own deliveries, and across nodes through
// maps that tie each hash to one number and each number to one hash. Inside a view the numbers
// rise by exactly one; between views they need only rise. After 6, an 8 is a violation in the same
// view but not as the first number of the next.
std::vector<Violation> check_to_seq(const PcRecords& recs)
{
    std::vector<Violation>                                   v;
    std::map<uint64_t, int64_t>                              number_of;
    std::map<int64_t, uint64_t>                              message_of;
    std::map<ViewId, std::pair<int64_t, const PcRecord*> >   first_in_view;
    for (const PcRecord* r : recs) {
        bool    have = false;
        ViewId  last_view;
        int64_t last = -1;
        for (const PcEntry& e : r->entries) {
            if (!numbered(e)) continue;
            std::ostringstream at;
            at << who(*r) << " to_seq " << e.to_seq << " in " << e.source_view;
            if (e.source_view.type() != V_PRIM) add(v, "numbered only in a primary view", at.str());
            if (have && e.source_view == last_view && e.to_seq != last + 1) {
                add(v, "to_seq rising by one", at.str() + " after " + std::to_string(last));
            } else if (have && e.source_view != last_view && e.to_seq <= last) {
                add(v, "to_seq rising by one", at.str() + " after " + std::to_string(last) + " of an earlier view");
            }
            // The step test cannot see a message missed at the start of a view, so the first
            // numbers are compared between nodes: if one node begins a view at 12 and another at
            // 13, the second is reported.
            if (!have || e.source_view != last_view) {
                auto const f = first_in_view.emplace(e.source_view, std::make_pair(e.to_seq, r));
                if (!f.second && f.first->second.first != e.to_seq) {
                    add(v, "one to_seq per message",
                        at.str() + " is its first, " + who(*f.first->second.second) + " began with " +
                            std::to_string(f.first->second.first));
                }
            }
            have      = true;
            last_view = e.source_view;
            last      = e.to_seq;
            // emplace keeps the first value seen and returns it, so each later delivery is
            // compared with the first one recorded, on whichever node that was.
            auto const n = number_of.emplace(e.hash, e.to_seq);
            if (!n.second && n.first->second != e.to_seq) {
                add(v, "one to_seq per message", at.str() + ", elsewhere " + std::to_string(n.first->second));
            }
            auto const m = message_of.emplace(e.to_seq, e.hash);
            if (!m.second && m.first->second != e.hash) {
                add(v, "one to_seq per message", at.str() + " names another message elsewhere");
            }
        }
    }
    return v;
}

// Collects the primary views of all nodes, ordered by ViewId, and for each view the range of
// numbers and the time in which it was at work. It then tests that they form one line: the same
// members on every node, a common member from view to view, and no overlap in numbers or in time.
std::vector<Violation> check_primary_chain(const PcRecords& recs)
{
    std::vector<Violation> v;
    std::map<ViewId, View> views;
    struct Span {
        long long first_t = 0, last_t = 0;
        int64_t   low = 0, high = 0;
        bool      any = false;
    };
    std::map<ViewId, Span> spans;
    std::map<uint64_t, std::pair<long long, ViewId> > first_numbered; // message -> first numbering
    for (const PcRecord* r : recs) {
        bool   have = false;
        ViewId last;
        for (const PcEntry& e : r->entries) {
            if (e.is_view && e.view.type() == V_PRIM) {
                auto const ins = views.emplace(e.view.id(), e.view);
                if (!ins.second && ins.first->second.members() != e.view.members()) {
                    std::ostringstream os;
                    os << who(*r) << " " << e.view.id() << " with other members";
                    add(v, "one member set per primary view", os.str());
                }
                // Strictly rising, so the same view delivered twice to one incarnation is reported
                // too.
                if (have && !(last < e.view.id())) {
                    std::ostringstream os;
                    os << who(*r) << " " << e.view.id() << " after " << last;
                    add(v, "primary views in rising order", os.str());
                }
                have = true;
                last = e.view.id();
            } else if (numbered(e)) {
                Span& s = spans[e.source_view];
                if (!s.any) {
                    s.low = s.high = e.to_seq;
                    s.any          = true;
                }
                s.low  = std::min(s.low, e.to_seq);
                s.high = std::max(s.high, e.to_seq);
                auto const f = first_numbered.emplace(e.hash, std::make_pair(e.t, e.source_view));
                // The records are walked node by node, not by time, so an earlier delivery may
                // turn up later and has to take the place of the one kept.
                if (!f.second && e.t < f.first->second.first) f.first->second = std::make_pair(e.t, e.source_view);
            }
        }
    }
    // A view is at work from the first to the last message it was the first to number (a
    // member that lags, a leaving one for instance, delivers the same numbers later).
    for (const auto& f : first_numbered) {
        Span& s = spans[f.second.second];
        // A first_t of 0 means not yet set.
        if (s.first_t == 0 || f.second.first < s.first_t) s.first_t = f.second.first;
        s.last_t = std::max(s.last_t, f.second.first);
    }
    // Chain: each view shares a member with the one before unless it was bootstrapped.
    const View* prev = nullptr;
    // A bootstrapped view may start without a common member, yet it still becomes the predecessor
    // that the next view is held against.
    for (const auto& pv : views) {
        if (prev != nullptr && !pv.second.is_bootstrap()) {
            bool shared = false;
            for (const auto& m : pv.second.members()) {
                if (prev->members().find(m.first) != prev->members().end()) shared = true;
            }
            if (!shared) {
                std::ostringstream os;
                os << pv.first << " shares no member with " << prev->id();
                add(v, "primary views in one chain", os.str());
            }
        }
        prev = &pv.second;
    }
    // Numbers and delivery times follow the chain; no two views deliver at once.
    for (auto a = spans.begin(); a != spans.end(); ++a) {
        for (auto b = std::next(a); b != spans.end(); ++b) {
            std::ostringstream os;
            os << a->first << " [" << a->second.low << ".." << a->second.high << "] at " << a->second.first_t
               << ".." << a->second.last_t << ", " << b->first << " [" << b->second.low << ".."
               << b->second.high << "] at " << b->second.first_t << ".." << b->second.last_t;
            // The map order makes a the earlier view. Ranges 1..40 and 41..90 pass, while 1..41
            // and 41..90 fail because 41 was given out twice. For times, ending at the very moment
            // the other begins is allowed.
            if (a->second.high >= b->second.low) add(v, "primary views in one chain", os.str());
            if (a->second.last_t > b->second.first_t) add(v, "never two primary views at once", os.str());
        }
    }
    return v;
}

// Follows each sender's safe messages through every node's numbered deliveries by their place
// among that sender's safe sends. recs must include the records of all senders, since a message
// from one left out is reported as sent by nobody.
std::vector<Violation> check_source_sequence(const PcRecords& recs)
{
    std::vector<Violation> v;
    // Each accepted safe send: its sender's record and its place among that sender's
    // safe sends.
    std::map<uint64_t, std::pair<const evs::sim::NodeRecord*, size_t> > sent;
    for (const PcRecord* r : recs) {
        size_t k = 0;
        for (const evs::sim::Send& s : r->sends_of->sends) {
            // Only safe sends advance k, so messages of other orders in between do not look like
            // gaps.
            if (s.order == O_SAFE) sent.emplace(s.hash, std::make_pair(r->sends_of, k++));
        }
    }
    for (const PcRecord* r : recs) {
        std::map<const evs::sim::NodeRecord*, std::pair<ViewId, size_t> > last;
        for (const PcEntry& e : r->entries) {
            if (!numbered(e) || e.order != O_SAFE) continue;
            auto const s = sent.find(e.hash);
            if (s == sent.end()) {
                add(v, "only sent messages", who(*r) + " delivered a message nobody sent");
                continue;
            }
            auto const l = last.find(s->second.first);
            if (l != last.end()) {
                std::ostringstream os;
                os << who(*r) << " from node " << s->second.first->node << "." << s->second.first->incarnation
                   << " message " << s->second.second << " after " << l->second.second;
                // In one view the places must follow each other: after 4 comes 5. Across a view
                // change a gap is accepted, so 7 may follow 4, but 4 again or 3 is reported.
                if (l->second.first == e.source_view && s->second.second != l->second.second + 1) {
                    add(v, "no gap in a source's sequence", os.str() + " in one view");
                } else if (s->second.second <= l->second.second) {
                    add(v, "no gap in a source's sequence", os.str() + " (again or out of order)");
                }
            }
            last[s->second.first] = std::make_pair(e.source_view, s->second.second);
        }
    }
    return v;
}

// Expects each node that was not stopped to have delivered all its own sends, of any order and
// with or without a number. A message still under way counts as missing, so the run must have
// settled first; a node that left gets no exemption.
std::vector<Violation> check_self_delivery(const PcRecords& recs)
{
    std::vector<Violation> v;
    for (const PcRecord* r : recs) {
        if (r->stopped) continue;
        std::set<uint64_t> got;
        for (const PcEntry& e : r->entries) {
            if (!e.is_view) got.insert(e.hash);
        }
        size_t k = 0;
        for (const evs::sim::Send& s : r->sends_of->sends) {
            if (got.count(s.hash) == 0) {
                std::ostringstream os;
                os << who(*r) << " never delivered its message " << k << " of " << r->sends_of->sends.size()
                   << " (order " << s.order << ", sent after its delivery " << s.position << ")";
                add(v, "self-delivery", os.str());
            }
            ++k;
        }
    }
    return v;
}

// The same condition as check_self_delivery, made cheap to ask repeatedly during a run: for each
// record it remembers how far entries and sends were read and goes on from there. Hashes are only
// added to got, so a send once passed stays delivered.
bool SelfDelivered::operator()(const PcRecords& recs)
{
    for (const PcRecord* r : recs) {
        if (r->stopped) continue;
        Seen& s = seen_[r];
        for (; s.entries < r->entries.size(); ++s.entries) {
            const PcEntry& e = r->entries[s.entries];
            if (!e.is_view) s.got.insert(e.hash);
        }
        const std::vector<evs::sim::Send>& sends = r->sends_of->sends;
        while (s.sends < sends.size() && s.got.count(sends[s.sends].hash) != 0) ++s.sends;
        // The records after this one are not read now; their positions are kept and a later call
        // catches up.
        if (s.sends < sends.size()) return false;
    }
    return true;
}

// Tests for each primary view whether it had the right to follow the one before it in ViewId
// order. Bootstrapped views are exempt, and ignore_quorum exempts all, but an exempt view is still
// the one its successor is measured against.
std::vector<Violation> check_quorum(const PcRecords& recs, const QuorumRules& rules)
{
    std::vector<Violation> v;
    std::map<ViewId, View> views;
    std::map<UUID, int>    weight;
    std::set<UUID>         left;
    for (const PcRecord* r : recs) {
        weight[r->uuid] = r->weight; // the later incarnation's
        if (r->left) left.insert(r->uuid);
        for (const PcEntry& e : r->entries) {
            if (e.is_view && e.view.type() == V_PRIM) views.emplace(e.view.id(), e.view);
        }
    }
    // A member without a record in recs counts with weight 1.
    auto weight_of = [&weight](const UUID& u) {
        auto const w = weight.find(u);
        return w == weight.end() ? 1 : w->second;
    };
    const View* prev = nullptr;
    for (const auto& pv : views) {
        const View& view = pv.second;
        if (prev != nullptr && !view.is_bootstrap() && !rules.ignore_quorum) {
            int last = 0, kept = 0, gone = 0;
            for (const auto& m : prev->members()) {
                last += weight_of(m.first);
                if (view.is_member(m.first)) {
                    kept += weight_of(m.first);
                } else if (left.count(m.first) != 0) {
                    gone += weight_of(m.first);
                }
            }
            // The same as asking whether the kept weight exceeds half of what remains once the
            // departed are taken off. Of five members of weight 1, three kept give 6 > 5 and pass;
            // two kept with three crashed give 4 and fail; two kept with two departed give 6 and
            // pass. Two kept of four is a tie, 4 against 4, accepted only with ignore_sb.
            int const have = 2 * kept + gone;
            if (!(have > last || (rules.ignore_sb && have == last))) {
                std::ostringstream os;
                os << view.id() << " of " << view.members().size() << " members after " << prev->id() << " of "
                   << prev->members().size() << ": 2 x " << kept << " kept + " << gone << " left, of weight "
                   << last;
                add(v, "quorum of the last primary view", os.str());
            }
        }
        prev = &view;
    }
    return v;
}

std::vector<Violation> check_all(const PcRecords& recs)
{
    std::vector<Violation> v;
    // The list needs functions of one type; check_quorum also takes rules and is therefore called
    // separately below, with its default ones.
    for (auto f : {check_to_seq, check_primary_chain, check_source_sequence, check_self_delivery}) {
        std::vector<Violation> const w = f(recs);
        v.insert(v.end(), w.begin(), w.end());
    }
    std::vector<Violation> const q = check_quorum(recs);
    v.insert(v.end(), q.begin(), q.end());
    return v;
}

// Applies the EVS layer's own checks to what the Gates logged, so a fault below the
// primary-component protocol can be told from one inside it.
std::vector<Violation> check_evs(const PcRecords& recs)
{
    evs::sim::RecordList list;
    for (const PcRecord* r : recs) list.push_back(&r->evs);
    return evs::sim::check_all(list);
}

} // namespace sim
} // namespace pc
} // namespace tessel
