// tessel::evs::Proto: the EVS layer of the protocol stack, between the primary
// component above and the group multicast transport below.  It turns the transport's
// point-to-point delivery into agreed membership views and reliable, totally ordered
// delivery.
//
// The machine owns its node records, input map, install message, queues and timers; the
// layers above and below are not owned.  It has no thread and no lock of its own: every
// call (construction, connect/close, handle_down/up, handle_timers, set_param) is made
// with the event loop's network mutex held, and re-enters only through the layers it
// calls synchronously.  Every "now" comes from Date::monotonic(), so the simulated
// clock drives it in tests.
//
// The code is split by phase: construction, settings and state changes in
// evs_proto.cpp; receive dispatch, timers, status and the dump in evs_proto_recv.cpp;
// sending, retransmission and recovery in evs_proto_send.cpp; receipt and delivery of
// user messages in evs_proto_deliver.cpp; membership steps in evs_proto_handlers.cpp.
#ifndef TESSEL_EVS_PROTO_HPP
#define TESSEL_EVS_PROTO_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "evs_consensus.hpp"
#include "evs_input_map2.hpp"
#include "evs_message2.hpp"
#include "evs_node.hpp"
#include "ov_config.hpp"
#include "ov_date.hpp"
#include "ov_histogram.hpp"
#include "ov_stats.hpp"
#include "ov_status.hpp"
#include "ov_uri.hpp"
#include "tessel/protolay.hpp"

namespace tessel {
namespace evs {

// Where an install or gap message was asked for; printed in debug lines only.
struct Caller {
    Caller(const char* file, int line) : file_(file), line_(line) {}
    const char* file_;
    int         line_;
};

#define EVS_CALLER tessel::evs::Caller(__FILE__, __LINE__)

class Proto : public Protolay {
public:
    enum State {
        S_CLOSED      = 0,
        S_JOINING     = 1,
        S_LEAVING     = 2,
        S_GATHER      = 3,
        S_INSTALL     = 4,
        S_OPERATIONAL = 5,
        S_MAX         = 6
    };
    enum Timer { T_INACTIVITY = 0, T_RETRANS = 1, T_INSTALL = 2, T_STATS = 3 };
    enum DebugFlags {
        D_STATE         = 1 << 0,
        D_TIMERS        = 1 << 1,
        D_CONSENSUS     = 1 << 2,
        D_USER_MSGS     = 1 << 3,
        D_DELEGATE_MSGS = 1 << 4,
        D_GAP_MSGS      = 1 << 5,
        D_JOIN_MSGS     = 1 << 6,
        D_INSTALL_MSGS  = 1 << 7,
        D_LEAVE_MSGS    = 1 << 8,
        D_FOREIGN_MSGS  = 1 << 9,
        D_RETRANS       = 1 << 10,
        D_DELIVERY      = 1 << 11
    };
    enum InfoFlags { I_VIEWS = 1 << 0, I_STATE = 1 << 1, I_STATISTICS = 1 << 2, I_PROFILING = 1 << 3 };

    struct CausalMessage {
        CausalMessage(uint8_t user_type, seqno_t seqno, const Datagram& dg)
            : user_type_(user_type), seqno_(seqno), datagram_(dg),
              tstamp_(ov::datetime::Date::monotonic())
        {}
        uint8_t            user_type_;
        seqno_t            seqno_;
        Datagram           datagram_;
        ov::datetime::Date tstamp_;
    };

    class out_queue {
    public:
        static const size_t max_outbound_bytes = 1 << 20;
        typedef std::pair<Datagram, ProtoDownMeta> value_type;
        out_queue() : outbound_bytes_(0), queue_() {}
        void push_back(const value_type& v)
        {
            outbound_bytes_ += v.first.len();
            queue_.push_back(v);
        }
        const value_type& front() const { return queue_.front(); }
        void pop_front()
        {
            outbound_bytes_ -= queue_.front().first.len();
            queue_.pop_front();
        }
        bool empty() const { return queue_.empty(); }
        size_t size() const { return queue_.size(); }
        size_t outbound_bytes() const { return outbound_bytes_; }
        const std::deque<value_type>& queue() const { return queue_; }
        void clear()
        {
            queue_.clear();
            outbound_bytes_ = 0;
        }

