// The receive side of the group service: each receive loop takes delivered actions from
// an ActionSource, which hands each to the replicator by its type.  A delivered
// action's buffer is released here after dispatch (a write set's belongs to the cache
// index once certification has entered it).
// The source borrows the handle pool, the group service, the replicator and the cache,
// which must outlive it.  Thread safety: process() is called by many receive loops at
// once; the counters are atomic.
#ifndef ORVANE_VEXA_ACTION_SOURCE_HPP
#define ORVANE_VEXA_ACTION_SOURCE_HPP

#include <sys/types.h>

#include <cerrno>

#include "ov_atomic.hpp"
#include "trovel.hpp"
#include "trx_handle.hpp"
#include "vexa_i.hpp"

namespace orvane {

class Replicator;

class ActionSource {
public:
    virtual ~ActionSource() {}
    // Takes and handles the next action: its size (above 0), or 0 or a negative error
    // when nothing was handled.  `exit_loop` is set when the server asked this loop to
    // end.
    virtual ssize_t process(void* recv_ctx, bool& exit_loop) = 0;
};

class VexaActionSource : public ActionSource {
public:
    static const ssize_t INCONSISTENCY_CODE = -ENOTRECOVERABLE;

    VexaActionSource(TrxHandle::SlavePool& trx_pool, VexaI& vexa, Replicator& replicator,
                     trovel::Trovel& cache);
    // Logs the handle pool's statistics.
    ~VexaActionSource() override;

    VexaActionSource(const VexaActionSource&)            = delete;
    VexaActionSource& operator=(const VexaActionSource&) = delete;

    // -ECANCELED while the group holds delivery back, INCONSISTENCY_CODE when the
    // group reported an inconsistency, the receive error otherwise.  An exception of
    // the handling leaves after the buffer is released and the action's slot in the
    // local monitor is taken care of.
    ssize_t process(void* recv_ctx, bool& exit_loop) override;

    [[nodiscard]] long long received() const { return received_(); }
    [[nodiscard]] long long received_bytes() const { return received_bytes_(); }

private:
    void dispatch(void* recv_ctx, const vexa_action& act, bool& exit_loop);
    void    release(const vexa_action& act);
    int64_t seqno_payload(const vexa_action& act);

    TrxHandle::SlavePool& trx_pool_;
    VexaI&                vexa_;
    Replicator&           replicator_;
    trovel::Trovel&       trovel_;
    ov::Atomic<long long> received_;
    ov::Atomic<long long> received_bytes_;
};

// Owner of the handle of one received write set: parses it and holds the handle's
// mutex and reference until destroyed.
class VexaActionTrx {
public:
    VexaActionTrx(TrxHandle::SlavePool& pool, const vexa_action& act);
    ~VexaActionTrx();

    VexaActionTrx(const VexaActionTrx&)            = delete;
    VexaActionTrx& operator=(const VexaActionTrx&) = delete;

    TrxHandle* trx() const { return trx_; }

private:
    TrxHandle* trx_;
};

} // namespace orvane

#endif // ORVANE_VEXA_ACTION_SOURCE_HPP
