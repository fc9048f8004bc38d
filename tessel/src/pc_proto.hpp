// The primary-component layer, on top of EVS.
//
// After every regular view from EVS the members exchange state messages; from the same
// set of messages every member takes the same decision: the view is the primary
// component (weighted quorum of the last primary view, or a re-bootstrap when every node
// of the greatest known primary view is back) or it is not.  The lowest-UUID member then
// sends the install; its delivery moves every member to PRIM with one total-order
// number.  Safe user messages get consecutive total-order numbers in PRIM; the layer
// delivers its own primary and non-primary views upward.
//
// An install the lowest-UUID member could not pass down (EVS busy or refusing) is sent
// again from the layer's timer while the members wait in INSTALL of the same view: first
// after 50 ms, then at doubling intervals of at most 1 s, until EVS takes it or the view
// changes.  Without it the members would wait for the next membership change.
//
// A malformed message (short, bad type, a UUID twice in a node map) is logged and
// dropped: every member sees the same bytes from EVS, so every member drops it.  A
// message of an unsupported version is dropped in a primary component and stops a
// non-primary node; a checksum mismatch always stops the node.
//
// Thread safety: everything runs under the event loop's network mutex; the only lock of
// its own, sync_param_mutex_, guards the pending weight change that sync_param waits for
// in another thread.  The waiters are released when the own install is handled or when
// the layer reaches CLOSED.
#ifndef TESSEL_PC_PROTO_HPP
#define TESSEL_PC_PROTO_HPP

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "ov_cond.hpp"
#include "ov_date.hpp"
#include "ov_mutex.hpp"
#include "ov_uri.hpp"
#include "pc_message.hpp"
#include "tessel/protolay.hpp"

namespace tessel {
namespace pc {

class Proto : public Protolay {
public:
    enum State { S_CLOSED, S_STATES_EXCH, S_INSTALL, S_PRIM, S_TRANS, S_NON_PRIM, S_MAX };
    typedef Map<UUID, Message> SMMap;

    // "CLOSED", ... "NON_PRIM"; fatal "Invalid state" otherwise.
    static std::string to_string(State s);

    // Reads the settings of the URI and the registry and writes the effective values
    // back.  ERANGE for a weight outside [0, 255).  rst_view (not owned, may be null) is
    // a primary view restored from the saved view file.
    Proto(ov::Config& conf, const UUID& uuid, uint8_t segment, const ov::URI& uri = ov::URI("pc://"),
          View* rst_view = nullptr);
    ~Proto() override;

    void connect(bool start_prim) override;
    void close(bool force = false) override;
    using Protolay::close;

    int  handle_down(Datagram& dg, const ProtoDownMeta& dm) override;
    void handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um) override;
    bool set_param(const std::string& key, const std::string& value, sync_param_cb_t& sync_cb) override;
    // Sends a pending install again when its time has come; the next such time.
    ov::datetime::Date handle_timers() override;

    // Blocks until no run-time weight change is pending.
    void sync_param();

    // Sends an install: a bootstrap one, or a weight change when weight >= 0; returns the
    // pass-down result.
    int send_install(bool bootstrap, int weight);

    void   set_mtu(size_t mtu) { mtu_ = mtu; }
    size_t mtu() const { return mtu_; }
    void   set_restored_view(View* rst_view);

    // 0 outside a primary component; the sum of the weights of the records whose last
    // primary view is the current one (a record without a weight adds nothing).
    int cluster_weight() const;

    State            state() const { return state_; }
    const UUID&      uuid() const { return my_uuid_; }
    const NodeMap&   instances() const { return instances_; }
    const View&      current_view() const { return current_view_; }
    const View&      pc_view() const { return pc_view_; }
    bool             prim() const { return self().prim(); }
    int64_t          to_seq() const { return self().to_seq(); }
    uint32_t         last_sent_seq() const { return last_sent_seq_; }
    int              weight() const { return weight_; }
    bool             npvo() const { return npvo_; }
    bool             ignore_quorum() const { return ignore_quorum_; }
    bool             ignore_sb() const { return ignore_sb_; }
    bool             checksum() const { return checksum_; }
    const View*      restored_view() const { return rst_view_; }
    bool             install_retry_pending() const { return install_retry_; }

    // The quorum and split-brain tests, for views from EVS against a primary view.
    bool have_quorum(const View& view, const View& pc_view) const;
    bool have_split_brain(const View& view) const;
    // Quorum, or an even split under pc.ignore_sb, or pc.ignore_quorum (never while
    // closing): whether this node keeps the primary component going to view.
    bool keeps_prim(const View& view, const View& pc_view) const;

    void write_stream(std::ostream& os) const;

private:
    Node&       self() { return NodeMap::value(self_i_); }
    const Node& self() const { return NodeMap::value(self_i_); }

    void shift_to(State s);
    void mark_non_prim();
    void deliver_view(bool bootstrap);
    void handle_view(const View& view);
    void handle_first_trans(const View& view);
    void handle_trans(const View& view);
    void handle_reg(const View& view);
    void handle_msg(const Message& msg, const Datagram& dg, const ProtoUpMeta& um);
    void handle_user(const Message& msg, const Datagram& dg, const ProtoUpMeta& um);
    void send_state();
    void handle_state(const Message& msg, const UUID& source);
    void validate_state_msgs() const;
    bool is_prim() const;
    bool requires_rtr() const;
    void handle_install(const Message& msg, const UUID& source);
    void handle_trans_install(const Message& msg, const UUID& source);
    void cleanup_instances();
    void set_weight_of(const UUID& source, const Message& msg, const char* how);
    void release_sync_waiters();
    void send_view_install();
    std::string self_string() const;

    const UUID        my_uuid_;
    bool              start_prim_;
    bool              npvo_;
    bool              ignore_quorum_;
    bool              ignore_sb_;
    bool              closing_;
    State             state_;
    uint32_t          last_sent_seq_;
    bool              checksum_;
    NodeMap           instances_;
    NodeMap::iterator self_i_;
    SMMap             state_msgs_;
    View              current_view_;
    View              pc_view_;
    size_t            mtu_;
    int               weight_;
    View*             rst_view_;
    // Held by pointer: a mutex that cannot be destroyed stops the process.
    std::unique_ptr<ov::Mutex> sync_param_mutex_;
    ov::Cond          sync_param_cond_;
    bool              param_sync_set_;
    // The install of the current INSTALL state is still to be sent.
    bool                 install_retry_;
    ov::datetime::Date   install_retry_at_;
    ov::datetime::Period install_retry_period_;
};

inline std::ostream& operator<<(std::ostream& os, const Proto& p)
{
    p.write_stream(os);
    return os;
}

} // namespace pc
} // namespace tessel

#endif // TESSEL_PC_PROTO_HPP
