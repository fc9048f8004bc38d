/*
 * Gives transaction states their printed names and builds the shared table of permitted
 * transitions. The table is filled from a list of state pairs during static initialisation, and
 * each pair goes through an insertion that refuses duplicates. Both an unknown state and a
 * repeated pair end in a fatal exception.
 */
#include "trx_fsm.hpp"

#include "ov_exception.hpp"

namespace orvane {

std::ostream& operator<<(std::ostream& os, TrxHandleStates::State s)
{
    switch (s) {
    case TrxHandleStates::S_EXECUTING: return os << "EXECUTING";
    case TrxHandleStates::S_MUST_ABORT: return os << "MUST_ABORT";
    case TrxHandleStates::S_ABORTING: return os << "ABORTING";
    case TrxHandleStates::S_REPLICATING: return os << "REPLICATING";
    case TrxHandleStates::S_CERTIFYING: return os << "CERTIFYING";
    case TrxHandleStates::S_MUST_CERT_AND_REPLAY: return os << "MUST_CERT_AND_REPLAY";
    case TrxHandleStates::S_MUST_REPLAY_AM: return os << "MUST_REPLAY_AM";
    case TrxHandleStates::S_MUST_REPLAY_CM: return os << "MUST_REPLAY_CM";
    case TrxHandleStates::S_MUST_REPLAY: return os << "MUST_REPLAY";
    case TrxHandleStates::S_REPLAYING: return os << "REPLAYING";
    case TrxHandleStates::S_APPLYING: return os << "APPLYING";
    case TrxHandleStates::S_COMMITTING: return os << "COMMITTING";
    case TrxHandleStates::S_COMMITTED: return os << "COMMITTED";
    case TrxHandleStates::S_ROLLED_BACK: return os << "ROLLED_BACK";
    }
    // The cast prints the number; streaming the state itself would call this operator again
    // without end.
    ov_throw_fatal << "invalid state " << static_cast<uint32_t>(s);
    return os; // not reached
}

namespace detail {

void trx_insert_unique(TrxHandleStates::Fsm::TransMap& map,
                       const TrxHandleStates::Transition& t)
{
    // emplace() leaves an existing entry alone and reports false, which is how a pair listed twice
    // is noticed.
    if (!map.emplace(t, TrxHandleStates::Fsm::TransAttr()).second) {
        ov_throw_fatal << "insert unique failed";
    }
}

} // namespace detail

namespace {

TrxHandleStates::Fsm::TransMap build_trx_trans_map()
{
    typedef TrxHandleStates S;
    // The direct path runs EXECUTING, REPLICATING, CERTIFYING, APPLYING, COMMITTING, COMMITTED.
    // COMMITTED and ROLLED_BACK start no row, so they are final. MUST_ABORT may be entered again
    // from itself.
    static const S::State rows[][2] = {
        {S::S_EXECUTING, S::S_MUST_ABORT},
        {S::S_EXECUTING, S::S_REPLICATING},
        {S::S_EXECUTING, S::S_ROLLED_BACK},
        {S::S_MUST_ABORT, S::S_MUST_CERT_AND_REPLAY},
        {S::S_MUST_ABORT, S::S_MUST_REPLAY_AM},
        {S::S_MUST_ABORT, S::S_MUST_REPLAY_CM},
        {S::S_MUST_ABORT, S::S_MUST_REPLAY},
        {S::S_MUST_ABORT, S::S_MUST_ABORT},
        {S::S_MUST_ABORT, S::S_ABORTING},
        {S::S_ABORTING, S::S_ROLLED_BACK},
        {S::S_REPLICATING, S::S_CERTIFYING},
        {S::S_REPLICATING, S::S_MUST_CERT_AND_REPLAY},
        {S::S_REPLICATING, S::S_MUST_ABORT},
        {S::S_CERTIFYING, S::S_MUST_ABORT},
        {S::S_CERTIFYING, S::S_APPLYING},
        {S::S_CERTIFYING, S::S_MUST_CERT_AND_REPLAY},
        {S::S_CERTIFYING, S::S_MUST_REPLAY_AM},
        {S::S_APPLYING, S::S_MUST_ABORT},
        {S::S_APPLYING, S::S_COMMITTING},
        {S::S_COMMITTING, S::S_COMMITTED},
        {S::S_COMMITTING, S::S_MUST_ABORT},
        {S::S_MUST_CERT_AND_REPLAY, S::S_CERTIFYING},
        {S::S_MUST_CERT_AND_REPLAY, S::S_ABORTING},
        {S::S_MUST_REPLAY_AM, S::S_MUST_REPLAY_CM},
        {S::S_MUST_REPLAY_CM, S::S_MUST_REPLAY},
        {S::S_MUST_REPLAY, S::S_REPLAYING},
        {S::S_REPLAYING, S::S_COMMITTED},
    };
    // Adding or removing a row means changing this number too, so an accidental edit does not
    // compile.
    static_assert(sizeof(rows) / sizeof(rows[0]) == 27, "transaction transitions");

    S::Fsm::TransMap map;
    for (const auto& r : rows) {
        detail::trx_insert_unique(map, S::Transition(r[0], r[1]));
    }
    return map;
}

} // namespace

// Static objects in other source files may be initialised earlier, so their constructors must not
// rely on this table.
const TrxHandleStates::Fsm::TransMap TrxHandleStates::trans_map_ = build_trx_trans_map();

} // namespace orvane
