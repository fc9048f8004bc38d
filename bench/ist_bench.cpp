// Incremental state transfer throughput on 127.0.0.1: a real cache range streamed by a
// sender to a receiver and handed to 1, 4 or 16 consumer threads (applying excluded),
// for write sets of 100 B, 1 KiB, 64 KiB and 4 MiB of data, keys kept or dropped, plain
// and TLS.  Beside it, in the same run: a plain loopback TCP pair and a bare TLS stream
// (same certificates, so the same cipher) moving the same bytes in the same write sizes,
// and the ratio of the two at 64 KiB and 4 MiB with 4 consumers and keys kept.
//
// Each range holds 100k write sets or 128 MiB, whichever is fewer (a tenth in a short
// run).  Nothing is asserted.
#include "ist.hpp"
#include "write_set_ng.hpp"

#include "ov_asio_ssl.hpp"
#include "ov_log.h"

#include "cache_harness.hpp"
#include "test_certs.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvane;

// A short run (--benchmark_min_time below 0.1, as CI's smoke run) streams a tenth.
bool   short_run = false;
size_t max_count() { return short_run ? 10000 : 100000; }
size_t budget() { return (short_run ? size_t(16) : size_t(128)) << 20; }

void quiet(int level, const char* msg)
{
    if (level <= 1) fprintf(stderr, "%s\n", msg);
}

const orv_testing::TestCerts& certs()
{
    static const orv_testing::TestCerts c;
    return c;
}

// One cached range of equal write sets (4 keys, `data` bytes), certified with
// dependency g - 1.
struct Range {
    explicit Range(size_t data)
        : env({{"trovel.size", "160M"}, {"trovel.page_size", "16M"}}), cache(env.open()),
          count(std::min(max_count(), std::max<size_t>(16, budget() / data))), bytes(0)
    {
        std::string const  payload(data, 'd');
        std::string const  db("database"), table("table");
        static const std::string dir(".");
        WriteSetOut        ws(dir, 1, KeySet::FLAT16A, nullptr, 0);
        for (int k = 0; k < 4; ++k) {
            std::string const pk = "pk:" + std::to_string(k);
            xelt_buf_t const  parts[3] = {{db.data(), db.size()}, {table.data(), table.size()},
                                          {pk.data(), pk.size()}};
            ws.append_key(KeyData(4, parts, 3, XELT_KEY_EXCLUSIVE, true));
        }
        ws.append_data(payload.data(), payload.size(), false);
        WriteSetOut::GatherVector out;
        ws.gather(xelt_uuid_t{}, 1, 2, out);
        ws.set_last_seen(0);
        std::vector<uint8_t> tmpl;
        for (size_t i = 0; i < out.size(); ++i) {
            const uint8_t* const p = static_cast<const uint8_t*>(out[i].ptr);
            tmpl.insert(tmpl.end(), p, p + out[i].size);
        }
        for (int64_t g = 1; g <= int64_t(count); ++g) {
            void* const p = cache->malloc(int(tmpl.size()));
            if (p == nullptr) throw std::runtime_error("cache full");
            std::memcpy(p, tmpl.data(), tmpl.size());
            WriteSetIn in;
            in.read_buf(ov_buf{p, ssize_t(tmpl.size())}, 0);
            in.set_seqno(g, 1);
            cache->seqno_assign(p, g, g - 1);
        }
        ws_size = tmpl.size();
        bytes   = count * ws_size;
    }
    int64_t last() const { return int64_t(count); }

    trovel_testing::CacheEnv        env;
    std::unique_ptr<trovel::Trovel> cache;
    size_t                          count;
    size_t                          ws_size;
    size_t                          bytes;
};

Range& range(size_t data)
{
    static std::map<size_t, std::unique_ptr<Range>> ranges;
    std::unique_ptr<Range>& r = ranges[data];
    if (!r) {
        ov_conf_set_log_callback(quiet);
        r.reset(new Range(data));
    }
    return *r;
}

ov::Config registry(bool tls)
{
    ov::Config c;
    ov::ssl_register_params(c);
    ist::register_params(c);
    if (tls) certs().configure(c, certs().node());
    return c;
}

// One whole transfer; returns its wall time in seconds.
double stream(Range& rg, int consumers, bool keep_keys, bool tls)
{
    ov::Config jconf = registry(tls);
    ov::Config dconf = registry(tls);
    jconf.set("ist.recv_addr", tls ? "ssl://127.0.0.1:0" : "tcp://127.0.0.1:0");
    dconf.set("ist.keep_keys", keep_keys ? "yes" : "no");
    TrxHandle::SlavePool pool(int(sizeof(TrxHandle)), 1024, "bench");

    auto const           start = std::chrono::steady_clock::now();
    ist::Receiver        r(jconf, pool, nullptr);
    std::string const    addr = r.prepare(1, rg.last(), 10);
    rg.cache->seqno_lock(1);
    ist::AsyncSenderMap  asmap(*rg.cache);
    asmap.run(dconf, addr, 1, rg.last(), 10);
    r.ready();
    std::vector<std::thread> threads;
    for (int i = 0; i < consumers; ++i) {
        threads.emplace_back([&r] {
            TrxHandle* t = nullptr;
            while (r.recv(&t) == 0) t->unref();
        });
    }
    for (std::thread& t : threads) t.join();
    double const secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.finished();
    asmap.cancel(); // whatever is left of the sender's last read
    return secs;
}

