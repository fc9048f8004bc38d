// velk::Arbitrator: the arbitrator's receive loop over the group service connection.
// It takes part in membership and quorum only: write sets are dropped but their seqnos
// reported as applied (a member that counts for the commit cut and stays silent would
// stall cache release in the whole group), a primary configuration that says it lacks
// state gets one state request and a JOIN at the group position, a donation request a
// negative JOIN so that the joiner picks another donor, and the loop ends when this
// node has left.  Every delivered buffer is freed.
// Thread safety: run() in one thread; the connection's close() may come from another.
#ifndef VELK_LOOP_HPP
#define VELK_LOOP_HPP

#include <string>

#include "vexa_i.hpp"

namespace velk {

class Arbitrator {
public:
    // How delivered buffers go back: write sets and state requests live in the
    // service's cache, everything else on the heap.
    struct Release {
        void (*cache)(void* ctx, void* buf);
        void (*heap)(void* buf);
        void* ctx;
    };

    Arbitrator(orvane::VexaI& group, Release release, std::string sst, std::string donor);

    // Receives until this node leaves (0) or the connection fails (its negative error).
    long run();

    vexa_seqno_t last_applied() const { return last_applied_; }

private:
    void handle_conf(const vexa_action& act);

    orvane::VexaI&    group_;
    Release const     release_;
    std::string const sst_;
    std::string const donor_;
    vexa_seqno_t      last_applied_;
    bool              left_;
};

} // namespace velk

#endif // VELK_LOOP_HPP
