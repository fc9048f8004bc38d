// EVS protocol machine: construction from the settings, run-time setting changes,
// state changes with their entry actions, connect, close and destruction.
#include "evs_proto.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>

#include "ov_convert.hpp"
#include "ov_logger.hpp"
#include "tessel/conf.hpp"

namespace tessel {
namespace evs {

namespace {

using ov::datetime::Date;
using ov::datetime::Period;

// Runs one node's membership life cycle: it reads and range-checks timeouts and windows, then
// moves between closed, joining, gathering, installing, operational and leaving. State changes
// pass through shift_to, which checks a transition table and calls an entry action; that action
// assigns state_ itself, at the point where its own steps need the new value. A round runs from
// enter_gather, which flushes queued output and clears the per-node flags, through enter_install
// to enter_operational, which finishes delivery in the old view before replacing it. known_,
// current_view_, input_map_ and install_message_ are shared by these steps, so their order
// matters. Settings changed at run time update the member, the configuration and, where needed,
// the running timer.
const char* const hist_bounds =
    "0.0,0.0001,0.00031623,0.001,0.0031623,0.01,0.031623,0.1,0.31623,1.,3.1623,10.,31.623";

// Serves as the upper limit for periods that have no real maximum, so check_range can be used for
// them too.
Period period_max() { return Period(std::numeric_limits<long long>::max()); }

Period parse_period(const std::string& text) { return Period(text); }

} // namespace

// self_i_ starts as known_.end() and is valid only after the insertion in the body, so nothing
// before that may dereference it. The sequence counters start at -1, meaning nothing sent yet: the
// first pre-increment of fifo_seq_ gives 0. The initial transitional view continues after a
// restored one: if rst_view has sequence 7, this node starts in sequence 8, and without rst_view
// it starts at 0.
Proto::Proto(ov::Config& conf, const UUID& my_uuid, SegmentId segment, const ov::URI& uri,
             size_t mtu, const View* rst_view)
    : Protolay(conf), timers_(), version_(0), debug_mask_(0), info_mask_(0),
      last_stats_report_(), collect_stats_(true), hs_agreed_(hist_bounds),
      hs_safe_(hist_bounds), hs_local_causal_(hist_bounds), safe_deliv_latency_(),
      send_queue_s_(0), n_send_queue_s_(0), sent_msgs_(Message::num_message_types, 0),
      retrans_msgs_(0), recovered_msgs_(0), recvd_msgs_(Message::num_message_types, 0),
      delivered_msgs_(O_LOCAL_CAUSAL + 1, 0), delivering_(false), my_uuid_(my_uuid),
      segment_(segment), known_(), self_i_(known_.end()), view_forget_timeout_(),
      inactive_timeout_(), suspect_timeout_(), inactive_check_period_(), retrans_period_(),
      install_timeout_(), join_retrans_period_(), stats_report_period_(),
      causal_keepalive_period_(), delay_margin_(), delayed_keep_period_(),
      last_inactive_check_(), last_causal_keepalive_(),
      current_view_(0, ViewId(V_TRANS, my_uuid, rst_view ? rst_view->id().seq() + 1 : 0)),
      previous_view_(-1, ViewId(V_NONE, UUID::nil(), 0)), previous_views_(), gather_views_(),
      input_map_(new InputMap()), causal_queue_(),
      consensus_(*this, known_, *input_map_, current_view_), last_sent_join_tstamp_(),
      install_message_(), max_view_id_seq_(0), attempt_seq_(1), new_view_logged_(false),
      max_install_timeouts_(0), install_timeout_count_(0), fifo_seq_(-1), last_sent_(-1),
      send_window_(0), user_send_window_(0), bytes_since_request_user_msg_feedback_(0),
      output_(), send_buf_(), mtu_(mtu), use_aggregate_(true), state_(S_CLOSED),
      shift_to_rfcnt_(0), pending_leave_(false), isolation_end_(), delayed_list_(),
      auto_evict_(0)
{
    // Must come first: the version logged below and the values written back are the ones read
    // here.
    check_settings_on_construction(uri);
    last_stats_report_ = Date::monotonic();
    safe_deliv_latency_.clear();
    last_inactive_check_   = Date::monotonic();
    last_causal_keepalive_ = last_inactive_check_;

    log_info << "EVS version " << version_;
    // Makes the configuration show the values in effect, including defaults and those derived from
    // other settings.
    write_settings_back();

    // The node is a member of its own map from the start, and self_i_ is kept so that later code
    // reaches its own record without a lookup.
    self_i_ = known_.insert_unique(std::make_pair(my_uuid_, Node(*this)));
    NodeMap::value(self_i_).set_index(0);
    // One slot, matching index 0 given to this node just above. The number of slots and the node
    // indexes have to agree, here and again in enter_operational.
    input_map_->reset(1);
    current_view_.add_member(my_uuid_, segment_);
    // The restored view is recorded as a previous one, so is_msg_from_previous_view recognises
    // messages that still carry its id.
    if (rst_view != nullptr) {
        previous_view_ = *rst_view;
        previous_views_.insert(std::make_pair(rst_view->id(), Date::monotonic()));
    }
    // SIZE_MAX stands for no limit and is not a size that could be reserved.
    if (mtu != SIZE_MAX) send_buf_.reserve(mtu);
}

// The settings in their table order, so a range that depends on another setting uses
// the value already read.
void Proto::check_settings_on_construction(const ov::URI& uri)
{
    ov::Config& c(conf_);
    version_ = check_range(Conf::EvsVersion, param<int>(c, uri, Conf::EvsVersion, "0"), 0, 2);
    // Both masks are parsed as hexadecimal, so a setting of "10" means 16, a single bit, and not
    // ten.
    debug_mask_ = param<int>(c, uri, Conf::EvsDebugLogMask, "0x1", std::hex);
    info_mask_  = param<int>(c, uri, Conf::EvsInfoLogMask, "0x0", std::hex);
    view_forget_timeout_ = check_range(
        Conf::EvsViewForgetTimeout,
        param<Period>(c, uri, Conf::EvsViewForgetTimeout, Defaults::EvsViewForgetTimeout),
        parse_period(Defaults::EvsViewForgetTimeoutMin), period_max());
    inactive_timeout_ = check_range(
        Conf::EvsInactiveTimeout,
        param<Period>(c, uri, Conf::EvsInactiveTimeout, Defaults::EvsInactiveTimeout),
        parse_period(Defaults::EvsInactiveTimeoutMin), period_max());
    suspect_timeout_ = check_range(
        Conf::EvsSuspectTimeout,
        param<Period>(c, uri, Conf::EvsSuspectTimeout, Defaults::EvsSuspectTimeout),
        parse_period(Defaults::EvsSuspectTimeoutMin), period_max());
    // Bounded by half the suspect timeout, so that a silent node is looked at more than once
    // before it would be suspected. With a suspect timeout of 6 s the bound is 3 s plus one unit.
    // This needs suspect_timeout_ to be read already.
    inactive_check_period_ = check_range(
        Conf::EvsInactiveCheckPeriod,
        param<Period>(c, uri, Conf::EvsInactiveCheckPeriod, Defaults::EvsInactiveCheckPeriod),
        Period(0), suspect_timeout_ / 2 + 1);
    // The keepalive setting fills retrans_period_. Its bound is a third of the suspect timeout,
    // which leaves room for several keepalives before a quiet but living node reaches that
    // timeout: with 6 s, the bound is 2 s plus one unit.
    retrans_period_ = check_range(
        Conf::EvsKeepalivePeriod,
        param<Period>(c, uri, Conf::EvsKeepalivePeriod, Defaults::EvsRetransPeriod),
        parse_period(Defaults::EvsRetransPeriodMin), suspect_timeout_ / 3 + 1);
    // The default is computed and not a constant: an inactive timeout of 15 s gives an install
    // timeout of 7.5 s. The range is derived as well, from the retransmission period up to the
    // inactive timeout, so both must be known here.
    install_timeout_ = check_range(
        Conf::EvsInstallTimeout,
        param<Period>(c, uri, Conf::EvsInstallTimeout, ov::to_string(inactive_timeout_ / 2)),
        retrans_period_, inactive_timeout_ + 1);
    join_retrans_period_ = check_range(
        Conf::EvsJoinRetransPeriod,
        param<Period>(c, uri, Conf::EvsJoinRetransPeriod, Defaults::EvsJoinRetransPeriod),
        parse_period(Defaults::EvsRetransPeriodMin), period_max());
    stats_report_period_ = check_range(
        Conf::EvsStatsReportPeriod,
        param<Period>(c, uri, Conf::EvsStatsReportPeriod, Defaults::EvsStatsReportPeriod),
        parse_period(Defaults::EvsStatsReportPeriodMin), period_max());
    // Not read from the configuration here: it starts equal to the retransmission period. A later
    // run-time change of one does not alter the other.
    causal_keepalive_period_ = retrans_period_;
    delay_margin_ = param<Period>(c, uri, Conf::EvsDelayMargin, Defaults::EvsDelayMargin);
    delayed_keep_period_ =
        param<Period>(c, uri, Conf::EvsDelayedKeepPeriod, Defaults::EvsDelayedKeepPeriod);
    max_install_timeouts_ = check_range(
        Conf::EvsMaxInstallTimeouts,
        param<int>(c, uri, Conf::EvsMaxInstallTimeouts, Defaults::EvsMaxInstallTimeouts), 0,
        INT_MAX);
    send_window_ = check_range(Conf::EvsSendWindow,
                               param<long>(c, uri, Conf::EvsSendWindow, Defaults::EvsSendWindow),
                               ov::from_string<long>(Defaults::EvsSendWindowMin), LONG_MAX);
    // The user window may not exceed the total send window, hence the limit built from
    // send_window_, which has to be read before it. With a send window of 4 the limit passed is 5.
    user_send_window_ = check_range(
        Conf::EvsUserSendWindow,
        param<long>(c, uri, Conf::EvsUserSendWindow, Defaults::EvsUserSendWindow),
        ov::from_string<long>(Defaults::EvsUserSendWindowMin),
        static_cast<long>(send_window_ + 1));
    use_aggregate_ = param<bool>(c, uri, Conf::EvsUseAggregate, "true");
    auto_evict_ = param<unsigned long>(c, uri, Conf::EvsAutoEvict, Defaults::EvsAutoEvict);
}

// Writes the parsed and checked members, not the original texts. The masks go out in hexadecimal
// because they are read back in hexadecimal; a decimal 16 would be read as 22.
void Proto::write_settings_back()
{
    conf_.set(Conf::EvsVersion, ov::to_string(version_));
    conf_.set(Conf::EvsViewForgetTimeout, ov::to_string(view_forget_timeout_));
    conf_.set(Conf::EvsSuspectTimeout, ov::to_string(suspect_timeout_));
    conf_.set(Conf::EvsInactiveTimeout, ov::to_string(inactive_timeout_));
    conf_.set(Conf::EvsKeepalivePeriod, ov::to_string(retrans_period_));
    conf_.set(Conf::EvsInactiveCheckPeriod, ov::to_string(inactive_check_period_));
    conf_.set(Conf::EvsJoinRetransPeriod, ov::to_string(join_retrans_period_));
    conf_.set(Conf::EvsInstallTimeout, ov::to_string(install_timeout_));
    conf_.set(Conf::EvsStatsReportPeriod, ov::to_string(stats_report_period_));
    conf_.set(Conf::EvsCausalKeepalivePeriod, ov::to_string(causal_keepalive_period_));
    conf_.set(Conf::EvsSendWindow, ov::to_string(send_window_));
    conf_.set(Conf::EvsUserSendWindow, ov::to_string(user_send_window_));
    conf_.set(Conf::EvsUseAggregate, use_aggregate_ ? "true" : "false");
    conf_.set(Conf::EvsDebugLogMask, ov::to_string(debug_mask_, std::hex));
    conf_.set(Conf::EvsInfoLogMask, ov::to_string(info_mask_, std::hex));
    conf_.set(Conf::EvsMaxInstallTimeouts, ov::to_string(max_install_timeouts_));
    conf_.set(Conf::EvsDelayMargin, ov::to_string(delay_margin_));
    conf_.set(Conf::EvsDelayedKeepPeriod, ov::to_string(delayed_keep_period_));
    conf_.set(Conf::EvsAutoEvict, ov::to_string(auto_evict_));
}

// Sends nothing and changes no state: queued output is simply dropped. An orderly departure has to
// go through close before destruction.
Proto::~Proto()
{
    output_.clear();
    install_message_.reset();
}

// ---- run-time settings -------------------------------------------------------------------

namespace {

// A timer re-armed after a setting change.  Nothing is armed in CLOSED, and JOINING
// has no retransmission timer, so those changes take effect when the timer is next
// armed instead of asking for an expiry the state cannot have.
bool rearm_allowed(Proto::State s, Proto::Timer t)
{
    if (s == Proto::S_CLOSED) return false;
    if (t == Proto::T_RETRANS && s == Proto::S_JOINING) return false;
    return true;
}

} // namespace

// Returns true once a key has been handled and false for a key it does not know. Each value is
// parsed and checked before it is assigned, so if either step throws, the member and the
// configuration both keep their old values. The configuration receives the member's own text form,
// not the caller's string.
bool Proto::set_param(const std::string& key, const std::string& value, sync_param_cb_t&)
{
    // Restarts a running timer so that a new period counts from now and not only after the old
    // expiry. States without such a timer are left alone by rearm_allowed.
    auto rearm = [this](Timer t) {
        if (rearm_allowed(state_, t)) reset_timer(t);
    };

    if (key == Conf::EvsVersion) {
        // The version in use belongs to the installed view, so changing version_ alone does not
        // switch the group. A new gather round is started below, and enter_operational takes the
        // version from the resulting install message.
        int const v = check_range(key, ov::from_string<int>(value), 0, 2);
        version_ = v;
        conf_.set(key, ov::to_string(version_));
        // CLOSED and LEAVING cannot gather: the value is used from the next join on.
        if (state_ != S_CLOSED && state_ != S_LEAVING) shift_to(S_GATHER, true);
        return true;
    }
    if (key == Conf::EvsSendWindow) {
        // The current user window is the lower limit, which keeps the user window within the send
        // window. Order matters when both change: going from send 4 and user 2 to send 8 and user
        // 6, the send window has to be raised first, because 6 is beyond what a send window of 4
        // permits. When lowering both, the user window goes first.
        send_window_ = check_range(key, ov::from_string<long>(value),
                                   static_cast<long>(user_send_window_), LONG_MAX);
        conf_.set(key, ov::to_string(send_window_));
        return true;
    }
    if (key == Conf::EvsUserSendWindow) {
        user_send_window_ = check_range(key, ov::from_string<long>(value),
                                        ov::from_string<long>(Defaults::EvsUserSendWindowMin),
                                        static_cast<long>(send_window_ + 1));
        conf_.set(key, ov::to_string(user_send_window_));
        return true;
    }
    if (key == Conf::EvsMaxInstallTimeouts) {
        max_install_timeouts_ = check_range(key, ov::from_string<int>(value), 0, INT_MAX);
        conf_.set(key, ov::to_string(max_install_timeouts_));
        return true;
    }
    if (key == Conf::EvsStatsReportPeriod) {
        stats_report_period_ = check_range(key, parse_period(value),
                                           parse_period(Defaults::EvsStatsReportPeriodMin),
                                           period_max());
        conf_.set(key, ov::to_string(stats_report_period_));
        rearm(T_STATS);
        return true;
    }
    if (key == Conf::EvsInfoLogMask) {
        info_mask_ = ov::from_string<int>(value, std::hex);
        conf_.set(key, ov::to_string(info_mask_, std::hex));
        return true;
    }
    if (key == Conf::EvsDebugLogMask) {
        debug_mask_ = ov::from_string<int>(value, std::hex);
        conf_.set(key, ov::to_string(debug_mask_, std::hex));
        return true;
    }
    if (key == Conf::EvsSuspectTimeout) {
        suspect_timeout_ = check_range(key, parse_period(value),
                                       parse_period(Defaults::EvsSuspectTimeoutMin), period_max());
        conf_.set(key, ov::to_string(suspect_timeout_));
        rearm(T_INACTIVITY);
        return true;
    }
    if (key == Conf::EvsInactiveTimeout) {
        inactive_timeout_ = check_range(key, parse_period(value),
                                        parse_period(Defaults::EvsInactiveTimeoutMin),
                                        period_max());
        conf_.set(key, ov::to_string(inactive_timeout_));
        rearm(T_INACTIVITY);
        return true;
    }
    if (key == Conf::EvsKeepalivePeriod) {
        retrans_period_ = check_range(key, parse_period(value),
                                      parse_period(Defaults::EvsRetransPeriodMin), period_max());
        conf_.set(key, ov::to_string(retrans_period_));
        rearm(T_RETRANS);
        return true;
    }
    if (key == Conf::EvsCausalKeepalivePeriod) {
        causal_keepalive_period_ = check_range(key, parse_period(value), Period(0), period_max());
        conf_.set(key, ov::to_string(causal_keepalive_period_));
        return true;
    }
    if (key == Conf::EvsJoinRetransPeriod) {
        // Shares T_RETRANS with the keepalive period, so that timer is the one to restart here
        // too.
        join_retrans_period_ = check_range(key, parse_period(value),
                                           parse_period(Defaults::EvsRetransPeriodMin),
                                           period_max());
        conf_.set(key, ov::to_string(join_retrans_period_));
        rearm(T_RETRANS);
        return true;
    }
    if (key == Conf::EvsInstallTimeout) {
        // The lower limit is two retransmission periods, which gives a lost message a chance to be
        // repeated before the install timer runs out. With a period of 1 s and an inactive timeout
        // of 15 s, values from 2 s to 15 s fit.
        install_timeout_ = check_range(key, parse_period(value), retrans_period_ * 2,
                                       inactive_timeout_ + 1);
        conf_.set(key, ov::to_string(install_timeout_));
        rearm(T_INSTALL);
        return true;
    }
    if (key == Conf::EvsUseAggregate) {
        use_aggregate_ = ov::from_string<bool>(value);
        conf_.set(key, use_aggregate_ ? "true" : "false");
        return true;
    }
    if (key == Conf::EvsDelayMargin) {
        delay_margin_ = parse_period(value);
        conf_.set(key, ov::to_string(delay_margin_));
        return true;
    }
    if (key == Conf::EvsDelayedKeepPeriod) {
        delayed_keep_period_ = parse_period(value);
        conf_.set(key, ov::to_string(delayed_keep_period_));
        return true;
    }
    // A command rather than a stored value: it acts on the evict list and leaves the configuration
    // untouched.
    if (key == Conf::EvsEvict) {
        handle_evict_param(value);
        return true;
    }
    if (key == Conf::EvsAutoEvict) {
        auto_evict_ = ov::from_string<unsigned long>(value);
        conf_.set(key, ov::to_string(auto_evict_));
        return true;
    }
    // These keys are known but fixed after construction, so they raise EPERM instead of returning
    // false, which would look like an unknown key.
    if (key == Conf::EvsViewForgetTimeout || key == Conf::EvsInactiveCheckPeriod) {
        ov_throw_error(EPERM) << "can't change value for '" << key << "' during runtime";
    }
    return false;
}

// A non-empty value names one node to evict; an empty value lifts all current evictions.
void Proto::handle_evict_param(const std::string& value)
{
    if (!value.empty()) {
        ov_uuid_t u;
        ov_uuid_from_string(value, u);
        UUID const uuid(u);
        log_info << "Evicting node " << uuid << " permanently from cluster";
        evict(uuid);
        // Only an operational group that contains the node needs a new round to get rid of it. In
        // other states, or for a node outside the view, the entry made by evict is enough and no
        // transition is started.
        if (state_ == S_OPERATIONAL && current_view_.is_member(uuid)) {
            shift_to(S_GATHER, true);
        }
        return;
    }
    // The ids are copied first because unevict changes the evict list, which must not be iterated
    // while that happens.
    std::vector<UUID> evicted;
    for (const auto& e : evict_list()) evicted.push_back(e.first);
    for (const UUID& uuid : evicted) {
        log_info << "unevicting " << uuid;
        unevict(uuid);
    }
}

// ---- state machine -------------------------------------------------------------------------

std::string Proto::to_string(State s)
{
    switch (s) {
    case S_CLOSED: return "CLOSED";
    case S_JOINING: return "JOINING";
    case S_LEAVING: return "LEAVING";
    case S_GATHER: return "GATHER";
    case S_INSTALL: return "INSTALL";
    case S_OPERATIONAL: return "OPERATIONAL";
    default: ov_throw_fatal << "Invalid state";
    }
    return std::string(); // not reached
}

std::string Proto::self_string() const
{
    std::ostringstream os;
    os << "evs::proto(" << my_uuid_ << ", " << to_string(state_) << ", " << current_view_.id()
       << ")";
    return os.str();
}

namespace {

// Row: from, column: to.
const bool allowed_transitions[Proto::S_MAX][Proto::S_MAX] = {
    //  CLOSED JOINING LEAVING GATHER INSTALL OPERATIONAL
    {false, true, false, false, false, false}, // CLOSED
    {false, false, true, true, false, false},  // JOINING
    {true, false, false, false, false, false}, // LEAVING
    {false, false, true, true, true, false},   // GATHER
    {false, false, false, true, false, true},  // INSTALL
    {false, false, true, true, false, false},  // OPERATIONAL
};

// Decrements the re-entrance guard when shift_to returns normally.
struct RefCountGuard {
    // Counts up at once, so the guard already holds while the entry action runs.
    explicit RefCountGuard(int& cnt) : cnt_(cnt) { ++cnt_; }
    ~RefCountGuard() { --cnt_; }
    // Has to be a reference: with a copy, shift_to_rfcnt_ would never return to 0 and the next
    // state change would be taken for a nested one.
    int& cnt_;
};

} // namespace

// The only entry to the state machine, and not re-entrant: entry actions deliver messages and
// send, and a shift_to called from inside them finds the counter above 0 and fails. send_j matters
// only for GATHER, where it decides whether a join is sent on entry.
void Proto::shift_to(State s, bool send_j)
{
    if (shift_to_rfcnt_ > 0) ov_throw_fatal << *this;
    RefCountGuard const guard(shift_to_rfcnt_);

    // The range tests come first, so the table is never indexed with an invalid target. For
    // example GATHER to OPERATIONAL is refused, since a view must pass through INSTALL, while
    // GATHER to GATHER is allowed and restarts the round.
    if (s < 0 || s >= S_MAX || !allowed_transitions[state_][s]) {
        ov_throw_fatal << "Forbidden state transition: " << to_string(state_) << " -> "
                       << (s >= 0 && s < S_MAX ? to_string(s) : std::string("?"));
    }
    // Kept because the entry actions overwrite state_, and enter_gather treats its origins
    // differently.
    State const prev = state_;
    if (s != prev && (info_mask_ & I_STATE)) {
        log_info << self_string() << ": " << " state change: " << to_string(prev) << " -> "
                 << to_string(s);
    }

    switch (s) {
    case S_CLOSED: enter_closed(); break;
    // Only the statistics timer starts here; the retransmission and install timers are first armed
    // when gathering begins.
    case S_JOINING:
        state_ = S_JOINING;
        reset_timer(T_STATS);
        break;
    // state_ is set before the timers are reset, so their expiry is worked out for LEAVING and not
    // for the state being left.
    case S_LEAVING:
        state_ = S_LEAVING;
        reset_timer(T_INACTIVITY);
        reset_timer(T_RETRANS);
        reset_timer(T_INSTALL);
        break;
    case S_GATHER: enter_gather(prev, send_j); break;
    case S_INSTALL: enter_install(); break;
    case S_OPERATIONAL: enter_operational(); break;
    default: ov_throw_fatal << "invalid state";
    }
}

// Starts or restarts a membership round. The state changes only after the flush, so that queued
// messages are still sent as part of the operational view.
void Proto::enter_gather(State prev, bool send_j)
{
    // Commit and install marks and the install message belong to one round. If they were kept,
    // is_all_committed or is_all_installed could count answers given to an earlier proposal.
    setall_committed(false);
    setall_installed(false);
    install_message_.reset();

    // Messages queued in OPERATIONAL must leave before the view is given up, so the queue is
    // emptied and any send error is fatal. From every other origin the queue has to be empty
    // already.
    if (prev == S_OPERATIONAL) {
        while (!output_.empty()) {
            int const err = send_user(-1);
            if (err != 0) {
                ov_throw_fatal << self_string() << "send_user() failed in shifto "
                               << "to S_GATHER: " << ::strerror(err);
            }
        }
    } else if (!output_.empty()) {
        ov_throw_fatal << "output_.empty() == true: ";
    }
    state_ = S_GATHER;
    // Sending the join must not move the machine on, hence the state test right after it; the
    // timers below are meant for GATHER.
    if (send_j) {
        send_join(false);
        if (state_ != S_GATHER) ov_throw_fatal << "state() == S_GATHER: ";
    }
    reset_timer(T_INACTIVITY);
    // Re-armed only when a round begins from JOINING or OPERATIONAL. Coming from GATHER or
    // INSTALL, the install timer keeps running, so repeated restarts cannot postpone its expiry
    // for ever.
    if (prev == S_JOINING || prev == S_OPERATIONAL) {
        reset_timer(T_RETRANS);
        reset_timer(T_INSTALL);
    }
}

// Needs an install message and a commit from each operational node it lists. T_INSTALL is
// deliberately not touched: it still measures the round that began in GATHER.
void Proto::enter_install()
{
    if (!install_message_) ov_throw_fatal << "install_message_ != 0: ";
    if (!is_all_committed()) ov_throw_fatal << "is_all_committed() == true: ";
    state_ = S_INSTALL;
    reset_timer(T_INACTIVITY);
    reset_timer(T_RETRANS);
}

// Closes the old view and opens the new one. Everything that depends on the old view, its indexes
// and its input map has to be delivered before they are replaced; the install message is needed
// almost to the end and is released only after the clean-up calls.
void Proto::enter_operational()
{
    if (!output_.empty()) ov_throw_fatal << "output_.empty() == true: ";
    if (!install_message_) ov_throw_fatal << "install_message_ != 0: ";
    // The message to be installed must agree with what this node itself last announced; otherwise
    // it would enter a view based on a different account of the messages received.
    const JoinMessage* own_join = NodeMap::value(self_i_).join_message();
    if (!(own_join != nullptr && consensus_.equal(*own_join, *install_message_))) {
        ov_throw_fatal << "NodeMap::value(self_i_).join_message() != 0 && "
                          "consensus_.equal( *NodeMap::value(self_i_).join_message(), "
                          "*install_message_)"
                       << ": "
                       << "install message not consistent with own join, state: " << *this;
    }
    if (!is_all_installed()) ov_throw_fatal << "is_all_installed() == true: ";

    // The order is part of the delivery guarantee: first what can still be delivered in the old
    // regular view, then the transitional view, then the remainder in it. Local causal messages
    // follow each of the two stages, and afterwards none may be waiting, because sequence numbers
    // start again in the new view.
    deliver();
    deliver_local(false);
    deliver_trans_view(*install_message_, current_view_);
    deliver_trans();
    deliver_local(true);
    if (!causal_queue_.empty()) ov_throw_fatal << "causal_queue_.empty() == true: ";

    input_map_->clear();
    if (collect_stats_) reset_stats();

    // Saved before current_view_ is overwritten; the membership comparison and the regular view
    // delivery below both use it.
    previous_view_ = current_view_;
    // The views seen while gathering are left behind: what their nodes still send from
    // them is dropped until those nodes install another view.  Not so the view a node
    // starts in (transitional, named after the node, the node alone in it) when the
    // representative never heard of that node: nobody moved on from that view, the
    // node is still in it, and the members that never heard of it either take it in
    // with its next join.  Shut out here alone, it made the members exclude each other
    // (asymmetry elimination, then mutual exclusion), and four or five nodes starting
    // together on lossy links fell apart for a minute.  A node the representative
    // listed and left out stays shut out at every member, as before.
    for (const auto& gv : gather_views_) {
        if (gv.first.type() == V_TRANS &&
            install_message_->node_list().find(gv.first.uuid()) == install_message_->node_list().end()) {
            continue;
        }
        previous_views_.insert(gv);
    }
    // The next gathering collects its own set of views.
    gather_views_.clear();

    // Compared while current_view_ still holds the old version.
    if (install_message_->version() > current_view_.version()) {
        log_info << "EVS version upgrade " << current_view_.version() << " -> "
                 << static_cast<int>(install_message_->version());
    } else if (install_message_->version() < current_view_.version()) {
        log_info << "EVS version downgrade " << current_view_.version() << " -> "
                 << static_cast<int>(install_message_->version());
    }

    current_view_ = View(install_message_->version(), install_message_->install_view_id(), false);
    // Indexes are dense over the operational nodes, in list order. With A operational, B gone and
    // C operational, A gets 0, B the invalid index and C 1, which fits an input map reset to two
    // members.
    size_t idx = 0;
    for (const auto& e : install_message_->node_list()) {
        NodeMap::iterator nmi = known_.find(e.first);
        // A node the representative lists as gone, known here only from hearsay
        // that was not taken in (handle_join), has no record and needs none.
        if (nmi == known_.end() && !e.second.operational()) continue;
        // An operational node has to have a record here, since its segment and index are taken
        // from it.
        if (!(nmi != known_.end())) {
            ov_throw_fatal << "nmi != known_.end()" << ": " << "node " << e.first
                           << " not found from known map";
        }
        if (e.second.operational()) {
            current_view_.add_member(e.first, NodeMap::value(nmi).segment());
            NodeMap::value(nmi).set_index(idx++);
        } else {
            NodeMap::value(nmi).set_index(Node::invalid_index);
        }
    }

    // Serves the log only. Because the sizes are equal, the loop can advance both iterators and
    // test just one of them for the end.
    if (previous_view_.id().type() == V_REG &&
        previous_view_.members().size() == current_view_.members().size() &&
        (info_mask_ & I_VIEWS)) {
        bool same = true;
        for (auto i = previous_view_.members().begin(), j = current_view_.members().begin();
             i != previous_view_.members().end(); ++i, ++j) {
            if (i->first != j->first) {
                same = false;
                break;
            }
        }
        if (same) {
            log_info << self_string() << ": "
                     << "subsequent views have same members, prev view " << previous_view_
                     << " current view " << current_view_;
        }
    }

    // Sized by the new membership, so it can only follow the loop that added the members.
    // last_sent_ returns to -1 along with it, as numbering restarts for each view.
    input_map_->reset(current_view_.members().size());
    last_sent_ = -1;
    // Set before the regular view is delivered, so that code called during delivery sees
    // OPERATIONAL.
    state_     = S_OPERATIONAL;

    deliver_reg_view(*install_message_, previous_view_);
    cleanup_foreign(*install_message_);
    cleanup_views();
    cleanup_joins();
    install_message_.reset();
    attempt_seq_           = 1;
    install_timeout_count_ = 0;

    // Carries the new view's id, so it has to come after current_view_ was replaced.
    send_gap(EVS_CALLER, UUID::nil(), current_view_.id(), Range(-1, -1), false);

    if (state_ != S_OPERATIONAL) ov_throw_fatal << "state() == S_OPERATIONAL: ";
    reset_timer(T_INACTIVITY);
    reset_timer(T_RETRANS);
    // The round has ended, so its install timer must not fire into the operational view.
    cancel_timer(T_INSTALL);
    new_view_logged_ = false;
}

// Leaves the group from LEAVING only. It repeats the delivery order of enter_operational, but with
// an install message made up locally, as no other node takes part in this last view. state_
// becomes CLOSED at the very end, so all deliveries still run in LEAVING.
void Proto::enter_closed()
{
    if (state_ != S_LEAVING) ov_throw_fatal << "state() == S_LEAVING: ";

    deliver();
    deliver_local(false);
    // Clears the mark on all nodes and then sets it on this one, matching the single-member list
    // built below.
    setall_installed(false);
    NodeMap::value(self_i_).set_installed(true);

    // The view this node leaves into, seen by nobody else.
    const Node& self(NodeMap::value(self_i_));
    MessageNodeList node_list;
    node_list.insert_unique(std::make_pair(
        my_uuid_, MessageNode(true, false, self.segment(), false, -1, current_view_.id(),
                              input_map_->safe_seq(self.index()),
                              input_map_->range(self.index()))));
    // Passed to the local delivery and clean-up calls only, never sent from here. The sequence
    // goes one past the current view: leaving view 4 gives 5.
    InstallMessage const im(0, my_uuid_, current_view_.id(),
                            ViewId(V_REG, my_uuid_, current_view_.id().seq() + 1),
                            input_map_->safe_seq(), input_map_->aru_seq(), ++fifo_seq_,
                            node_list);

    deliver_trans_view(im, current_view_);
    deliver_trans();
    deliver_local(true);
    if (!causal_queue_.empty()) ov_throw_fatal << "causal_queue_.empty() == true: ";

    if (collect_stats_) reset_stats();
    // Comes after the last transitional messages, so that the empty membership is the final thing
    // delivered.
    deliver_empty_view();
    cleanup_foreign(im);
    cleanup_views();
    // With no timer left, nothing can expire in CLOSED; rearm_allowed keeps to the same rule for
    // setting changes.
    timers_.clear();
    state_ = S_CLOSED;
}

// ---- connect, close, stable view --------------------------------------------------------

void Proto::connect(bool first)
{
    // Has to precede the join, so that the join is sent in JOINING. The table permits this only
    // from CLOSED, so connecting twice is fatal.
    shift_to(S_JOINING, true);
    send_join(first);
}

void Proto::close(bool)
{
    log_debug << self_string() << " closing in state " << static_cast<int>(state_);
    // Already leaving or closed: the facade may close twice.
    if (state_ == S_LEAVING || state_ == S_CLOSED) return;
    // A round in progress is finished first. INSTALL has no direct transition to LEAVING, so the
    // wish to leave is only noted here.
    if (state_ == S_GATHER || state_ == S_INSTALL) {
        // Sent once the view is installed.
        pending_leave_ = true;
        return;
    }
    // The state changes before the leave message goes out, and the pending mark is cleared because
    // the request has now been carried out.
    shift_to(S_LEAVING, true);
    send_leave(true);
    pending_leave_ = false;
}

// Works on another node, not on this one: set_inactive treats this node's own id as fatal.
void Proto::close(const UUID& uuid) { set_inactive(uuid); }

void Proto::handle_stable_view(const View& view) { set_stable_view(view); }

// ---- membership helpers --------------------------------------------------------------------

bool Proto::is_all_suspected(const UUID& uuid) const
{
    // Needs agreement from every node still taken as operational. A node without a join message,
    // or whose join does not list uuid, counts as not suspecting it. With three operational nodes
    // of which two suspect uuid, the result is false.
    for (const auto& e : known_) {
        const Node& n(e.second);
        if (!n.operational()) continue;
        const JoinMessage* jm(n.join_message());
        if (jm == nullptr) return false;
        auto const i = jm->node_list().find(uuid);
        if (i == jm->node_list().end() || !i->second.suspected()) return false;
    }
    return true;
}

// A view named while gathering is taken as over once a view is installed, whether or
// not its nodes came along: what they still send from it is a verdict of the round
// before (excluding this node, or naming nodes gone since), dropped until they install
// a view of their own.  Not so a join or install from a node that this node takes as
// operational in its gathering (it learnt of it from the others' joins) and that takes
// this node as operational in the view it is in now: that sender has heard this node
// since the installation and gathers with it.  Dropped, the join this node waits for
// never counts, only the asymmetry elimination and the install timer end the round, and
// the nodes left out of an installation and the node that left them out fell apart
// again round after round.
bool Proto::gathers_with_this_node(const Message& msg) const
{
    if (msg.type() != Message::EVS_T_JOIN && msg.type() != Message::EVS_T_INSTALL) return false;
    auto const src = known_.find(msg.source());
    if (src == known_.end() || !NodeMap::value(src).operational()) return false;
    // The sender must list this node as operational in exactly the current view. An entry with an
    // older view id only shows that it heard this node before the last installation, which is not
    // enough.
    auto const self = msg.node_list().find(my_uuid_);
    return self != msg.node_list().end() && self->second.operational() &&
           self->second.view_id() == current_view_.id();
}

bool Proto::is_msg_from_previous_view(const Message& msg) const
{
    // Two independent tests. A message carrying a recorded previous view is dropped unless its
    // sender gathers with this node; even then it goes on to the second test.
    auto const pv = previous_views_.find(msg.source_view_id());
    if (pv != previous_views_.end() && !gathers_with_this_node(msg)) {
        evs_log_debug(D_FOREIGN_MSGS) << " message " << msg << " from previous view "
                                      << pv->first;
        return true;
    }
    // Catches current members still using an older view that was never recorded: in view 7, a
    // member's message from view 6 is stale. Messages from non-members, or with an equal or higher
    // sequence, are not rejected here.
    if (current_view_.is_member(msg.source()) &&
        msg.source_view_id().seq() < current_view_.id().seq()) {
        log_warn << "stale message from unknown origin " << msg;
        return true;
    }
    return false;
}

void Proto::setall_committed(bool val)
{
    for (auto& e : known_) e.second.set_committed(val);
}

void Proto::setall_installed(bool val)
{
    for (auto& e : known_) e.second.set_installed(val);
}

bool Proto::is_all_committed() const
{
    // Asking without an install message is a logic error, since its node list defines whose
    // commits are needed. Listed nodes that are unknown or no longer operational are skipped, so a
    // node that drops out cannot block the round.
    if (!install_message_) ov_throw_fatal << "install_message_ != 0: ";
    for (const auto& e : install_message_->node_list()) {
        auto const i = known_.find(e.first);
        if (i == known_.end() || !i->second.operational()) continue;
        if (!i->second.committed()) return false;
    }
    return true;
}

bool Proto::is_all_installed() const
{
    // Same rule as is_all_committed, applied to the installed marks; enter_operational insists on
    // it before delivering anything.
    if (!install_message_) ov_throw_fatal << "install_message_ != 0: ";
    for (const auto& e : install_message_->node_list()) {
        auto const i = known_.find(e.first);
        if (i == known_.end() || !i->second.operational()) continue;
        if (!i->second.installed()) return false;
    }
    return true;
}

// Marks a known node as gone without starting a new round; an unknown id fails in find_checked.
// This node can never mark itself inactive.
void Proto::set_inactive(const UUID& uuid)
{
    if (uuid == my_uuid_) ov_throw_fatal << "node_uuid != uuid(): ";
    Node& node(NodeMap::value(known_.find_checked(uuid)));
    evs_log_debug(D_STATE) << "setting " << uuid << " inactive";
    // Date(0) lies before any time taken from the running clock, so the node looks silent for
    // longer than any timeout.
    node.set_tstamp(Date(0));
    // Its last join must not go on counting as a current opinion, and with operational false the
    // commit, install and suspicion checks pass over the node.
    node.set_join_message(nullptr);
    node.set_operational(false);
}

} // namespace evs
} // namespace tessel
