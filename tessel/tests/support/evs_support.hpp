// Test support of the EVS layer: a bottom layer standing in for the group transport,
// a stack (bottom, EVS, top) on a registry with short periods, access to the machine's
// private state, and builders of wire datagrams.  Single-threaded; the tests switch the
// simulated clock on so every "now" of the machine is under their control.
#ifndef TESSEL_TESTS_EVS_SUPPORT_HPP
#define TESSEL_TESTS_EVS_SUPPORT_HPP

#include <deque>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "evs_proto.hpp"
#include "ov_config.hpp"
#include "ov_date.hpp"
#include "ov_uri.hpp"
#include "sim_time.hpp"
#include "support/recording_layers.hpp"
#include "tessel/conf.hpp"

namespace tessel {
namespace evs {

// The machine's private state, for tests only.
struct ProtoAccess {
    static Proto::State& state(Proto& p) { return p.state_; }
    static int& shift_to_rfcnt(Proto& p) { return p.shift_to_rfcnt_; }
    static NodeMap& known(Proto& p) { return p.known_; }
    static Node& self(Proto& p) { return NodeMap::value(p.self_i_); }
    static InputMap& input_map(Proto& p) { return *p.input_map_; }
    static std::unique_ptr<InstallMessage>& install_message(Proto& p) { return p.install_message_; }
    static View& current_view(Proto& p) { return p.current_view_; }
    static ov::datetime::Date& isolation_end(Proto& p) { return p.isolation_end_; }
    static const std::vector<int64_t>& recvd(const Proto& p) { return p.recvd_msgs_; }
    static bool pending_leave(const Proto& p) { return p.pending_leave_; }
    static bool new_view_logged(const Proto& p) { return p.new_view_logged_; }
    static Proto::DelayedList& delayed_list(Proto& p) { return p.delayed_list_; }
    static int& install_timeout_count(Proto& p) { return p.install_timeout_count_; }
    static const Consensus& consensus(const Proto& p) { return p.consensus_; }
    static ov::datetime::Period install_timeout(const Proto& p) { return p.install_timeout_; }
    static ov::datetime::Period retrans_period(const Proto& p) { return p.retrans_period_; }
    static int64_t send_window(const Proto& p) { return p.send_window_; }
    static int64_t user_send_window(const Proto& p) { return p.user_send_window_; }
    static seqno_t& last_sent(Proto& p) { return p.last_sent_; }
    static Proto::out_queue& output(Proto& p) { return p.output_; }
    static std::deque<Proto::CausalMessage>& causal_queue(Proto& p) { return p.causal_queue_; }
    static bool delivering(const Proto& p) { return p.delivering_; }
    static int64_t retrans_msgs(const Proto& p) { return p.retrans_msgs_; }
    static int64_t recovered_msgs(const Proto& p) { return p.recovered_msgs_; }
    static const std::vector<int64_t>& sent(const Proto& p) { return p.sent_msgs_; }
    static const std::vector<int64_t>& delivered(const Proto& p) { return p.delivered_msgs_; }
    static int64_t n_send_queue_samples(const Proto& p) { return p.n_send_queue_s_; }
    static ov::datetime::Date& last_causal_keepalive(Proto& p) { return p.last_causal_keepalive_; }

