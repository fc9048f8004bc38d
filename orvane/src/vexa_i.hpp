// orvane::VexaI: the replicator's view of the group communication service.  Every
// operation the replicator, its receive path and its service thread need of the group
// goes through this interface, so a single-node loop-back or a test double can stand in
// for the real service.  Results of type ssize_t are non-negative on success and a
// negative error number on failure, exactly as the service reports them.
// The interface owns nothing; buffers passed in stay the caller's, a delivered action's
// buffer becomes the caller's.  Thread safety: implementations must be safe for
// concurrent use (receive loops, senders and the service thread call in at once).
#ifndef ORVANE_VEXA_I_HPP
#define ORVANE_VEXA_I_HPP

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "ov_buffer.hpp"
#include "ov_date.hpp"
#include "ov_status.hpp"
#include "ov_uuid.h"
#include "ov_vector.hpp"
#include "xelt.h"

// The group service's C interface; its module is declared before this one and is among
// this module's dependencies, so the header is on the include path.
#include "vexa.h"

namespace orvane {

class VexaI {
public:
    // The buffers of one action, in order; the first 16 descriptors live in the object.
    typedef ov::Vector<ov_buf, 16> WriteSetVector;

    virtual ~VexaI() {}

    // Opens the connection to `cluster_url` and joins (or, with `bootstrap`, forms) the
    // group `cluster_name`.
    [[nodiscard]] virtual ssize_t connect(const std::string& cluster_name, const std::string& cluster_url,
                            bool bootstrap) = 0;
    // The history position to start from; only while the connection is closed.
    [[nodiscard]] virtual ssize_t set_initial_position(const xelt_uuid_t& uuid, vexa_seqno_t seqno) = 0;
    virtual void    close() = 0;

    // Blocks until the next action for the receive loops; after a configuration action
    // every further call fails with -ECANCELED until resume_recv().
    [[nodiscard]] virtual ssize_t recv(vexa_action& act) = 0;

    // Unordered sends: return as soon as the action is sent.  The descriptors of `actv`
    // must cover `act_len` bytes.
    [[nodiscard]] virtual ssize_t sendv(const WriteSetVector& actv, size_t act_len, vexa_act_type_t act_type,
                          bool scheduled) = 0;
    [[nodiscard]] virtual ssize_t send(const void* act, size_t act_len, vexa_act_type_t act_type,
                         bool scheduled) = 0;
    // Ordered replication: waits until the action comes back in the group's order, then
    // leaves both seqnos and the cache buffer it was delivered in in `act`.
    [[nodiscard]] virtual ssize_t replv(const WriteSetVector& actv, vexa_action& act, bool scheduled) = 0;
    [[nodiscard]] virtual ssize_t repl(vexa_action& act, bool scheduled) = 0;

    // Causal barrier: the group's last ordered seqno at the time of the call.  Throws
    // ov::Exception (ETIMEDOUT at `wait_until`, or the service's error number).
    virtual void caused(vexa_seqno_t& seqno, ov::datetime::Date& wait_until) = 0;

    // Reserves the caller's turn in the send monitor (0 or a positive handle); the
    // monitor stays held until the caller's next send or replication with `scheduled`.
    [[nodiscard]] virtual ssize_t schedule() = 0;
    // Wakes the sender waiting under `handle`.
    [[nodiscard]] virtual ssize_t interrupt(ssize_t handle) = 0;
    [[nodiscard]] virtual ssize_t resume_recv() = 0;

    // Reports this node's last committed seqno, the input of the group's commit cut.
    [[nodiscard]] virtual ssize_t set_last_applied(vexa_seqno_t last_applied) = 0;

    [[nodiscard]] virtual ssize_t request_state_transfer(int version, const void* req, ssize_t req_len,
                                           const std::string& sst_donor,
                                           const ov_uuid_t& ist_uuid, vexa_seqno_t ist_seqno,
                                           vexa_seqno_t* seqno_l) = 0;
    [[nodiscard]] virtual ssize_t desync(vexa_seqno_t* seqno_l) = 0;
    // Throws ov::Exception when the JOIN cannot be sent.
    virtual void    join(vexa_seqno_t seqno) = 0;
    // Reserves and returns the next local sequence number.
    [[nodiscard]] virtual vexa_seqno_t local_sequence() = 0;

    virtual void get_stats(vexa_stats* stats) const = 0;
    virtual void flush_stats() = 0;
    virtual void get_status(ov::Status& status) const = 0;

    // Throws ov::NotFound for a key the group does not know, ov::Exception for a value
    // it refuses.
    virtual void  param_set(const std::string& key, const std::string& value) = 0;
    virtual char* param_get(const std::string& key) const = 0;

    // The largest action the group accepts, in bytes.
    virtual size_t max_action_size() const = 0;
};

} // namespace orvane

#endif // ORVANE_VEXA_I_HPP
