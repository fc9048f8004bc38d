// Certification throughput: ordered write sets of 1, 10 and 100 exclusive keys appended
// and committed against a key-part index that already holds 10^4 or 10^6 entries (the
// keys hit that index), as a receive loop certifies them, for at least half a second a
// case and side by side with a plain flat table doing the same lookups; and the cost of
// purging the index per transaction, as a commit cut does.

#include "certification.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_service_thd.hpp"
#include "trovel.hpp"
#include "trx_handle.hpp"
#include "vexa_i.hpp"

namespace {

// The service thread only reports and releases; nothing else of the group is used.
class NullVexa : public orvane::VexaI {
public:
    ssize_t connect(const std::string&, const std::string&, bool) override { return -ENOSYS; }
    ssize_t set_initial_position(const xelt_uuid_t&, vexa_seqno_t) override { return -ENOSYS; }
    void    close() override {}
    ssize_t recv(vexa_action&) override { return -ENOSYS; }
    ssize_t sendv(const WriteSetVector&, size_t, vexa_act_type_t, bool) override { return -ENOSYS; }
    ssize_t send(const void*, size_t, vexa_act_type_t, bool) override { return -ENOSYS; }
    ssize_t replv(const WriteSetVector&, vexa_action&, bool) override { return -ENOSYS; }
    ssize_t repl(vexa_action&, bool) override { return -ENOSYS; }
    void    caused(vexa_seqno_t&, ov::datetime::Date&) override {}
    ssize_t schedule() override { return -ENOSYS; }
    ssize_t interrupt(ssize_t) override { return -ENOSYS; }
    ssize_t resume_recv() override { return -ENOSYS; }
    ssize_t set_last_applied(vexa_seqno_t) override { return 0; }
    ssize_t request_state_transfer(int, const void*, ssize_t, const std::string&,
                                   const ov_uuid_t&, vexa_seqno_t, vexa_seqno_t*) override
    {
        return -ENOSYS;
    }
    ssize_t      desync(vexa_seqno_t*) override { return -ENOSYS; }
    void         join(vexa_seqno_t) override {}
    vexa_seqno_t local_sequence() override { return 0; }
    void         get_stats(vexa_stats*) const override {}
    void         flush_stats() override {}
    void         get_status(ov::Status&) const override {}
    void         param_set(const std::string&, const std::string&) override {}
    char*        param_get(const std::string&) const override { return nullptr; }
    size_t       max_action_size() const override { return 0; }
};

using orvane::Certification;
using orvane::TrxHandle;

// Certification with its cache (over a private directory), service thread and the
// write sets fed to it, which live as long as the object.
class Bench {
public:
    Bench()
        : local_(int(TrxHandle::LOCAL_STORAGE_SIZE()), 16, "BenchLocal"),
          slave_(int(sizeof(TrxHandle)), 1024, "BenchSlave"),
          params_(".", 4, orvane::KeySet::FLAT16)
    {
        char tmpl[] = "/tmp/cert_bench.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        trovel::Trovel::Params::register_params(conf_);
        Certification::register_params(conf_);
        conf_.set("trovel.dir", dir_);
        conf_.set("trovel.size", "1M");
        // The length check would trim the pre-filled transactions.
        conf_.set("cert.max_length", "2000000000");
        cache_.reset(new trovel::Trovel(conf_, ""));
        thd_.reset(new orvane::ServiceThd(vexa_, *cache_));
        cert_.reset(new Certification(conf_, *thd_, *cache_));
        cert_->assign_initial_position(0, 4);
    }
    ~Bench()
    {
        cert_.reset();
        for (TrxHandle* t : trxs_) t->unref();
        thd_.reset();
        cache_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    Certification& cert() { return *cert_; }

    // A received write set with these keys, from one node that saw everything before it.
    TrxHandle* make(xelt_seqno_t seqno, const std::vector<std::string>& keys)
    {
        xelt_uuid_t src;
        std::memset(src.data, 1, sizeof(src.data));
        TrxHandle* const local = TrxHandle::New(local_, params_, src, 1, uint64_t(seqno));
        for (const std::string& k : keys) {
            xelt_buf_t const part{k.data(), k.size()};
            local->append_key(orvane::KeyData(4, &part, 1, XELT_KEY_EXCLUSIVE, true));
        }
        orvane::WriteSetOut::GatherVector out;
        local->write_set_out().gather(src, 1, uint64_t(seqno), out);
        local->set_last_seen_seqno(seqno - 1);
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < out.size(); ++i) {
            const uint8_t* const p = static_cast<const uint8_t*>(out[i].ptr);
            bytes.insert(bytes.end(), p, p + out[i].size);
        }
        local->unref();

        buffers_.push_back(std::move(bytes));
        std::vector<uint8_t>& b   = buffers_.back();
        TrxHandle* const      trx = TrxHandle::New(slave_);
        trx->unserialize(b.data(), b.size(), 0);
        trx->set_received(b.data(), seqno, seqno);
        trxs_.push_back(trx);
        return trx;
    }

