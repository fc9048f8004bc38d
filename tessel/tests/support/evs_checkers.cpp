#include "support/evs_checkers.hpp"

#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace tessel {
namespace evs {
namespace sim {

namespace {

typedef std::pair<UUID, uint64_t> Key; // source, payload hash

struct Segment {
    ViewId view;
    bool   regular;
    size_t begin; // first entry after the view entry
    size_t end;
};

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

bool ordered(Order o) { return o == O_FIFO || o == O_AGREED || o == O_SAFE; }

// FIFO messages go up as soon as their sender's earlier ones are here, so only agreed
// and safe ones share one order across the members.
bool totally_ordered(Order o) { return o == O_AGREED || o == O_SAFE; }

Key key_of(const Delivery& d) { return Key(d.source, d.hash); }

std::string who(const NodeRecord& r)
{
    std::ostringstream os;
    os << "node " << r.node << "#" << r.incarnation << " (" << r.uuid << ")";
    return os.str();
}

std::string key_text(const Key& k)
{
    std::ostringstream os;
    os << k.first << "/" << std::hex << k.second;
    return os.str();
}

} // namespace

std::vector<Violation> check_total_order(const Records& recs)
{
    std::vector<Violation> out;
    std::map<ViewId, std::vector<std::pair<const NodeRecord*, std::vector<Key>>>> by_view;
    for (const auto& r : recs) {
        for (const Segment& s : segments(*r)) {
            if (!s.regular) continue;
            std::vector<Key> keys;
            for (size_t i = s.begin; i < s.end; ++i) {
                const Entry& e = r->entries[i];
                if (!e.is_view && totally_ordered(e.delivery.order)) {
                    keys.push_back(key_of(e.delivery));
                }
            }
            by_view[s.view].push_back(std::make_pair(r.get(), keys));
        }
    }
    for (const auto& v : by_view) {
        const auto& list = v.second;
        for (size_t a = 0; a < list.size(); ++a) {
            for (size_t b = a + 1; b < list.size(); ++b) {
                const auto& x = list[a].second;
                const auto& y = list[b].second;
                size_t const n = std::min(x.size(), y.size());
                for (size_t i = 0; i < n; ++i) {
                    if (x[i] != y[i]) {
                        std::ostringstream os;
                        os << "view " << v.first << ": " << who(*list[a].first) << " and "
                           << who(*list[b].first) << " differ at delivery " << i << ": "
                           << key_text(x[i]) << " vs " << key_text(y[i]);
                        out.push_back(Violation{"total order", os.str()});
                        break;
                    }
                }
            }
        }
    }
    return out;
}

std::vector<Violation> check_virtual_synchrony(const Records& recs)
{
    std::vector<Violation> out;
    // Nodes leaving one regular view into different new views share the id of the
    // transitional view but not its members: the members name the group that moves on
    // together.
    typedef std::pair<std::pair<ViewId, ViewId>, std::vector<UUID>> GroupKey;
    std::map<GroupKey, std::vector<std::pair<const NodeRecord*, std::set<Key>>>> groups;
    for (const auto& r : recs) {
        std::vector<Segment> const segs = segments(*r);
        for (size_t i = 0; i + 1 < segs.size(); ++i) {
            if (!segs[i].regular || segs[i + 1].regular) continue;
            std::set<Key> keys;
            for (size_t k = segs[i].begin; k < segs[i + 1].end; ++k) {
                const Entry& e = r->entries[k];
                if (!e.is_view && ordered(e.delivery.order)) keys.insert(key_of(e.delivery));
            }
            std::vector<UUID> members;
            for (const auto& m : r->entries[segs[i + 1].begin - 1].view.members()) {
                members.push_back(m.first);
            }
            groups[GroupKey(std::make_pair(segs[i].view, segs[i + 1].view), members)].push_back(
                std::make_pair(r.get(), keys));
        }
    }
    for (const auto& g : groups) {
        for (size_t a = 1; a < g.second.size(); ++a) {
            if (g.second[a].second != g.second[0].second) {
                std::ostringstream os;
                os << "views " << g.first.first.first << " -> " << g.first.first.second << ": "
                   << who(*g.second[0].first) << " delivered " << g.second[0].second.size()
                   << " messages, " << who(*g.second[a].first) << " "
                   << g.second[a].second.size() << ", not the same ones";
                out.push_back(Violation{"virtual synchrony", os.str()});
            }
        }
    }
    return out;
}

std::vector<Violation> check_no_duplicates(const Records& recs)
{
    std::vector<Violation> out;
    for (const auto& r : recs) {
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

std::vector<Violation> check_only_sent(const Records& recs)
{
    std::vector<Violation> out;
    std::set<Key> sent;
    for (const auto& r : recs) {
        for (const Send& s : r->sends) sent.insert(Key(r->uuid, s.hash));
    }
    for (const auto& r : recs) {
        for (const Entry& e : r->entries) {
            if (e.is_view || sent.count(key_of(e.delivery)) != 0) continue;
            out.push_back(Violation{"nothing never sent",
                                    who(*r) + " delivered " + key_text(key_of(e.delivery)) +
                                        ", which its source never sent"});
        }
    }
    return out;
}

std::vector<Violation> check_fifo(const Records& recs)
{
    std::vector<Violation> out;
    // (source, hash) -> (sending record, index among its ordered sends)
    std::map<Key, std::pair<const NodeRecord*, size_t>> index;
    for (const auto& r : recs) {
        size_t i = 0;
        for (const Send& s : r->sends) {
            if (ordered(s.order)) index[Key(r->uuid, s.hash)] = std::make_pair(r.get(), i++);
        }
    }
    for (const auto& r : recs) {
        struct Last {
            const NodeRecord* sender;
            size_t            idx;
            size_t            segment;
        };
        std::map<UUID, Last> last;
        std::vector<Segment> const segs = segments(*r);
        size_t seg = 0;
        for (size_t k = 0; k < r->entries.size(); ++k) {
            while (seg + 1 < segs.size() && k >= segs[seg + 1].begin) ++seg;
            const Entry& e = r->entries[k];
            if (e.is_view || !ordered(e.delivery.order)) continue;
            auto const i = index.find(key_of(e.delivery));
            if (i == index.end()) continue; // check_only_sent reports it
            auto const l = last.find(e.delivery.source);
            if (l != last.end() && l->second.sender == i->second.first) {
                bool const same_view = l->second.segment == seg && !segs.empty() && segs[seg].regular;
                if (i->second.second <= l->second.idx ||
                    (same_view && i->second.second != l->second.idx + 1)) {
                    std::ostringstream os;
                    os << who(*r) << " delivered message " << i->second.second << " of "
                       << who(*i->second.first) << " after message " << l->second.idx;
                    out.push_back(Violation{"per-sender FIFO without holes", os.str()});
                }
            }
            last[e.delivery.source] = Last{i->second.first, i->second.second, seg};
        }
    }
    return out;
}

std::vector<Violation> check_self_delivery(const Records& recs)
{
    std::vector<Violation> out;
    for (const auto& r : recs) {
        std::map<uint64_t, size_t> delivered_at; // own payload hash -> entry position
        std::vector<size_t>        regular_views;
        for (size_t k = 0; k < r->entries.size(); ++k) {
            const Entry& e = r->entries[k];
            if (e.is_view) {
                if (e.view.type() == V_REG) regular_views.push_back(k);
            } else if (e.delivery.source == r->uuid) {
                delivered_at.emplace(e.delivery.hash, k);
            }
        }
        for (const Send& s : r->sends) {
            size_t deadline = r->entries.size();
            for (size_t v : regular_views) {
                if (v >= s.position) {
                    deadline = v;
                    break;
                }
            }
            auto const d = delivered_at.find(s.hash);
            bool const ok = d != delivered_at.end() && d->second >= s.position && d->second < deadline;
            if (ok) continue;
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

std::vector<Violation> check_safe_delivery(const Records& recs)
{
    std::vector<Violation> out;
    std::map<ViewId, std::vector<const NodeRecord*>> members;
    std::vector<std::set<Key>> all(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        for (const Entry& e : recs[i]->entries) {
            if (e.is_view) {
                if (e.view.type() == V_REG) members[e.view.id()].push_back(recs[i].get());
            } else {
                all[i].insert(key_of(e.delivery));
            }
        }
    }
    std::map<const NodeRecord*, size_t> pos;
    for (size_t i = 0; i < recs.size(); ++i) pos[recs[i].get()] = i;
    std::set<std::pair<Key, const NodeRecord*>> reported;
    for (const auto& r : recs) {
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
                if (other->crashed || all[pos[other]].count(key_of(e.delivery)) != 0) continue;
                if (!reported.insert(std::make_pair(key_of(e.delivery), other)).second) continue;
                out.push_back(Violation{"safe delivery", who(*r) + " delivered safe message " +
                                                             key_text(key_of(e.delivery)) +
                                                             ", " + who(*other) + " never did"});
            }
        }
    }
    return out;
}

std::vector<Violation> check_views(const Records& recs)
{
    std::vector<Violation> out;
    std::map<ViewId, std::pair<const NodeRecord*, std::vector<UUID>>> seen;
    for (const auto& r : recs) {
        for (const Entry& e : r->entries) {
            if (!e.is_view || e.view.members().empty()) continue;
            if (!e.view.is_member(r->uuid)) {
                std::ostringstream os;
                os << who(*r) << " delivered view " << e.view.id() << " without itself";
                out.push_back(Violation{"self in every view", os.str()});
            }
            // Transitional views of one id differ between the groups that leave a view
            // into different new views; regular views of one id must agree.
            if (e.view.type() != V_REG) continue;
            std::vector<UUID> m;
            for (const auto& x : e.view.members()) m.push_back(x.first);
            auto const i = seen.find(e.view.id());
            if (i == seen.end()) {
                seen.emplace(e.view.id(), std::make_pair(r.get(), m));
            } else if (i->second.second != m) {
                std::ostringstream os;
                os << who(*i->second.first) << " and " << who(*r) << " disagree on the members of "
                   << e.view.id();
                out.push_back(Violation{"views agreed by id", os.str()});
            }
        }
    }
    return out;
}

std::vector<Violation> check_all(const Records& recs)
{
    std::vector<Violation> out;
    for (auto* f : {check_total_order, check_virtual_synchrony, check_no_duplicates, check_only_sent,
                    check_fifo, check_self_delivery, check_safe_delivery, check_views}) {
        std::vector<Violation> v = f(recs);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

std::string failure_text(const SimNet& net, const std::vector<Violation>& v)
{
    if (v.empty()) return std::string();
    std::ostringstream os;
    os << v.size() << " violation(s); first:\n" << net.report(v[0].property, v[0].detail);
    for (size_t i = 1; i < v.size() && i < 10; ++i) {
        os << "also \"" << v[i].property << "\": " << v[i].detail << "\n";
    }
    return os.str();
}

} // namespace sim
} // namespace evs
} // namespace tessel
