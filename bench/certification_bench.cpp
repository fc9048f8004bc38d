// Certification throughput: ordered write sets of 1, 10 and 100 exclusive keys appended
// and committed against a key-part index that already holds 10^4 or 10^6 entries (the
// keys hit that index), as a receive loop certifies them, for at least half a second a
// case and side by side with a plain flat table doing the same lookups; and the cost of
// purging the index per transaction, as a commit cut does.  Mutexes go through the plain
// callback a server gives.

#include "certification.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_vexa.hpp"
#include "orvane_service_thd.hpp"
#include "plain_pfs_callback.hpp"
#include "temp_dir.hpp"
#include "trovel.hpp"
#include "trx_handle.hpp"
#include "ws_builder.hpp"

namespace {

using orvane::Certification;
using orvane::TrxHandle;

// Certification with its cache (over a private directory), service thread and the
// write sets fed to it, which live as long as the object.
class Bench {
public:
    Bench() : builder_(orvane::KeySet::FLAT16, 16, 1024)
    {
        trovel::Trovel::Params::register_params(conf_);
        Certification::register_params(conf_);
        conf_.set("trovel.dir", dir_.path());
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
    }

    Certification& cert() { return *cert_; }

    // A received write set with these keys, from one node that saw everything before it.
    TrxHandle* make(xelt_seqno_t seqno, const std::vector<std::string>& keys)
    {
        orv_testing::TrxDesc d;
        d.seqno     = seqno;
        d.last_seen = seqno - 1;
        d.trx_id    = xelt_trx_id_t(seqno);
        for (const std::string& k : keys) d.keys.push_back(orv_testing::ex(k));
        TrxHandle* const trx = builder_.make(d);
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
    orv_testing::TempDir                 dir_;
    ov::Config                           conf_;
    orv_testing::FakeVexa                vexa_;
    orv_testing::WriteSetBuilder         builder_;
    std::unique_ptr<trovel::Trovel>      cache_;
    std::unique_ptr<orvane::ServiceThd>  thd_;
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

ORV_BENCHMARK_MAIN_PLAIN_CALLBACK()