    private:
        size_t                 outbound_bytes_;
        std::deque<value_type> queue_;
    };

    struct DelayedEntry {
        enum State { S_OK = 0, S_DELAYED = 1 };
        explicit DelayedEntry(const std::string& addr)
            : addr_(addr), tstamp_(ov::datetime::Date::monotonic()), state_(S_DELAYED),
              state_change_cnt_(1)
        {}
        // A delay count rises by one per OK-to-delayed turn (at most 255) and decays
        // by one per decay period of good behaviour.
        void set_state(State st, ov::datetime::Period decay, ov::datetime::Date now)
        {
            if (st == S_DELAYED) {
                tstamp_ = now;
                if (state_ != S_DELAYED && state_change_cnt_ < 255) ++state_change_cnt_;
            } else if (tstamp_ + decay < now && state_change_cnt_ > 0) {
                --state_change_cnt_;
                tstamp_ = now;
            }
            state_ = st;
        }
        std::string        addr_;
        ov::datetime::Date tstamp_;
        State              state_;
        size_t             state_change_cnt_;
    };

    typedef std::multimap<ov::datetime::Date, Timer> TimerList;
    typedef std::map<UUID, DelayedEntry>             DelayedList;

    // rst_view: null, or the restored last primary view.  Throws for a setting that is
    // not registered, does not convert or is out of range.
    Proto(ov::Config& conf, const UUID& my_uuid, SegmentId segment, const ov::URI& uri,
          size_t mtu = SIZE_MAX, const View* rst_view = nullptr);
    ~Proto() override;
    Proto(const Proto&) = delete;
    Proto& operator=(const Proto&) = delete;

    // ---- Protolay ----
    void connect(bool first) override;
    void close(bool force = false) override;
    void close(const UUID& uuid) override;
    int  handle_down(Datagram& dg, const ProtoDownMeta& dm) override;
    void handle_up(const void* id, const Datagram& rb, const ProtoUpMeta& um) override;
    void handle_stable_view(const View& view) override;
    void handle_get_status(ov::Status& status) const override;
    ov::datetime::Date handle_timers() override;
    bool set_param(const std::string& key, const std::string& value,
                   sync_param_cb_t& sync_param_cb) override;

    // ---- state ----
    void shift_to(State s, bool send_j = true);
    State state() const { return state_; }
    static std::string to_string(State s);
    std::string self_string() const;
    const UUID& uuid() const { return my_uuid_; }
    const View& current_view() const { return current_view_; }
    const View& previous_view() const { return previous_view_; }
    size_t known_size() const { return known_.size(); }
    const NodeMap& known() const { return known_; }
    const InputMap& input_map() const { return *input_map_; }
    bool is_output_empty() const { return output_.empty(); }
    size_t mtu() const { return mtu_; }
    int version() const { return version_; }
    int debug_mask() const { return debug_mask_; }
    int info_mask() const { return info_mask_; }
    ov::datetime::Period suspect_timeout() const { return suspect_timeout_; }
    ov::datetime::Period inactive_timeout() const { return inactive_timeout_; }
    const TimerList& timers() const { return timers_; }

    // ---- receive dispatch (evs_proto_recv.cpp) ----
    // Reads one message from rb's readable bytes into msg; returns the datagram offset
    // past it.  Throws the reader's exceptions.
    static size_t unserialize_message(const UUID& source, const Datagram& rb, Message* msg);
    void handle_msg(const Message& msg, const Datagram& rb = Datagram(), bool direct = true);

    // ---- timers and statistics (evs_proto_recv.cpp) ----
    ov::datetime::Date next_expiration(Timer t) const;
    void reset_timer(Timer t);
    void cancel_timer(Timer t);
    void handle_stats_timer();
    void isolate(ov::datetime::Period period);
    std::string stats() const;
    void reset_stats();

    // ---- membership helpers ----
    bool is_all_suspected(const UUID& uuid) const;
    bool is_msg_from_previous_view(const Message& msg) const;
    // A join or install from a gathering partner that takes this node in now.
    bool gathers_with_this_node(const Message& msg) const;
    void setall_committed(bool val);
    void setall_installed(bool val);
    bool is_all_committed() const;
    bool is_all_installed() const;
    void set_inactive(const UUID& uuid);