    // Fills the index with `entries` keys named "k<n>", 1000 to a write set, committed.
    xelt_seqno_t prefill(size_t entries)
    {
        xelt_seqno_t seqno = 0;
        for (size_t done = 0; done < entries;) {
            std::vector<std::string> keys;
            for (size_t i = 0; i < 1000 && done < entries; ++i, ++done) {
                keys.push_back("k" + std::to_string(done));
            }
            TrxHandle* const t = make(++seqno, keys);
            if (cert_->append_trx(t) != Certification::TEST_OK) throw std::logic_error("prefill");
            benchmark::DoNotOptimize(cert_->set_trx_committed(t));
        }
        return seqno;
    }

private:
    std::string                          dir_;
    ov::Config                           conf_;
    NullVexa                             vexa_;
    TrxHandle::LocalPool                 local_;
    TrxHandle::SlavePool                 slave_;
    TrxHandle::Params                    params_;
    std::unique_ptr<trovel::Trovel>      cache_;
    std::unique_ptr<orvane::ServiceThd>  thd_;
    std::deque<std::vector<uint8_t>>     buffers_;
    std::vector<TrxHandle*>              trxs_;
    std::unique_ptr<Certification>       cert_;
};

// Write sets made ahead of a timed stretch, so that making them is not timed.
constexpr size_t CHUNK = 2000;
// Each case certifies for at least this long.
constexpr double MIN_SECONDS = 0.5;

// The plain reference: a flat open-addressing table of 64-bit keys with linear probing,
// looked up once per key, one lookup after another.  Filled with `entries` random keys.
class FlatReference {
public:
    explicit FlatReference(size_t entries) : keys_(), slots_(), mask_(0)
    {
        size_t n = 64;
        while (n - n / 4 < entries) n *= 2;
        slots_.assign(n, 0);
        mask_ = n - 1;
        std::mt19937_64 rng(1);
        for (size_t i = 0; i < entries; ++i) {
            uint64_t const k = rng() | 1; // 0 marks a free slot
            keys_.push_back(k);
            size_t j = home(k);
            while (slots_[j] != 0) j = (j + 1) & mask_;
            slots_[j] = k;
        }
    }
    uint64_t key(size_t n) const { return keys_[n]; }
    bool     contains(uint64_t const k) const
    {
        for (size_t j = home(k);; j = (j + 1) & mask_) {
            if (slots_[j] == k) return true;
            if (slots_[j] == 0) return false;
        }
    }

private:
    size_t home(uint64_t const k) const { return size_t(k * 0x9E3779B97F4A7C15ULL) & mask_; }

    std::vector<uint64_t> keys_;
    std::vector<uint64_t> slots_;
    size_t                mask_;
};

typedef std::chrono::steady_clock Clock;

// Arguments: keys per write set, entries in the index beforehand.  Reports write sets
// per second (items), and beside it ref_ws_per_s: the reference table doing the same
// lookups (keys per write set times write sets) in the same run, as write sets per
// second; ratio = certification / reference.
void BM_CertifyAndCommit(benchmark::State& state)
{
    size_t const keys    = size_t(state.range(0));
    size_t const entries = size_t(state.range(1));
    Bench        b;
    xelt_seqno_t seqno   = b.prefill(entries);

    std::mt19937_64         rng(42);
    std::vector<size_t>     picked; // every key number drawn, in order
    std::vector<TrxHandle*> batch;
    double                  seconds = 0;
    size_t                  done    = 0;
    for (auto _ : state) {
        while (seconds < MIN_SECONDS) {
            batch.clear();
            for (size_t i = 0; i < CHUNK; ++i) {
                std::vector<std::string> k;
                for (size_t j = 0; j < keys; ++j) {
                    picked.push_back(size_t(rng() % entries));
                    k.push_back("k" + std::to_string(picked.back()));
                }
                batch.push_back(b.make(++seqno, k));
            }
            Clock::time_point const t0 = Clock::now();
            for (TrxHandle* const t : batch) {
                benchmark::DoNotOptimize(b.cert().append_trx(t));
                benchmark::DoNotOptimize(b.cert().set_trx_committed(t));
            }
            seconds += std::chrono::duration<double>(Clock::now() - t0).count();
            done += batch.size();
        }
        state.SetIterationTime(seconds);
    }

    FlatReference const     ref(entries);
    size_t                  hits = 0;
    Clock::time_point const t0   = Clock::now();
    for (size_t const n : picked) hits += ref.contains(ref.key(n));
    double const ref_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(hits);

    double const ws_per_s  = double(done) / seconds;
    double const ref_per_s = double(done) / ref_seconds;
    state.counters["ws_per_s"]     = ws_per_s;
    state.counters["keys_per_s"]   = ws_per_s * double(keys);
    state.counters["ref_ws_per_s"] = ref_per_s;
    state.counters["ratio"]        = ws_per_s / ref_per_s;
    state.counters["write_sets"]   = double(done);
}
BENCHMARK(BM_CertifyAndCommit)
    ->ArgsProduct({{1, 10, 100}, {10000, 1000000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Purging committed write sets of 10 keys each out of an index of 10^4 or 10^6 entries:
// 500000 write sets, so that a case runs for about half a second.  Items are purged
// transactions.
void BM_PurgePerTransaction(benchmark::State& state)
{
    size_t const entries    = size_t(state.range(0));
    int const    write_sets = 500000;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Bench        b;
            xelt_seqno_t seqno = b.prefill(entries);
            xelt_seqno_t const from = seqno;
            std::mt19937_64 rng(7);
            for (int i = 0; i < write_sets; ++i) {
                std::vector<std::string> k;
                for (int j = 0; j < 10; ++j) k.push_back("k" + std::to_string(rng() % entries));
                TrxHandle* const t = b.make(++seqno, k);
                benchmark::DoNotOptimize(b.cert().append_trx(t));
                benchmark::DoNotOptimize(b.cert().set_trx_committed(t));
            }
            // One more, so that the safe-to-discard point passes the last timed one.
            TrxHandle* const last = b.make(++seqno, {"last"});
            benchmark::DoNotOptimize(b.cert().append_trx(last));
            benchmark::DoNotOptimize(b.cert().set_trx_committed(last));
            // The pre-filled ones go first, untimed.
            b.cert().purge_trxs_upto(from, false);
            state.ResumeTiming();
            b.cert().purge_trxs_upto(seqno, false);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * write_sets);
}
BENCHMARK(BM_PurgePerTransaction)
    ->Arg(10000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
