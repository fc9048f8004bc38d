/*
 * Plays the group communication system under several primary-component stacks, in one thread. A
 * layer's sends are only recorded in its node's bottom; deliver_from later sends the next record
 * up the receivers' stacks, so a reply waits its turn instead of nesting. A node joins through
 * add, start and change, in that order, and settle then drains what is pending, picking senders
 * with the seeded generator.
 */
#include "support/pc_vevs.hpp"

#include <algorithm>

#include "tessel/conf.hpp"

namespace tessel {
namespace test {

// Fills the bytes with consecutive values from b, wrapping past 255: pc_uuid(254) starts 254, 255,
// 0, 1.
UUID pc_uuid(uint8_t b)
{
    ov_uuid_t u = OV_UUID_NIL;
    for (size_t i = 0; i < sizeof(u.data); ++i) u.data[i] = static_cast<uint8_t>(b + i);
    return UUID(u);
}

namespace {
// Returns its argument so that registration can run inside PcNode's initializer list, before
// bottom and pc are built on conf.
ov::Config& registered(ov::Config& c)
{
    Conf::register_params(c);
    return c;
}
} // namespace

PcNode::PcNode(const UUID& uuid, const std::string& uri, View* rst_view)
    : conf(), bottom(registered(conf)), pc(conf, uuid, 0, ov::URI(uri), rst_view), top(conf), stack()
{
    stack.push_proto(&bottom);
    stack.push_proto(&pc);
    stack.push_proto(&top);
}

PcNode& VirtualEvs::add(const UUID& uuid, const std::string& uri, View* rst_view)
{
    std::unique_ptr<PcNode>& p = nodes_[uuid];
    // Adding a known UUID destroys its earlier node, so references to that one dangle.
    p.reset(new PcNode(uuid, uri, rst_view));
    return *p;
}

std::vector<UUID> VirtualEvs::all() const
{
    std::vector<UUID> r;
    for (const auto& n : nodes_) r.push_back(n.first);
    return r;
}

void VirtualEvs::start(const UUID& uuid, bool start_prim)
{
    PcNode& n = node(uuid);
    n.pc.connect(start_prim);
    View tv(0, ViewId(V_TRANS, uuid, 0));
    tv.add_member(uuid);
    n.bottom.send_up(Datagram(), ProtoUpMeta(UUID::nil(), ViewId(), &tv));
}

void VirtualEvs::deliver_from(PcNode& sender, const std::vector<UUID>& to, const ViewId& vid)
{
    // A copy: deliveries may make the sender send more, moving the records.
    const DownRecord d = sender.bottom.downs[sender.consumed++];
    // Counts per sender and regular view: change() resets it, so the first message in a new view
    // carries 0.
    const int64_t     seq = sender.evs_seq++;
    for (const UUID& u : to) {
        PcNode& r = node(u);
        if (!r.up) continue;
        try {
            r.bottom.send_up(Datagram(d.wire),
                             ProtoUpMeta(sender.pc.uuid(), vid, nullptr, d.user_type, d.order, seq));
        } catch (const ov::Exception& e) {
            // An exception takes down this receiver only; the loop goes on to the others.
            r.failure = e.what();
            r.up      = false;
        }
    }
}

bool VirtualEvs::deliver_one(const std::vector<UUID>& group)
{
    std::vector<PcNode*> ready;
    for (const UUID& u : group) {
        PcNode& n = node(u);
        if (n.up && has_pending(n)) ready.push_back(&n);
    }
    if (ready.empty()) return false;
    // Only the choice of sender is random; one sender's messages keep their send order.
    PcNode& s = *ready[rng_() % ready.size()];
    deliver_from(s, group, s.reg_id);
    return true;
}

size_t VirtualEvs::settle()
{
    size_t count = 0;
    for (bool any = true; any;) {
        any = false;
        std::set<std::vector<UUID> > groups;
        // Members of one group store equal vectors, which the set folds into one entry.
        for (const auto& g : group_of_) groups.insert(g.second);
        for (const auto& g : groups) {
            while (deliver_one(g)) {
                any = true;
                ++count;
            }
        }
    }
    return count;
}

void VirtualEvs::change(const std::vector<std::vector<UUID> >& groups, const std::set<UUID>& leaving,
                        bool settle_after)
{
    const uint32_t seq = ++view_seq_;
    for (const auto& g0 : groups) {
        std::vector<UUID> g(g0);
        // Sorting puts the smallest UUID in front, which names the regular view below; the groups
        // of one call share seq and differ by that UUID.
        std::sort(g.begin(), g.end());
        // Transitional views, then what is pending goes to the transitional members.
        std::vector<UUID> live;
        for (const UUID& u : g) {
            if (node(u).up) live.push_back(u);
        }
        std::map<UUID, std::vector<UUID> > trans_members;
        for (const UUID& u : live) {
            PcNode& n = node(u);
            trans_members[u].push_back(u);
            // A node's first transitional view came with start().
            if (n.reg_id.type() != V_REG) continue;
            // The loop below adds u again; without the clear, u would receive its own messages
            // twice.
            trans_members[u].clear();
            View    tv(0, ViewId(V_TRANS, n.reg_id));
            for (const UUID& v : live) {
                // When {A,B,C} splits into {A,B} and {C}, A's transitional view holds A and B, and
                // A's pending messages reach only those two.
                if (n.reg_members.find(v) != n.reg_members.end() || v == u) {
                    tv.add_member(v);
                    trans_members[u].push_back(v);
                }
            }
            for (NodeList::const_iterator i = n.reg_members.begin(); i != n.reg_members.end(); ++i) {
                if (leaving.count(NodeList::key(i))) tv.add_left(NodeList::key(i));
            }
            const ProtoUpMeta um(UUID::nil(), ViewId(), &tv);
            n.bottom.send_up(Datagram(), um);
        }
        // Pending messages of the old view reach the members of the sender's transitional view.
        for (const UUID& u : live) {
            PcNode& n = node(u);
            while (has_pending(n)) deliver_from(n, trans_members[u], n.reg_id);
        }
        View rv(0, ViewId(V_REG, g.front(), seq));
        // Runs over g, not live: a stopped node named in a group is still listed as a member.
        for (const UUID& u : g) rv.add_member(u);
        for (const UUID& u : live) {
            PcNode& n   = node(u);
            n.reg_id      = rv.id();
            n.reg_members = rv.members();
            n.evs_seq     = 0;
            group_of_[u]  = g;
            const ProtoUpMeta um(UUID::nil(), ViewId(), &rv);
            try {
                n.bottom.send_up(Datagram(), um);
            } catch (const ov::Exception& e) {
                n.failure = e.what();
                n.up      = false;
            }
        }
    }
    if (settle_after) settle();
}

// What close() sends stays undelivered, since up is false from here on; the other nodes see the
// departure only through a later change().
void VirtualEvs::leave(const UUID& uuid)
{
    PcNode& n = node(uuid);
    n.pc.close(false);
    View tv(0, ViewId(V_TRANS, n.reg_id));
    tv.add_member(uuid);
    n.bottom.send_up(Datagram(), ProtoUpMeta(UUID::nil(), ViewId(), &tv));
    View empty(0, ViewId(V_REG, UUID::nil(), 0));
    n.bottom.send_up(Datagram(), ProtoUpMeta(UUID::nil(), ViewId(), &empty));
    group_of_.erase(uuid);
    n.up = false;
}

} // namespace test
} // namespace tessel