    // ---- protocol steps of the sending, retransmission, membership and delivery
    // paths (evs_proto_send.cpp, evs_proto_deliver.cpp, evs_proto_handlers.cpp) ----
    // Sending (evs_proto_send.cpp).
    int  send_user(seqno_t win);
    int  send_user(Datagram& dg, uint8_t user_type, Order order, seqno_t win,
                   seqno_t up_to_seqno, size_t n_aggregated = 1);
    void complete_user(seqno_t high_seq);
    size_t aggregate_len() const;
    bool is_flow_control(seqno_t seq, seqno_t win) const;
    bool request_user_msg_feedback(const Datagram& dg) const;
    // Passes dg to the layer below; drops it (answering 0) while isolated.
    int  send_down(Datagram& dg, const ProtoDownMeta& dm);
    int  send_delegate(Datagram& dg, const UUID& target);

    // Retransmission and recovery (evs_proto_send.cpp).
    // Asks target for origin's missing numbers within range.  False when the target's
    // request stamp was left alone: origin unknown or without an index, or the rate
    // limit held the request back.  again: target was already asked in this round of
    // requests, so the rate limit, which spaces the rounds, does not apply.
    bool request_retrans(const UUID& target, const UUID& origin, const Range& range,
                         bool again = false);
    void send_request_retrans_gap(const UUID& target, const UUID& origin, const Range& range);
    bool gap_rate_limit(const UUID& target, const Range& range) const;
    void request_missing();
    void retrans_missing();
    void retrans_leaves(const MessageNodeList& node_list);
    void resend(const UUID& gap_source, const Range& range);
    void recover(const UUID& gap_source, const UUID& range_uuid, const Range& range);

    // Delivery (evs_proto_deliver.cpp).
    void deliver_finish(const InputMapMsg& msg);
    void validate_reg_msg(const UserMessage& msg);
    void deliver_causal(uint8_t user_type, seqno_t seqno, const Datagram& dg);
    seqno_t update_im_safe_seq(size_t index, seqno_t seq);
    bool update_im_safe_seqs(const MessageNodeList& node_list);

    // Membership (evs_proto_handlers.cpp).
    void populate_node_list(MessageNodeList* node_list) const;
    const JoinMessage* create_join();
    bool join_rate_limit() const;
    void set_join(const JoinMessage& jm, const UUID& source);
    void set_leave(const LeaveMessage& lm, const UUID& source);
    void check_suspects(const UUID& source, const MessageNodeList& nl);
    void cross_check_inactives(const UUID& source, const MessageNodeList& nl);
    void check_unseen();
    void check_nil_view_id();
    void asymmetry_elimination();
    bool is_representative(const UUID& uuid) const;
    bool is_inactive(const UUID& uuid) const;
    size_t n_operational() const;
    void send_install(const Caller& caller);
    // A join or install from a peer is believed only when its node list is sound:
    // it names its source as operational in the source's view, a join of this view
    // names this node in it, and every entry of this view names a member of it.
    bool is_membership_msg_sound(const Message& msg) const;
    // Failure detection.
    void check_inactive();
    void send_delayed_list();
    void cleanup_evicted();

    void send_join(bool handle = true);
    void send_leave(bool handle = true);
    void send_gap(const Caller& caller, const UUID& range_uuid, const ViewId& source_view_id,
                  const Range& range, bool commit = false, bool resent = false);
    void handle_foreign(const Message& msg);
    void handle_user(const UserMessage& msg, NodeMap::iterator ii, const Datagram& rb);
    void handle_delegate(const DelegateMessage& msg, NodeMap::iterator ii, const Datagram& rb);
    void handle_gap(const GapMessage& msg, NodeMap::iterator ii);
    void handle_join(const JoinMessage& msg, NodeMap::iterator ii);
    void handle_install(const InstallMessage& msg, NodeMap::iterator ii);
    void handle_leave(const LeaveMessage& msg, NodeMap::iterator ii);
    void handle_user_from_different_view(NodeMap::iterator ii, const UserMessage& msg);
    // A member operates in the view being installed (msg, one of its messages of that
    // view, shows it): the installation is over, this node installs the view too.
    void install_seen_in_use(const Message& msg);
    void handle_delayed_list(const DelayedListMessage& msg, NodeMap::iterator ii);
    void handle_retrans_timer();
    void handle_inactivity_timer();
    void handle_install_timer();
    void deliver();
    void deliver_local(bool trans = false);
    void deliver_trans();
    void deliver_trans_view(const InstallMessage& im, const View& curr_view);
    void deliver_reg_view(const InstallMessage& im, const View& prev_view);
    void deliver_empty_view();
    void cleanup_foreign(const InstallMessage& im);
    void cleanup_views();
    void cleanup_joins();

