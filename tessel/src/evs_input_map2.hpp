// The EVS input map: user messages of the current view, per-member received ranges and
// the view-wide aru and safe watermarks.
//
// Messages wait in the message index until delivery erases them into the recovery
// index, where they stay (for retransmission and recovery) until the safe number passes
// them.  Both indexes are keyed number-first, so iteration follows the total order of
// delivery.  Entries share the payload buffer of the datagram they were given; moving an
// entry between the indexes relinks its tree node and allocates nothing.  Owned by the
// EVS protocol machine and externally synchronized (the network mutex).
#ifndef TESSEL_EVS_INPUT_MAP2_HPP
#define TESSEL_EVS_INPUT_MAP2_HPP

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <vector>

#include "evs_message2.hpp"

namespace tessel {

// Sender's member index and sequence number; ordered by number first.
class InputMapMsgKey {
public:
    InputMapMsgKey(size_t index, evs::seqno_t seq) : index_(index), seq_(seq) {}
    size_t index() const { return index_; }
    evs::seqno_t seq() const { return seq_; }
    bool operator<(const InputMapMsgKey& o) const
    {
        return seq_ < o.seq_ || (seq_ == o.seq_ && index_ < o.index_);
    }
    bool operator==(const InputMapMsgKey& o) const
    {
        return index_ == o.index_ && seq_ == o.seq_;
    }

private:
    size_t       index_;
    evs::seqno_t seq_;
};

std::ostream& operator<<(std::ostream& os, const InputMapMsgKey& k);

namespace evs {

class InputMapNode {
public:
    InputMapNode() : idx_(), range_(0, -1), safe_seq_(-1) {}
    void set_index(size_t idx) { idx_ = idx; }
    size_t index() const { return idx_; }
    void set_range(const Range& r) { range_ = r; }
    const Range& range() const { return range_; }
    void set_safe_seq(seqno_t s) { safe_seq_ = s; }
    seqno_t safe_seq() const { return safe_seq_; }

private:
    size_t  idx_;
    Range   range_;
    seqno_t safe_seq_;
};

std::ostream& operator<<(std::ostream& os, const InputMapNode& n);

typedef std::vector<InputMapNode> InputMapNodeIndex;

std::ostream& operator<<(std::ostream& os, const InputMapNodeIndex& ni);

class InputMapMsg {
public:
    InputMapMsg(const UserMessage& msg, const Datagram& rb) : msg_(msg), rb_(rb) {}
    const UserMessage& msg() const { return msg_; }
    const Datagram& rb() const { return rb_; }

private:
    UserMessage msg_;
    Datagram    rb_;
};

std::ostream& operator<<(std::ostream& os, const InputMapMsg& m);

class InputMapMsgIndex : public Map<InputMapMsgKey, InputMapMsg> {
public:
    ~InputMapMsgIndex() override {}
    // Moves the entry at `it` into `to` without copying it; a key already in `to` is a
    // fatal "duplicate entry".
    void move_to(iterator it, InputMapMsgIndex& to);
    // Removes every entry whose number is at or below `seq`.
    void erase_up_to(seqno_t seq);
};

class InputMap {
public:
    typedef InputMapMsgIndex::iterator iterator;

    InputMap();
    ~InputMap();
    InputMap(const InputMap&) = delete;
    InputMap& operator=(const InputMap&) = delete;

    // Resizes to `nodes` fresh members; both indexes must be empty.
    void reset(size_t nodes);
    // Drops every message and member; the watermarks return to -1.
    void clear();

    // Stores `msg` (with `rb`'s payload) for member `index`, plus a payload-less filler
    // for every further number its seq range claims, and returns the member's range.
    Range insert(size_t index, const UserMessage& msg, const Datagram& rb = Datagram());
    // Delivered: moves the entry to the recovery index.
    void erase(iterator it);
    [[nodiscard]] iterator find(size_t index, seqno_t seq) const;
    // Fatal "element ... not found" when absent.
    [[nodiscard]] iterator recover(size_t index, seqno_t seq) const;

    void set_safe_seq(size_t index, seqno_t seq);
    void cleanup_recovery_index();
    // The numbers of member `index` within `range` that are in neither index, as
    // ranges.  Numbers below the member's lu count as held.  Walks the stored entries,
    // not the numbers, so a range a peer names costs what is stored, not its width.
    [[nodiscard]] std::vector<Range> gap_range_list(size_t index, const Range& range) const;
    // The stored entry of member `index` (message index first, then recovery index)
    // with the lowest number at or above `seq`, or null; its number goes to *found.
    [[nodiscard]] const InputMapMsg* next_stored(size_t index, seqno_t seq, seqno_t* found) const;

    [[nodiscard]] Range range(size_t index) const { return node_index_->at(index).range(); }
    [[nodiscard]] seqno_t safe_seq(size_t index) const { return node_index_->at(index).safe_seq(); }
    [[nodiscard]] seqno_t aru_seq() const { return aru_seq_; }
    [[nodiscard]] seqno_t safe_seq() const { return safe_seq_; }
    [[nodiscard]] seqno_t min_hs() const;
    [[nodiscard]] seqno_t max_hs() const;

    [[nodiscard]] iterator begin() const { return msg_index_->begin(); }
    [[nodiscard]] iterator end() const { return msg_index_->end(); }

    [[nodiscard]] bool is_safe(iterator i) const
    {
        return InputMapMsgIndex::key(i).seq() <= safe_seq_;
    }
    [[nodiscard]] bool is_agreed(iterator i) const
    {
        return InputMapMsgIndex::key(i).seq() <= aru_seq_;
    }
    [[nodiscard]] bool is_fifo(iterator i) const
    {
        const InputMapMsgKey& k(InputMapMsgIndex::key(i));
        return k.seq() < node_index_->at(k.index()).range().lu();
    }

    // For the tests and the status dump.
    [[nodiscard]] size_t node_count() const { return node_index_->size(); }
    [[nodiscard]] size_t msg_index_size() const { return msg_index_->size(); }
    [[nodiscard]] size_t recovery_index_size() const { return recovery_index_->size(); }
    [[nodiscard]] bool in_recovery(size_t index, seqno_t seq) const
    {
        return recovery_index_->find(InputMapMsgKey(index, seq)) != recovery_index_->end();
    }

    friend std::ostream& operator<<(std::ostream& os, const InputMap& im);

private:
    void update_aru();
    bool present(size_t index, seqno_t seq) const;

    seqno_t                            safe_seq_;
    seqno_t                            aru_seq_;
    std::unique_ptr<InputMapNodeIndex> node_index_;
    std::unique_ptr<InputMapMsgIndex>  msg_index_;
    std::unique_ptr<InputMapMsgIndex>  recovery_index_;
    Datagram const                     empty_rb_; // payload shared by every filler
};

} // namespace evs
} // namespace tessel

#endif // TESSEL_EVS_INPUT_MAP2_HPP
