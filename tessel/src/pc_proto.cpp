// The primary-component layer: states, views, quorum, state exchange, installs, the
// user data path, view delivery and run-time parameters.
#include "pc_proto.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "ov_convert.hpp"
#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"

namespace tessel {
namespace pc {

namespace {

// Decides whether this node belongs to the primary component, and accepts user messages for
// sending while it does. A transitional view is judged for quorum; the regular view after it
// starts an exchange of state messages. Once every member's message is in, the members either wait
// for an install from the first of them or become non-primary. The install resets the counters and
// passes the new primary view upwards. instances_ holds the known nodes, current_view_ the view
// from below, and pc_view_ the view decided here. State changes go through the transition table in
// shift_to.
const char* bool_text(bool b) { return b ? "true" : "false"; }

// Fatal with the check text, like an assertion that guards a protocol invariant.
#define PC_CHECK(cond)                                                                             \
    do {                                                                                           \
        if (!(cond)) ov_throw_fatal << #cond << ": ";                                              \
    } while (0)

} // namespace

// The return behind the switch is not reached for a bad value, because the default branch throws.
std::string Proto::to_string(State s)
{
    switch (s) {
    case S_CLOSED: return "CLOSED";
    case S_STATES_EXCH: return "STATES_EXCH";
    case S_INSTALL: return "INSTALL";
    case S_PRIM: return "PRIM";
    case S_TRANS: return "TRANS";
    case S_NON_PRIM: return "NON_PRIM";
    default: ov_throw_fatal << "Invalid state";
    }
    return "";
}

// pc.ignore_sb takes the value of pc.ignore_quorum as its default, so allowing a lack of quorum
// also allows a split-brain unless the latter is set explicitly. A weight outside 0..255 is
// refused here, which fits the single byte it has in the node record.
Proto::Proto(ov::Config& conf, const UUID& uuid, uint8_t segment, const ov::URI& uri, View* rst_view)
    : Protolay(conf), my_uuid_(uuid), start_prim_(false),
      npvo_(param<bool>(conf, uri, Conf::PcNpvo, Defaults::PcNpvo)),
      ignore_quorum_(param<bool>(conf, uri, Conf::PcIgnoreQuorum, Defaults::PcIgnoreQuorum)),
      ignore_sb_(param<bool>(conf, uri, Conf::PcIgnoreSb, bool_text(ignore_quorum_))), closing_(false),
      state_(S_CLOSED), last_sent_seq_(0),
      checksum_(param<bool>(conf, uri, Conf::PcChecksum, Defaults::PcChecksum)), instances_(),
      self_i_(), state_msgs_(), current_view_(), pc_view_(0, ViewId(V_NON_PRIM)), mtu_(0x7fffffff),
      weight_(check_range(Conf::PcWeight, param<int>(conf, uri, Conf::PcWeight, Defaults::PcWeight), 0, 0xff)),
      rst_view_(nullptr), sync_param_mutex_(new ov::Mutex()), sync_param_cond_(), param_sync_set_(false),
      install_retry_(false), install_retry_at_(), install_retry_period_()
{
    // The iterator to the own record is kept for the life of the object. That works because
    // cleanup_instances erases non-members only, and handle_view refuses a non-empty view without
    // this node.
    self_i_ = instances_.insert_unique(std::make_pair(my_uuid_, Node()));
    self().set_weight(weight_);
    self().set_segment(segment);
    if (rst_view) set_restored_view(rst_view);
    // The effective values go back into the configuration, so a reader sees the defaults that were
    // applied, including the derived one for pc.ignore_sb.
    conf_.set(Conf::PcNpvo, bool_text(npvo_));
    conf_.set(Conf::PcIgnoreQuorum, bool_text(ignore_quorum_));
    conf_.set(Conf::PcIgnoreSb, bool_text(ignore_sb_));
    conf_.set(Conf::PcChecksum, bool_text(checksum_));
    conf_.set(Conf::PcWeight, std::to_string(weight_));
}

Proto::~Proto() { release_sync_waiters(); }

// The pointer is kept, not a copy, so the view must stay alive until deliver_view drops the
// pointer at the first primary view. The own last_prim takes the saved view's id but the type
// V_NON_PRIM. That type tells the other members that this node came back from a saved view, and
// both is_prim and the promotion in deliver_view depend on it.
void Proto::set_restored_view(View* rst_view)
{
    PC_CHECK(state_ == S_CLOSED);
    rst_view_ = rst_view;
    self().set_last_prim(ViewId(V_NON_PRIM, rst_view->id()));
}

// S_NON_PRIM is the one state that can follow S_CLOSED. Nothing is sent yet: the first
// transitional view from below sets the protocol going, and start_prim is used when it arrives.
void Proto::connect(bool start_prim)
{
    log_debug << self_string() << " start_prim " << start_prim;
    start_prim_ = start_prim;
    closing_    = false;
    shift_to(S_NON_PRIM);
}

// Only a flag is set here; the state becomes S_CLOSED later, when an empty regular view reaches
// handle_reg. Until then the flag switches off pc.ignore_sb and pc.ignore_quorum, so a closing
// node stays primary by real quorum alone.
void Proto::close(bool) { closing_ = true; }

std::string Proto::self_string() const { return my_uuid_.short_str(); }

// ---- states -------------------------------------------------------------------------

void Proto::shift_to(State s)
{
    // Rows are the present state, columns the next one. S_NON_PRIM may go straight to S_PRIM
    // because a bootstrap install needs no S_INSTALL before it. S_TRANS can't reach S_PRIM: a
    // regular view and a new state exchange must come between.
    static const bool allowed[S_MAX][S_MAX] = {
        // CLOSED STATES_EXCH INSTALL PRIM TRANS NON_PRIM
        {false, false, false, false, false, true}, // CLOSED
        {true, false, true, false, true, true},    // STATES_EXCH
        {true, false, false, true, true, true},    // INSTALL
        {true, false, false, false, true, true},   // PRIM
        {true, true, false, false, false, true},   // TRANS
        {true, false, false, true, true, true},    // NON_PRIM
    };
    if (s < 0 || s >= S_MAX || !allowed[state_][s]) {
        ov_throw_fatal << "Forbidden state transition: " << to_string(state_) << " -> " << to_string(s);
    }
    switch (s) {
    // The caller must have set the own to_seq before, since it is copied into every member's
    // record here. last_seq and last_sent_seq_ both restart at 0, so the first ordered user
    // message of each member carries 1, which is what handle_user expects next. Resetting one
    // without the other would show up as a gap.
    case S_PRIM: {
        const ViewId id(V_PRIM, current_view_.id());
        pc_view_          = View(current_view_.version(), id);
        const int64_t tos = self().to_seq();
        for (NodeMap::iterator i = instances_.begin(); i != instances_.end(); ++i) {
            Node& n = NodeMap::value(i);
            if (current_view_.is_member(NodeMap::key(i))) {
                pc_view_.add_member(NodeMap::key(i), n.segment());
                n.set_prim(true);
                n.set_last_prim(id);
                n.set_last_seq(0);
                n.set_to_seq(tos);
            } else {
                // Records of nodes outside the view stay for now, because deliver_view still has
                // to report them as partitioned; cleanup_instances removes them afterwards.
                n.set_prim(false);
            }
        }
        last_sent_seq_ = 0;
        self().set_prim(true);
        break;
    }
    case S_NON_PRIM: mark_non_prim(); break;
    // handle_state takes the exchange as finished when the number of stored messages equals the
    // number of members. Messages left from an earlier view would end it too soon.
    case S_STATES_EXCH: state_msgs_.clear(); break;
    default: break;
    }
    log_debug << self_string() << " shift_to: " << to_string(state_) << " -> " << to_string(s) << " prim "
              << self().prim() << " last prim " << self().last_prim() << " to_seq " << self().to_seq();
    // The pending retry belongs to the view whose install failed to go out. Left set, it would
    // make handle_timers send an install in a later state.
    if (state_ == S_INSTALL) install_retry_ = false; // a new view, or installed
    state_ = s;
    if (s == S_CLOSED) release_sync_waiters();
}

// Builds pc_view_ from current_view_, so callers must store the new view first. state_ is not
// touched, which lets handle_trans and handle_trans_install use this on their way into or within
// S_TRANS. Nodes outside the current view keep their prim flag and last primary view id.
void Proto::mark_non_prim()
{
    pc_view_ = View(current_view_.version(), ViewId(V_NON_PRIM, current_view_.id()));
    for (NodeMap::iterator i = instances_.begin(); i != instances_.end(); ++i) {
        if (current_view_.is_member(NodeMap::key(i))) {
            pc_view_.add_member(NodeMap::key(i), NodeMap::value(i).segment());
            NodeMap::value(i).set_prim(false);
        }
    }
    // An empty view has no members and the loop changes nothing, so the own flag is cleared
    // separately.
    self().set_prim(false);
}

// ---- quorum -------------------------------------------------------------------------

namespace {

// m sums the members of the new view that also belong to the old primary view, l those that left
// it in an orderly way, and p the whole old primary view.
struct QuorumSums {
    int64_t m, l, p;
};

} // namespace

// Either all nodes count by weight or all count as 1. One known node with the unknown weight -1
// switches the whole sum to counting, since mixing both units would make the totals meaningless. A
// node without a record is skipped when weights are used but still counts as 1 otherwise.
static QuorumSums quorum_sums(const NodeMap& instances, const View& view, const View& pc_view)
{
    bool use_weights = true;
    auto check = [&](const NodeList& list) {
        for (NodeList::const_iterator i = list.begin(); i != list.end(); ++i) {
            NodeMap::const_iterator ii = instances.find(NodeList::key(i));
            if (ii != instances.end() && NodeMap::value(ii).weight() == -1) use_weights = false;
        }
    };
    check(view.members());
    check(view.left());
    check(pc_view.members());

    auto sum = [&](const NodeList& list, const NodeList* filter) {
        int64_t s = 0;
        for (NodeList::const_iterator i = list.begin(); i != list.end(); ++i) {
            const UUID& u = NodeList::key(i);
            // Newcomers are left out, so a node that was no member of the old primary view can't
            // help to form a majority of it.
            if (filter && filter->find(u) == filter->end()) continue;
            if (!use_weights) {
                ++s;
                continue;
            }
            NodeMap::const_iterator ii = instances.find(u);
            if (ii == instances.end()) continue;
            const int w = NodeMap::value(ii).weight();
            if (!(w >= 0 && w <= 0xff)) ov_throw_fatal << "node.weight() >= 0 && node.weight() <= 0xff";
            s += w;
        }
        return s;
    };
    return QuorumSums{sum(view.members(), &pc_view.members()), sum(view.left(), &pc_view.members()),
                      sum(pc_view.members(), nullptr)};
}

// Nodes that left in an orderly way are taken off the base: 2m + l > p is the same as m > (p - l)
// / 2, without the rounding. Of five nodes with weight 1, two stay, two leave and one is lost: 2*2
// + 2 = 6 > 5, quorum. If two stay and three are lost, 4 > 5 fails.
bool Proto::have_quorum(const View& view, const View& pc_view) const
{
    const QuorumSums s = quorum_sums(instances_, view, pc_view);
    return 2 * s.m + s.l > s.p;
}

// Equality means that exactly half remains, and the other half may see the same. Four equal nodes
// split two and two give 2*2 + 0 = 4 on both sides.
bool Proto::have_split_brain(const View& view) const
{
    const QuorumSums s = quorum_sums(instances_, view, pc_view_);
    return 2 * s.m + s.l == s.p;
}

// Joins the three tests of handle_trans into one answer, with the primary view passed in so that
// handle_trans_install can also judge a view that was not installed here.
bool Proto::keeps_prim(const View& view, const View& pc_view) const
{
    const QuorumSums s = quorum_sums(instances_, view, pc_view);
    if (2 * s.m + s.l > s.p) return true;
    if (closing_) return false;
    return (ignore_sb_ && 2 * s.m + s.l == s.p) || ignore_quorum_;
}

// ---- views --------------------------------------------------------------------------

void Proto::handle_view(const View& view)
{
    if (view.type() != V_TRANS && view.type() != V_REG) ov_throw_fatal << "Invalid view type";
    // An empty view is exempt because it is how the layer below reports that this node has left.
    if (!view.is_empty() && !view.is_member(my_uuid_)) {
        ov_throw_fatal << "Self not found from non empty view: " << view;
    }
    log_debug << self_string() << " " << view;
    // The type V_NONE shows that no view has been stored yet. The first transitional view has no
    // primary view to be judged against and therefore takes its own path.
    if (view.type() == V_REG) {
        handle_reg(view);
    } else if (current_view_.type() == V_NONE) {
        handle_first_trans(view);
    } else {
        handle_trans(view);
    }
}

// A node started as primary must be alone in its first view. It marks its own record as coming
// from a primary view, which makes is_prim succeed in the exchange after the next regular view. No
// view goes up from here; the usual install does that.
void Proto::handle_first_trans(const View& view)
{
    PC_CHECK(state() == S_NON_PRIM);
    PC_CHECK(view.type() == V_TRANS);
    if (start_prim_) {
        if (view.members().size() != 1) ov_throw_fatal << "Corrupted view";
        const UUID& first = NodeList::key(view.members().begin());
        if (first != my_uuid_) ov_throw_fatal << "Bad first UUID: " << first << ", expected: " << my_uuid_;
        self().set_last_prim(ViewId(V_PRIM, view.id()));
        self().set_prim(true);
    }
    current_view_ = view;
    shift_to(S_TRANS);
}

// The transitional view must carry the uuid and sequence number of the regular view it closes.
// With quorum, or with an option that replaces it, the primary view is kept and nothing is
// reported upwards. Otherwise the node becomes non-primary at once, before the next regular view.
void Proto::handle_trans(const View& view)
{
    PC_CHECK(view.id().type() == V_TRANS);
    PC_CHECK(view.id().uuid() == current_view_.id().uuid() && view.id().seq() == current_view_.id().seq());
    PC_CHECK(view.version() == current_view_.version());
    log_debug << self_string() << " \n\n current view " << current_view_ << "\n\n next view " << view
              << "\n\n pc view " << pc_view_;
    log_debug << *this;
    // The base is the last view decided in this layer, not current_view_: a view from below may
    // hold nodes that were not yet installed.
    if (have_quorum(view, pc_view_)) {
        log_debug << self_string() << " quorum ok";
        current_view_ = view;
        shift_to(S_TRANS);
        return;
    }
    if (!closing_ && ignore_sb_ && have_split_brain(view)) {
        log_warn << "Ignoring possible split-brain (allowed by configuration) from view:\n"
                 << current_view_ << "\nto view:\n" << view;
        current_view_ = view;
        shift_to(S_TRANS);
        return;
    }
    if (!closing_ && ignore_quorum_) {
        log_warn << "Ignoring lack of quorum (allowed by configuration) from view:\n"
                 << current_view_ << "\nto view:\n" << view;
        current_view_ = view;
        shift_to(S_TRANS);
        return;
    }
    // The order matters: mark_non_prim and deliver_view both take the members from current_view_,
    // and deliver_view takes its view id from the pc_view_ that mark_non_prim has just built.
    current_view_ = view;
    mark_non_prim();
    deliver_view(false);
    shift_to(S_TRANS);
}

// A regular view is accepted in S_TRANS alone, so a transitional view has to come first. Sequence
// numbers must grow from one regular view to the next; 7 after 7 is fatal. The empty view that
// ends the membership is exempt.
void Proto::handle_reg(const View& view)
{
    PC_CHECK(view.type() == V_REG);
    PC_CHECK(state() == S_TRANS);
    if (!view.is_empty() && view.id().seq() <= current_view_.id().seq()) {
        ov_throw_fatal << "Non-increasing view ids: current view " << current_view_.id() << " new view "
                       << view.id();
    }
    if (view.version() > current_view_.version()) {
        log_info << "PC protocol upgrade " << current_view_.version() << " -> " << view.version();
    } else if (view.version() < current_view_.version()) {
        log_info << "PC protocol downgrade " << current_view_.version() << " -> " << view.version();
    }
    current_view_ = view;
    // The step through S_NON_PRIM clears the own prim flag and builds the non-primary view that is
    // then delivered. Going directly to S_CLOSED would be a legal transition but would leave the
    // upper layer with its old view.
    if (view.is_empty()) {
        shift_to(S_NON_PRIM);
        deliver_view(false);
        shift_to(S_CLOSED);
    } else {
        // The state changes first, because this clears the old state messages and because a state
        // message is dropped while the node is still in S_TRANS.
        shift_to(S_STATES_EXCH);
        send_state();
    }
}

// The id comes from pc_view_ but the members from instances_, split by current_view_: known nodes
// outside it are listed as partitioned, also those that left in an orderly way. pc_view_ and
// current_view_ must both be up to date before the call, and cleanup_instances must run after it.
void Proto::deliver_view(bool bootstrap)
{
    View v(pc_view_.version(), pc_view_.id(), bootstrap);
    for (NodeMap::const_iterator i = instances_.begin(); i != instances_.end(); ++i) {
        if (current_view_.is_member(NodeMap::key(i))) {
            v.add_member(NodeMap::key(i), NodeMap::value(i).segment());
        } else {
            v.add_partitioned(NodeMap::key(i), NodeMap::value(i).segment());
        }
    }
    log_info << v;
    // The view is a local object passed by pointer, so it exists only until this function returns.
    send_up(Datagram(), ProtoUpMeta(UUID::nil(), ViewId(), &v));
    set_stable_view(v);

    // After a full restart no node is primary, and the saved view can stand in for the missing
    // one. Every known node of that view must have come back from it too, recognisable by a
    // last_prim of type V_NON_PRIM with the same uuid. One record that still names a primary view
    // stops the promotion.
    if (v.type() == V_NON_PRIM && rst_view_ && !start_prim_) {
        uint32_t max_seq = 0;
        bool     ok      = true;
        for (NodeMap::const_iterator i = instances_.begin(); i != instances_.end(); ++i) {
            if (!rst_view_->is_member(NodeMap::key(i))) continue;
            const ViewId& lp = NodeMap::value(i).last_prim();
            if (lp.type() != V_NON_PRIM || lp.uuid() != rst_view_->id().uuid()) {
                log_warn << "node uuid: " << NodeMap::key(i) << " last_prim(type: " << lp.type()
                         << ", uuid: " << lp.uuid() << ") is inconsistent to "
                         << "restored view(type: V_NON_PRIM, uuid: " << rst_view_->id().uuid();
                ok = false;
                break;
            }
            if (lp.seq() > max_seq) max_seq = lp.seq();
        }
        if (ok) {
            log_debug << "max_view_seqno = " << max_seq << ", rst_view_seqno = " << rst_view_->id().seq();
            log_debug << "rst_view = " << *rst_view_;
            log_debug << "deliver_view = " << v;
            // Equal sizes and every delivered member found in the saved view together mean that
            // the two member sets are the same.
            bool same = v.members().size() == rst_view_->members().size();
            for (NodeList::const_iterator i = v.members().begin(); same && i != v.members().end(); ++i) {
                same = rst_view_->is_member(NodeList::key(i));
            }
            // Only a node that saved the newest view promotes. With saved sequence numbers 7, 7
            // and 6 the maximum is 7, so the third node stays quiet. Several nodes may send a
            // bootstrap install; once the first has been handled, handle_install ignores the
            // others in S_PRIM.
            if (max_seq == rst_view_->id().seq() && same) {
                log_info << "promote to primary component";
                (void)send_install(true, -1);
            }
        }
    }
    // Once a primary view exists the saved one has served its purpose, and a later loss of quorum
    // must not restore it.
    if (v.type() == V_PRIM && rst_view_) {
        log_info << "clear restored view";
        rst_view_ = nullptr;
    }
}

// ---- receiving ----------------------------------------------------------------------

void Proto::handle_up(const void*, const Datagram& dg, const ProtoUpMeta& um)
{
    // Views come through the same call as messages but carry no message bytes, so they have to be
    // taken out before anything is parsed.
    if (um.has_view()) {
        handle_view(um.view());
        return;
    }
    // EVS hands up the messages of members only; one from a node that is no member of
    // the current view (in a transitional view: nor of the view it closes, whose
    // members this layer still keeps) is dropped before it is even read, rather than
    // stopping the node on a stranger's word.  Before the first view nothing may come
    // up at all.
    if (current_view_.type() != V_NONE && !current_view_.is_member(um.source()) &&
        !(current_view_.type() == V_TRANS && instances_.find(um.source()) != instances_.end())) {
        log_warn << self_string() << " dropping message from non-member " << um.source();
        return;
    }
    Message msg;
    try {
        (void)read_message(dg, msg);
    } catch (const ov::Exception& e) {
        // A primary node can leave out a message in a protocol version it doesn't know and go on.
        // A non-primary one stops, since it would otherwise miss messages it needs to join the
        // others.
        if (e.get_errno() == EPROTONOSUPPORT) {
            if (prim()) {
                log_warn << "unknown/unsupported protocol version: " << (begin(dg) ? (*begin(dg) & 0x0f) : 0)
                         << " dropping message";
                return;
            }
            ov_throw_fatal << e.what() << " terminating";
        }
        // Every member got the same bytes and drops them alike.
        log_warn << self_string() << " dropping malformed message from " << um.source() << ": "
                 << e.what();
        return;
    }
    // The checksum is tested only if the sender set the flag; state and install messages go out
    // without it. The sum starts 4 bytes into the message because the first header word holds the
    // checksum itself.
    if (checksum_ && (msg.flags() & Message::F_CRC16)) {
        if (crc16(dg, dg.offset() + 4) != msg.checksum()) ov_throw_fatal << "Message checksum failed";
    }
    // Errors from here on are protocol errors rather than bad input. The dump shows the state at
    // the failure, and the exception goes on to the caller.
    try {
        handle_msg(msg, dg, um);
    } catch (const ov::Exception&) {
        log_error << "caught exception in PC, state dump to stderr follows:";
        std::cerr << *this << std::endl;
        throw;
    }
}

void Proto::handle_msg(const Message& msg, const Datagram& dg, const ProtoUpMeta& um)
{
    enum Verdict { FAIL, DROP, ACCEPT };
    // Rows are states, columns message types; the index is in range because Message::unserialize
    // lets types 1 to 3 through. A state message in S_TRANS belongs to an exchange that the new
    // transitional view has interrupted, so it is dropped without harm. An install there still
    // matters, because other members may have acted on it.
    static const Verdict verdicts[S_MAX][Message::PC_T_MAX] = {
        // NONE STATE INSTALL USER
        {FAIL, FAIL, FAIL, FAIL},       // CLOSED
        {FAIL, ACCEPT, FAIL, FAIL},     // STATES_EXCH
        {FAIL, FAIL, ACCEPT, FAIL},     // INSTALL
        {FAIL, FAIL, ACCEPT, ACCEPT},   // PRIM
        {FAIL, DROP, ACCEPT, ACCEPT},   // TRANS
        {FAIL, ACCEPT, ACCEPT, ACCEPT}, // NON_PRIM
    };
    const Verdict v = verdicts[state_][msg.type()];
    if (v == FAIL) {
        ov_throw_fatal << "Invalid input, message " << msg << " in state " << to_string(state_);
    }
    if (v == DROP) {
        log_debug << "Dropping input, message " << msg << " in state " << to_string(state_);
        return;
    }
    switch (msg.type()) {
    case Message::PC_T_STATE: handle_state(msg, um.source()); break;
    case Message::PC_T_USER: handle_user(msg, dg, um); break;
    // The install is handled before the waiter is woken, so a weight change that took effect is
    // visible when sync_param returns. The flag is cleared for an own install only; one from
    // another node says nothing about the pending change.
    case Message::PC_T_INSTALL: {
        handle_install(msg, um.source());
        ov::Lock lock(*sync_param_mutex_);
        if (param_sync_set_ && um.source() == my_uuid_) {
            param_sync_set_ = false;
            sync_param_cond_.signal();
        }
        break;
    }
    default: ov_throw_fatal << "Invalid message";
    }
}

// In the primary component every O_SAFE message raises the own to_seq by one and carries it
// upwards. Members that deliver the same messages in the same order thus give them the same
// numbers. From a starting value of -1 the first message gets 0. Outside the primary component,
// and for other orders, the number passed up is -1.
void Proto::handle_user(const Message& msg, const Datagram& dg, const ProtoUpMeta& um)
{
    int64_t to_seq = -1;
    if (prim()) {
        if (um.order() == O_SAFE) {
            self().set_to_seq(self().to_seq() + 1);
            to_seq = self().to_seq();
        }
    } else if (!current_view_.is_member(um.source())) {
        // In a transitional view the rest of the closed view's messages may still arrive from
        // nodes that are gone; a non-primary node discards them. In a regular view such a source
        // breaks the membership guarantee.
        if (current_view_.type() == V_TRANS) return;
        ov_throw_fatal << "current_view_.type() == V_TRANS: ";
    }
    // Other orders are not checked, because handle_down sends them with the number of the last
    // O_SAFE message instead of a new one.
    if (um.order() == O_SAFE) {
        Node& n = NodeMap::value(instances_.find_checked(um.source()));
        if (msg.seq() != n.last_seq() + 1) {
            ov_throw_fatal << "gap in message sequence: source=" << um.source()
                           << " expected_seq=" << (n.last_seq() + 1) << " seq=" << msg.seq();
        }
        n.set_last_seq(msg.seq());
    }
    // The upper layer's datagram starts behind the header, which is 8 bytes for a user message.
    // The view id passed along is that of pc_view_, the one the upper layer was given.
    const Datagram up(dg, dg.offset() + msg.serial_size());
    send_up(up, ProtoUpMeta(um.source(), pc_view_.id(), nullptr, um.user_type(), um.order(), to_seq));
}

// ---- sending ------------------------------------------------------------------------

int Proto::handle_down(Datagram& dg, const ProtoDownMeta& dm)
{
    // EAGAIN marks states that pass by themselves, in which the caller can try again later.
    // ENOTCONN means that there is no primary component to send in.
    switch (state_) {
    case S_CLOSED:
    case S_NON_PRIM: return ENOTCONN;
    case S_STATES_EXCH:
    case S_INSTALL:
    case S_TRANS: return EAGAIN;
    case S_PRIM: break;
    default: ov_throw_fatal << "invalid state " << state_;
    }
    if (dg.len() > mtu_) return EMSGSIZE;
    // An O_SAFE message takes a new number and any other repeats the last one. After numbers 1 and
    // 2, a message of another order carries 2 and the next O_SAFE one 3.
    const uint32_t seq = dm.order() == O_SAFE ? last_sent_seq_ + 1 : last_sent_seq_;
    UserMessage    um(current_view_.version(), seq);
    push_header(um, dg);
    // The header must be in place before the sum is taken, as its sequence number is covered. It
    // is then written again at the same position with checksum and flag; both lie in the first 4
    // bytes, which the sum skips, so rewriting them doesn't invalidate it.
    if (checksum_) {
        um.checksum(crc16(dg, 4), true);
        um.serialize(dg.header(), Datagram::header_size(), dg.header_offset());
    }
    const int ret = send_down(dg, dm);
    // The number is used up only by a message that was sent. If a failed attempt advanced it, the
    // next message would be a gap at every receiver, and that is fatal there.
    if (ret == 0) {
        last_sent_seq_ = seq;
    } else if (ret != EAGAIN) {
        log_warn << "Proto::handle_down: " << std::strerror(ret);
    }
    // The header comes off on success and failure alike, so the caller gets its datagram back as
    // it was and can send it again.
    pop_header(um, dg);
    return ret;
}

// Sends every known record, also of nodes outside the view, because is_prim needs the last primary
// view of absent nodes too. The flags and numbers are set in instances_ itself, not only in the
// message, since validate_state_msgs compares the received records with the local ones.
void Proto::send_state()
{
    log_debug << self_string() << " sending state";
    StateMessage  msg(current_view_.version());
    const int64_t tos = self().to_seq();
    for (NodeMap::iterator i = instances_.begin(); i != instances_.end(); ++i) {
        Node& n = NodeMap::value(i);
        // handle_user advances the own to_seq only; the records of the other members still hold
        // the value of the last install. They are brought up to date here so that all primary
        // members report equal numbers.
        if (current_view_.is_member(NodeMap::key(i))) n.set_to_seq(tos);
        if (is_evicted(NodeMap::key(i))) n.set_evicted(true);
        msg.node_map().insert_unique(std::make_pair(NodeMap::key(i), n));
    }
    log_debug << self_string() << " local to seq " << tos;
    log_debug << self_string() << " sending state: " << msg;
    ov::Buffer buf;
    serialize(msg, buf);
    Datagram dg(buf);
    // A failure is fatal because the exchange waits for one message from each member: without this
    // one no member could finish it.
    if (send_down(dg, ProtoDownMeta(0xff, O_SAFE, UUID::nil(), 0)) != 0) ov_throw_fatal << "pass down failed";
}

// Builds the node map from what each member said about itself in the last exchange, not from the
// local records. That lets each receiver compare its entry with its own state. Returns the error
// of the send, and 0 on success.
int Proto::send_install(bool bootstrap, int weight)
{
    PC_CHECK(bootstrap == false || weight == -1);
    log_debug << self_string() << " send install";
    InstallMessage msg(current_view_.version());
    for (SMMap::const_iterator i = state_msgs_.begin(); i != state_msgs_.end(); ++i) {
        const UUID& src = SMMap::key(i);
        // The stored messages may be older than the current view, so senders that have gone since
        // then are left out.
        if (!current_view_.is_member(src)) continue;
        msg.node_map().insert_unique(std::make_pair(src, SMMap::value(i).node(src)));
    }
    if (bootstrap) {
        msg.flags(msg.flags() | Message::F_BOOTSTRAP);
        log_debug << self_string() << " sending PC bootstrap message " << msg;
    } else if (weight == -1) {
        log_debug << self_string() << " sending install: " << msg;
    } else {
        // The new weight is written into the message alone. The local record changes when the
        // message is delivered, at the same point in the message order as on the other nodes.
        msg.flags(msg.flags() | Message::F_WEIGHT_CHANGE);
        msg.node(my_uuid_).set_weight(weight);
        log_info << self_string() << " sending PC weight change message " << msg;
    }
    ov::Buffer buf;
    serialize(msg, buf);
    Datagram  dg(buf);
    const int ret = send_down(dg, ProtoDownMeta(0xff, O_SAFE, UUID::nil(), 0));
    if (ret != 0) log_warn << self_string() << " sending install message failed: " << std::strerror(ret);
    return ret;
}

namespace {
const ov::datetime::Period install_retry_first(50 * 1000000LL);
const ov::datetime::Period install_retry_max(1000 * 1000000LL);
} // namespace

// The first member alone sends this install, and the others wait for it in S_INSTALL. A failed
// send therefore can't just be dropped; handle_timers repeats it until it goes out or the state
// changes.
void Proto::send_view_install()
{
    if (send_install(false, -1) == 0) return;
    install_retry_        = true;
    install_retry_period_ = install_retry_first;
    install_retry_at_     = ov::datetime::Date::monotonic() + install_retry_period_;
}

// Returns the time at which it has work again, or the maximum date when no install is pending. A
// call before the due time sends nothing and returns that same time.
ov::datetime::Date Proto::handle_timers()
{
    if (!install_retry_) return ov::datetime::Date::max();
    const ov::datetime::Date now = ov::datetime::Date::monotonic();
    if (now < install_retry_at_) return install_retry_at_;
    log_info << self_string() << " sending install again in view " << current_view_.id();
    if (send_install(false, -1) == 0) {
        install_retry_ = false;
        return ov::datetime::Date::max();
    }
    // The waiting time doubles up to its limit. In units of the common factor of the two constants
    // it runs 50, 100, 200, 400, 800 and then 1000, since 1600 is cut back.
    if (install_retry_period_ < install_retry_max) {
        install_retry_period_ = install_retry_period_ + install_retry_period_;
        if (install_retry_max < install_retry_period_) install_retry_period_ = install_retry_max;
    }
    install_retry_at_ = now + install_retry_period_;
    return install_retry_at_;
}

// ---- state exchange -----------------------------------------------------------------

void Proto::handle_state(const Message& msg, const UUID& source)
{
    PC_CHECK(msg.type() == Message::PC_T_STATE);
    PC_CHECK(state() == S_STATES_EXCH);
    // With a message from every member already stored, the exchange would have left this state, so
    // there must be room for one more.
    PC_CHECK(state_msgs_.size() < current_view_.members().size());
    log_debug << self_string() << " handle state from " << source << " " << msg;

    NodeMap::const_iterator si = msg.node_map().find(source);
    if (prim() && si != msg.node_map().end() && NodeMap::value(si).prim() &&
        NodeMap::value(si).last_prim() != self().last_prim()) {
        const ViewId& other = NodeMap::value(si).last_prim();
        log_warn << self_string() << " conflicting prims: my prim: " << self().last_prim()
                 << " other prim: " << other;
        const char* rule = npvo_ ? "newer" : "older";
        const bool  mine_loses = npvo_ ? self().last_prim() < other : other < self().last_prim();
        if (mine_loses) {
            log_warn << self_string() << " discarding other prim view: " << rule << " overrides";
            return;
        }
        ov_throw_fatal << self_string() << " aborting due to conflicting prims: " << rule << " overrides";
    }

    state_msgs_.insert_unique(std::make_pair(source, msg));
    // Nothing is decided until the last member's message is in. Every member then works on the
    // same set of messages and comes to the same result.
    if (state_msgs_.size() != current_view_.members().size()) return;

    // Merges the reports into instances_. An unknown node is taken over as reported. An unknown
    // weight is filled in from any report, while a known weight gives way only to the node's own
    // word: with 1 stored for a node, a 3 reported by another member is ignored, but a 3 from the
    // node itself is taken.
    for (SMMap::const_iterator i = state_msgs_.begin(); i != state_msgs_.end(); ++i) {
        const UUID&    sender = SMMap::key(i);
        const NodeMap& nm     = SMMap::value(i).node_map();
        for (NodeMap::const_iterator j = nm.begin(); j != nm.end(); ++j) {
            const UUID&       uuid = NodeMap::key(j);
            const Node&       rep  = NodeMap::value(j);
            NodeMap::iterator li   = instances_.find(uuid);
            if (li == instances_.end()) {
                instances_.insert_unique(std::make_pair(uuid, rep));
                continue;
            }
            Node& local = NodeMap::value(li);
            if (local.weight() == -1 && rep.weight() != -1) {
                local.set_weight(rep.weight());
            } else if (local.weight() != -1 && rep.weight() != local.weight() && sender == uuid) {
                log_warn << "overriding reported weight for " << uuid;
                local.set_weight(rep.weight());
            }
            // A primary node does not take over doubts about others, as it has taken part in the
            // primary view itself. Nor does a node take over doubts about itself.
            if (!prim() && rep.un() && uuid != my_uuid_) local.set_un(true);
        }
    }
    // Validation comes after the merge, because it looks up every reported node in instances_ and
    // a missing one would be fatal.
    validate_state_msgs();
    if (is_prim()) {
        (void)requires_rtr();
        // The state changes before the install is sent, since an install that arrives in
        // S_STATES_EXCH is a fatal input. All members see the same member order, so exactly one of
        // them finds itself first.
        shift_to(S_INSTALL);
        if (NodeList::key(current_view_.members().begin()) == my_uuid_) send_view_install();
    } else {
        shift_to(S_NON_PRIM);
        deliver_view(false);
    }
}

// The first pass makes sure that each sender describes itself, which the lookups by node() rely on
// later, and finds the highest to_seq among the primary senders. The second pass compares records
// between primary nodes. Nothing is changed; a contradiction ends in an exception.
void Proto::validate_state_msgs() const
{
    int64_t max_to_seq = -1;
    for (SMMap::const_iterator i = state_msgs_.begin(); i != state_msgs_.end(); ++i) {
        const NodeMap&          nm = SMMap::value(i).node_map();
        NodeMap::const_iterator si = nm.find(SMMap::key(i));
        if (si == nm.end()) {
            ov_throw_error(EPROTO) << "protocol error, self not found from " << SMMap::key(i)
                                   << " state msg node list";
        }
        if (NodeMap::value(si).prim() && NodeMap::value(si).to_seq() > max_to_seq) {
            max_to_seq = NodeMap::value(si).to_seq();
        }
    }
    for (SMMap::const_iterator i = state_msgs_.begin(); i != state_msgs_.end(); ++i) {
        const Message& m         = SMMap::value(i);
        const Node&    sender_st = m.node(SMMap::key(i));
        for (NodeMap::const_iterator j = m.node_map().begin(); j != m.node_map().end(); ++j) {
            const UUID& uuid      = NodeMap::key(j);
            const Node& msg_state = NodeMap::value(j);
            const Node& local     = NodeMap::value(instances_.find_checked(uuid));
            if (prim() && sender_st.prim() && msg_state.prim()) {
                // Records of absent nodes may differ between members, because send_state brings
                // only those of the current view up to date.
                if (!current_view_.is_member(uuid)) continue;
                // A record without a weight is compared by its four protocol fields only. The
                // local record may have learned the weight from another report, and a full
                // comparison would then fail without any real contradiction.
                if (msg_state.weight() == -1) {
                    if (!(msg_state.prim() == local.prim() && msg_state.last_seq() == local.last_seq() &&
                          msg_state.last_prim() == local.last_prim() && msg_state.to_seq() == local.to_seq())) {
                        ov_throw_fatal << "msg_state.prim() == local_state.prim() && msg_state.last_seq() == "
                                          "local_state.last_seq() && msg_state.last_prim() == "
                                          "local_state.last_prim() && msg_state.to_seq() == local_state.to_seq()"
                                       << ": " << self_string() << " node " << uuid
                                       << " prim state message and local states not consistent:"
                                       << " msg node " << msg_state << " local state " << local;
                    }
                } else if (msg_state != local) {
                    ov_throw_fatal << "msg_state == local_state: " << self_string() << " node " << uuid
                                   << " prim state message and local states not consistent:"
                                   << " msg node " << msg_state << " local state " << local;
                }
                // Primary members have delivered the same ordered messages, so their counters must
                // be equal. A member at 41 while another reports 42 has missed one.
                if (msg_state.to_seq() != max_to_seq) {
                    ov_throw_fatal << "msg_state.to_seq() == max_to_seq: " << self_string() << " node " << uuid
                                   << " to seq not consistent with local state:"
                                   << " max to seq " << max_to_seq << " msg state to seq "
                                   << msg_state.to_seq();
                }
            } else if (prim()) {
                log_debug << self_string() << " node " << uuid << " from " << msg_state.last_prim()
                          << " joining " << self().last_prim();
            } else if (msg_state.prim()) {
                log_debug << self_string() << " joining to " << msg_state.last_prim();
            }
        }
    }
}

// Answers in two stages. If a sender is primary, the component goes on and the others join it; all
// primary senders must then name the same view and to_seq. If none is, a new primary component may
// be formed only when the complete last primary view has come together again. All inputs are equal
// on every member apart from local doubts kept in instances_.
bool Proto::is_prim() const
{
    bool    found = false;
    ViewId  last_prim;
    int64_t to_seq = -1;
    for (SMMap::const_iterator i = state_msgs_.begin(); i != state_msgs_.end(); ++i) {
        const Node& st = SMMap::value(i).node(SMMap::key(i));
        if (st.prim()) {
            log_info << "Node " << SMMap::key(i) << " state primary";
            found     = true;
            last_prim = st.last_prim();
            to_seq    = st.to_seq();
            break;
        }
    }
    for (SMMap::const_iterator i = state_msgs_.begin(); i != state_msgs_.end(); ++i) {
        const Node& st = SMMap::value(i).node(SMMap::key(i));
        if (st.prim()) {
            if (st.last_prim() != last_prim) ov_throw_fatal << self_string() << " last prims not consistent";
            if (st.to_seq() != to_seq) ov_throw_fatal << self_string() << " TO seqs not consistent";
        } else {
            log_debug << "Non-prim " << SMMap::key(i) << " from " << st.last_prim() << " joining prim";
        }
    }
    if (found) return true;

    std::ostringstream unknown;
    bool               have_unknown = false;
    // A node marked unknown may have installed a primary view that this side did not see. While it
    // is absent, a second primary component could arise beside it.
    for (NodeMap::const_iterator i = instances_.begin(); i != instances_.end(); ++i) {
        if (NodeMap::value(i).un() && !current_view_.is_member(NodeMap::key(i))) {
            unknown << NodeMap::key(i) << " ";
            have_unknown = true;
        }
    }
    if (have_unknown) {
        log_info << "Nodes " << unknown.str() << "are still in unknown state, "
                 << "unable to rebootstrap new prim";
        return false;
    }

    // Last primary views are collected from every record in every message, so an absent member is
    // still known through what others report about it. The set is ordered by view id first, which
    // puts the greatest one at the end.
    std::set<std::pair<ViewId, UUID> > prims;
    std::set<UUID>                     evicted;
    for (SMMap::const_iterator i = state_msgs_.begin(); i != state_msgs_.end(); ++i) {
        const NodeMap& nm = SMMap::value(i).node_map();
        for (NodeMap::const_iterator j = nm.begin(); j != nm.end(); ++j) {
            const Node& n = NodeMap::value(j);
            if (n.last_prim().type() != V_NON_PRIM) prims.insert(std::make_pair(n.last_prim(), NodeMap::key(j)));
            if (n.evicted()) evicted.insert(NodeMap::key(j));
        }
    }
    if (prims.empty()) {
        log_warn << "no nodes coming from prim view, prim not possible";
        return false;
    }
    const ViewId greatest = prims.rbegin()->first;
    std::set<UUID> greatest_set;
    for (const auto& pr : prims) {
        // Evicted nodes are not expected back, so they must not block the new component. If the
        // last view had A, B and C and only A and B are here, 2 of 3 are found and the answer is
        // no; with C evicted it is 2 of 2.
        if (pr.first != greatest || evicted.count(pr.second)) continue;
        if (!greatest_set.insert(pr.second).second) ov_throw_fatal << "iret.second == true";
    }
    log_debug << self_string() << " greatest view id " << greatest;
    size_t inter = 0;
    for (const UUID& u : greatest_set) {
        if (current_view_.is_member(u)) ++inter;
    }
    log_debug << self_string() << " intersection size " << inter << " greatest view size "
              << greatest_set.size();
    if (inter != greatest_set.size()) return false;
    // The numbers continue from the largest one reported.  A member of that view that
    // came back from its saved view (its own record names no primary view) reports
    // none, though it may have numbered messages of the view after the others left it
    // non-primary: continuing would give those numbers to other messages.
    for (const UUID& u : greatest_set) {
        SMMap::const_iterator const i = state_msgs_.find(u);
        if (i != state_msgs_.end() && SMMap::value(i).node(u).last_prim().type() == V_NON_PRIM) {
            log_info << "Node " << u << " of the last primary view restarted since, "
                     << "unable to rebootstrap new prim";
            return false;
        }
    }
    log_info << "re-bootstrapping prim from partitioned components";
    return true;
}

// A member lags when it has a history, its counter is below the highest one reported, and its
// record names a primary view. A to_seq of -1 stands for no history and is left out. With counters
// 10, 12 and -1 only the first can qualify.
bool Proto::requires_rtr() const
{
    int64_t max_to_seq = -1;
    for (SMMap::const_iterator i = state_msgs_.begin(); i != state_msgs_.end(); ++i) {
        const int64_t t = SMMap::value(i).node(SMMap::key(i)).to_seq();
        if (t > max_to_seq) max_to_seq = t;
    }
    bool ret = false;
    for (SMMap::const_iterator i = state_msgs_.begin(); i != state_msgs_.end(); ++i) {
        const Node& st = SMMap::value(i).node(SMMap::key(i));
        if (st.to_seq() != -1 && st.to_seq() != max_to_seq && st.last_prim().type() != V_NON_PRIM) {
            log_debug << self_string() << " RTR is needed: " << st.to_seq() << " / " << st.last_prim();
            ret = true;
        }
    }
    return ret;
}

// ---- installs -----------------------------------------------------------------------

void Proto::set_weight_of(const UUID& source, const Message& msg, const char* how)
{
    // A source missing from either map changes nothing. The text in how serves the log line only.
    NodeMap::iterator li = instances_.find(source);
    NodeMap::const_iterator mi = msg.node_map().find(source);
    if (li == instances_.end() || mi == msg.node_map().end()) return;
    const int w = NodeMap::value(mi).weight();
    log_info << self_string() << " changing node " << source << " weight (" << how << ") "
             << NodeMap::value(li).weight() << " -> " << w;
    NodeMap::value(li).set_weight(w);
    // For the own node the configuration follows here, on delivery of the message, so it shows a
    // new weight only after the change has gone through the group.
    if (source == my_uuid_) {
        weight_ = w;
        conf_.set(Conf::PcWeight, std::to_string(w));
    }
}

void Proto::handle_install(const Message& msg, const UUID& source)
{
    // An installed component can still change weights. Any other install is late or a duplicate,
    // such as a further bootstrap install from a node that also decided to promote, and must not
    // reset the counters again.
    if (state_ == S_PRIM) {
        if (msg.flags() & Message::F_WEIGHT_CHANGE) {
            set_weight_of(source, msg, "reg");
        } else {
            log_warn << "non weight changing install in S_PRIM: " << msg;
        }
        return;
    }
    if (state_ == S_TRANS) {
        handle_trans_install(msg, source);
        return;
    }
    PC_CHECK(msg.type() == Message::PC_T_INSTALL);
    PC_CHECK(state() == S_INSTALL || state() == S_NON_PRIM);
    if (msg.flags() & Message::F_BOOTSTRAP) {
        log_debug << self_string() << " handle bootstrap install from " << source << " " << msg;
        // In S_INSTALL the regular install for this view is already expected, and that one
        // decides.
        if (state_ == S_INSTALL) {
            log_info << "ignoring bootstrap install in " << to_string(state_) << " state";
            return;
        }
    } else {
        log_debug << self_string() << " handle install from " << source << " " << msg;
    }
    // The install repeats what this node said in the exchange. If the local record has changed
    // since, the message rests on an outdated state and installing it would be wrong, hence fatal.
    // As in validate_state_msgs, a record without a weight is compared by four fields only.
    const Node& ms    = msg.node(my_uuid_);
    const Node& local = self();
    const bool  match = ms.weight() == -1
                            ? (ms.prim() == local.prim() && ms.last_seq() == local.last_seq() &&
                               ms.last_prim() == local.last_prim() && ms.to_seq() == local.to_seq())
                            : ms == local;
    if (!match) {
        ov_throw_fatal << self_string() << "Install message self state does not match, "
                       << "message state: " << ms << ", local state: " << local;
    }
    // Primary records decide the number to go on from, and they must agree. Only without any is
    // the highest reported number taken. A primary record with 10 and a joining one with 12 give
    // 10; two non-primary records with 10 and 12 give 12.
    bool    have_prim = false;
    int64_t to_seq    = -1;
    int64_t max_seq   = -1;
    for (NodeMap::const_iterator i = msg.node_map().begin(); i != msg.node_map().end(); ++i) {
        const Node& n = NodeMap::value(i);
        if (n.to_seq() > max_seq) max_seq = n.to_seq();
        if (!n.prim()) continue;
        if (have_prim && n.to_seq() != to_seq) ov_throw_fatal << "Install message TO seqnos inconsistent";
        have_prim = true;
        to_seq    = n.to_seq();
    }
    if (!have_prim) {
        to_seq = max_seq;
        log_debug << "assigning TO seq to " << to_seq << " after restoring prim";
    }
    log_debug << self_string() << " setting TO seq to " << to_seq;
    // This must come before shift_to(S_PRIM), which copies the own number into the record of every
    // member.
    self().set_to_seq(to_seq);
    shift_to(S_PRIM);
    // The view goes up before the cleanup, because it lists the nodes that are about to be removed
    // as partitioned.
    deliver_view(msg.flags() & Message::F_BOOTSTRAP);
    cleanup_instances();
}

// Members that are gone may have received the install in the regular view and acted on it, while
// this side sees it only in the transitional one. If the nodes still here can't carry the result,
// the node becomes non-primary and marks the absent ones as unknown. The state stays S_TRANS in
// every case; the next regular view starts a new exchange.
void Proto::handle_trans_install(const Message& msg, const UUID& source)
{
    PC_CHECK(msg.type() == Message::PC_T_INSTALL);
    PC_CHECK(state() == S_TRANS);
    PC_CHECK(current_view_.type() == V_TRANS);
    if (msg.flags() & Message::F_BOOTSTRAP) {
        log_info << "Dropping bootstrap install in TRANS state";
        return;
    }
    // Marks the nodes named in the install that are not in this view. With take_weight the
    // sender's new weight is stored as well, if the sender is one of them. The mark keeps is_prim
    // from forming a new component until those nodes are back or an install clears their records.
    auto mark_un_outside = [&](bool take_weight) {
        for (NodeMap::const_iterator i = msg.node_map().begin(); i != msg.node_map().end(); ++i) {
            const UUID& uuid = NodeMap::key(i);
            if (current_view_.is_member(uuid)) continue;
            NodeMap::iterator li = instances_.find(uuid);
            if (li == instances_.end()) {
                log_warn << "Node " << uuid << " not found from instances";
                continue;
            }
            if (take_weight && uuid == source) set_weight_of(source, msg, "trans");
            NodeMap::value(li).set_un(true);
        }
    };
    // Still primary in this transitional view without quorum: pc.ignore_sb or
    // pc.ignore_quorum kept it so.  Should the options no longer say so (they change at
    // run time), the node leaves the primary component here.
    if (pc_view_.type() == V_PRIM && !keeps_prim(current_view_, pc_view_)) {
        log_info << "Trans install without quorum leads to non-prim";
        mark_non_prim();
        deliver_view(false);
        mark_un_outside(false);
        return;
    }
    // A weight change can be applied here if every member of the primary view is present or left
    // in an orderly way. If one was merely lost, it may count quorum with the old or the new
    // weight, and the two sides could both find a majority.
    if (msg.flags() & Message::F_WEIGHT_CHANGE) {
        bool all_here = true;
        for (NodeList::const_iterator i = pc_view_.members().begin(); i != pc_view_.members().end(); ++i) {
            const UUID& u = NodeList::key(i);
            if (!current_view_.is_member(u) && current_view_.left().find(u) == current_view_.left().end()) {
                all_here = false;
            }
        }
        if (all_here) {
            set_weight_of(source, msg, "trans");
        } else {
            log_info << "Weight changing trans install leads to non-prim";
            mark_non_prim();
            deliver_view(false);
            mark_un_outside(true);
        }
        return;
    }
    // The candidate is the primary view this install would have created: the known nodes named in
    // its node map. If it names five nodes of equal weight and two are left in this view, 2*2 = 4
    // is not above 5, and the other three may already run as the primary component.
    View candidate(current_view_.version(), ViewId(V_PRIM, current_view_.id()));
    for (NodeMap::const_iterator i = instances_.begin(); i != instances_.end(); ++i) {
        if (msg.node_map().find(NodeMap::key(i)) != msg.node_map().end()) candidate.add_member(NodeMap::key(i));
    }
    // The candidate is judged as the transitional view was: by quorum or by what the
    // options allow.
    if (!keeps_prim(current_view_, candidate) || pc_view_.type() == V_NON_PRIM) {
        log_info << "Trans install leads to non-prim";
        mark_non_prim();
        deliver_view(false);
        mark_un_outside(false);
    }
}

// Leaves only the records of the installed members, which also limits later quorum sums and state
// messages to them. Being part of the installed view settles any doubt about a member, so its
// unknown mark is cleared.
void Proto::cleanup_instances()
{
    PC_CHECK(state() == S_PRIM);
    PC_CHECK(current_view_.type() == V_REG);
    for (NodeMap::iterator i = instances_.begin(); i != instances_.end();) {
        if (current_view_.is_member(NodeMap::key(i))) {
            NodeMap::value(i).set_un(false);
            ++i;
        } else {
            log_debug << self_string() << " cleaning up instance " << NodeMap::key(i);
            // The iterator moves on before the erase, which would invalidate it.
            NodeMap::iterator d = i++;
            instances_.erase(d);
        }
    }
}

// Counts the nodes whose last primary view is the present one, including members lost in a
// transitional view that has kept quorum. Unknown weights of -1 are skipped, so they don't reduce
// the sum.
int Proto::cluster_weight() const
{
    if (pc_view_.type() != V_PRIM) return 0;
    int w = 0;
    for (NodeMap::const_iterator i = instances_.begin(); i != instances_.end(); ++i) {
        const Node& n = NodeMap::value(i);
        if (n.last_prim() == pc_view_.id() && n.weight() > 0) w += n.weight();
    }
    return w;
}

// ---- parameters ---------------------------------------------------------------------

bool Proto::set_param(const std::string& key, const std::string& value, sync_param_cb_t& sync_cb)
{
    // Returns true for a key handled here and false for one this layer doesn't know; a value or a
    // moment that doesn't fit raises an exception. The two ignore options act on the next quorum
    // decision and do not re-examine the present view.
    if (key == Conf::PcIgnoreSb) {
        ignore_sb_ = ov::from_string<bool>(value);
        conf_.set(key, value);
        return true;
    }
    if (key == Conf::PcIgnoreQuorum) {
        ignore_quorum_ = ov::from_string<bool>(value);
        conf_.set(key, value);
        return true;
    }
    if (key == Conf::PcBootstrap) {
        // An operator who writes "no" must not get a new primary component.
        bool        wanted = false;
        const char* end    = ov_str2bool(value.c_str(), &wanted);
        // An end pointer at the start means that nothing was recognised, and any text left behind
        // the value is refused too.
        if (end == value.c_str() || *end != '\0') {
            ov_throw_error(EINVAL) << "Bad value '" << value << "' for '" << key
                                   << "': expected yes or no";
        }
        if (!wanted) {
            log_info << "'" << key << "' is '" << value << "': not bootstrapping";
            return true;
        }
        // A bootstrap makes sense only without a primary component. In other states the request is
        // dropped but still counts as handled.
        if (state_ != S_NON_PRIM) {
            log_info << "ignoring '" << key << "' in state " << to_string(state_);
            return true;
        }
        if (send_install(true, -1) == 0) return true;
        ov_throw_error(EPERM) << "";
    }
    if (key == Conf::PcWeight) {
        // The change travels as an install message, and only an installed component applies it at
        // one agreed point in the order.
        if (state_ != S_PRIM) {
            ov_throw_error(EAGAIN) << "can't change weightm: state not S_PRIM, retry again";
        }
        const int w = ov::from_string<int>(value);
        if (w < 0 || w > 0xff) ov_throw_error(ERANGE) << "value " << w << " for '" << key << "' out of range";
        const int old = weight_;
        weight_       = w;
        // The caller gets a function to wait with, rather than being held here: the wait ends when
        // this object handles the delivered install.
        sync_cb       = [this]() { sync_param(); };
        {
            ov::Lock lock(*sync_param_mutex_);
            // The flag is set before the send. If it were set afterwards, the install could
            // already have been delivered, nobody would clear the flag, and the waiter would hang.
            param_sync_set_ = true;
        }
        if (send_install(false, weight_) == 0) return true;
        {
            ov::Lock lock(*sync_param_mutex_);
            // No install is on its way, so a waiter would have nothing to wait for.
            param_sync_set_ = false;
        }
        // Nobody learned of the new weight: keep the one the group knows.
        weight_ = old;
        ov_throw_error(EPERM) << "";
    }
    // These keys belong to this layer but are fixed at start. The error tells the caller so, where
    // false would say that the key is unknown.
    if (key == Conf::PcChecksum || key == Conf::PcAnnounceTimeout || key == Conf::PcLinger ||
        key == Conf::PcNpvo || key == Conf::PcWaitPrim || key == Conf::PcWaitPrimTimeout ||
        key == Conf::PcRecovery) {
        ov_throw_error(EPERM) << "can't change value for '" << key << "' during runtime";
    }
    return false;
}

// The flag, not the wake-up, ends the wait, so a spurious wake-up does no harm and a delivery
// before the call returns at once. A return does not prove that the weight was changed: closing
// the protocol clears the flag too.
void Proto::sync_param()
{
    ov::Lock lock(*sync_param_mutex_);
    while (param_sync_set_) lock.wait(sync_param_cond_);
}

// Used on entering S_CLOSED and on destruction, when the awaited install will not be delivered any
// more. All waiters are woken, unlike the single signal in handle_msg.
void Proto::release_sync_waiters()
{
    ov::Lock lock(*sync_param_mutex_);
    if (param_sync_set_) {
        param_sync_set_ = false;
        sync_param_cond_.broadcast();
    }
}

// ---- dump ---------------------------------------------------------------------------

void Proto::write_stream(std::ostream& os) const
{
    // handle_up writes this dump to stderr when a message can't be handled. The state appears as
    // its number, not as the name from to_string, and the restored view and the install retry are
    // not part of it.
    os << "pc::Proto{uuid=" << my_uuid_ << ",start_prim=" << start_prim_ << ",npvo=" << npvo_
       << ",ignore_sb=" << ignore_sb_ << ",ignore_quorum=" << ignore_quorum_ << ",state=" << state_
       << ",last_sent_seq=" << last_sent_seq_ << ",checksum=" << checksum_ << ",instances=\n"
       << instances_ << ",state_msgs=\n"
       << state_msgs_ << ",current_view=" << current_view_ << ",pc_view=" << pc_view_ << ",mtu=" << mtu_
       << "}";
}

} // namespace pc
} // namespace tessel
