// The primary-component stack facade: construction, joining, leaving, and what passes
// through it.

#include "pc.hpp"

#include <cerrno>
#include <sstream>
#include <string>

#include "evs_message2.hpp"
#include "evs_proto.hpp"
#include "ov_logger.hpp"
#include "ov_sleep.hpp"
#include "pc_message.hpp"
#include "pc_proto.hpp"
#include "plenk.hpp"

namespace tessel {

namespace {

// Builds the transport, EVS and primary-component layers at construction, but stacks them and
// hands them to the event loop only in connect. User data then goes down through handle_down and
// comes up through handle_up, which also saves primary views when recovery is on. connect and
// close wait by running the event loop one pass at a time in the calling thread, looking at layer
// states and a monotonic deadline in between. An empty pstack_ tells close that there is nothing
// to leave; closed_ tells the destructor whether to close at all.
const ov::datetime::Period loop_pass(500000000LL); // one pass of the event loop

} // namespace

size_t PC::overhead()
{
    return 2 * evs::UserMessage().serial_size() + pc::UserMessage(0, 0).serial_size();
}

PC::PC(Protonet& net, const ov::URI& uri)
    : Transport(net, uri), plenk_(), evs_(), pc_(), closed_(true),
      linger_(param<ov::datetime::Period>(conf_, uri, Conf::PcLinger, Defaults::PcLinger)),
      announce_timeout_(param<ov::datetime::Period>(conf_, uri, Conf::PcAnnounceTimeout,
                                                    Defaults::PcAnnounceTimeout)),
      pc_recovery_(param<bool>(conf_, uri, Conf::PcRecovery, Defaults::PcRecovery)),
      rst_uuid_(UUID::nil()), rst_view_()
{
    if (uri_.get_scheme() != Conf::PcScheme) log_fatal << "invalid uri: " << uri_;
    // Written back so that conf_ shows the setting in effect, whichever source it came from.
    conf_.set(Conf::PcRecovery, pc_recovery_ ? "true" : "false");

    // vst works on the two members, so a successful read_file leaves the saved identity and view
    // there for the layers built below.
    ViewState vst(rst_uuid_, rst_view_, conf_);
    bool      restored = false;
    if (pc_recovery_) {
        restored = vst.read_file();
        if (restored) {
            log_info << "Restoring primary-component from disk successful";
        } else {
            log_info << "Restoring primary-component from disk failed."
                     << " Either node is booting for first time or re-booting"
                     << " after a graceful shutdown";
        }
    } else {
        log_info << "Skip primary-component recovery and remove state file";
        ViewState::remove_file(conf_);
    }

    // The transport comes first because the other two layers need its UUID, segment and mtu. The
    // UUID is read back from it rather than from rst_uuid_, so the layers share one identity
    // whether or not a state was restored.
    plenk_.reset(new Plenk(pnet_, uri_, restored ? &rst_uuid_ : nullptr));
    const UUID& my_uuid = plenk_->uuid();
    if (my_uuid == UUID::nil()) ov_throw_fatal << "invalid UUID: " << my_uuid.short_str();

    View* const  rst_view  = restored ? &rst_view_ : nullptr;
    // Only the EVS headers are taken off here, as the PC header is payload to EVS; mtu() subtracts
    // that one as well.
    const size_t evs_limit = plenk_->mtu() - 2 * evs::UserMessage().serial_size();
    evs_.reset(new evs::Proto(conf_, my_uuid, plenk_->segment(), uri_, evs_limit, rst_view));
    pc_.reset(new pc::Proto(conf_, my_uuid, plenk_->segment(), uri_, rst_view));

    std::ostringstream linger;
    linger << linger_;
    conf_.set(Conf::PcLinger, linger.str());
}

PC::~PC()
{
    Critical<Protonet> crit(pnet_);
    if (!closed_) {
        try {
            // An exception leaving a destructor would terminate the program, hence the catch-all.
            close(false);
        } catch (...) {
        }
        ov::sleep_for(ov::datetime::Period(1000000000LL));
    }
    // Reset by hand while crit still holds the network mutex. Left to member destruction, the
    // layers would go after its release, and in the opposite order.
    plenk_.reset();
    evs_.reset();
    pc_.reset();
}

bool PC::starts_prim(const ov::URI& uri)
{
    std::string host;
    try {
        host = uri.get_host();
    } catch (const ov::NotSet&) {
        return true;
    }
    if (host.empty() || host == "0.0.0.0") return true;
    const size_t any = host.find("::/128");
    // Position 1 covers the bracketed form "[::/128]". A later position, or npos, means an
    // ordinary host to join.
    return any == 0 || any == 1;
}

void PC::connect(bool start_prim)
{
    Critical<Protonet> crit(pnet_);
    // The address can only turn start_prim on; an explicit true stands whatever the URI says.
    if (!start_prim) start_prim = starts_prim(uri_);

    bool wait_prim = param<bool>(conf_, uri_, Conf::PcWaitPrim, Defaults::PcWaitPrim);
    const ov::datetime::Period wait_prim_timeout(
        param<ov::datetime::Period>(conf_, uri_, Conf::PcWaitPrimTimeout, Defaults::PcWaitPrimTimeout));

    if (start_prim) {
        log_info << "start_prim is enabled, turn off pc_recovery";
    } else if (rst_view_.id().type() == V_PRIM) {
        // The saved primary view is restored with the others who saved it.
        wait_prim = false;
    }

    // Pushed bottom first, and before the transport connects, so that whatever arrives already has
    // a complete path upwards. unregister pops in the reverse order.
    pstack_.push_proto(plenk_.get());
    pstack_.push_proto(evs_.get());
    pstack_.push_proto(pc_.get());
    pstack_.push_proto(this);
    pnet_.insert(&pstack_);

    try {
        plenk_->connect_precheck(start_prim);
        // A listen address already taken, for one: the transport has undone itself.
        plenk_->connect();
    } catch (...) {
        // Nothing runs yet: leave the stack as construction left it, so that the event
        // loop keeps no pointer to a stack that its owner is about to destroy.
        unregister();
        throw;
    }
    // Set only once the transport is up: after a failure above, the destructor neither closes nor
    // pauses, while a fatal error below still leaves it a stack to close.
    closed_ = false;

    evs_->shift_to(evs::Proto::S_JOINING, true);
    pc_->connect(start_prim);

    if (!start_prim) {
        const ov::datetime::Date start(ov::datetime::Date::monotonic());
        // A known size of 1 or less means no peer has been seen yet. Running out of time is no
        // error, and the join goes ahead. The clock is read after each pass, so a 3 s timeout can
        // stretch to about 3.5 s.
        while (evs_->known_size() <= 1) {
            evs_->send_join(false);
            pnet_.event_loop(loop_pass);
            if (ov::datetime::Date::monotonic() > start + announce_timeout_) {
                log_info << "announce period timed out (pc.announce_timeout)";
                break;
            }
        }
    }

    log_debug << "PC/EVS Proto initial state: " << *evs_;
    // The passes above may already have completed the join, in which case no further request is
    // sent.
    if (evs_->state() != evs::Proto::S_OPERATIONAL) {
        log_debug << "PC/EVS Proto sending join request";
        evs_->send_join(true);
        const evs::Proto::State s = evs_->state();
        if (!(s == evs::Proto::S_GATHER || s == evs::Proto::S_INSTALL || s == evs::Proto::S_OPERATIONAL)) {
            ov_throw_fatal << "evs_->state() == evs::Proto::S_GATHER || "
                           << "evs_->state() == evs::Proto::S_INSTALL || "
                           << "evs_->state() == evs::Proto::S_OPERATIONAL"
                           << ": ";
        }
    }

    // A fresh start time: the announce phase does not use up wait_prim_timeout.
    const ov::datetime::Date start(ov::datetime::Date::monotonic());
    // A node that starts the component waits even with wait_prim off. With both false, connect
    // returns without a primary view.
    while (wait_prim || start_prim) {
        if (pc_->state() == pc::Proto::S_PRIM) break;
        pnet_.event_loop(loop_pass);
        if (ov::datetime::Date::monotonic() > start + wait_prim_timeout) {
            // The upper layers are closed while the transport beneath them is still open; unstack
            // closes it afterwards.
            pc_->close(false);
            evs_->close(false);
            unstack();
            // Nothing is left to close: a later destruction neither closes nor waits.
            closed_ = true;
            ov_throw_error(ETIMEDOUT) << "failed to reach primary view (pc.wait_prim_timeout)";
        }
    }

    pc_->set_mtu(mtu());
}

void PC::connect(const ov::URI& uri)
{
    uri_ = uri;
    connect(false);
}

void PC::unstack()
{
    plenk_->close(false);
    unregister();
}

void PC::unregister()
{
    pnet_.erase(&pstack_);
    pstack_.pop_proto(this);
    pstack_.pop_proto(pc_.get());
    pstack_.pop_proto(evs_.get());
    pstack_.pop_proto(plenk_.get());
}

void PC::force_evs_closed()
{
    // A leave deferred in GATHER or INSTALL never went out; CLOSED is reached only from
    // LEAVING, so walk there: INSTALL -> GATHER -> LEAVING -> CLOSED.
    if (evs_->state() == evs::Proto::S_INSTALL) evs_->shift_to(evs::Proto::S_GATHER, false);
    const evs::Proto::State s = evs_->state();
    // From INSTALL this makes three shifts in all; a state already LEAVING skips to the last one.
    // close calls this only when EVS is not yet CLOSED.
    if (s == evs::Proto::S_GATHER || s == evs::Proto::S_JOINING || s == evs::Proto::S_OPERATIONAL) {
        evs_->shift_to(evs::Proto::S_LEAVING, false);
    }
    evs_->shift_to(evs::Proto::S_CLOSED, true);
}

void PC::close(bool force)
{
    Critical<Protonet> crit(pnet_);
    if (pstack_.protos().empty()) {
        // Never connected, closed already, or left by a failed connect: nothing to
        // leave or unstack.
        ViewState::remove_file(conf_);
        closed_ = true;
        return;
    }
    // A forced close tells neither layer to leave and skips the linger.
    if (force) {
        log_info << "Forced PC close";
    } else {
        log_debug << "PC/EVS Proto leaving";
        pc_->close(false);
        evs_->close(false);

        const ov::datetime::Date start(ov::datetime::Date::monotonic());
        for (;;) {
            // The pass comes before both checks, so the leave gets at least one pass even with a
            // linger of zero.
            pnet_.event_loop(loop_pass);
            if (evs_->state() == evs::Proto::S_CLOSED) break;
            if (ov::datetime::Date::monotonic() >= start + linger_) {
                force_evs_closed();
                break;
            }
        }
        if (pc_->state() != pc::Proto::S_CLOSED) log_warn << "PCProto didn't reach closed state";
    }
    unstack();
    // After an orderly close the next construction finds no view to restore. A process that dies
    // before this point keeps its file for recovery.
    ViewState::remove_file(conf_);
    closed_ = true;
}

int PC::handle_down(Datagram& dg, const ProtoDownMeta& dm)
{
    if (dg.len() == 0) ov_throw_error(EMSGSIZE);
    return send_down(dg, dm);
}

void PC::handle_up(const void*, const Datagram& dg, const ProtoUpMeta& um)
{
    // Saved before send_up, so the write has been attempted by the time the layer above learns of
    // the view.
    if (pc_recovery_ && um.err_no() == 0 && um.has_view() && um.view().id().type() == V_PRIM) {
        log_info << "Save the discovered primary-component to disk";
        UUID      my_uuid(uuid());
        View      view(um.view());
        ViewState vst(my_uuid, view, conf_);
        vst.write_file();
    }
    send_up(dg, um);
}

size_t PC::mtu() const
{
    if (!plenk_) ov_throw_fatal << "not open";
    const size_t limit = plenk_->mtu();
    // Checked before the subtraction because size_t is unsigned: a limit of 50 with an overhead of
    // 60 would wrap to a huge mtu.
    if (overhead() > limit) ov_throw_fatal << "transport max msg size too small: " << limit;
    return limit - overhead();
}

const UUID& PC::uuid() const { return plenk_->uuid(); }

std::string PC::listen_addr() const { return plenk_->listen_addr(); }

void PC::handle_get_status(ov::Status& status) const
{
    status.insert("tessel_uuid", uuid().full_str());
    status.insert("cluster_weight", pc_ ? std::to_string(pc_->cluster_weight()) : "0");
    status.insert("plenk_segment", std::to_string(static_cast<int>(plenk_->segment())));
}

} // namespace tessel
