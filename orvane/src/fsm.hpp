// orvane::FSM: a checked finite-state machine.  It keeps the current state, every
// state it has left (oldest first, never trimmed) and a table of allowed transitions,
// each with guards and actions run around the change.  The table is either shared
// (borrowed; it must outlive every machine that uses it and must not change while they
// do) or owned by the machine and destroyed with it.  A change the table does not allow
// is a programming error: it logs at FATAL and aborts the process.
// Not thread-safe: one thread at a time changes a machine (externally synchronized);
// a shared table may be read by any number of machines at once.
#ifndef ORVANE_FSM_HPP
#define ORVANE_FSM_HPP

#include <cstdlib>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace orvane {

// Accepts every transition.
class EmptyGuard {
public:
    bool operator()() const { return true; }
};

// Does nothing.
class EmptyAction {
public:
    void operator()() const {}
};

// Transition must offer from(), to(), operator== and a nested Hash functor.  State must
// be printable with operator<<.  Guards are called as `bool g()`, actions as `a()`,
// both on const objects.
template <class State, class Transition, class Guard = EmptyGuard,
          class Action = EmptyAction>
class FSM {
public:
    class TransAttr {
    public:
        TransAttr() : pre_guard_(), post_guard_(), pre_action_(), post_action_() {}

        std::list<Guard>  pre_guard_;
        std::list<Guard>  post_guard_;
        std::list<Action> pre_action_;
        std::list<Action> post_action_;
    };

    typedef std::unordered_map<Transition, TransAttr, typename Transition::Hash> TransMap;

    // Shares `trans_map`, which must outlive the machine and stay unchanged.
    FSM(const TransMap& trans_map, State initial)
        : delete_(false), trans_map_(&trans_map), state_(initial), state_hist_(),
          own_map_()
    {}

    // Owns a new, empty table that add_transition() fills.
    explicit FSM(State initial)
        : delete_(true), trans_map_(nullptr), state_(initial), state_hist_(),
          own_map_(std::make_unique<TransMap>())
    {
        trans_map_ = own_map_.get();
    }

    FSM(const FSM&)            = delete;
    FSM& operator=(const FSM&) = delete;

    // Allows `t` with empty guard and action lists.  Only a machine that owns its table
    // may add to it; an existing transition is a fatal exception.
    void add_transition(const Transition& t)
    {
        if (!delete_) {
            ov_throw_fatal << "transition " << describe(t.from()) << " -> "
                           << describe(t.to()) << " added to a shared table";
        }
        if (!own_map_->emplace(t, TransAttr()).second) {
            ov_throw_fatal << "transition " << describe(t.from()) << " -> "
                           << describe(t.to()) << " already exists";
        }
    }

    // Moves to `to` when the table allows it; otherwise logs at FATAL and aborts.
    // Guards here are assertions: one that refuses stops the process the same way.
    void shift_to(State to)
    {
        const auto i = trans_map_->find(Transition(state_, to));
        if (i == trans_map_->end()) {
            fail("FSM: no such a transition ", to);
        }
        const TransAttr& attr = i->second;

        for (const Guard& g : attr.pre_guard_) {
            if (!g()) fail("FSM: guard rejected transition ", to);
        }
        for (const Action& a : attr.pre_action_) a();

        state_hist_.push_back(state_);
        state_ = to;

        for (const Action& a : attr.post_action_) a();
        for (const Guard& g : attr.post_guard_) {
            if (!g()) fail("FSM: post-guard rejected transition ", state_hist_.back(), to);
        }
    }

    [[nodiscard]] State operator()() const { return state_; }

    // Every state left, oldest first.
    [[nodiscard]] const std::vector<State>& history() const { return state_hist_; }

private:
    // The state's printed form; a value its printer refuses is shown by number, so
    // that a broken state still reaches the log before the process stops.
    static std::string describe(State s)
    {
        std::ostringstream os;
        try {
            os << s;
        } catch (...) {
            os.clear();
            os.str("");
            if constexpr (std::is_enum<State>::value) {
                os << static_cast<long long>(s);
            } else {
                os << "(unprintable)";
            }
        }
        return os.str();
    }

    [[noreturn]] void fail(const char* what, State to) const { fail(what, state_, to); }

    [[noreturn]] static void fail(const char* what, State from, State to)
    {
        const std::string from_text = describe(from);
        const std::string to_text   = describe(to);
        log_fatal << what << from_text << " -> " << to_text;
        // Straight to abort, not through the library's fatal stop: the stop's
        // callbacks would run in a process whose state is already inconsistent.
        std::abort();
    }

    bool                      delete_;
    const TransMap*           trans_map_;
    State                     state_;
    std::vector<State>        state_hist_;
    std::unique_ptr<TransMap> own_map_; // set exactly when delete_
};

} // namespace orvane

#endif // ORVANE_FSM_HPP
