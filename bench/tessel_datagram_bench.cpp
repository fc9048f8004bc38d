// Datagram checksums and the cost of the layer calls.
//
// BM_DatagramCrc32cVsFlat: tessel::crc32(CS_CRC32C) over a datagram whose bytes are split
// between the header area (20 or 64 bytes, or all of them when fewer) and the payload, against
// ov_crc32c_func over the same bytes in one piece, timed in alternating batches in one
// run; ratio = split throughput / flat throughput (goal: at least 0.9 from 1 KiB).
// BM_Crc32 and BM_Crc16 give the table routines' throughput, beside the Intel storage
// acceleration library's crc32_gzip_refl (the same CRC-32) and crc16_t10dif (another
// 16-bit CRC, for scale) when it is installed.
// BM_SendDownVsDirect: a datagram sent down through four layers that each push and pop
// a 20-byte header (fields and a UUID through the checked serializers, as layers write
// theirs), against the same pushes and pops done directly; ratio = layered time /
// direct time (goal: at most 1.3).
#include <benchmark/benchmark.h>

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

// A 20-byte layer header written the way layers write theirs: version, type, flags and
// the sender's UUID through the checked serializers.
struct Hdr20 {
    uint8_t            version = 1;
    uint8_t            type    = 2;
    uint16_t           flags   = 0x0104;
    const tessel::UUID* source;
    size_t             serial_size() const { return 20; }
    size_t             serialize(tessel::byte_t* buf, size_t buflen, size_t off) const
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

class PushLayer : public tessel::Protolay {
public:
    explicit PushLayer(ov::Config& conf) : Protolay(conf), hdr_{1, 2, 0x0104, &bench_uuid()} {}
    int handle_down(Datagram& dg, const tessel::ProtoDownMeta& dm) override
    {
        tessel::push_header(hdr_, dg);
        const int r = down_context().empty() ? 0 : send_down(dg, dm);
        tessel::pop_header(hdr_, dg);
        return r;
    }

private:
    const Hdr20 hdr_;
    void handle_up(const void*, const Datagram&, const tessel::ProtoUpMeta&) override {}
};

class Top : public tessel::Protolay {
public:
    explicit Top(ov::Config& conf) : Protolay(conf) {}
    int  handle_down(Datagram&, const tessel::ProtoDownMeta&) override { return 0; }
    void handle_up(const void*, const Datagram&, const tessel::ProtoUpMeta&) override {}
    int  send(Datagram& dg, const tessel::ProtoDownMeta& dm) { return send_down(dg, dm); }
};

void BM_SendDownVsDirect(benchmark::State& state)
{
    ov::Config         conf;
    Top                top(conf);
    PushLayer          l1(conf), l2(conf), l3(conf), l4(conf);
    tessel::Protostack stack;
    for (tessel::Protolay* p : {static_cast<tessel::Protolay*>(&l4), static_cast<tessel::Protolay*>(&l3),
                                static_cast<tessel::Protolay*>(&l2), static_cast<tessel::Protolay*>(&l1),
                                static_cast<tessel::Protolay*>(&top)}) {
        stack.push_proto(p);
    }
    Datagram                    dg(ov::Buffer(1000, 0x11));
    const tessel::ProtoDownMeta dm;
    const size_t                batch = 1000;
    const Hdr20                 hdr{1, 2, 0x0104, &bench_uuid()};
    Clock::duration             t_layers{0}, t_direct{0};
    int                         sink = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        for (size_t i = 0; i < batch; ++i) sink += top.send(dg, dm);
        const Clock::time_point t1 = Clock::now();
        for (size_t i = 0; i < batch; ++i) {
            for (int k = 0; k < 4; ++k) tessel::push_header(hdr, dg);
            benchmark::DoNotOptimize(dg.header());
            for (int k = 0; k < 4; ++k) tessel::pop_header(hdr, dg);
        }
        const Clock::time_point t2 = Clock::now();
        benchmark::DoNotOptimize(sink);
        t_layers += t1 - t0;
        t_direct += t2 - t1;
    }
    const double n = double(state.iterations()) * double(batch);
    state.counters["layers_ns"] = std::chrono::duration<double, std::nano>(t_layers).count() / n;
    state.counters["direct_ns"] = std::chrono::duration<double, std::nano>(t_direct).count() / n;
    state.counters["ratio"]     = std::chrono::duration<double>(t_layers).count() /
                              std::chrono::duration<double>(t_direct).count();
    for (tessel::Protolay* p : {static_cast<tessel::Protolay*>(&top), static_cast<tessel::Protolay*>(&l1),
                                static_cast<tessel::Protolay*>(&l2), static_cast<tessel::Protolay*>(&l3),
                                static_cast<tessel::Protolay*>(&l4)}) {
        stack.pop_proto(p);
    }
}
BENCHMARK(BM_SendDownVsDirect);

} // namespace

BENCHMARK_MAIN();
