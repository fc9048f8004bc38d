// EVS input map and message codecs.  The input map runs the cycle of a view's traffic
// phase by phase: insert a window of messages from every member, deliver (erase into the
// recovery index), then report every member safe (trimming the recovery index); plus
// bursts of filler-heavy messages and gap lists over wide ranges.  Each reports ns and
// heap allocations per operation ("allocs/op").  The codecs report ns per message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "evs_input_map2.hpp"
#include "evs_message2.hpp"
#include "heap_counter.hpp"

namespace {

using namespace tessel;
using namespace tessel::evs;

// Builds a fixed, non-nil id per member number: the first byte is 1 for peer(0) and 17 for
// peer(1). The cast keeps eight bits, so ids are distinct only for n below 16; peer(16) would
// equal peer(0).
UUID peer(size_t n)
{
    ov_uuid_t u = OV_UUID_NIL;
    for (size_t i = 0; i < sizeof(u.data); ++i) u.data[i] = static_cast<uint8_t>(n * 16 + i + 1);
    return UUID(u);
}

// Counts heap allocations from its construction until per() is called. The counter is global and
// is not reset, so the result is a difference from start; construct it after the setup whose
// allocations should not count.
struct AllocCount {
    AllocCount() : start(orv_testing::allocations.load())
    {
        orv_testing::counting.store(true);
    }
    double per(benchmark::State& state, int64_t ops_per_iter) const
    {
        // Counting stops before the counter is read. Call this after the benchmark loop, when
        // iterations() holds the full count that the average is taken over.
        orv_testing::counting.store(false);
        double const n = static_cast<double>(orv_testing::allocations.load() - start);
        return n / static_cast<double>(state.iterations() * ops_per_iter);
    }
    long start;
};

// One phase of the cycle is timed; the others run with the timer paused.
enum Phase { INSERT, DELIVER, SAFE };

// All three phases run in every iteration, because each needs the state the previous one left. The
// phase argument only moves the timer and the allocation counting, which are switched separately.
// The timer must be running again when the iteration ends, whichever phase was chosen.
void cycle(benchmark::State& state, Phase phase)
{
    size_t const  members = static_cast<size_t>(state.range(0));
    int64_t const window  = state.range(1);
    InputMap      im;
    im.reset(members);
    ov::Buffer const payload(100, 1);
    Datagram const   dg(payload);
    std::vector<UserMessage> msgs;
    for (size_t i = 0; i < members; ++i) msgs.emplace_back(0, peer(i), ViewId(), 0, -1, 0);
    seqno_t next = 0;
    long    allocs = 0;
    for (auto _ : state) {
        if (phase != INSERT) state.PauseTiming();
        long a0 = orv_testing::allocations.load();
        orv_testing::counting.store(phase == INSERT);
        // Members take turns on each number, so number s is in from every member before s + 1
        // starts. Building the message falls within the timed and counted span too.
        for (seqno_t s = next; s < next + window; ++s) {
            for (size_t i = 0; i < members; ++i) {
                msgs[i] = UserMessage(0, peer(i), ViewId(), s, -1, 0);
                benchmark::DoNotOptimize(im.insert(i, msgs[i], dg));
            }
        }
        if (phase == INSERT) state.PauseTiming();
        if (phase == DELIVER) state.ResumeTiming();
        orv_testing::counting.store(phase == DELIVER);
        while (im.begin() != im.end() && im.is_agreed(im.begin())) im.erase(im.begin());
        if (phase == DELIVER) state.PauseTiming();
        if (phase == SAFE) state.ResumeTiming();
        orv_testing::counting.store(phase == SAFE);
        // The window's last number is reported: with a window of 16 the first iteration inserts 0
        // to 15 and reports 15, and the next one starts at 16.
        for (size_t i = 0; i < members; ++i) im.set_safe_seq(i, next + window - 1);
        orv_testing::counting.store(false);
        allocs += orv_testing::allocations.load() - a0;
        if (phase != SAFE) state.ResumeTiming();
        next += window;
    }
    int64_t const ops = static_cast<int64_t>(members) * window;
    state.SetItemsProcessed(state.iterations() * ops);
    // The rate flag divides the operation total by the measured time and the invert flag flips
    // that into time per operation. Three members with a window of 16 make 48 operations per
    // iteration.
    state.counters["ns/op"] = benchmark::Counter(static_cast<double>(state.iterations() * ops),
                                                 benchmark::Counter::kIsRate |
                                                     benchmark::Counter::kInvert);
    state.counters["allocs/op"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations() * ops);
}

void BM_InputMapInsert(benchmark::State& state) { cycle(state, INSERT); }
void BM_InputMapDeliverErase(benchmark::State& state) { cycle(state, DELIVER); }
void BM_InputMapSetSafeSeq(benchmark::State& state) { cycle(state, SAFE); }

void cycle_args(benchmark::internal::Benchmark* b)
{
    for (int m : {3, 5, 9})
        for (int w : {16, 64, 256, 1024}) b->Args({m, w});
}

BENCHMARK(BM_InputMapInsert)->Apply(cycle_args);
BENCHMARK(BM_InputMapDeliverErase)->Apply(cycle_args);
BENCHMARK(BM_InputMapSetSafeSeq)->Apply(cycle_args);

// Messages claiming 256 numbers each (255 fillers).
void BM_InputMapFillerBurst(benchmark::State& state)
{
    size_t const members = static_cast<size_t>(state.range(0));
    InputMap     im;
    im.reset(members);
    Datagram const dg(ov::Buffer(100, 1));
    seqno_t next = 0;
    // Constructed after the map is reset and the payload built, so only the loop's allocations are
    // counted.
    AllocCount const ac;
    for (auto _ : state) {
        for (size_t i = 0; i < members; ++i) {
            // One message covers next to next + 255, which is why the safe number below is next +
            // 255 and next then moves on by 256. Inserting, erasing and trimming are timed
            // together, and an item is one message, not one number.
            benchmark::DoNotOptimize(im.insert(i, UserMessage(0, peer(i), ViewId(), next, -1, 255), dg));
        }
        while (im.begin() != im.end() && im.is_agreed(im.begin())) im.erase(im.begin());
        for (size_t i = 0; i < members; ++i) im.set_safe_seq(i, next + 255);
        next += 256;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(members));
    state.counters["allocs/op"] = ac.per(state, static_cast<int64_t>(members));
}
BENCHMARK(BM_InputMapFillerBurst)->Arg(3)->Arg(5)->Arg(9);

// Every other number missing over `width` numbers.
void BM_InputMapGapRangeList(benchmark::State& state)
{
    seqno_t const width = state.range(0);
    InputMap      im;
    im.reset(1);
    // Only odd numbers are inserted, so the even ones between them become separate gaps: a width
    // of 256 takes 128 messages, 1 to 255. The loop inserts and erases nothing, so each call is
    // asked about the same contents.
    for (seqno_t s = 1; s <= width; s += 2) (void)im.insert(0, UserMessage(0, peer(0), ViewId(), s, -1, 0));
    AllocCount const ac;
    for (auto _ : state) benchmark::DoNotOptimize(im.gap_range_list(0, Range(0, width)));
    state.SetItemsProcessed(state.iterations() * width);
    state.counters["allocs/op"] = ac.per(state, 1);
}
BENCHMARK(BM_InputMapGapRangeList)->Arg(256)->Arg(4096)->Arg(65536);

// ---- codecs ----

MessageNodeList nodes(size_t n)
{
    MessageNodeList nl;
    for (size_t i = 0; i < n; ++i) {
        // The keys are distinct as long as n stays within the range peer() can tell apart; the
        // benchmarks here use 9.
        nl.insert_unique(std::make_pair(peer(i), MessageNode(true, false, 0, false, -1,
                                                             ViewId(V_REG, peer(0), 1), 10, Range(11, 12))));
    }
    return nl;
}

template <typename M> void codec(benchmark::State& state, const M& m, bool parse)
{
    // The buffer is sized and filled once before either loop, so parsing has a complete message to
    // read and serializing rewrites the same bytes without allocating a buffer.
    std::vector<uint8_t> buf(m.serial_size());
    (void)m.serialize(buf.data(), buf.size(), 0);
    if (parse) {
        // One object receives every parse, so its construction is not timed, and each pass after
        // the first parses into an object that is already filled.
        M r;
        for (auto _ : state) benchmark::DoNotOptimize(r.unserialize(buf.data(), buf.size(), 0));
    } else {
        for (auto _ : state) benchmark::DoNotOptimize(m.serialize(buf.data(), buf.size(), 0));
    }
    state.SetItemsProcessed(state.iterations());
}

ViewId const vid(V_REG, peer(0), 1);

// Defines and registers a pair of benchmarks per message, such as BM_SerializeUser and
// BM_ParseUser. The expression is evaluated at each call, before codec() enters its timed loop,
// and the temporary lives until codec() returns.
#define CODEC(name, expr)                                                                   \
    void BM_Serialize##name(benchmark::State& s) { codec(s, expr, false); }                \
    void BM_Parse##name(benchmark::State& s) { codec(s, expr, true); }                     \
    BENCHMARK(BM_Serialize##name);                                                          \
    BENCHMARK(BM_Parse##name);

CODEC(User, UserMessage(0, peer(1), vid, 5, 4, 0, O_SAFE, 9, 1, Message::F_SOURCE))
CODEC(Delegate, DelegateMessage(0, peer(1), vid, 9))
CODEC(Gap, GapMessage(0, peer(1), vid, 5, 4, 9, peer(2), Range(1, 3), Message::F_SOURCE))
CODEC(Join9, JoinMessage(0, peer(1), vid, 5, 4, 9, nodes(9)))
CODEC(Install9, InstallMessage(0, peer(1), vid, ViewId(V_REG, peer(1), 2), 5, 4, 9, nodes(9)))
CODEC(Leave, LeaveMessage(0, peer(1), vid, 5, 4, 9, Message::F_SOURCE))

DelayedListMessage delayed3()
{
    // Lists peers 2, 3 and 4, leaving out peer(1), the message's own source.
    DelayedListMessage m(0, peer(1), vid, 9);
    for (size_t i = 2; i < 5; ++i) m.add(peer(i), 2);
    return m;
}
CODEC(DelayedList, delayed3())

} // namespace

BENCHMARK_MAIN();
