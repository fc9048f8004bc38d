// The checked state machine and the transaction transition table.
#include "fsm.hpp"
#include "trx_fsm.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef orvane::TrxHandleStates T;
typedef T::State                State;

// Relies on the stream operator of the state type, which throws for a value that is no state, so
// this helper throws then too instead of returning a string.
std::string text(State s)
{
    std::ostringstream os;
    os << s;
    return os.str();
}

// The transitions a transaction may take, written out independently of the table.
const std::vector<std::pair<State, State>>& allowed()
{
    // Each row is {from, to}. MUST_ABORT -> MUST_ABORT is the one row that stays in place, and
    // COMMITTED and ROLLED_BACK have no row of their own on the left, which makes them final. A
    // change to the real table needs the same change here, and in the counts of 27 below.
    static const std::vector<std::pair<State, State>> rows = {
        {T::S_EXECUTING, T::S_MUST_ABORT},
        {T::S_EXECUTING, T::S_REPLICATING},
        {T::S_EXECUTING, T::S_ROLLED_BACK},
        {T::S_MUST_ABORT, T::S_MUST_CERT_AND_REPLAY},
        {T::S_MUST_ABORT, T::S_MUST_REPLAY_AM},
        {T::S_MUST_ABORT, T::S_MUST_REPLAY_CM},
        {T::S_MUST_ABORT, T::S_MUST_REPLAY},
        {T::S_MUST_ABORT, T::S_MUST_ABORT},
        {T::S_MUST_ABORT, T::S_ABORTING},
        {T::S_ABORTING, T::S_ROLLED_BACK},
        {T::S_REPLICATING, T::S_CERTIFYING},
        {T::S_REPLICATING, T::S_MUST_CERT_AND_REPLAY},
        {T::S_REPLICATING, T::S_MUST_ABORT},
        {T::S_CERTIFYING, T::S_MUST_ABORT},
        {T::S_CERTIFYING, T::S_APPLYING},
        {T::S_CERTIFYING, T::S_MUST_CERT_AND_REPLAY},
        {T::S_CERTIFYING, T::S_MUST_REPLAY_AM},
        {T::S_APPLYING, T::S_MUST_ABORT},
        {T::S_APPLYING, T::S_COMMITTING},
        {T::S_COMMITTING, T::S_COMMITTED},
        {T::S_COMMITTING, T::S_MUST_ABORT},
        {T::S_MUST_CERT_AND_REPLAY, T::S_CERTIFYING},
        {T::S_MUST_CERT_AND_REPLAY, T::S_ABORTING},
        {T::S_MUST_REPLAY_AM, T::S_MUST_REPLAY_CM},
        {T::S_MUST_REPLAY_CM, T::S_MUST_REPLAY},
        {T::S_MUST_REPLAY, T::S_REPLAYING},
        {T::S_REPLAYING, T::S_COMMITTED},
    };
    return rows;
}

TEST(TrxState, PrintsEveryStateAndRefusesOthers)
{
    // The order is that of the numeric state values, since the loop uses the value as the index.
    const char* const names[] = {"EXECUTING",      "MUST_ABORT",     "ABORTING",
                                 "REPLICATING",    "CERTIFYING",     "MUST_CERT_AND_REPLAY",
                                 "MUST_REPLAY_AM", "MUST_REPLAY_CM", "MUST_REPLAY",
                                 "REPLAYING",      "APPLYING",       "COMMITTING",
                                 "COMMITTED",      "ROLLED_BACK"};
    // Adding a state without a name stops the build here, which also keeps names[v] within the
    // array.
    static_assert(sizeof(names) / sizeof(names[0]) == T::STATE_COUNT, "one name per state");
    for (uint32_t v = 0; v < T::STATE_COUNT; ++v) {
        EXPECT_EQ(text(static_cast<State>(v)), names[v]) << v;
    }

    // The valid values are 0 to 13, so 14 is the first one past the end.
    for (uint32_t bad : {14u, 255u, 0xffffffffu}) {
        try {
            text(static_cast<State>(bad));
            // ADD_FAILURE records the failure and lets the loop go on with the next value, where
            // FAIL would leave the test.
            ADD_FAILURE() << "state " << bad << " printed";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(e.get_errno(), ENOTRECOVERABLE);
            // rfind with position 0 can match only at the start, so this compares a prefix and
            // leaves open what the message holds after "(FATAL)".
            EXPECT_EQ(std::string(e.what()).rfind("invalid state " + std::to_string(bad) +
                                                      " (FATAL)",
                                                  0),
                      0u)
                << e.what();
        }
    }
}