// The same bytes over a bare connected pair: one write per message (header, meta and
// write set), read back as the receiver reads them.
template <class S> void pump(S& w, S& rd, size_t count, size_t msg, double& secs)
{
    std::vector<uint8_t> out(msg, 'x'), in(msg);
    auto const           start = std::chrono::steady_clock::now();
    std::thread          writer([&] {
        for (size_t i = 0; i < count; ++i) asio::write(w, asio::buffer(out));
    });
    for (size_t i = 0; i < count; ++i) {
        asio::read(rd, asio::buffer(in.data(), 28));
        asio::read(rd, asio::buffer(in.data() + 28, msg - 28));
    }
    writer.join();
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double baseline(size_t count, size_t msg, bool tls)
{
    asio::io_context        io;
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket   a(io), b(io);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    a.set_option(asio::ip::tcp::no_delay(true));
    double secs = 0;
    if (!tls) {
        pump(a, b, count, msg, secs);
        return secs;
    }
    ov::Config const   conf = registry(true);
    asio::ssl::context cctx(asio::ssl::context::tls), sctx(asio::ssl::context::tls);
    ov::ssl_prepare_context(conf, cctx, true);
    ov::ssl_prepare_context(conf, sctx, true);
    asio::ssl::stream<asio::ip::tcp::socket&> ca(a, cctx), sb(b, sctx);
    std::thread server([&] { sb.handshake(asio::ssl::stream_base::server); });
    ca.handshake(asio::ssl::stream_base::client);
    server.join();
    pump(ca, sb, count, msg, secs);
    return secs;
}

size_t message_size(const Range& rg) { return 12 + 16 + rg.ws_size; }

void set_rates(benchmark::State& state, const Range& rg, double secs, const char* prefix)
{
    state.counters[std::string(prefix) + "MB/s"] = double(rg.bytes) / secs / 1e6;
    state.counters[std::string(prefix) + "ws/s"] = double(rg.count) / secs;
}

// args: data size, consumers, keys kept, TLS
void BM_IstStream(benchmark::State& state)
{
    Range& rg = range(size_t(state.range(0)));
    double total = 0;
    for (auto _ : state) {
        double const s = stream(rg, int(state.range(1)), state.range(2) != 0, state.range(3) != 0);
        state.SetIterationTime(s);
        total += s;
    }
    set_rates(state, rg, total / double(state.iterations()), "");
    state.SetLabel(std::to_string(rg.count) + " write sets of " + std::to_string(rg.ws_size) + " B");
}

// args: data size, TLS
void BM_LoopbackBaseline(benchmark::State& state)
{
    Range& rg = range(size_t(state.range(0)));
    double total = 0;
    for (auto _ : state) {
        double const s = baseline(rg.count, message_size(rg), state.range(1) != 0);
        state.SetIterationTime(s);
        total += s;
    }
    set_rates(state, rg, total / double(state.iterations()), "");
    state.SetLabel(state.range(1) ? "bare TLS stream" : "plain TCP pair");
}

// Both sides in one iteration: 4 consumers, keys kept.  args: data size, TLS
void BM_IstRatio(benchmark::State& state)
{
    Range& rg  = range(size_t(state.range(0)));
    bool const tls = state.range(1) != 0;
    double ist = 0, base = 0;
    for (auto _ : state) {
        ist += stream(rg, 4, true, tls);
        base += baseline(rg.count, message_size(rg), tls);
    }
    set_rates(state, rg, ist / double(state.iterations()), "ist_");
    set_rates(state, rg, base / double(state.iterations()), "base_");
    state.counters["ratio"] = base / ist; // IST rate over the baseline's
    state.SetLabel(std::string(tls ? "IST/bare TLS" : "IST/plain TCP") + ", goal >= 0.5");
}

const int64_t SIZES[] = {100, 1 << 10, 64 << 10, 4 << 20};

void stream_args(benchmark::internal::Benchmark* b)
{
    for (int64_t tls : {0, 1})
        for (int64_t keep : {1, 0})
            for (int64_t size : SIZES)
                for (int64_t consumers : {1, 4, 16}) b->Args({size, consumers, keep, tls});
}

} // namespace

BENCHMARK(BM_IstStream)->Apply(stream_args)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackBaseline)
    ->ArgsProduct({{SIZES[0], SIZES[1], SIZES[2], SIZES[3]}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IstRatio)
    ->ArgsProduct({{64 << 10, 4 << 20}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string const a(argv[i]);
        std::string const key("--benchmark_min_time=");
        if (a.compare(0, key.size(), key) == 0 && std::atof(a.c_str() + key.size()) < 0.1) short_run = true;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
