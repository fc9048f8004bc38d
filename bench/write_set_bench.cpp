// Benchmarks of the transaction write-set formats: appending 3-part keys to a key set
// (time per key), gathering a write set for sending and verifying a received one, for
// write sets of 100 B, 10 KiB, 1 MiB and 8 MiB of data.

#include "key_set.hpp"
#include "write_set_ng.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;

const std::string DIR = ".";


// Keys db/table/pk with distinct primary keys, the shape servers append.
class Keys {
public:
    explicit Keys(size_t n) : db_("database"), table_("some_table"), pks_(), parts_(n)
    {
        pks_.reserve(n);
        for (size_t i = 0; i < n; ++i) pks_.push_back("pk:" + std::to_string(i * 7919));
        for (size_t i = 0; i < n; ++i) {
            parts_[i][0] = xelt_buf_t{db_.data(), db_.size()};
            parts_[i][1] = xelt_buf_t{table_.data(), table_.size()};
            parts_[i][2] = xelt_buf_t{pks_[i].data(), pks_[i].size()};
        }
    }
    KeyData key(size_t i) const
    {
        return KeyData(4, parts_[i].data(), 3, XELT_KEY_EXCLUSIVE, false);
    }
    size_t size() const { return parts_.size(); }

private:
    std::string                            db_, table_;
    std::vector<std::string>               pks_;
    std::vector<std::array<xelt_buf_t, 3>> parts_;
};

void BM_KeySetAppend3PartKeys(benchmark::State& state)
{
    KeySet::Version const ver = static_cast<KeySet::Version>(state.range(0));
    Keys const            keys(4096); // one writer per batch keeps the set in memory
    std::unique_ptr<KeySetOut> ks;
    size_t                     i = keys.size();
    for (auto _ : state) {
        if (i == keys.size()) {
            state.PauseTiming();
            ks.reset(new KeySetOut(nullptr, 0, ov::Allocator::BASE_NAME_DEFAULT, ver,
                                   ov::RecordSet::VER2, 4));
            i = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(ks->append(keys.key(i++)));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(KeySet::version_name(ver));
}
BENCHMARK(BM_KeySetAppend3PartKeys)->Arg(KeySet::FLAT8)->Arg(KeySet::FLAT16)->Arg(KeySet::FLAT16A);

const int64_t SIZES[] = {100, 10 << 10, 1 << 20, 8 << 20};

// The server's data buffer is referenced, not copied, as the provider entries do.
void BM_WriteSetGather(benchmark::State& state)
{
    std::string const data(size_t(state.range(0)), 'd');
    Keys const        keys(4);
    xelt_uuid_t const source{};
    alignas(8) static ov::byte_t reserved[7168];
    for (auto _ : state) {
        WriteSetOut ws(DIR, 1, KeySet::FLAT16A, reserved, sizeof(reserved));
        for (size_t i = 0; i < keys.size(); ++i) ws.append_key(keys.key(i));
        ws.append_data(data.data(), data.size(), false);
        WriteSetOut::GatherVector out;
        benchmark::DoNotOptimize(ws.gather(source, 1, 2, out));
        ws.set_last_seen(42);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteSetGather)->Arg(SIZES[0])->Arg(SIZES[1])->Arg(SIZES[2])->Arg(SIZES[3]);

// Header and payload checks of a received write set, the large one in its thread.
void BM_WriteSetVerify(benchmark::State& state)
{
    std::string const data(size_t(state.range(0)), 'd');
    Keys const        keys(4);
    WriteSetOut       ws(DIR, 1, KeySet::FLAT16A, nullptr, 0);
    for (size_t i = 0; i < keys.size(); ++i) ws.append_key(keys.key(i));
    ws.append_data(data.data(), data.size(), false);
    WriteSetOut::GatherVector out;
    ws.gather(xelt_uuid_t{}, 1, 2, out);
    ws.set_last_seen(42);
    std::vector<ov::byte_t> buf;
    for (size_t i = 0; i < out.size(); ++i) {
        const ov::byte_t* const p = static_cast<const ov::byte_t*>(out[i].ptr);
        buf.insert(buf.end(), p, p + out[i].size);
    }
    ov_buf const received{buf.data(), ssize_t(buf.size())};
    for (auto _ : state) {
        WriteSetIn in(received, WriteSetIn::SIZE_THRESHOLD);
        in.verify_checksum();
        benchmark::DoNotOptimize(in.dataset().count());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(buf.size()));
}
// Real time: from 4 MiB on the check runs in a thread of its own.
BENCHMARK(BM_WriteSetVerify)
    ->Arg(SIZES[0])
    ->Arg(SIZES[1])
    ->Arg(SIZES[2])
    ->Arg(SIZES[3])
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