TEST(TrxState, TableHoldsExactlyTheAllowedTransitions)
{
    const std::set<std::pair<State, State>> expected(allowed().begin(), allowed().end());
    // A set drops repeated rows, so a size of 27 shows that the rows of allowed() are distinct
    // before anything is compared with them.
    ASSERT_EQ(expected.size(), 27u);
    // The loops below look only at the 14 x 14 pairs of valid states. The size check catches an
    // entry whose ends lie outside that range.
    EXPECT_EQ(T::trans_map_.size(), 27u);
    for (uint32_t f = 0; f < T::STATE_COUNT; ++f) {
        for (uint32_t t = 0; t < T::STATE_COUNT; ++t) {
            const State from = static_cast<State>(f), to = static_cast<State>(t);
            const auto i = T::trans_map_.find(T::Transition(from, to));
            // Comparing two booleans finds errors both ways: a pair missing from the table and a
            // pair it should not hold.
            EXPECT_EQ(i != T::trans_map_.end(), expected.count({from, to}) == 1)
                << text(from) << " -> " << text(to);
            if (i != T::trans_map_.end()) {
                // No hooks are attached to transaction transitions, so a shift along this table
                // depends on the pair of states alone.
                EXPECT_TRUE(i->second.pre_guard_.empty() && i->second.post_guard_.empty() &&
                            i->second.pre_action_.empty() && i->second.post_action_.empty());
            }
        }
    }
}

TEST(TrxState, EveryAllowedTransitionMovesAndRecordsHistory)
{
    for (const auto& row : allowed()) {
        // A new machine for each row starts directly in the row's first state, so a row is tested
        // without first having to reach that state.
        T::Fsm fsm(T::trans_map_, row.first);
        fsm.shift_to(row.second);
        EXPECT_EQ(fsm(), row.second) << text(row.first) << " -> " << text(row.second);
        // History holds the states that were left, not the one entered: after EXECUTING ->
        // REPLICATING it is {EXECUTING}. The step from MUST_ABORT to itself leaves an entry as
        // well.
        EXPECT_EQ(fsm.history(), std::vector<State>{row.first});
    }
}

TEST(TrxState, LifecyclePathsReachTheirEnd)
{
    struct Case {
        const char*        name;
        std::vector<State> path; // starting state first
    };
    // Each pair of neighbours in a path must be a row of the table. A wrong pair makes shift_to
    // abort the whole test program, not just fail this test.
    const Case cases[] = {
        {"commit",
         {T::S_EXECUTING, T::S_REPLICATING, T::S_CERTIFYING, T::S_APPLYING, T::S_COMMITTING,
          T::S_COMMITTED}},
        {"rollback", {T::S_EXECUTING, T::S_ROLLED_BACK}},
        {"abort while committing, again and again",
         {T::S_EXECUTING, T::S_REPLICATING, T::S_CERTIFYING, T::S_APPLYING, T::S_COMMITTING,
          T::S_MUST_ABORT, T::S_MUST_ABORT, T::S_MUST_ABORT, T::S_ABORTING, T::S_ROLLED_BACK}},
        {"replay after certification",
         {T::S_EXECUTING, T::S_REPLICATING, T::S_CERTIFYING, T::S_MUST_REPLAY_AM,
          T::S_MUST_REPLAY_CM, T::S_MUST_REPLAY, T::S_REPLAYING, T::S_COMMITTED}},
        {"replay skipping the monitors",
         {T::S_EXECUTING, T::S_MUST_ABORT, T::S_MUST_REPLAY, T::S_REPLAYING, T::S_COMMITTED}},
        {"certify and replay, certified again",
         {T::S_EXECUTING, T::S_REPLICATING, T::S_MUST_CERT_AND_REPLAY, T::S_CERTIFYING,
          T::S_MUST_CERT_AND_REPLAY, T::S_ABORTING, T::S_ROLLED_BACK}},
    };
    for (const Case& c : cases) {
        T::Fsm fsm(T::trans_map_, c.path.front());
        // Starts at 1 because the machine is already in path[0]. A path of n states takes n - 1
        // shifts, so "rollback" with two states makes one.
        for (size_t i = 1; i < c.path.size(); ++i) fsm.shift_to(c.path[i]);
        EXPECT_EQ(fsm(), c.path.back()) << c.name;
        // Every state left, oldest first, repeats included.
        EXPECT_EQ(fsm.history(), std::vector<State>(c.path.begin(), c.path.end() - 1))
            << c.name;
    }
}

