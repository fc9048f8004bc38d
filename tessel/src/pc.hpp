// tessel::PC: the top of the group communication stack, the one transport the group
// service backend sees for a "pc://" address.
//
// Owns the three protocol layers, bottom first the group transport (Plenk), EVS and
// the primary-component layer, and stacks them with itself on top when it connects.
// With primary-view recovery on it restores the node UUID and the last primary view
// from "orvview.dat" at construction and rewrites that file with every primary view
// that comes up; close removes it.  connect joins the group (announce phase, join,
// wait for a primary view) and close leaves within the linger, both running the event
// loop in the calling thread in half-second passes.
//
// Owned by the caller of Transport::create; the event loop must outlive it.  No thread
// and no lock of its own: connect, close and destruction take the event loop's network
// mutex themselves; handle_down, handle_get_status and mtu expect the caller to hold it,
// and handle_up is called with it held by the event loop.
#ifndef TESSEL_PC_HPP
#define TESSEL_PC_HPP

#include <cstddef>
#include <memory>
#include <string>

#include "ov_date.hpp"
#include "ov_uri.hpp"
#include "tessel/transport.hpp"
#include "tessel/view.hpp"

namespace tessel {

class Plenk;
namespace evs {
class Proto;
}
namespace pc {
class Proto;
}

class PC : public Transport {
public:
    // Builds the layers (not yet stacked).  ov::NotSet for a URI without scheme; the
    // errors of the settings; ERANGE for a bad weight.
    PC(Protonet& net, const ov::URI& uri);
    // A connected facade closes first (failures swallowed) and pauses one second.
    ~PC() override;
    PC(const PC&)            = delete;
    PC& operator=(const PC&) = delete;

    // Joins the group.  ETIMEDOUT "failed to reach primary view (pc.wait_prim_timeout)"
    // when a primary view is required and does not come in time: the stack is then
    // dismantled and the facade counts as closed.
    void connect(bool start_prim) override;
    // Replaces the URI, then connect(false).
    void connect(const ov::URI& uri) override;
    // Leaves (unless force), dismantles the stack and removes the saved view file.  A
    // facade that is not connected (never, or no more) only removes the file.
    void close(bool force = false) override;
    using Transport::close;

    // EMSGSIZE for an empty datagram; otherwise the layers' answer (0, ENOTCONN, EAGAIN).
    int  handle_down(Datagram& dg, const ProtoDownMeta& dm) override;
    void handle_up(const void* id, const Datagram& dg, const ProtoUpMeta& um) override;
    // "tessel_uuid", "cluster_weight" and "plenk_segment"; present keys keep their value.
    void handle_get_status(ov::Status& status) const override;

    // The largest user payload: the transport's limit less the EVS and PC headers.
    size_t      mtu() const override;
    const UUID& uuid() const override;
    std::string listen_addr() const override;

    // For tests and status.
    const evs::Proto*    evs() const { return evs_.get(); }
    const pc::Proto*     pc() const { return pc_.get(); }
    const Plenk*         plenk() const { return plenk_.get(); }
    bool                 closed() const { return closed_; }
    ov::datetime::Period linger() const { return linger_; }
    bool                 recovery() const { return pc_recovery_; }

    // Whether connect(false) on uri starts a new primary component by itself: no host,
    // an empty host, "0.0.0.0", or "::/128" at the host's first or second character.
    [[nodiscard]] static bool starts_prim(const ov::URI& uri);

    // Bytes the layers below put in front of a user payload: two EVS user headers
    // (without source) and one PC user header.
    static size_t overhead();

private:
    // The shared end of close and of a failed connect: closes the transport, takes the
    // stack out of the event loop and unstacks the layers.
    void unstack();
    // Takes the stack out of the event loop and unstacks the layers, the transport
    // already closed or never connected.
    void unregister();
    // Brings EVS to CLOSED by allowed steps once the linger is over.
    void force_evs_closed();

    std::unique_ptr<Plenk>      plenk_;
    std::unique_ptr<evs::Proto> evs_;
    std::unique_ptr<pc::Proto>  pc_;
    bool                 closed_;
    ov::datetime::Period linger_;
    ov::datetime::Period announce_timeout_;
    bool                 pc_recovery_;
    UUID                 rst_uuid_;
    View                 rst_view_;
};

} // namespace tessel

#endif // TESSEL_PC_HPP
