// EVS input map.
#include "evs_input_map2.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

#include "ov_logger.hpp"

namespace tessel {

// Tracks the numbered messages of each member in one view and derives two watermarks from them:
// the highest number received from all members and the highest number all have reported safe.
// insert files a message in the message index, widens the member's range and recomputes aru; erase
// shifts a delivered entry to the recovery index; set_safe_seq raises the safe number and purges
// that index. reset must create the members before insert can accept them, and it wants both
// indexes empty. Broken ordering is fatal, never repaired, so aru only rises until clear.
std::ostream& operator<<(std::ostream& os, const InputMapMsgKey& k)
{
    return os << "(" << k.index() << "," << k.seq() << ")";
}

namespace evs {

std::ostream& operator<<(std::ostream& os, const InputMapNode& n)
{
    return os << "node: {"
              << "idx=" << n.index() << ","
              << "range=" << n.range() << ","
              << "safe_seq=" << n.safe_seq() << "}";
}

std::ostream& operator<<(std::ostream& os, const InputMapNodeIndex& ni)
{
    for (const InputMapNode& n : ni) os << n << " ";
    return os;
}

std::ostream& operator<<(std::ostream& os, const InputMapMsg& m) { return os << m.msg(); }

// `it` must point at an entry of this index, not its end, because extract requires a real element.
void InputMapMsgIndex::move_to(iterator it, InputMapMsgIndex& to)
{
    auto nh = map_.extract(it);
    auto r  = to.map_.insert(std::move(nh));
    if (!r.inserted) {
        // Put it back so that nothing is lost, then refuse as a unique insert does.
        InputMapMsgKey const key(r.node.key());
        // The key was copied beforehand because the node handle is empty once it has been moved
        // from.
        map_.insert(std::move(r.node));
        auto const pos = map_.find(key);
        ov_throw_fatal << "duplicate entry key=" << key << " value=" << pos->second
                       << " map=" << to.size() << " entries";
    }
}

void InputMapMsgIndex::erase_up_to(seqno_t seq)
{
    // seq + 1 below would overflow at the largest number, and nothing can lie above it anyway.
    if (seq == std::numeric_limits<seqno_t>::max()) {
        map_.clear();
        return;
    }
    // Keys sort by number first, so (0, seq + 1) bounds all members at once. With seq 4, entries
    // (0,4) and (3,4) go and (0,5) stays.
    map_.erase(map_.begin(), map_.lower_bound(InputMapMsgKey(0, seq + 1)));
}

InputMap::InputMap()
    : safe_seq_(-1), aru_seq_(-1), node_index_(new InputMapNodeIndex()),
      msg_index_(new InputMapMsgIndex()), recovery_index_(new InputMapMsgIndex()),
      empty_rb_()
{}

InputMap::~InputMap() { clear(); }

// Members restart at lu 0 and hs -1. The watermarks are not touched here; clear is what resets
// them.
void InputMap::reset(size_t nodes)
{
    if (!(msg_index_->empty() && recovery_index_->empty())) {
        ov_throw_fatal << "msg_index_->empty() == true && recovery_index_->empty() == true";
    }
    log_debug << "reset input map, nodes " << node_index_->size();
    node_index_->clear();
    node_index_->resize(nodes);
    for (size_t i = 0; i < nodes; ++i) (*node_index_)[i].set_index(i);
    log_debug << "reset input map done, nodes " << node_index_->size();
}

void InputMap::clear()
{
    // Entries left here were never delivered, hence the warning; leftovers in the recovery index
    // were, so they only get a debug line.
    if (!msg_index_->empty()) {
        log_warn << "discarding " << msg_index_->size() << " messages from message index";
        msg_index_->clear();
    }
    if (!recovery_index_->empty()) {
        log_debug << "discarding " << recovery_index_->size()
                  << " messages from recovery index";
        recovery_index_->clear();
    }
    node_index_->clear();
    aru_seq_  = -1;
    safe_seq_ = -1;
}

bool InputMap::present(size_t index, seqno_t seq) const
{
    // Delivered messages still count as received, so both indexes are searched.
    InputMapMsgKey const key(index, seq);
    return msg_index_->find(key) != msg_index_->end() ||
           recovery_index_->find(key) != recovery_index_->end();
}

// Example with one fresh member: inserting 2 gives lu 0, hs 2. Inserting 0 with seq range 1 then
// stores 0 and a filler for 1, and lu runs on over the stored 2 to 3, which makes aru 2.
Range InputMap::insert(size_t index, const UserMessage& msg, const Datagram& rb)
{
    if (!(msg.seq() > -1)) ov_throw_fatal << "msg.seq() > -1";
    if (!(aru_seq_ < msg.seq())) {
        ov_throw_fatal << "aru_seq_ < msg.seq(): aru seq " << aru_seq_ << " msg seq "
                       << msg.seq() << " index size " << msg_index_->size();
    }
    if (!(index < node_index_->size())) ov_throw_fatal << "uuid < node_index_->size()";

    InputMapNode& node((*node_index_)[index]);
    Range range(node.range());
    // Numbers below lu are already received, so the caller must drop such duplicates before
    // calling.
    if (!(range.lu() <= msg.seq())) {
        ov_throw_fatal << "range.lu() <= msg.seq(): lu " << range.lu() << " > " << msg.seq();
    }
    if (msg.seq() <= range.hs() &&
        recovery_index_->find(InputMapMsgKey(index, msg.seq())) != recovery_index_->end()) {
        return range; // a copy of a message delivered already
    }

    for (seqno_t s = msg.seq(); s <= msg.seq() + msg.seq_range(); ++s) {
        // A number already held (in either index) keeps its entry, so the two indexes
        // never share a key.
        if (!(s <= range.hs() && present(index, s))) {
            if (s == msg.seq()) {
                msg_index_->insert_unique(
                    std::make_pair(InputMapMsgKey(index, s), InputMapMsg(msg, rb)));
            } else {
                // The filler has seq range 0, so it claims only its own number, and O_DROP marks
                // it as carrying nothing to deliver.
                UserMessage const filler(msg.version(), msg.source(), msg.source_view_id(), s,
                                         msg.aru_seq(), 0, O_DROP, -1, 0xff, 0);
                msg_index_->insert_unique(
                    std::make_pair(InputMapMsgKey(index, s), InputMapMsg(filler, empty_rb_)));
            }
        }
        range.set_hs(std::max(range.hs(), s));
        if (s == range.lu()) {
            range.set_lu(s + 1);
            while (range.lu() <= range.hs() && present(index, range.lu())) {
                range.set_lu(range.lu() + 1);
            }
        }
    }
    // The range must be stored first, since update_aru reads it back from the node index.
    node.set_range(range);
    update_aru();
    return range;
}

void InputMap::update_aru()
{
    // lu is the first number still lacking from a member, so the smallest lu minus one is held
    // from everyone: lu 3 and 5 give aru 2.
    seqno_t minval = std::numeric_limits<seqno_t>::max();
    for (const InputMapNode& n : *node_index_) minval = std::min(minval, n.range().lu());
    if (!(minval - 1 >= aru_seq_)) {
        ov_throw_fatal << "minval - 1 >= aru_seq_: " << minval << " " << aru_seq_;
    }
    aru_seq_ = minval - 1;
}

// `it` must come from find or begin, not from recover, which points into the other index.
void InputMap::erase(iterator it) { msg_index_->move_to(it, *recovery_index_); }

InputMap::iterator InputMap::find(size_t index, seqno_t seq) const
{
    return msg_index_->find(InputMapMsgKey(index, seq));
}

InputMap::iterator InputMap::recover(size_t index, seqno_t seq) const
{
    return recovery_index_->find_checked(InputMapMsgKey(index, seq));
}

void InputMap::set_safe_seq(size_t index, seqno_t seq)
{
    if (!(seq != -1)) ov_throw_fatal << "seq != -1";
    InputMapNode& node(node_index_->at(index));
    if (!(seq >= node.safe_seq())) {
        ov_throw_fatal << "seq >= node.safe_seq(): node.safe_seq=" << node.safe_seq()
                       << " seq=" << seq;
    }
    node.set_safe_seq(seq);
    // The slowest member decides: 5, 3 and 7 give 3. While one member has yet to report, its -1
    // holds the result down.
    seqno_t minval = std::numeric_limits<seqno_t>::max();
    for (const InputMapNode& n : *node_index_) minval = std::min(minval, n.safe_seq());
    if (!(minval >= safe_seq_)) ov_throw_fatal << "minval >= safe_seq_";
    safe_seq_ = minval;
    // A number cannot be safe before it has been received from all members.
    if (!(safe_seq_ <= aru_seq_)) {
        ov_throw_fatal << "safe_seq_ <= aru_seq_: " << safe_seq_ << " " << aru_seq_;
    }
    cleanup_recovery_index();
}

void InputMap::cleanup_recovery_index()
{
    if (!(node_index_->size() > 0)) ov_throw_fatal << "node_index_->size() > 0";
    recovery_index_->erase_up_to(safe_seq_);
}

namespace {

// The first entry of member `index` in `m` with a number at or above `seq`.
InputMapMsgIndex::const_iterator next_of(const InputMapMsgIndex& m, size_t index, seqno_t seq)
{
    // The bound may land on another member's entry with the same or a higher number, so the loop
    // steps over those.
    auto i = m.lower_bound(InputMapMsgKey(index, seq));
    while (i != m.end() && InputMapMsgIndex::key(i).index() != index) ++i;
    return i;
}

} // namespace

const InputMapMsg* InputMap::next_stored(size_t index, seqno_t seq, seqno_t* found) const
{
    auto const mi = next_of(*msg_index_, index, seq);
    auto const ri = next_of(*recovery_index_, index, seq);
    bool const m_ok = mi != msg_index_->end();
    bool const r_ok = ri != recovery_index_->end();
    // *found is left unset when null is returned.
    if (!m_ok && !r_ok) return nullptr;
    if (m_ok && (!r_ok || InputMapMsgIndex::key(mi).seq() <= InputMapMsgIndex::key(ri).seq())) {
        *found = InputMapMsgIndex::key(mi).seq();
        return &InputMapMsgIndex::value(mi);
    }
    *found = InputMapMsgIndex::key(ri).seq();
    return &InputMapMsgIndex::value(ri);
}

std::vector<Range> InputMap::gap_range_list(size_t index, const Range& range) const
{
    std::vector<Range> ret;
    // Numbers below lu may have been purged from the recovery index, so searching from lower down
    // would report them as gaps. With lu 2 and only 4 stored, asking for [0,6] yields [2,3] and
    // [5,6].
    seqno_t s = std::max(range.lu(), node_index_->at(index).range().lu());
    while (s <= range.hs()) {
        seqno_t           held = 0;
        const InputMapMsg* m   = next_stored(index, s, &held);
        if (m == nullptr || held > range.hs()) {
            ret.push_back(Range(s, range.hs()));
            break;
        }
        if (held > s) ret.push_back(Range(s, held - 1));
        // held + 1 would overflow here.
        if (held == std::numeric_limits<seqno_t>::max()) break;
        s = held + 1;
    }
    return ret;
}

seqno_t InputMap::min_hs() const
{
    if (!(node_index_->empty() == false)) ov_throw_fatal << "node_index_->empty() == false";
    // A member that has sent nothing has hs -1, which becomes the result.
    seqno_t ret = std::numeric_limits<seqno_t>::max();
    for (const InputMapNode& n : *node_index_) ret = std::min(ret, n.range().hs());
    return ret;
}

seqno_t InputMap::max_hs() const
{
    if (!(node_index_->empty() == false)) ov_throw_fatal << "node_index_->empty() == false";
    seqno_t ret = std::numeric_limits<seqno_t>::min();
    for (const InputMapNode& n : *node_index_) ret = std::max(ret, n.range().hs());
    return ret;
}

std::ostream& operator<<(std::ostream& os, const InputMap& im)
{
    return os << "evs::input_map: {"
              << "aru_seq=" << im.aru_seq_ << ","
              << "safe_seq=" << im.safe_seq_ << ","
              << "node_index=" << *im.node_index_ << "}";
}

} // namespace evs
} // namespace tessel