TEST(TrxStateDeathTest, TransitionOutsideTheTableAborts)
{
    // In this style the child process starts the test program anew and runs up to the death
    // statement, instead of going on from a bare fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Staying in place is refused for COMMITTED and ROLLED_BACK, although MUST_ABORT allows it.
    const std::pair<State, State> cases[] = {
        {T::S_EXECUTING, T::S_CERTIFYING},
        {T::S_CERTIFYING, T::S_MUST_REPLAY_CM},
        {T::S_COMMITTED, T::S_EXECUTING},
        {T::S_COMMITTED, T::S_COMMITTED},
        {T::S_ROLLED_BACK, T::S_EXECUTING},
        {T::S_ROLLED_BACK, T::S_ROLLED_BACK},
        {T::S_REPLAYING, T::S_MUST_ABORT},
    };
    for (const auto& c : cases) {
        // The pattern is searched for within the child's error output. The closing newline pins
        // the end of the target's name, as MUST_REPLAY would otherwise also match MUST_REPLAY_AM.
        const std::string re = "FSM: no such a transition " + text(c.first) + " -> " +
                               text(c.second) + "\n";
        // The statement runs in the child, so the machine is built there and the parent goes on to
        // the next case. An exception or a normal exit would not count as death by SIGABRT.
        EXPECT_EXIT(
            {
                T::Fsm fsm(T::trans_map_, c.first);
                fsm.shift_to(c.second);
            },
            ::testing::KilledBySignal(SIGABRT), re);
    }
    // A target that is not a state at all still names both ends before stopping.
    EXPECT_EXIT(
        {
            T::Fsm fsm(T::trans_map_, T::S_EXECUTING);
            fsm.shift_to(static_cast<State>(20));
        },
        ::testing::KilledBySignal(SIGABRT), "FSM: no such a transition EXECUTING -> 20");
}

TEST(TrxState, DuplicateRowWhileBuildingIsFatal)
{
    // A local map keeps the attempt away from the table that the other tests share.
    T::Fsm::TransMap map;
    orvane::detail::trx_insert_unique(map, T::Transition(T::S_EXECUTING, T::S_MUST_ABORT));
    try {
        orvane::detail::trx_insert_unique(map,
                                          T::Transition(T::S_EXECUTING, T::S_MUST_ABORT));
        FAIL() << "second insert accepted";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), ENOTRECOVERABLE);
        EXPECT_EQ(std::string(e.what()).rfind("insert unique failed (FATAL)", 0), 0u);
    }
    // The refused insert leaves the first entry in place and adds nothing.
    EXPECT_EQ(map.size(), 1u);
}

// A machine of its own states, owning its table, as the replicator uses it.
enum Light : int { RED = 0, GREEN = 1, YELLOW = 2 };

std::ostream& operator<<(std::ostream& os, Light l)
{
    // The value is used as an index without a check, so only RED, GREEN and YELLOW may be printed.
    static const char* const n[] = {"RED", "GREEN", "YELLOW"};
    return os << n[l];
}

// Key type for the machine's transition table: two keys are equal when both ends are equal, and
// Hash must give equal keys the same value.
class LightTransition {
public:
    LightTransition(Light from, Light to) : from_(from), to_(to) {}
    Light from() const { return from_; }
    Light to() const { return to_; }
    bool  operator==(const LightTransition& o) const
    {
        return from_ == o.from_ && to_ == o.to_;
    }
    class Hash {
    public:
        // XOR ignores direction, so RED -> GREEN and GREEN -> RED both hash to 1. That is allowed,
        // because operator== still tells them apart.
        size_t operator()(const LightTransition& t) const { return t.from_ ^ t.to_; }
    };

private:
    Light from_;
    Light to_;
};

