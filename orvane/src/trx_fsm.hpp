// States of a transaction and the one table of transitions they may take.
//
// orvane::TrxHandleStates holds what every transaction handle's state machine shares:
// the State enumeration, the Transition key, the machine type Fsm and the static table
// trans_map_.  The handle derives from it, so these read TrxHandle::State,
// TrxHandle::S_EXECUTING, TrxHandle::trans_map_ and so on.  The table is built while
// the library is loaded, before any handle exists, and is read-only afterwards: safe
// for concurrent use by any number of machines.
#ifndef ORVANE_TRX_FSM_HPP
#define ORVANE_TRX_FSM_HPP

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "fsm.hpp"

namespace orvane {

class TrxHandleStates {
public:
    enum State : uint32_t {
        S_EXECUTING            = 0,
        S_MUST_ABORT           = 1,
        S_ABORTING             = 2,
        S_REPLICATING          = 3,
        S_CERTIFYING           = 4,
        S_MUST_CERT_AND_REPLAY = 5,
        S_MUST_REPLAY_AM       = 6, // the replay still has to enter the apply monitor
        S_MUST_REPLAY_CM       = 7, // ... and the commit monitor
        S_MUST_REPLAY          = 8,
        S_REPLAYING            = 9,
        S_APPLYING             = 10,
        S_COMMITTING           = 11,
        S_COMMITTED            = 12,
        S_ROLLED_BACK          = 13
    };

    // Number of states; every value below it is a state.
    static constexpr uint32_t STATE_COUNT = 14;

    class Transition {
    public:
        Transition(State from, State to) : from_(from), to_(to) {}

        State from() const { return from_; }
        State to() const { return to_; }

        bool operator==(const Transition& other) const
        {
            return from_ == other.from_ && to_ == other.to_;
        }

        class Hash {
        public:
            size_t operator()(const Transition& t) const
            {
                return static_cast<size_t>(t.from_) ^ static_cast<size_t>(t.to_);
            }
        };

    private:
        State from_;
        State to_;
    };

    typedef FSM<State, Transition> Fsm;

    // The transitions every handle may take, shared by all handles' machines.
    static const Fsm::TransMap trans_map_;

protected:
    TrxHandleStates() = default;
    ~TrxHandleStates() = default;
};

static_assert(sizeof(TrxHandleStates::State) == 4, "states are unsigned 32-bit");
static_assert(TrxHandleStates::S_ROLLED_BACK + 1 == TrxHandleStates::STATE_COUNT,
              "state values are dense");

// Writes the state's name ("EXECUTING", ...); a value that is not a state throws the
// fatal exception "invalid state <n>".
std::ostream& operator<<(std::ostream& os, TrxHandleStates::State s);

namespace detail {

// Adds `t` to `map` with empty guards and actions; a transition already present throws
// the fatal exception "insert unique failed".
void trx_insert_unique(TrxHandleStates::Fsm::TransMap& map,
                       const TrxHandleStates::Transition& t);

} // namespace detail

} // namespace orvane

#endif // ORVANE_TRX_FSM_HPP