    // Puts the machine into the regular view `members` (it must be one of them) the way
    // the membership protocol leaves it: a record for every member, member indexes in
    // UUID order, a fresh input map, OPERATIONAL with its timers armed, and the view
    // passed up.  Stands in for membership in data-path tests.
    static void install_view(Proto& p, const std::vector<UUID>& members, uint32_t seq = 1,
                             const UUID& representative = UUID::nil())
    {
        std::set<UUID> const sorted(members.begin(), members.end());
        if (sorted.count(p.my_uuid_) == 0) ov_throw_fatal << "own node not in the view";
        UUID const rep = representative == UUID::nil() ? *sorted.begin() : representative;
        for (const UUID& u : sorted) {
            if (p.known_.find(u) == p.known_.end()) {
                p.known_.insert_unique(std::make_pair(u, Node(p)));
            }
        }
        p.self_i_ = p.known_.find(p.my_uuid_);
        p.input_map_->clear();
        p.previous_view_ = p.current_view_;
        p.current_view_  = View(p.version_, ViewId(V_REG, rep, seq));
        size_t idx = 0;
        for (auto& e : p.known_) {
            if (sorted.count(e.first) != 0) {
                p.current_view_.add_member(e.first, e.second.segment());
                e.second.set_index(idx++);
                e.second.set_operational(true);
                e.second.set_installed(true);
                e.second.set_tstamp(ov::datetime::Date::monotonic());
            } else {
                e.second.set_index(Node::invalid_index);
            }
        }
        p.input_map_->reset(sorted.size());
        p.last_sent_ = -1;
        p.state_     = Proto::S_OPERATIONAL;
        p.reset_timer(Proto::T_INACTIVITY);
        p.reset_timer(Proto::T_RETRANS);
        p.reset_timer(Proto::T_STATS);
        p.cancel_timer(Proto::T_INSTALL);
        p.send_up(Datagram(), ProtoUpMeta(UUID::nil(), ViewId(), &p.current_view_));
    }
    // Records v as a view this node has been through (as an installation does).
    static void add_previous_view(Proto& p, const ViewId& v)
    {
        p.previous_views_.insert(std::make_pair(v, ov::datetime::Date::monotonic()));
    }
};

namespace test {

using tessel::test::RecordingBottom;
using tessel::test::RecordingTop;

// Stands in for the group transport: records what EVS sends (with its target), answers
// addresses with "sim://<n>" and keeps the evict list that is_evicted reads.
class FakeBottom : public RecordingBottom {
public:
    explicit FakeBottom(ov::Config& conf) : RecordingBottom(conf, "fake") {}
    void add_peer(const UUID& uuid, int n) { addresses[uuid] = "sim://" + std::to_string(n); }
};

// A UUID whose bytes all derive from n (n = 0 is not nil).
inline UUID node_uuid(uint8_t n)
{
    ov_uuid_t u = OV_UUID_NIL;
    for (size_t i = 0; i < sizeof(u.data); ++i) u.data[i] = static_cast<uint8_t>(n * 16 + i + 1);
    return UUID(u);
}

// Short periods: suspect 5 s, inactive 15 s, keepalive 1 s, install 7.5 s.
inline std::string default_uri_text()
{
    return "evs://localhost?evs.suspect_timeout=PT5S&evs.inactive_timeout=PT15S"
           "&evs.keepalive_period=PT1S&evs.inactive_check_period=PT0.5S"
           "&evs.join_retrans_period=PT1S&evs.stats_report_period=PT1M";
}

// Bottom, EVS and top on one stack, with the simulated clock on while it lives (one
// stack at a time).
class Stack {
public:
    explicit Stack(const std::string& uri = default_uri_text(), const View* rst_view = nullptr,
                   const std::function<void(ov::Config&)>& preset = nullptr,
                   const UUID& self = node_uuid(0), size_t mtu = 32000)
        : sim_(), conf_(), bottom_(), proto_(), top_()
    {
        Conf::register_params(conf_);
        if (preset) preset(conf_);
        bottom_.reset(new FakeBottom(conf_));
        proto_.reset(new Proto(conf_, self, 0, ov::URI(uri), mtu, rst_view));
        top_.reset(new RecordingTop(conf_));
        stack_.push_proto(bottom_.get());
        stack_.push_proto(proto_.get());
        stack_.push_proto(top_.get());
    }
    ~Stack()
    {
        stack_.pop_proto(top_.get());
        stack_.pop_proto(proto_.get());
        stack_.pop_proto(bottom_.get());
    }

    ov::Config& conf() { return conf_; }
    FakeBottom& bottom() { return *bottom_; }
    Proto& proto() { return *proto_; }
    RecordingTop& top() { return *top_; }

    void advance(const ov::datetime::Period& p) { sim_.advance(p); }

    // Receives dg from the transport as sent by source.
    void receive(const Datagram& dg, const UUID& source)
    {
        proto_->handle_up(bottom_.get(), dg, ProtoUpMeta(source));
    }

private:
    orv_testing::SimTime          sim_;
    ov::Config                    conf_;
    std::unique_ptr<FakeBottom>   bottom_;
    std::unique_ptr<Proto>        proto_;
    std::unique_ptr<RecordingTop> top_;
    Protostack                    stack_;
};

// The wire bytes of a message as a received datagram (payload only, read position 0).
template <typename M> Datagram wire(const M& m, const ov::Buffer& trailer = ov::Buffer())
{
    ov::Buffer buf(m.serial_size());
    (void)m.serialize(buf.data(), buf.size(), 0);
    buf.insert(buf.end(), trailer.begin(), trailer.end());
    return Datagram(buf);
}

// The error number and text of what f throws; (0, "") when it returns.
inline std::pair<int, std::string> error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const ov::Exception& e) {
        return std::make_pair(e.get_errno(), std::string(e.what()));
    }
    return std::make_pair(0, std::string());
}

inline std::string fatal_text(const std::function<void()>& f) { return error_of(f).second; }

inline bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace test
} // namespace evs
} // namespace tessel

#endif // TESSEL_TESTS_EVS_SUPPORT_HPP