TEST(Fsm, OwnedTableGrowsAndRefusesDuplicates)
{
    // Built without a map, the machine has a table of its own that add_transition can extend.
    orvane::FSM<Light, LightTransition> fsm(RED);
    fsm.add_transition(LightTransition(RED, GREEN));
    fsm.add_transition(LightTransition(GREEN, YELLOW));
    fsm.add_transition(LightTransition(YELLOW, RED));
    try {
        fsm.add_transition(LightTransition(GREEN, YELLOW));
        FAIL() << "duplicate accepted";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), ENOTRECOVERABLE);
        EXPECT_EQ(std::string(e.what()).rfind("transition GREEN -> YELLOW already exists", 0),
                  0u)
            << e.what();
    }
    // Runs after the refused duplicate to show that the three rows still work. The four shifts go
    // once round the cycle and use RED -> GREEN twice.
    for (Light l : {GREEN, YELLOW, RED, GREEN}) fsm.shift_to(l);
    EXPECT_EQ(fsm(), GREEN);
    EXPECT_EQ(fsm.history(), (std::vector<Light>{RED, GREEN, YELLOW, RED}));
}

TEST(Fsm, SharedTableCannotBeExtended)
{
    T::Fsm fsm(T::trans_map_, T::S_EXECUTING);
    // This pair is not in the table, so the exception comes from the table being shared and not
    // from a duplicate.
    EXPECT_THROW(fsm.add_transition(T::Transition(T::S_COMMITTED, T::S_EXECUTING)),
                 ov::Exception);
    EXPECT_EQ(T::trans_map_.size(), 27u);
}

// Guards return bool and can refuse a shift; actions return nothing.
typedef orvane::FSM<Light, LightTransition, std::function<bool()>, std::function<void()>>
    HookedFsm;

TEST(Fsm, GuardsAndActionsRunAroundTheChange)
{
    std::vector<std::string> calls;
    HookedFsm::TransMap      map;
    // The hooks are stored before the machine exists, so they reach it through this pointer, which
    // must be set before the first shift.
    const HookedFsm*         fsm = nullptr;
    // Records the hook's name with the state the machine is in at that moment, so RED gives
    // "pre_guard@0" and GREEN "post_action@1".
    auto note = [&](const char* what) {
        calls.push_back(std::string(what) + "@" + std::to_string((*fsm)()));
    };
    HookedFsm::TransAttr& a = map[LightTransition(RED, GREEN)];
    a.pre_guard_.push_back([&]() { note("pre_guard"); return true; });
    a.pre_action_.push_back([&]() { note("pre_action1"); });
    a.pre_action_.push_back([&]() { note("pre_action2"); });
    a.post_action_.push_back([&]() { note("post_action"); });
    a.post_guard_.push_back([&]() { note("post_guard"); return true; });

    HookedFsm m(map, RED);
    fsm = &m;
    m.shift_to(GREEN);
    // The state changes between the last pre-action and the first post-action. Hooks of one kind
    // run in the order they were added, and the post-guard comes after the post-action.
    EXPECT_EQ(calls, (std::vector<std::string>{"pre_guard@0", "pre_action1@0", "pre_action2@0",
                                                "post_action@1", "post_guard@1"}));
    EXPECT_EQ(m.history(), std::vector<Light>{RED});
}

TEST(FsmDeathTest, RefusingGuardOrMissingTransitionAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HookedFsm::TransMap map;
    map[LightTransition(RED, GREEN)].pre_guard_.push_back([]() { return false; });
    EXPECT_EXIT(
        {
            HookedFsm m(map, RED);
            m.shift_to(GREEN);
        },
        ::testing::KilledBySignal(SIGABRT), "FSM: guard rejected transition RED -> GREEN");
    // The map holds only RED -> GREEN. The reverse pair has the same hash, so the lookup has to
    // compare the keys to find that it is missing.
    EXPECT_EXIT(
        {
            HookedFsm m(map, GREEN);
            m.shift_to(RED);
        },
        ::testing::KilledBySignal(SIGABRT), "FSM: no such a transition GREEN -> RED");
}

} // namespace
