// Record-set building (append + gather) and parsing (init + checksum + iteration) for
// 1, 10 and 1000 records of 16 B to 64 KiB.
//
// Counters: records/s, bytes/s, and heap allocations per set, counted by the global
// operator new and (outside sanitizer builds, where the sanitizer owns them) malloc,
// both replaced in this file.  The goal for small sets is no allocation at all.

#include "ov_rset.hpp"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "heap_counter.hpp"
#include "temp_dir.hpp"
using orv_testing::allocations;
using orv_testing::counting;

namespace {

typedef ov::RecordSet RS;

// Spill files of large sets go to a private directory, removed at exit.
class BenchName : public ov::Allocator::BaseName {
public:
    void print(std::ostream& os) const override { os << dir_.file("spill"); }

private:
    orv_testing::TempDir dir_;
};

const BenchName& bench_name()
{
    static BenchName name;
    return name;
}

// A record: 4-byte little-endian payload length, then the payload.
class Rec {
public:
    Rec(const ov::byte_t* p, size_t) : ptr_(p) {}
    size_t serial_size() const
    {
        return 4 + (size_t(ptr_[0]) | size_t(ptr_[1]) << 8 | size_t(ptr_[2]) << 16 |
                    size_t(ptr_[3]) << 24);
    }

private:
    const ov::byte_t* ptr_;
};

std::vector<ov::byte_t> make_record(size_t payload)
{
    std::vector<ov::byte_t> r(4 + payload);
    for (int i = 0; i < 4; ++i) r[size_t(i)] = ov::byte_t(payload >> (8 * i));
    for (size_t i = 0; i < payload; ++i) r[4 + i] = ov::byte_t(i * 31 + 7);
    return r;
}

// The writer lives in memory like a transaction's pool block: object and reserved
// room side by side.
constexpr size_t RESERVED = 16 * 1024;

struct WriterBlock {
    alignas(8) ov::byte_t reserved[RESERVED];
};

// The gathered pieces live in the writer's pages: `wire`, when given, receives a copy
// before the writer is gone.
ssize_t build_once(const std::vector<ov::byte_t>& rec, int count, RS::Version ver,
                   WriterBlock& block, std::vector<ov::byte_t>* wire = nullptr)
{
    ov::RecordSetOut<Rec> w(block.reserved, sizeof(block.reserved), bench_name(),
                            RS::CHECK_MMH128, ver);
    for (int i = 0; i < count; ++i) w.append(rec.data(), ssize_t(rec.size()));
    ov::RecordSetOutBase::GatherVector out;
    ssize_t const                      n = w.gather(out);
    benchmark::DoNotOptimize(out[0].ptr);
    for (size_t i = 0; wire != nullptr && i < out.size(); ++i) {
        const ov::byte_t* const p = static_cast<const ov::byte_t*>(out[i].ptr);
        wire->insert(wire->end(), p, p + out[i].size);
    }
    return n;
}

void BM_RecordSetBuild(benchmark::State& state)
{
    int const         count   = int(state.range(0));
    size_t const      payload = size_t(state.range(1)) - 4;
    RS::Version const ver     = state.range(2) == 1 ? RS::VER1 : RS::VER2;
    auto const        rec     = make_record(payload);
    WriterBlock       block;

    size_t sets  = 0;
    size_t bytes = 0;
    allocations  = 0;
    for (auto _ : state) {
        counting = true;
        bytes += size_t(build_once(rec, count, ver, block));
        counting = false;
        ++sets;
    }
    state.counters["records/s"] =
        benchmark::Counter(double(sets) * count, benchmark::Counter::kIsRate);
    state.counters["allocs/set"] = double(allocations.load()) / double(sets);
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_RecordSetParse(benchmark::State& state)
{
    int const         count   = int(state.range(0));
    size_t const      payload = size_t(state.range(1)) - 4;
    RS::Version const ver     = state.range(2) == 1 ? RS::VER1 : RS::VER2;
    auto const        rec     = make_record(payload);

    std::vector<ov::byte_t> wire;
    {
        WriterBlock block;
        build_once(rec, count, ver, block, &wire);
    }

    size_t sets = 0;
    allocations = 0;
    for (auto _ : state) {
        counting = true;
        ov::RecordSetIn<Rec> rs(wire.data(), wire.size(), true);
        for (int i = 0; i < rs.count(); ++i) {
            ov_buf r;
            rs.next(r);
            benchmark::DoNotOptimize(r.ptr);
        }
        counting = false;
        ++sets;
    }
    state.counters["records/s"] =
        benchmark::Counter(double(sets) * count, benchmark::Counter::kIsRate);
    state.counters["allocs/set"] = double(allocations.load()) / double(sets);
    state.SetBytesProcessed(int64_t(sets * wire.size()));
}

void shapes(benchmark::internal::Benchmark* b)
{
    for (int ver : {1, 2}) {
        for (int count : {1, 10, 1000}) {
            for (int size : {16, 256, 4096, 65536}) b->Args({count, size, ver});
        }
    }
    b->ArgNames({"records", "bytes", "ver"});
}

} // namespace

BENCHMARK(BM_RecordSetBuild)->Apply(shapes);
BENCHMARK(BM_RecordSetParse)->Apply(shapes);

BENCHMARK_MAIN();
