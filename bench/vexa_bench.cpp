// The group service's receive-side formats: reassembly of actions of 4 KiB to 16 MiB
// from 64 KiB fragments into write-set cache buffers (allocate + copy + release), with
// malloc + memcpy of the same bytes in alternating batches of the same run; the
// "ratio" counter is reassembly throughput over the plain one.  Also the state-message
// reader and the quorum for 3, 16 and 64 members.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ov_config.hpp"
#include "ov_log.h"
#include "trovel.hpp"
#include "vexa_act_proto.hpp"
#include "vexa_defrag.hpp"
#include "vexa_state_msg.hpp"

#include "temp_dir.hpp"

namespace {

constexpr size_t FRAG = 65536 - VEXA_ACT_PROTO_DATA_OFFSET;
// The ring buffer writes each action behind the previous one, cycling through RING
// bytes; the plain side keeps as many malloc'd actions alive (freeing the oldest), so
// that both sides write to the same amount of memory rather than one hot block.
constexpr size_t RING = 64 << 20;

class BenchCache {
public:
    // On tmpfs: the figures are of reassembly, not of the disk writing back the ring
    // file's dirty pages.
    BenchCache() : dir_("/dev/shm")
    {
        trovel::Trovel::Params::register_params(conf_);
        conf_.set("trovel.dir", dir_.path());
        conf_.set_longlong("trovel.size", RING);
        conf_.set_longlong("trovel.page_size", RING);
        cache_.reset(new trovel::Trovel(conf_, ""));
    }
    ~BenchCache() { cache_.reset(); }
    trovel_t* handle() { return reinterpret_cast<trovel_t*>(cache_.get()); }

private:
    orv_testing::TempDir            dir_;
    ov::Config                      conf_;
    std::unique_ptr<trovel::Trovel> cache_;
};

// The messages of one action, header included.
std::vector<std::vector<uint8_t>> fragments(size_t size)
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t off = 0, no = 0; off < size; off += FRAG, ++no) {
        size_t const         len = std::min(FRAG, size - off);
        std::vector<uint8_t> m(VEXA_ACT_PROTO_DATA_OFFSET + len, static_cast<uint8_t>(no));
        vexa_act_frag        f{};
        f.act_id   = 1;
        f.act_size = size;
        f.frag_no  = no;
        f.act_type = VEXA_ACT_TORDERED;
        if (vexa_act_proto_write(&f, m.data(), m.size()) != 0) std::abort();
        out.push_back(std::move(m));
    }
    return out;
}

void BM_Reassembly(benchmark::State& state)
{
    size_t const size  = static_cast<size_t>(state.range(0));
    auto         msgs  = fragments(size);
    int const    batch = size >= (1 << 20) ? 4 : 64;
    BenchCache   cache;
    vexa_defrag  df;
    vexa_defrag_init(&df, cache.handle());
    using clock = std::chrono::steady_clock;
    clock::duration t_ours{0}, t_plain{0};
    size_t const         keep = std::max<size_t>(1, RING / size);
    std::deque<uint8_t*> live;
    for (auto _ : state) {
        auto const t0 = clock::now();
        for (int b = 0; b < batch; ++b) {
            vexa_act act{};
            for (auto& m : msgs) {
                vexa_act_frag f{};
                if (vexa_act_proto_read(&f, m.data(), m.size()) != 0) std::abort();
                if (vexa_defrag_handle_frag(&df, &f, &act, false) < 0) std::abort();
            }
            benchmark::DoNotOptimize(act.buf);
            trovel_free(cache.handle(), act.buf);
        }
        auto const t1 = clock::now();
        for (int b = 0; b < batch; ++b) {
            if (live.size() == keep) {
                std::free(live.front());
                live.pop_front();
            }
            uint8_t* const buf = static_cast<uint8_t*>(std::malloc(size));
            live.push_back(buf);
            size_t         off = 0;
            for (auto& m : msgs) {
                size_t const len = m.size() - VEXA_ACT_PROTO_DATA_OFFSET;
                std::memcpy(buf + off, m.data() + VEXA_ACT_PROTO_DATA_OFFSET, len);
                off += len;
            }
            benchmark::DoNotOptimize(buf);
            benchmark::ClobberMemory();
        }
        auto const t2 = clock::now();
        t_ours += t1 - t0;
        t_plain += t2 - t1;
    }
    for (uint8_t* p : live) std::free(p);
    double const bytes = double(state.iterations()) * batch * double(size);
    double const s_ours  = std::chrono::duration<double>(t_ours).count();
    double const s_plain = std::chrono::duration<double>(t_plain).count();
    state.counters["reassembly_GBps"] = bytes / s_ours / 1e9;
    state.counters["malloc_memcpy_GBps"] = bytes / s_plain / 1e9;
    state.counters["ratio"] = s_plain / s_ours;
}
BENCHMARK(BM_Reassembly)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

vexa_state_msg* member_msg(int i)
{
    ov_uuid_t group{}, state{}, prim{};
    std::memset(group.data, 1, 16);
    std::memset(state.data, 2, 16);
    std::memset(prim.data, 3, 16);
    std::string const name = "node" + std::to_string(i);
    return vexa_state_msg_create(&state, &group, &prim, 7, 1000 + i % 3, 10, 3,
                                 VEXA_NODE_STATE_SYNCED, VEXA_NODE_STATE_SYNCED, name.c_str(),
                                 "192.168.0.1:4567", 2, 10, 4, 2, 10, 4, 0, 2);
}

void BM_StateMsgRead(benchmark::State& state)
{
    vexa_state_msg* const m = member_msg(1);
    std::vector<uint8_t>  wire(vexa_state_msg_len(m));
    vexa_state_msg_write(wire.data(), m);
    vexa_state_msg_destroy(m);
    for (auto _ : state) {
        vexa_state_msg* const r = vexa_state_msg_read(wire.data(), wire.size());
        benchmark::DoNotOptimize(r);
        vexa_state_msg_destroy(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateMsgRead);

void silent(int, const char*) {}

void BM_Quorum(benchmark::State& state)
{
    ov_conf_set_log_callback(silent); // the quorum logs at INFO on every call
    std::vector<vexa_state_msg*> msgs;
    for (int i = 0; i < state.range(0); ++i) msgs.push_back(member_msg(i));
    for (auto _ : state) {
        vexa_state_quorum q;
        vexa_state_msg_get_quorum(msgs.data(), msgs.size(), &q);
        benchmark::DoNotOptimize(q);
    }
    for (vexa_state_msg* m : msgs) vexa_state_msg_destroy(m);
    ov_conf_set_log_callback(nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Quorum)->Arg(3)->Arg(16)->Arg(64);

} // namespace

BENCHMARK_MAIN();