    friend std::ostream& operator<<(std::ostream& os, const Proto& p);
    friend struct ProtoAccess; // tests

private:
    void check_settings_on_construction(const ov::URI& uri);
    void write_settings_back();
    void handle_evict_param(const std::string& value);
    bool is_version_change_allowed() const;

    // Entry actions of shift_to.
    void enter_gather(State prev, bool send_j);
    void enter_install();
    void enter_operational();
    void enter_closed();

    TimerList            timers_;
    int                  version_;
    int                  debug_mask_;
    int                  info_mask_;
    ov::datetime::Date   last_stats_report_;
    bool                 collect_stats_;
    ov::Histogram        hs_agreed_;
    ov::Histogram        hs_safe_;
    ov::Histogram        hs_local_causal_;
    ov::Stats            safe_deliv_latency_;
    int64_t              send_queue_s_;
    int64_t              n_send_queue_s_;
    std::vector<int64_t> sent_msgs_;
    int64_t              retrans_msgs_;
    int64_t              recovered_msgs_;
    std::vector<int64_t> recvd_msgs_;
    std::vector<int64_t> delivered_msgs_;
    bool                 delivering_;
    UUID                 my_uuid_;
    SegmentId            segment_;
    NodeMap              known_;
    NodeMap::iterator    self_i_;
    ov::datetime::Period view_forget_timeout_;
    ov::datetime::Period inactive_timeout_;
    ov::datetime::Period suspect_timeout_;
    ov::datetime::Period inactive_check_period_;
    ov::datetime::Period retrans_period_;
    ov::datetime::Period install_timeout_;
    ov::datetime::Period join_retrans_period_;
    ov::datetime::Period stats_report_period_;
    ov::datetime::Period causal_keepalive_period_;
    ov::datetime::Period delay_margin_;
    ov::datetime::Period delayed_keep_period_;
    ov::datetime::Date   last_inactive_check_;
    ov::datetime::Date   last_causal_keepalive_;
    View                 current_view_;
    View                 previous_view_;
    std::map<ViewId, ov::datetime::Date> previous_views_;
    std::map<ViewId, ov::datetime::Date> gather_views_;
    std::unique_ptr<InputMap>            input_map_;
    std::deque<CausalMessage>            causal_queue_;
    Consensus                            consensus_;
    ov::datetime::Date                   last_sent_join_tstamp_;
    std::unique_ptr<InstallMessage>      install_message_;
    uint32_t                             max_view_id_seq_;
    uint32_t                             attempt_seq_;
    bool                                 new_view_logged_;
    int                                  max_install_timeouts_;
    int                                  install_timeout_count_;
    int64_t                              fifo_seq_;
    seqno_t                              last_sent_;
    int64_t                              send_window_;
    int64_t                              user_send_window_;
    size_t                               bytes_since_request_user_msg_feedback_;
    out_queue                            output_;
    std::vector<uint8_t>                 send_buf_;
    size_t                               mtu_;
    bool                                 use_aggregate_;
    State                                state_;
    int                                  shift_to_rfcnt_;
    bool                                 pending_leave_;
    ov::datetime::Date                   isolation_end_;
    DelayedList                          delayed_list_;
    size_t                               auto_evict_;
};

std::ostream& operator<<(std::ostream& os, const Proto& p);

// Debug lines of one debug flag; written only when the flag is set and debug logging
// admits them.
#define evs_log_debug(mask)                                                              \
    if (!(debug_mask_ & (mask))) {                                                       \
    } else                                                                               \
        log_debug << self_string() << ": "

#define evs_log_info(mask)                                                               \
    if (!(info_mask_ & (mask))) {                                                        \
    } else                                                                               \
        log_info << self_string() << ": "

} // namespace evs
} // namespace tessel

#endif // TESSEL_EVS_PROTO_HPP
