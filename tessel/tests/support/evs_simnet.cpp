/*
 * Runs several EVS stacks in one thread on a simulated clock, with every source of chance taken
 * from one seed. What a stack sends reaches transmit(), which turns it into queued deliveries with
 * a delay from the link; step() takes the earliest event, moves the clock to it and hands it to
 * run_event(). After a node has run, after_event() asks its stack for the next timer time and
 * queues that too. Link epochs, timer generations and node incarnations mark queued events as
 * stale, since events are not searched for and removed. Recorders write what each incarnation saw
 * into records that outlive the stacks.
 */
#include "support/evs_simnet.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/recording_layers.hpp"
#include "tessel/conf.hpp"

namespace tessel {
namespace evs {
namespace sim {

using ov::datetime::Date;
using ov::datetime::Period;
using ov::datetime::SimClock;

// ---- generator ----------------------------------------------------------------------------

namespace {

// Advances x in place, so repeated calls on the same variable give a sequence of different words.
uint64_t splitmix64(uint64_t& x)
{
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z          = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z          = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must be from 1 to 63: with 0 the right shift would be by 64, which is undefined. The callers
// use 7 and 45.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

} // namespace

Rng::Rng(uint64_t seed)
{
    // The generator would give only zeros from an all-zero state. The four words come from
    // different values of x through a one-to-one mixing, so at most one of them is zero, even for
    // seed 0.
    uint64_t x = seed;
    for (uint64_t& s : s_) s = splitmix64(x);
}

uint64_t Rng::next()
{
    uint64_t const result = rotl(s_[1] * 5, 7) * 9;
    // Kept before the steps below change s_[1]; the order of these steps defines the sequence and
    // so every replay.
    uint64_t const t      = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

uint64_t Rng::below(uint64_t n)
{
    if (n == 0) return 0;
    // The largest multiple of n that fits; draws at or above it are repeated, or small remainders
    // would come up more often. For n = 10 the limit ends in ...610 and the draws ...610 to ...615
    // are thrown away. n = 1 still uses up a draw, n = 0 does not.
    uint64_t const limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t       x;
    do {
        x = next();
    } while (x >= limit);
    return x % n;
}

int64_t Rng::between(int64_t lo, int64_t hi)
{
    // An empty or reversed range gives lo without a draw. Otherwise hi - lo must fit in int64_t;
    // between(3, 5) adds below(3), that is 0 to 2, to 3.
    if (hi <= lo) return lo;
    return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo) + 1));
}

// The top 53 bits, as many as a double holds exactly, divided by 2^53; the largest result is 1 -
// 2^-53, so 1.0 cannot come out.
double Rng::unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

// h is the state to go on from, so calls can be chained over several fields as log_event() does;
// len 0 gives h back unchanged.
uint64_t hash_bytes(const void* data, size_t len, uint64_t h)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

namespace {

// Payload bytes hashed eight at a time (payloads are most of what a run hashes), the
// same for bytes given in one piece or in several.
class PayloadHash {
public:
    // Fills up a word left open by the last call, then takes whole words, then keeps the rest for
    // later. Pieces of 3 and 13 bytes: 3 wait, 5 complete the first word, 8 make the second, the
    // same two words as 16 bytes at once.
    void add(const unsigned char* p, size_t len)
    {
        len_ += len;
        while (len > 0 && n_ != 0) take(*p++), --len;
        for (; len >= 8; p += 8, len -= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            mix(w);
        }
        while (len > 0) take(*p++), --len;
    }
    // Ends the hash and changes its state, so it is called once, after the last add(). The length
    // goes in last because an open word is padded with zeros: without it, a payload and the same
    // payload with a zero byte added could hash alike.
    uint64_t value()
    {
        if (n_ != 0) mix(word_);
        mix(len_);
        return h_;
    }

private:
    void take(unsigned char c)
    {
        // The first byte goes lowest, as memcpy in add() places it on a little-endian host; both
        // ways must agree for split input to hash like whole input.
        word_ |= static_cast<uint64_t>(c) << (8 * n_);
        if (++n_ == 8) {
            mix(word_);
            word_ = 0;
            n_    = 0;
        }
    }
    void mix(uint64_t w)
    {
        h_ = (h_ ^ w) * 0x9e3779b97f4a7c15ULL;
        h_ ^= h_ >> 29;
    }
    uint64_t h_    = 0xcbf29ce484222325ULL;
    uint64_t word_ = 0;
    // Bytes waiting in word_, 0 to 7 between calls.
    unsigned n_    = 0;
    uint64_t len_  = 0;
};

} // namespace

// Goes through the same PayloadHash as hash_readable(), so the hash of a send can be compared with
// that of its delivery.
uint64_t hash_payload(const void* data, size_t len)
{
    PayloadHash h;
    h.add(static_cast<const unsigned char*>(data), len);
    return h.value();
}

uint64_t hash_readable(const Datagram& dg)
{
    PayloadHash  h;
    const size_t hl  = dg.header_len();
    size_t       off = dg.offset();
    // The offset counts through the header first and then the payload. With a 10-byte header,
    // offset 4 hashes 6 header bytes and the whole payload; offset 14 skips the header and 4
    // payload bytes.
    if (off < hl) {
        h.add(dg.header() + dg.header_offset() + off, hl - off);
        off = 0;
    } else {
        off -= hl;
    }
    const auto p = dg.payload();
    if (off < p.size()) h.add(p.data() + off, p.size() - off);
    return h.value();
}

namespace {

// Hashes the bytes of the object as they lie in memory, so T must have no padding and no pointers,
// or equal values could hash differently.
template <typename T> uint64_t hash_value(const T& v, uint64_t h) { return hash_bytes(&v, sizeof(v), h); }

// A time-based UUID from the seed: the low time field ends in the node index, so the
// nodes of one seed never share it; the rest comes from the seed, so the UUID order of
// the nodes changes from seed to seed.
UUID seeded_uuid(uint64_t seed, int n)
{
    // n + 1 keeps the factor from being zero for node 0.
    uint64_t x  = seed ^ (0x51ed2701ULL * static_cast<uint64_t>(n + 1));
    uint64_t r1 = splitmix64(x);
    uint64_t r2 = splitmix64(x);
    ov_uuid_t u = OV_UUID_NIL;
    // The low byte is the node index, so node 3 ends in 03. It tells nodes apart for indexes below
    // 256.
    uint32_t const time_low = (static_cast<uint32_t>(r1) & 0xffffff00u) | static_cast<uint32_t>(n & 0xff);
    u.data[0] = static_cast<uint8_t>(time_low >> 24);
    u.data[1] = static_cast<uint8_t>(time_low >> 16);
    u.data[2] = static_cast<uint8_t>(time_low >> 8);
    u.data[3] = static_cast<uint8_t>(time_low);
    u.data[4] = static_cast<uint8_t>(r1 >> 32); // time_mid
    u.data[5] = static_cast<uint8_t>(r1 >> 40);
    u.data[6] = static_cast<uint8_t>(0x10 | ((r1 >> 48) & 0x0f)); // version 1
    u.data[7] = static_cast<uint8_t>(r1 >> 56);
    u.data[8] = static_cast<uint8_t>(0x80 | (r2 & 0x3f)); // variant
    // Bytes 9 to 15 take bits 8 to 63 of r2; byte 8 has already used the low six bits.
    for (int i = 9; i < 16; ++i) u.data[i] = static_cast<uint8_t>(r2 >> (8 * (i - 8)));
    return UUID(u);
}

} // namespace

std::string default_uri()
{
    return "evs://localhost?evs.suspect_timeout=PT5S&evs.inactive_timeout=PT15S"
           "&evs.keepalive_period=PT1S&evs.inactive_check_period=PT0.5S"
           "&evs.join_retrans_period=PT1S&evs.stats_report_period=PT1M";
}

// ---- layers ----------------------------------------------------------------------------------

void DeliveryLog::up(const Datagram& dg, const ProtoUpMeta& um)
{
    Entry e{};
    if (um.has_view()) {
        e.is_view = true;
        e.view    = um.view();
        // Any view that is not transitional clears the flag, while current_ moves only on a
        // regular view. Sends accepted during a transitional view are therefore recorded under the
        // last regular one.
        trans_    = um.view().type() == V_TRANS;
        if (um.view().type() == V_REG) current_ = um.view().id();
    } else {
        uint64_t const h   = hash_payloads_ ? hash_readable(dg) : 0;
        // Counts from the offset on, the same bytes that hash_readable() covers.
        size_t const   len = dg.len() - dg.offset();
        e.is_view  = false;
        e.delivery = Delivery{um.source_view_id(), um.source(), um.order(), um.to_seq(),
                              um.user_type(), h, len};
    }
    rec_.entries.push_back(std::move(e));
}

void DeliveryLog::sent(uint64_t hash, Order order, size_t position)
{
    rec_.sends.push_back(Send{current_, order, hash, position});
}

void Recorder::handle_up(const void*, const Datagram& dg, const ProtoUpMeta& um)
{
    log_.up(dg, um);
    // Only regular views are checked: in a transitional view a safe message may come up although
    // some members of the regular view lack it.
    if (net_ != nullptr && !um.has_view() && um.order() == O_SAFE && !log_.in_transitional()) {
        net_->witness_safe(node_, um);
    }
}

int Recorder::send(const ov::Buffer& payload, Order order, uint8_t user_type)
{
    Datagram     dg(payload);
    // Taken before send_down(), which may deliver the message back up at once. With 3 entries
    // recorded, the position stays 3 even if the call adds a fourth.
    size_t const position = log_.position();
    int const    ret      = send_down(dg, ProtoDownMeta(user_type, order));
    if (ret == 0) log_.sent(hash_payload(payload.data(), payload.size()), order, position);
    return ret;
}

int Bottom::handle_down(Datagram& dg, const ProtoDownMeta& dm)
{
    // The sender is told 0 even when a link loses the datagram, so loss shows only through the
    // protocol and datagrams_lost_.
    net_.transmit(node_, dg, dm);
    return 0;
}

// ---- network ---------------------------------------------------------------------------------

SimNet::SimNet(uint64_t seed, const std::string& scenario, const Options& opts)
    : seed_(seed), scenario_(scenario), opts_(opts), rng_(seed),
      clock_(SimClock::initialized() ? nullptr : new orv_testing::SimTime())
{}

SimNet::~SimNet()
{
    // Pending actions and datagrams go before the stacks they may refer to. clock_ is a member and
    // is released after this body, so the stacks are torn down while the clock still exists.
    queue_.clear();
    for (size_t n = 0; n < nodes_.size(); ++n) teardown_stack(static_cast<int>(n));
}

int SimNet::add_node()
{
    int const n = static_cast<int>(nodes_.size());
    nodes_.emplace_back(new Node());
    nodes_.back()->uuid = seeded_uuid(seed_, n);
    // Keeps links_ square: each old row gets a column for the new node, then the node gets a full
    // row, its own unused entry included. nodes_ has already grown here, so its size is the new
    // width.
    for (auto& row : links_) {
        row.emplace_back();
        row.back().params = default_params_;
    }
    links_.emplace_back(nodes_.size());
    for (Link& l : links_.back()) l.params = default_params_;
    build_stack(n);
    return n;
}

void SimNet::build_stack(int n)
{
    Node& node(*nodes_[n]);
    node.conf.reset(new ov::Config());
    Conf::register_params(*node.conf);
    node.bottom.reset(new Bottom(*node.conf, *this, n));
    const View* const rst_view = opts_.restored_view ? opts_.restored_view(n) : nullptr;
    node.proto.reset(new Proto(*node.conf, node.uuid, 0, ov::URI(opts_.uri), opts_.mtu, rst_view));
    // Each incarnation gets its own record, and restarts keep the old ones for the checkers. The
    // records are held by pointer, so references to them stay valid as the vector grows.
    records_.emplace_back(new NodeRecord());
    node.rec              = records_.back().get();
    node.rec->node        = n;
    node.rec->incarnation = node.incarnation;
    node.rec->uuid        = node.uuid;
    if (opts_.upper_layers) node.upper = opts_.upper_layers(*node.rec, *node.conf);
    // With layers between EVS and the recorder, what reaches it is not what EVS passed up.
    node.top.reset(new Recorder(*node.conf, *node.rec, opts_.hash_payloads,
                                node.upper.empty() && opts_.hash_payloads ? this : nullptr, n));
    node.stack.reset(new Protostack());
    node.stack->push_proto(node.bottom.get());
    node.stack->push_proto(node.proto.get());
    for (auto& l : node.upper) node.stack->push_proto(l.get());
    node.stack->push_proto(node.top.get());
    for (size_t m = 0; m < nodes_.size(); ++m) {
        if (static_cast<int>(m) != n) node.bottom->add_peer(nodes_[m]->uuid, static_cast<int>(m));
    }
    node.crashed   = false;
    node.timer_due = -1;
    // Counts on across restarts and is not reset, so a timer event queued for an earlier stack
    // cannot match the new one.
    ++node.timer_gen;
}

// Undoes build_stack() in reverse: layers are popped and destroyed from the top down, and the
// configuration they were built on goes last. A node without a stack is left alone.
void SimNet::teardown_stack(int n)
{
    Node& node(*nodes_[n]);
    if (!node.stack) return;
    node.stack->pop_proto(node.top.get());
    for (auto l = node.upper.rbegin(); l != node.upper.rend(); ++l) node.stack->pop_proto(l->get());
    node.stack->pop_proto(node.proto.get());
    node.stack->pop_proto(node.bottom.get());
    node.stack.reset();
    node.top.reset();
    while (!node.upper.empty()) node.upper.pop_back(); // top first
    node.proto.reset();
    node.bottom.reset();
    node.conf.reset();
}

void SimNet::install_view(const std::vector<int>& members, uint32_t view_seq)
{
    std::vector<UUID> uuids;
    for (int m : members) uuids.push_back(uuid(m));
    for (int m : members) {
        int const prev = in_node_;
        in_node_       = m;
        ProtoAccess::install_view(proto(m), uuids, view_seq);
        in_node_ = prev;
        // Queues the first timer event of the member; without it nothing would wake its timers.
        // What a member sends meanwhile only enters the queue, so no member gets traffic before
        // all have the view.
        after_event(m);
    }
}

// Applies to datagrams sent from now on; those in flight keep the time they were queued with.
void SimNet::set_link(int from, int to, const LinkParams& p) { link(from, to).params = p; }

void SimNet::set_all_links(const LinkParams& p)
{
    // Kept for the links of nodes added later.
    default_params_ = p;
    for (auto& row : links_) {
        for (Link& l : row) l.params = p;
    }
}

void SimNet::set_link_up(int from, int to, bool up)
{
    Link& l(link(from, to));
    // A datagram sent in epoch 0 is lost even if the link goes down and comes back before it is
    // due, as the epoch is then 1. Cutting a link that is already down changes nothing.
    if (l.up && !up) ++l.epoch; // what is in flight is lost
    l.up = up;
    log_event(now().get_utc(), up ? "link-up" : "link-down", to, from, 0);
}

bool SimNet::link_up(int from, int to) const { return links_.at(from).at(to).up; }

void SimNet::partition(const std::vector<std::vector<int>>& groups)
{
    // -1 marks nodes in no group; a node listed twice belongs to the last group naming it. Links
    // inside a group are brought up, so {0,1},{2} opens 0-1 and cuts 2 from both, whatever the
    // earlier partition was.
    std::vector<int> group_of(nodes_.size(), -1);
    for (size_t g = 0; g < groups.size(); ++g) {
        for (int n : groups[g]) group_of.at(n) = static_cast<int>(g);
    }
    for (size_t a = 0; a < nodes_.size(); ++a) {
        for (size_t b = 0; b < nodes_.size(); ++b) {
            if (a == b || group_of[a] == -1 || group_of[b] == -1) continue;
            set_link_up(static_cast<int>(a), static_cast<int>(b), group_of[a] == group_of[b]);
        }
    }
}

void SimNet::heal()
{
    for (size_t a = 0; a < nodes_.size(); ++a) {
        for (size_t b = 0; b < nodes_.size(); ++b) {
            if (a != b) set_link_up(static_cast<int>(a), static_cast<int>(b), true);
        }
    }
}

// The stack is kept, not torn down, so witness_safe() can still see what the node had received. A
// second crash does nothing.
void SimNet::crash(int n)
{
    Node& node(*nodes_.at(n));
    if (node.crashed) return;
    node.crashed      = true;
    node.rec->crashed = true;
    ++node.timer_gen;
    for (size_t m = 0; m < nodes_.size(); ++m) {
        // Drops what is in flight in both directions, also what the node sent before it crashed.
        // The links stay up, ready for a restart.
        ++links_[n][m].epoch;
        ++links_[m][n].epoch;
    }
    log_event(now().get_utc(), "crash", n, -1, 0);
}

void SimNet::stall(int n, const Period& p)
{
    // A new stall replaces the old end, even with an earlier one.
    nodes_.at(n)->stall_until = now() + p;
    log_event(now().get_utc(), "stall", n, -1, static_cast<uint64_t>(p.get_nsecs()));
}

void SimNet::restart(int n)
{
    crash(n);
    teardown_stack(n);
    // Raised before build_stack(), which copies it into the new record. Deliveries, timers and
    // actions queued for the old incarnation are then dropped by run_event().
    ++nodes_[n]->incarnation;
    build_stack(n);
    nodes_[n]->stall_until = Date();
    log_event(now().get_utc(), "restart", n, -1, 0);
}

void SimNet::restart_with_new_uuid(int n)
{
    crash(n);
    teardown_stack(n);
    ++nodes_[n]->incarnation;
    // The incarnation changes both the seed and the index, so each restart gets another UUID. Node
    // 2 on its first restart uses index 1002, whose low byte is 0xea.
    nodes_[n]->uuid = seeded_uuid(seed_ ^ (0x9e3779b97f4a7c15ULL * nodes_[n]->incarnation),
                                  n + 1000 * nodes_[n]->incarnation);
    build_stack(n);
    nodes_[n]->stall_until = Date();
    log_event(now().get_utc(), "restart-new-uuid", n, -1, 0);
}

int SimNet::send(int n, size_t len, Order order, uint8_t user_type)
{
    Node& node(*nodes_.at(n));
    if (node.crashed) return ENOTCONN;
    // The first 16 bytes hold node, incarnation and counter, which makes each payload unique
    // within a run, so its hash can identify it.
    len = std::max<size_t>(len, 20);
    ov::Buffer payload(len);
    uint32_t const who = static_cast<uint32_t>(n);
    uint32_t const inc = static_cast<uint32_t>(node.incarnation);
    // Goes up for refused sends too, and goes on across restarts, so the numbers seen in
    // deliveries may have gaps.
    uint64_t const cnt = node.sent_count++;
    std::memcpy(payload.data(), &who, 4);
    std::memcpy(payload.data() + 4, &inc, 4);
    std::memcpy(payload.data() + 8, &cnt, 8);
    // Filler that depends on counter and place: with cnt 3, byte 16 is 19.
    for (size_t i = 16; i < len; ++i) payload[i] = static_cast<uint8_t>(cnt + i);
    int const prev = in_node_;
    in_node_       = n;
    int ret        = 0;
    try {
        ret = node.top->send(payload, order, user_type);
    } catch (const std::exception& e) {
        in_node_ = prev;
        throw std::runtime_error(report("no fatal error", std::string("send: ") + e.what()));
    }
    in_node_ = prev;
    log_event(now().get_utc(), ret == 0 ? "send" : "send-refused", n, -1, cnt);
    after_event(n);
    return ret;
}

void SimNet::at(const Date& t, int n, std::function<void()> f)
{
    // The action belongs to the node's present incarnation and is dropped if the node has crashed
    // or restarted by then. An action that restarts a crashed node must therefore be posted with n
    // = -1.
    Event ev{ACTION, n, -1, 0, n >= 0 ? nodes_.at(n)->incarnation : 0, Datagram(), std::move(f)};
    post(std::max(t.get_utc(), now().get_utc()), std::move(ev));
}

void SimNet::post(long long due, Event ev)
{
    // The insertion number makes each key unique and lets events of the same time run in the order
    // they were posted.
    queue_.emplace(std::make_pair(due, inserted_++), std::move(ev));
}

void SimNet::transmit(int from, const Datagram& dg, const ProtoDownMeta& dm)
{
    Datagram const wire = tessel::test::wire_copy(dg);
    // Counts once per call, while losses count per receiver: a broadcast among four nodes with all
    // links down adds 1 here and 3 to datagrams_lost_.
    ++datagrams_sent_;
    if (dm.target() == UUID::nil()) {
        for (size_t to = 0; to < nodes_.size(); ++to) {
            if (static_cast<int>(to) != from) deliver_copy(from, static_cast<int>(to), wire);
        }
        return;
    }
    // A target that no node carries, such as the UUID of a node restarted under a new one, matches
    // nothing and the datagram vanishes without counting as lost.
    for (size_t to = 0; to < nodes_.size(); ++to) {
        if (nodes_[to]->uuid == dm.target() && static_cast<int>(to) != from) {
            deliver_copy(from, static_cast<int>(to), wire);
        }
    }
}

void SimNet::deliver_copy(int from, int to, const Datagram& wire)
{
    Link&     l(link(from, to));
    long long now_ns = now().get_utc();
    if (!l.up || nodes_[to]->crashed) {
        ++datagrams_lost_;
        return;
    }
    const LinkParams& p(l.params);
    auto delay = [&]() {
        return p.latency_ns + static_cast<long long>(rng_.below(static_cast<uint64_t>(p.jitter_ns) + 1));
    };
    // Carries the link epoch and the receiver's incarnation of this moment; run_event() compares
    // both again on arrival.
    Event ev{DELIVER, to, from, l.epoch, nodes_[to]->incarnation, wire, nullptr};
    if (mode_ == LinkMode::Stream) {
        // Not before the previous datagram on this link, which keeps the stream in order under
        // jitter. If that one is due at 5 ms and this one would be at 4 ms, both are due at 5 ms
        // and the insertion number decides.
        long long const due = std::max(now_ns + delay(), l.last_due);
        l.last_due          = due;
        post(due, std::move(ev));
        return;
    }
    // The order of the draws from here on is part of a replay: moving one changes the run of every
    // seed. chance() draws nothing when its probability is 0.
    if (rng_.chance(p.loss)) {
        ++datagrams_lost_;
        return;
    }
    long long due = now_ns + delay();
    if (rng_.chance(p.reorder)) {
        // With a latency of 1 ms this adds 0 to 4 ms, so later datagrams can overtake this one.
        due += static_cast<long long>(rng_.below(static_cast<uint64_t>(4 * p.latency_ns) + 1));
    }
    if (rng_.chance(p.dup)) {
        Event copy{DELIVER, to, from, l.epoch, nodes_[to]->incarnation, wire, nullptr};
        post(now_ns + delay() + static_cast<long long>(rng_.below(static_cast<uint64_t>(p.latency_ns) + 1)),
             std::move(copy));
    }
    post(due, std::move(ev));
}

void SimNet::after_event(int n)
{
    Node& node(*nodes_.at(n));
    if (node.crashed || !node.proto) return;
    Date next;
    int const prev = in_node_;
    in_node_       = n;
    try {
        // Runs the timers that are due and returns the time of the next one. With upper layers the
        // whole stack is asked, as they have timers of their own.
        next = node.upper.empty() ? node.proto->handle_timers() : node.stack->handle_timers();
    } catch (const std::exception& e) {
        in_node_ = prev;
        throw std::runtime_error(report("no fatal error", std::string("timers: ") + e.what()));
    }
    in_node_ = prev;
    if (next == Date::max()) {
        // No timer is wanted any more; the new generation makes the queued event stale.
        if (node.timer_due != -1) {
            node.timer_due = -1;
            ++node.timer_gen;
        }
        return;
    }
    // An event for this very time is already queued.
    if (next.get_utc() == node.timer_due) return;
    node.timer_due = next.get_utc();
    // The event queued for the old time stays in the queue but no longer matches, so only the
    // newest one counts.
    ++node.timer_gen;
    post(std::max(next.get_utc(), now().get_utc()),
         Event{TIMER, n, -1, node.timer_gen, node.incarnation, Datagram(), nullptr});
}

Date SimNet::now() const { return Date::monotonic(); }

void SimNet::log_event(long long due, const char* what, int node, int from, uint64_t h)
{
    if (!opts_.keep_log) return;
    // The hash covers every logged event and so compares whole runs, while the text keeps only the
    // last few. With keep_log off, the hash stays at its start value.
    log_hash_ = hash_value(due, log_hash_);
    log_hash_ = hash_bytes(what, std::strlen(what), log_hash_);
    log_hash_ = hash_value(node, log_hash_);
    log_hash_ = hash_value(from, log_hash_);
    log_hash_ = hash_value(h, log_hash_);
    std::ostringstream os;
    os << "t=" << due << " " << what << " node=" << node;
    if (from >= 0) os << " from=" << from;
    os << " h=" << std::hex << h;
    log_tail_.push_back(os.str());
    while (log_tail_.size() > opts_.log_tail) log_tail_.pop_front();
}

void SimNet::run_event(long long due, Event& ev)
{
    // For events without a node this refers to node 0 and is not used, but at least one node must
    // exist.
    Node& node(*nodes_.at(ev.node >= 0 ? ev.node : 0));
    if (ev.node >= 0) {
        if (node.crashed || node.incarnation != ev.incarnation) return;
        if (due < node.stall_until.get_utc()) {
            // The node runs nothing until the stall ends; then it finds what arrived.
            post(node.stall_until.get_utc(), std::move(ev));
            return;
        }
    }
    ++events_;
    int const prev = in_node_;
    in_node_       = ev.node;
    try {
        switch (ev.kind) {
        case DELIVER: {
            Link& l(link(ev.from, ev.node));
            // Checked on arrival as well as on sending, since the link may have gone down in
            // between.
            if (!l.up || l.epoch != ev.tag) {
                ++datagrams_lost_;
                break;
            }
            uint64_t const h = opts_.keep_log ? hash_readable(ev.dg) : 0;
            log_event(due, "deliver", ev.node, ev.from, h);
            // The sender's UUID is still the one it sent under: a crash or restart would have
            // changed the epoch and dropped the datagram above.
            node.bottom->deliver(ev.dg, nodes_[ev.from]->uuid);
            break;
        }
        case TIMER:
            if (ev.tag != node.timer_gen) {
                in_node_ = prev;
                return;
            }
            log_event(due, "timer", ev.node, -1, 0);
            // Cleared so that after_event(), which does the timer work, queues a new event even if
            // the next time equals the old one; otherwise the timer would stop.
            node.timer_due = -1;
            break;
        case ACTION:
            log_event(due, "action", ev.node, -1, 0);
            ev.action();
            break;
        }
    } catch (const std::exception& e) {
        in_node_ = prev;
        throw std::runtime_error(report("no fatal error", e.what()));
    }
    in_node_ = prev;
    if (ev.node >= 0) after_event(ev.node);
}

bool SimNet::step(long long end)
{
    if (queue_.empty()) return false;
    auto const first = queue_.begin();
    // An event due exactly at end still runs.
    if (first->first.first > end) return false;
    long long const due = first->first.first;
    // Taken out of the queue before it runs, because running it posts new events.
    Event           ev  = std::move(first->second);
    queue_.erase(first);
    long long const now_ns = SimClock::get_time();
    if (due > now_ns) SimClock::inc_time(due - now_ns);
    run_event(due, ev);
    return true;
}

void SimNet::run_until(const Date& t)
{
    while (step(t.get_utc())) {
    }
    // The last event may lie before t, so the clock is moved the rest of the way.
    long long const now_ns = SimClock::get_time();
    if (t.get_utc() > now_ns) SimClock::inc_time(t.get_utc() - now_ns);
}

void SimNet::run_for(const Period& p) { run_until(now() + p); }

bool SimNet::run_while_not(const std::function<bool()>& cond, const Period& limit)
{
    long long const end = (now() + limit).get_utc();
    while (!cond()) {
        if (!step(end)) {
            long long const now_ns = SimClock::get_time();
            if (end > now_ns) SimClock::inc_time(end - now_ns);
            // Asked once more at the limit, as cond may depend on the time itself.
            return cond();
        }
    }
    return true;
}

std::string SimNet::last_events() const
{
    std::ostringstream os;
    for (const std::string& l : log_tail_) os << "  " << l << "\n";
    return os.str();
}

std::string SimNet::report(const std::string& property, const std::string& detail) const
{
    std::ostringstream os;
    os << "seed=" << seed_ << " scenario=" << scenario_ << " property=\"" << property
       << "\": " << detail << "\n(replay: EVS_SIM_SEED=" << seed_ << " or --seed=" << seed_
       << ")\nlast events:\n"
       << last_events();
    return os.str();
}

// A crashed node still counts, as its stack is kept; a restart replaces the machine, and the old
// one's number leaves the sum.
int64_t SimNet::retransmitted() const
{
    int64_t n = 0;
    for (const auto& node : nodes_) {
        if (node->proto) n += ProtoAccess::retrans_msgs(*node->proto);
    }
    return n;
}

int64_t SimNet::recovered() const
{
    int64_t n = 0;
    for (const auto& node : nodes_) {
        if (node->proto) n += ProtoAccess::recovered_msgs(*node->proto);
    }
    return n;
}

int64_t SimNet::sent_of_kind(int kind) const
{
    int64_t n = 0;
    for (const auto& node : nodes_) {
        if (node->proto) n += ProtoAccess::sent(*node->proto).at(static_cast<size_t>(kind));
    }
    return n;
}

void SimNet::witness_safe(int n, const ProtoUpMeta& um)
{
    const Proto& p = *nodes_.at(n)->proto;
    const View&  v = p.current_view();
    // Recording stops once ten violations are held; a single call may go a little past that.
    if (v.id() != um.source_view_id() || safe_violations_.size() >= 10) return;
    for (const auto& m : v.members()) {
        if (m.first == nodes_[n]->uuid) continue;
        for (size_t q = 0; q < nodes_.size(); ++q) {
            Node& other(*nodes_[q]);
            if (other.uuid != m.first || !other.proto || other.proto->current_view().id() != v.id()) continue;
            Proto::State const st = other.proto->state();
            if (st != Proto::S_OPERATIONAL && st != Proto::S_GATHER && st != Proto::S_INSTALL &&
                st != Proto::S_LEAVING) {
                continue;
            }
            seqno_t const aru = ProtoAccess::input_map(*other.proto).aru_seq();
            // The member holds everything up to aru: for message 7, an aru of 7 is enough and 6 is
            // a violation. Violations are collected and not thrown, so a test has to look at
            // safe_violations() itself.
            if (aru >= um.to_seq()) continue;
            std::ostringstream os;
            os << "node " << n << " delivered safe message " << um.to_seq() << " of " << um.source() << " in "
               << v.id() << " while member node " << q << (other.crashed ? " (crashed)" : "")
               << " had received all up to " << aru << " only";
            safe_violations_.push_back(Violation{"safe only once every member has it", os.str()});
        }
    }
}

std::vector<uint64_t> seeds_or(const std::vector<uint64_t>& fixed)
{
    // Linux keeps the arguments here, separated by zero bytes, so tests need not pass argv on. If
    // the file cannot be opened, the loop finds nothing and the environment decides.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string   arg;
    while (std::getline(cmdline, arg, '\0')) {
        if (arg.compare(0, 7, "--seed=") == 0) {
            // Base 0 also takes hexadecimal with 0x, and reads a leading 0 as octal.
            return {std::strtoull(arg.c_str() + 7, nullptr, 0)};
        }
    }
    if (const char* env = std::getenv("EVS_SIM_SEED")) {
        if (*env != '\0') return {std::strtoull(env, nullptr, 0)};
    }
    if (const char* env = std::getenv("EVS_SIM_SEEDS")) {
        char*              rest  = nullptr;
        uint64_t const     first = std::strtoull(env, &rest, 0);
        // "100:3" gives 100, 101 and 102. Without a colon the count is 0, and the fixed seeds are
        // used.
        uint64_t const     count = (rest != nullptr && *rest == ':') ? std::strtoull(rest + 1, nullptr, 0) : 0;
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < count; ++i) out.push_back(first + i);
        if (!out.empty()) return out;
    }
    return fixed;
}

} // namespace sim
} // namespace evs
} // namespace tessel
