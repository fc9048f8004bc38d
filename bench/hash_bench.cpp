// Throughput of MurmurHash3 x64-128, SpookyHash and CRC-32C at 8 B .. 1 MiB, aligned
// and one byte off, with CRC-32C side by side with the Intel storage acceleration
// library's crc32_iscsi when it is installed.  BM_Crc32cVsIsal times both over the same
// bytes in alternating batches and reports ratio = ours / theirs (throughput).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ov_crc32c.hpp"
#include "ov_hash.hpp"

#if defined(ORV_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

namespace {

// Runs each hash or checksum over the front of one shared pseudo-random buffer, with the size in
// range(0) and the byte offset in range(1). The single-routine benchmarks go through
// run_throughput, which reports bytes per second. Where the ISA-L part is compiled in,
// isal_convention first finds how crc32_iscsi must be called to give the same states as our
// routines, and isal_call then applies that convention. The head-to-head benchmark checks that
// results agree before it times anything.
constexpr size_t MAX_SIZE = size_t(1) << 20;

// One cache-line aligned buffer with room for the misaligned runs.
const uint8_t* bench_data(size_t misalign)
{
    static std::vector<uint8_t> storage = [] {
        // Aligning can skip up to 63 bytes and the offset adds a few more, so the 128 spare bytes
        // keep a run of MAX_SIZE inside the buffer.
        std::vector<uint8_t> v(MAX_SIZE + 128);
        // The seed must not be zero, since the xorshift steps below would then yield only zeros; a
        // fixed one gives the same bytes in every run.
        uint32_t             x = 0x2545F491U;
        for (auto& b : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = uint8_t(x);
        }
        return v;
    }();
    uintptr_t const base    = reinterpret_cast<uintptr_t>(storage.data());
    // Rounds up to a multiple of 64: an address ending in 0x10 becomes 0x4F after the addition and
    // 0x40 after the mask, while an aligned one stays as it is.
    uintptr_t const aligned = (base + 63) & ~uintptr_t(63);
    return reinterpret_cast<const uint8_t*>(aligned) + misalign;
}

// Probed once: the probe logs which routine it offers.
bool have_hardware()
{
    static bool const have = ov_crc32c_hardware() != nullptr;
    return have;
}

void sizes_and_alignments(benchmark::internal::Benchmark* b)
{
    // Nine sizes at two offsets make 18 runs for each benchmark this is applied to.
    for (int64_t size : {8, 64, 256, 512, 1024, 4096, 16384, 65536, 1 << 20})
        for (int64_t misalign : {0, 1}) b->Args({size, misalign});
}

template <typename F> void run_throughput(benchmark::State& state, F&& f)
{
    size_t const         size = size_t(state.range(0));
    const uint8_t* const p    = bench_data(size_t(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(f(p, size));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_MMH128(benchmark::State& state)
{
    run_throughput(state, [](const uint8_t* p, size_t n) {
        uint64_t out[2];
        ov_mmh128(p, n, out);
        // Folding both halves into the returned value keeps the whole 128-bit result in use.
        return out[0] ^ out[1];
    });
}

void BM_Spooky128(benchmark::State& state)
{
    run_throughput(state, [](const uint8_t* p, size_t n) {
        uint64_t out[2];
        ov_spooky128_host(p, n, out);
        return out[0] ^ out[1];
    });
}

void BM_Crc32c(benchmark::State& state)
{
    // The routine is picked before timing starts; while ov_crc32c_func holds null, the
    // table-driven one stands in.
    ov_crc32c_func_t const f = ov_crc32c_func.load() == nullptr ? ov_crc32c_slicing_by_8
                                                                 : ov_crc32c_func.load();
    run_throughput(state, [f](const uint8_t* p, size_t n) { return f(OV_CRC32C_INIT, p, n); });
}

void BM_Crc32cSingleChain(benchmark::State& state)
{
    if (!have_hardware()) {
        state.SkipWithError("no SSE4.2");
        return;
    }
    run_throughput(state, [](const uint8_t* p, size_t n) {
        return ov::detail::crc32c_x86_64_serial(OV_CRC32C_INIT, p, n);
    });
}

void BM_Crc32cSlicingBy8(benchmark::State& state)
{
    run_throughput(state, [](const uint8_t* p, size_t n) {
        return ov_crc32c_slicing_by_8(OV_CRC32C_INIT, p, n);
    });
}

BENCHMARK(BM_MMH128)->Apply(sizes_and_alignments);
BENCHMARK(BM_Spooky128)->Apply(sizes_and_alignments);
BENCHMARK(BM_Crc32c)->Apply(sizes_and_alignments);
BENCHMARK(BM_Crc32cSingleChain)->Apply(sizes_and_alignments);
BENCHMARK(BM_Crc32cSlicingBy8)->Apply(sizes_and_alignments);

#if defined(ORV_HAVE_ISAL)

// How crc32_iscsi's seed and result relate to our raw state, found by trying the four
// possible complement conventions on known data instead of assuming one.
enum class IsalConv { RAW, COMPLEMENT_OUT, COMPLEMENT_IN, COMPLEMENT_BOTH, UNKNOWN };

uint32_t isal_call(uint32_t state, const uint8_t* p, size_t n, IsalConv conv)
{
    uint8_t* const q = const_cast<uint8_t*>(p); // the library does not write its input
    switch (conv) {
    // The narrowing to int loses nothing here, as the lengths passed in are at most 1 MiB.
    case IsalConv::RAW: return crc32_iscsi(q, int(n), state);
    case IsalConv::COMPLEMENT_OUT: return ~crc32_iscsi(q, int(n), state);
    case IsalConv::COMPLEMENT_IN: return crc32_iscsi(q, int(n), ~state);
    case IsalConv::COMPLEMENT_BOTH: return ~crc32_iscsi(q, int(n), ~state);
    case IsalConv::UNKNOWN: break;
    }
    // Zero can also be a genuine CRC state, so callers must test for UNKNOWN themselves rather
    // than rely on this value.
    return 0;
}

IsalConv isal_convention()
{
    static IsalConv const conv = [] {
        // Indexed by the enum's value, so the order must match the declaration of IsalConv.
        const char* const names[] = {"raw state in and out", "result complemented",
                                     "seed complemented", "seed and result complemented"};
        const uint8_t* const p = bench_data(3);
        for (IsalConv c : {IsalConv::RAW, IsalConv::COMPLEMENT_OUT, IsalConv::COMPLEMENT_IN,
                           IsalConv::COMPLEMENT_BOTH}) {
            bool ok = true;
            // A convention must match on all six pairs of seed and length; after the first
            // mismatch, ok short-circuits the remaining calls.
            for (uint32_t s : {0xFFFFFFFFU, 0U, 0x12345678U})
                for (size_t n : {size_t(9), size_t(1000)})
                    ok = ok && isal_call(s, p, n, c) == ov_crc32c_slicing_by_8(s, p, n);
            if (ok) {
                std::fprintf(stderr, "crc32_iscsi convention: %s\n", names[int(c)]);
                return c;
            }
        }
        std::fprintf(stderr, "crc32_iscsi: no complement convention matches\n");
        return IsalConv::UNKNOWN;
    }();
    return conv;
}

void BM_IsalCrc32Iscsi(benchmark::State& state)
{
    IsalConv const conv = isal_convention();
    if (conv == IsalConv::UNKNOWN) {
        state.SkipWithError("crc32_iscsi does not compute CRC-32C states");
        return;
    }
    run_throughput(state, [conv](const uint8_t* p, size_t n) {
        return isal_call(OV_CRC32C_INIT, p, n, conv);
    });
}

void BM_Crc32cVsIsal(benchmark::State& state)
{
    IsalConv const         conv = isal_convention();
    ov_crc32c_func_t const ours = have_hardware() ? ov_crc32c_x86_64 : ov_crc32c_slicing_by_8;
    size_t const           size = size_t(state.range(0));
    const uint8_t* const   p    = bench_data(size_t(state.range(1)));

    // Results first: the comparison only means something if they are bit-identical.
    for (uint32_t s : {OV_CRC32C_INIT, 0U, 0xA5A5A5A5U}) {
        // UNKNOWN is tested first because isal_call would only return 0 for it. The third routine,
        // ov_crc32c_sarwate, guards against ours and theirs agreeing on a wrong value.
        if (conv == IsalConv::UNKNOWN || isal_call(s, p, size, conv) != ours(s, p, size) ||
            ours(s, p, size) != ov_crc32c_sarwate(s, p, size)) {
            state.SkipWithError("results differ");
            return;
        }
    }

    typedef std::chrono::steady_clock clock;
    // Gives each timed side about 64 KiB of work so that the clock reads weigh little: 8-byte
    // inputs get 8192 calls, 4096-byte inputs 16, and 64 KiB or more just one.
    size_t const   batch = size >= 65536 ? 1 : 65536 / size;
    clock::duration t_ours{0}, t_isal{0};
    uint32_t        sink = 0;
    for (auto _ : state) {
        clock::time_point const t0 = clock::now();
        // Both sides feed the same sink, which is handed to DoNotOptimize after the last clock
        // read, so the calls stay in without adding to either time.
        for (size_t i = 0; i < batch; ++i) sink ^= ours(OV_CRC32C_INIT, p, size);
        clock::time_point const t1 = clock::now();
        for (size_t i = 0; i < batch; ++i) sink ^= isal_call(OV_CRC32C_INIT, p, size, conv);
        clock::time_point const t2 = clock::now();
        benchmark::DoNotOptimize(sink);
        t_ours += t1 - t0;
        t_isal += t2 - t1;
    }
    double const bytes = double(state.iterations()) * double(batch) * double(size);
    double const s_ours = std::chrono::duration<double>(t_ours).count();
    double const s_isal = std::chrono::duration<double>(t_isal).count();
    state.counters["ours_GBps"] = bytes / s_ours / 1e9;
    state.counters["isal_GBps"] = bytes / s_isal / 1e9;
    // Both sides hash the same number of bytes, so the throughput ratio reduces to inverted times:
    // 2 s for ours against 3 s for theirs gives 1.5, and above 1 ours is faster.
    state.counters["ratio"]     = s_isal / s_ours;
}

BENCHMARK(BM_IsalCrc32Iscsi)->Apply(sizes_and_alignments);
BENCHMARK(BM_Crc32cVsIsal)->Apply(sizes_and_alignments);

#endif // ORV_HAVE_ISAL

} // namespace

BENCHMARK_MAIN();
