// Datagram checksums and the cost of the layer calls.
//
// BM_DatagramCrc32cVsFlat: tessel::crc32(CS_CRC32C) over a datagram whose bytes are split
// between the header area (20 or 64 bytes, or all of them when fewer) and the payload, against
// ov_crc32c_func over the same bytes in one piece, timed in alternating batches in one
// run; ratio = split throughput / flat throughput (goal: at least 0.9 from 1 KiB).
// BM_Crc32 and BM_Crc16 give the table routines' throughput, beside the Intel storage
// acceleration library's crc32_gzip_refl (the same CRC-32) and crc16_t10dif (another
// 16-bit CRC, for scale) when it is installed.
// BM_SendDownVsDirect: a datagram sent down from a top layer through four layers, each of
// its own class as a stack's protocols are, that each push and pop a 20-byte header
// (fields and a UUID through the checked serializers in an out-of-line serialize(), as
// layers write theirs; the lowest one, like a transport, sends nothing further down),
// against the same four pushes and pops done directly on the same datagram.  Beside them,
// for scale, the same four layers as classes of a bare base with nothing but a virtual
// handle_down and a pointer to the layer below (no null test, no header-offset check):
// what any stack of virtual layers pays for its calls alone.  The three run in short
// batches in rotating order; layers_ns, bare_ns and direct_ns are medians per send, ratio
// the median of the batches' layered / direct times (goal: at most 1.3), bare_ratio that
// of bare / direct and layers_to_bare that of layered / bare (what the framework adds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ov_crc32.hpp"
#include "ov_crc32c.hpp"
#include "ov_serialize.hpp"
#include "tessel/datagram.hpp"
#include "tessel/protolay.hpp"

#if defined(ORV_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

namespace {

using tessel::Datagram;
using tessel::NetHeader;
typedef std::chrono::steady_clock Clock;

std::vector<uint8_t> random_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t             x = 0x2545F491U;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int64_t size : {64, 256, 1024, 4096, 16384, 32768}) b->Arg(size);
}

void BM_DatagramCrc32cVsFlat(benchmark::State& state)
{
    const size_t               size = size_t(state.range(0));
    const std::vector<uint8_t> all  = random_bytes(size);
    const size_t               hl   = std::min<size_t>(size_t(state.range(1)), size);
    Datagram                   dg(ov::Buffer(all.begin() + hl, all.end()));
    std::memcpy(dg.header() + Datagram::header_size() - hl, all.data(), hl);
    dg.set_header_offset(Datagram::header_size() - hl);
    const ov_crc32c_func_t flat = ov_crc32c_func.load();
    if (tessel::crc32(NetHeader::CS_CRC32C, dg, 0) != ~flat(OV_CRC32C_INIT, all.data(), size)) {
        state.SkipWithError("results differ");
        return;
    }
    const size_t    batch = 65536 / size + 1;
    Clock::duration t_split{0}, t_flat{0};
    uint32_t        sink = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        for (size_t i = 0; i < batch; ++i) sink ^= tessel::crc32(NetHeader::CS_CRC32C, dg, 0);
        const Clock::time_point t1 = Clock::now();
        for (size_t i = 0; i < batch; ++i) sink ^= ~flat(OV_CRC32C_INIT, all.data(), size);
        const Clock::time_point t2 = Clock::now();
        benchmark::DoNotOptimize(sink);
        t_split += t1 - t0;
        t_flat += t2 - t1;
    }
    const double bytes    = double(state.iterations()) * double(batch) * double(size);
    const double s_split  = std::chrono::duration<double>(t_split).count();
    const double s_flat   = std::chrono::duration<double>(t_flat).count();
    state.counters["split_GBps"] = bytes / s_split / 1e9;
    state.counters["flat_GBps"]  = bytes / s_flat / 1e9;
    state.counters["ratio"]      = s_flat / s_split;
}
void sizes_and_headers(benchmark::internal::Benchmark* b)
{
    for (int64_t size : {64, 256, 1024, 4096, 16384, 32768}) {
        for (int64_t hl : {20, 64}) b->Args({size, hl});
    }
}
BENCHMARK(BM_DatagramCrc32cVsFlat)->Apply(sizes_and_headers);

template <typename F> void run_throughput(benchmark::State& state, F&& f)
{
    const size_t               size = size_t(state.range(0));
    const std::vector<uint8_t> p    = random_bytes(size);
    for (auto _ : state) benchmark::DoNotOptimize(f(p.data(), size));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Crc32(benchmark::State& state)
{
    run_throughput(state, [](const uint8_t* p, size_t n) { return ov_crc32_update(OV_CRC32_INIT, p, n); });
}
BENCHMARK(BM_Crc32)->Apply(sizes);

void BM_Crc16(benchmark::State& state)
{
    run_throughput(state, [](const uint8_t* p, size_t n) { return ov_crc16_update(OV_CRC16_INIT, p, n); });
}
BENCHMARK(BM_Crc16)->Apply(sizes);

#if defined(ORV_HAVE_ISAL)
void BM_IsalCrc32GzipRefl(benchmark::State& state)
{
    const std::vector<uint8_t> check = random_bytes(1000);
    uint8_t* const             q     = const_cast<uint8_t*>(check.data()); // not written
    if (crc32_gzip_refl(0, q, check.size()) != ~ov_crc32_update(OV_CRC32_INIT, check.data(), check.size())) {
        state.SkipWithError("crc32_gzip_refl is not the same CRC-32");
        return;
    }
    run_throughput(state, [](const uint8_t* p, size_t n) {
        return crc32_gzip_refl(0, const_cast<uint8_t*>(p), n);
    });
}
BENCHMARK(BM_IsalCrc32GzipRefl)->Apply(sizes);

void BM_IsalCrc16T10dif(benchmark::State& state)
{
    run_throughput(state, [](const uint8_t* p, size_t n) {
        return crc16_t10dif(0, const_cast<uint8_t*>(p), n);
    });
}
BENCHMARK(BM_IsalCrc16T10dif)->Apply(sizes);
#endif

// The hot functions of the send_down comparison start on a cache line, so that a change
// elsewhere in the program does not move their loops across fetch boundaries and show up
// as a difference of its own.
#define BENCH_HOT __attribute__((noinline, aligned(64)))

// A 20-byte layer header written the way layers write theirs: version, type, flags and
// the sender's UUID through the checked serializers, in a serialize() the layer reaches
// by a call, as a stack message's serialize() lives in its own source file.  GCC's noipa
// keeps the compiler from using what it sees of the body at the call sites (registers
// it leaves alone, constant arguments), which it could not do across source files;
// clang has no such attribute and gets noinline.  Both sides call this one function.
#if defined(__clang__)
#define BENCH_OUT_OF_LINE __attribute__((noinline))
#else
#define BENCH_OUT_OF_LINE __attribute__((noipa))
#endif
struct Hdr20 {
    uint8_t             version = 1;
    uint8_t             type    = 2;
    uint16_t            flags   = 0x0104;
    const tessel::UUID* source;
    size_t              serial_size() const { return 20; }
    BENCH_OUT_OF_LINE size_t serialize(tessel::byte_t* buf, size_t buflen, size_t off) const
    {
        off = ov::serialize1(version, buf, buflen, off);
        off = ov::serialize1(type, buf, buflen, off);
        off = ov::serialize2(flags, buf, buflen, off);
        return source->serialize(buf, buflen, off);
    }
};

const tessel::UUID& bench_uuid()
{
    static const tessel::UUID u(nullptr, 0);
    return u;
}

template <int Level> class PushLayer : public tessel::Protolay {
public:
    explicit PushLayer(ov::Config& conf) : Protolay(conf), hdr_{1, 2, 0x0104, &bench_uuid()} {}
    BENCH_HOT int handle_down(Datagram& dg, const tessel::ProtoDownMeta& dm) override
    {
        tessel::push_header(hdr_, dg);
        const int r = Level == 4 ? 0 : send_down(dg, dm);
        tessel::pop_header(hdr_, dg);
        return r;
    }

private:
    const Hdr20 hdr_;
    void handle_up(const void*, const Datagram&, const tessel::ProtoUpMeta&) override {}
};

} // namespace

namespace tessel_bench {

// The base of the bare layers.  Outside the anonymous namespace, as a stack's layer base
// is, so that the compiler cannot see every class derived from it and turn the calls into
// direct ones.
class BareLayer {
public:
    virtual ~BareLayer() = default;
    virtual int handle_down(Datagram& dg, const tessel::ProtoDownMeta& dm) = 0;

    BareLayer* down_ = nullptr;
};

} // namespace tessel_bench

namespace {

template <int Level> class BarePushLayer final : public tessel_bench::BareLayer {
public:
    BENCH_HOT int handle_down(Datagram& dg, const tessel::ProtoDownMeta& dm) override
    {
        tessel::push_header(hdr_, dg);
        const int r = Level == 4 ? 0 : down_->handle_down(dg, dm);
        tessel::pop_header(hdr_, dg);
        return r;
    }

private:
    const Hdr20 hdr_{1, 2, 0x0104, &bench_uuid()};
};

class Top : public tessel::Protolay {
public:
    explicit Top(ov::Config& conf) : Protolay(conf) {}
    int  handle_down(Datagram&, const tessel::ProtoDownMeta&) override { return 0; }
    void handle_up(const void*, const Datagram&, const tessel::ProtoUpMeta&) override {}
    int  send(Datagram& dg, const tessel::ProtoDownMeta& dm) { return send_down(dg, dm); }
};

// The median of v (which it reorders).
double median(std::vector<double>& v)
{
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Both sides run as functions of their own, the datagram passed the same way, so neither
// loop is shaped by what else the benchmark function holds.
constexpr size_t send_batch = 256;

BENCH_HOT int layered_batch(Top& top, Datagram& dg, const tessel::ProtoDownMeta& dm)
{
    int sink = 0;
    for (size_t i = 0; i < send_batch; ++i) sink += top.send(dg, dm);
    return sink;
}

BENCH_HOT int bare_batch(tessel_bench::BareLayer& top, Datagram& dg, const tessel::ProtoDownMeta& dm)
{
    int sink = 0;
    for (size_t i = 0; i < send_batch; ++i) sink += top.down_->handle_down(dg, dm);
    return sink;
}

BENCH_HOT void direct_batch(Datagram& dg)
{
    const Hdr20 hdr{1, 2, 0x0104, &bench_uuid()};
    for (size_t i = 0; i < send_batch; ++i) {
        for (int k = 0; k < 4; ++k) tessel::push_header(hdr, dg);
        benchmark::DoNotOptimize(dg.header());
        for (int k = 0; k < 4; ++k) tessel::pop_header(hdr, dg);
    }
}

// Nanoseconds per send of one batch.
template <typename F> double timed(F&& f)
{
    const Clock::time_point t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(send_batch);
}

void BM_SendDownVsDirect(benchmark::State& state)
{
    ov::Config         conf;
    Top                top(conf);
    PushLayer<1>       l1(conf);
    PushLayer<2>       l2(conf);
    PushLayer<3>       l3(conf);
    PushLayer<4>       l4(conf);
    tessel::Protostack stack;
    for (tessel::Protolay* p : {static_cast<tessel::Protolay*>(&l4), static_cast<tessel::Protolay*>(&l3),
                                static_cast<tessel::Protolay*>(&l2), static_cast<tessel::Protolay*>(&l1),
                                static_cast<tessel::Protolay*>(&top)}) {
        stack.push_proto(p);
    }
    // The bare stack, linked by hand: bare_top -> b1 -> b2 -> b3 -> b4.
    BarePushLayer<1> b1;
    BarePushLayer<2> b2;
    BarePushLayer<3> b3;
    BarePushLayer<4> b4;
    class BareTop final : public tessel_bench::BareLayer {
        int handle_down(Datagram&, const tessel::ProtoDownMeta&) override { return 0; }
    } bare_top;
    bare_top.down_ = &b1;
    b1.down_       = &b2;
    b2.down_       = &b3;
    b3.down_       = &b4;

    Datagram                    dg(ov::Buffer(1000, 0x11));
    const tessel::ProtoDownMeta dm;
    int                         sink = 0;
    // Short batches, their order rotating, and medians: on a loaded machine a preempted
    // batch counts once instead of skewing a sum.
    std::vector<double> t_layers, t_bare, t_direct, ratios, bare_ratios, to_bare;
    int                 first = 0;
    for (auto _ : state) {
        double t[3];
        for (int k = 0; k < 3; ++k) {
            switch ((first + k) % 3) {
            case 0: t[0] = timed([&] { sink += layered_batch(top, dg, dm); }); break;
            case 1: t[1] = timed([&] { sink += bare_batch(bare_top, dg, dm); }); break;
            default: t[2] = timed([&] { direct_batch(dg); }); break;
            }
        }
        first = (first + 1) % 3;
        t_layers.push_back(t[0]);
        t_bare.push_back(t[1]);
        t_direct.push_back(t[2]);
        ratios.push_back(t[0] / t[2]);
        bare_ratios.push_back(t[1] / t[2]);
        to_bare.push_back(t[0] / t[1]);
    }
    benchmark::DoNotOptimize(sink);
    state.counters["layers_ns"]      = median(t_layers);
    state.counters["bare_ns"]        = median(t_bare);
    state.counters["direct_ns"]      = median(t_direct);
    state.counters["ratio"]          = median(ratios);
    state.counters["bare_ratio"]     = median(bare_ratios);
    state.counters["layers_to_bare"] = median(to_bare);
    state.SetLabel("goal: ratio <= 1.3");
    for (tessel::Protolay* p : {static_cast<tessel::Protolay*>(&top), static_cast<tessel::Protolay*>(&l1),
                                static_cast<tessel::Protolay*>(&l2), static_cast<tessel::Protolay*>(&l3),
                                static_cast<tessel::Protolay*>(&l4)}) {
        stack.pop_proto(p);
    }
}
BENCHMARK(BM_SendDownVsDirect);

} // namespace

BENCHMARK_MAIN();
