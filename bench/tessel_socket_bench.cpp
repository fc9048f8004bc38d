// The stream sockets against plain blocking sockets, on loopback TCP, measured side by
// side in alternating batches of one run.
//
// BM_TcpThroughput/<size>/<checksum>: one event-loop thread per end sends and receives
// frames of <size> payload bytes (checksum 0 none, 2 CRC-32C), against a blocking pair
// that writes the same 8-byte header and payload with writev and reads both exactly;
// counters give MB/s and frames/s of both and their ratios (goals: MB/s ratio at least
// 0.8 at 16 and 32 KiB without checksum and 0.7 with CRC-32C; frames/s ratio at least 0.5
// at 64 B).
// BM_TcpPingPong: 64-byte round trips; p50 of both and their ratio (goal: at most 1.5).
// BM_TlsThroughput/<size>: the same over TLS against blocking SSL_write/SSL_read with the
// same certificates and cipher (goal: at least 0.8 at 16 KiB); tls_vs_plain is the TLS
// sockets' MB/s over the plain sockets' of BM_TcpThroughput at that size.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "asio_protonet.hpp"
#include "ov_asio_ssl.hpp"
#include "ov_config.hpp"
#include "ov_serialize.hpp"
#include "tessel/conf.hpp"
#include "tessel/protolay.hpp"
#include "tessel/socket.hpp"
#include "test_certs.hpp"

namespace {

using tessel::AsioProtonet;
using tessel::Critical;
using tessel::Datagram;
using tessel::SocketPtr;
// The clock is monotonic, so intervals and the deadline in spin_until are not disturbed when the
// system time is adjusted.
typedef std::chrono::steady_clock Clock;

// Built on the first call, so a run without TLS benchmarks never creates the certificates. Node
// and TlsPlainLink both take theirs from this one object, which keeps the two sides of the TLS
// comparison on the same keys.
const orv_testing::TestCerts& certs()
{
    static const orv_testing::TestCerts c;
    return c;
}

// Polls done() and yields between polls. The condition is tested before the deadline, so one that
// already holds returns at once; after 30 seconds without it the wait throws instead of hanging
// the run.
template <typename P> void spin_until(P done)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > deadline) throw std::runtime_error("benchmark peer stalled");
        std::this_thread::yield();
    }
}

// -- event-loop side

// Counts received frames; echoes them on `echo` when set.
class Sink : public tessel::Protolay {
public:
    explicit Sink(ov::Config& conf) : Protolay(conf) {}
    int  handle_down(Datagram&, const tessel::ProtoDownMeta&) override { return 0; }
    // Messages whose user type is not 0xff never count as frames. Those among them without an
    // error raise ups, which LoopLink's constructor waits on to learn that a connection is up.
    void handle_up(const void* id, const Datagram& dg, const tessel::ProtoUpMeta& um) override
    {
        if (um.user_type() != 0xff) {
            if (um.err_no() == 0) ups.fetch_add(1);
            return;
        }
        // The id test limits the echo to frames that came in on the echo socket itself.
        if (echo && echo->id() == id) (void)echo->send(0, dg);
        bytes.fetch_add(dg.len(), std::memory_order_relaxed);
        // The release pairs with the acquire loads in LoopLink's send() and ping(): whoever sees
        // the new frame count also sees the byte count added before it.
        frames.fetch_add(1, std::memory_order_release);
    }
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<int>      ups{0};
    // Null means one-way traffic. LoopLink changes it only while holding the server's Critical,
    // since the server's event-loop thread may be in handle_up at that moment.
    SocketPtr             echo;
};

class Node {
public:
    Node(int checksum, bool tls) : conf_(), net_(), sink_(conf_), stack_(), stop_(false), thread_()
    {
        // The parameters are registered and set before the AsioProtonet is built from conf_, which
        // is why net_ is created in the body and not in the initializer list.
        tessel::Conf::register_params(conf_);
        ov::ssl_register_params(conf_);
        conf_.set("socket.checksum", std::to_string(checksum));
        if (tls) {
            certs().configure(conf_, certs().node());
            ov::ssl_init_options(conf_);
        }
        net_.reset(new AsioProtonet(conf_, 0));
        stack_.push_proto(&sink_);
        net_->insert(&stack_);
        // Started last, when the stack is in place. The loop runs for a bounded period at a time
        // so that stop_ is read again even when no traffic arrives.
        thread_ = std::thread([this] {
            while (!stop_) net_->event_loop(ov::datetime::Period(100 * 1000 * 1000));
        });
    }
    ~Node()
    {
        // The order matters: stop_ is set before the interrupt so that the woken thread finds it
        // true, and the thread is joined before the stack is taken apart, so no event can reach a
        // sink that is being removed. The echo reference goes before the network object it came
        // from.
        stop_ = true;
        net_->interrupt();
        thread_.join();
        net_->erase(&stack_);
        stack_.pop_proto(&sink_);
        sink_.echo.reset();
        net_.reset();
    }
    AsioProtonet& net() { return *net_; }
    Sink&         sink() { return sink_; }
    ov::Config&   conf() { return conf_; }

private:
    // Declared first because sink_ is constructed from it, and so destroyed after everything that
    // was given a reference to it.
    ov::Config                    conf_;
    std::unique_ptr<AsioProtonet> net_;
    Sink                          sink_;
    tessel::Protostack            stack_;
    std::atomic<bool>             stop_;
    std::thread                   thread_;
};

// A client node connected to a server node.
class LoopLink {
public:
    LoopLink(int checksum, bool tls) : client_(checksum, tls), server_(checksum, tls)
    {
        const std::string scheme = tls ? "ssl" : "tcp";
        {
            // Both nodes' event loops are already running by now, so work on the acceptor and the
            // sockets is done under the Critical of the node that owns them.
            Critical<AsioProtonet> crit(server_.net());
            // Port 0 lets the kernel pick a free port; the real one is read back from
            // listen_addr() below to form the client's address.
            acc_.reset(server_.net().acceptor(ov::URI(scheme + "://127.0.0.1:0")));
            acc_->listen(ov::URI(scheme + "://127.0.0.1:0"));
        }
        const ov::URI uri(scheme + "://127.0.0.1:" + ov::URI(acc_->listen_addr()).get_port());
        c_ = client_.net().socket(uri);
        {
            Critical<AsioProtonet> crit(client_.net());
            c_->connect(uri);
        }
        // The server's sink must have reported a connection before accept() is called to fetch it.
        spin_until([&] { return client_.sink().ups == 1 && server_.sink().ups >= 1; });
        {
            Critical<AsioProtonet> crit(server_.net());
            s_ = acc_->accept();
            server_.sink().echo = s_;
        }
        // Waiting here for the server's end as well keeps connection set-up, including any TLS
        // handshake, out of the timed batches.
        spin_until([&] { return s_->state() == tessel::Socket::S_CONNECTED; });
    }
    ~LoopLink()
    {
        {
            // The inner scope gives up the server's Critical before the client's is taken, so the
            // two are never held together. The client's is released at the end of the body, before
            // the nodes are destroyed as members.
            Critical<AsioProtonet> crit(server_.net());
            server_.sink().echo.reset();
            s_->close();
            acc_.reset();
        }
        Critical<AsioProtonet> crit(client_.net());
        c_->close();
    }

    // Sends n frames of the payload from the client and waits until the server has them.
    void send(size_t n, const ov::SharedBuffer& payload)
    {
        {
            Critical<AsioProtonet> crit(server_.net());
            server_.sink().echo.reset(); // one way
        }
        // Frames are counted over the life of the link, so the target is relative: with 500
        // already received and n = 500, the wait ends at 1000. Each call waits for its own frames,
        // so none are left over to be counted in the next batch.
        const uint64_t target = server_.sink().frames + n;
        for (size_t i = 0; i < n; ++i) {
            // ENOBUFS is back-pressure and the same frame is tried again; any other error ends the
            // run. Critical is scoped to the single attempt, so other threads can take it while
            // this one yields.
            for (;;) {
                int rc;
                {
                    Critical<AsioProtonet> crit(client_.net());
                    rc = c_->send(0, Datagram(payload));
                }
                if (rc == 0) break;
                if (rc != ENOBUFS) throw std::runtime_error("send failed");
                std::this_thread::yield();
            }
        }
        spin_until([&] { return server_.sink().frames.load(std::memory_order_acquire) >= target; });
    }

    // One round trip through the server's echo; its duration.
    double ping(const ov::SharedBuffer& payload)
    {
        {
            Critical<AsioProtonet> crit(server_.net());
            server_.sink().echo = s_;
        }
        // Read before sending, as the echo may arrive before the next statement runs.
        const uint64_t          target = client_.sink().frames + 1;
        const Clock::time_point t0     = Clock::now();
        {
            Critical<AsioProtonet> crit(client_.net());
            if (c_->send(0, Datagram(payload)) != 0) throw std::runtime_error("send failed");
        }
        // Spins without yielding, so that no rescheduling delay of this thread's own making is
        // added to the round trip.
        while (client_.sink().frames.load(std::memory_order_acquire) < target) {
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    // The nodes are declared before the acceptor and sockets, so members are destroyed in the
    // reverse order: the sockets first, then the networks they belong to.
    Node                              client_;
    Node                              server_;
    std::unique_ptr<tessel::Acceptor> acc_;
    SocketPtr                         c_;
    SocketPtr                         s_;
};

// -- plain blocking side

void read_exact(int fd, uint8_t* p, size_t n)
{
    // A TCP read may return fewer bytes than asked for, hence the loop. End of stream (0) throws
    // just as an error does, and PlainLink's reader relies on that to finish.
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) throw std::runtime_error("read");
        p += r;
        n -= size_t(r);
    }
}

void write_frame(int fd, const uint8_t* hdr, const ov::Buffer& payload)
{
    // One system call sends header and payload without copying them together. The casts are needed
    // because iovec has no const form; writev only reads the bytes.
    iovec  iov[2] = {{const_cast<uint8_t*>(hdr), 8}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    size_t left   = 8 + payload.size();
    while (left > 0) {
        const ssize_t w = ::writev(fd, iov, 2);
        if (w <= 0) throw std::runtime_error("writev");
        left -= size_t(w);
        if (left > 0) throw std::runtime_error("short writev"); // blocking: not expected
    }
}

// A connected pair of blocking TCP sockets on 127.0.0.1.
void socket_pair(int& client, int& server)
{
    const int   lst = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family      = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len      = sizeof(sa);
    // The zeroed port asks for a free one, and getsockname writes the chosen port back into sa,
    // which connect then uses.
    if (::bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(lst, 1) != 0 ||
        ::getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        throw std::runtime_error("listen");
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) throw std::runtime_error("connect");
    // The kernel completes the connection from the listen queue, so connect returns before accept
    // is called and one thread can do both.
    server = ::accept(lst, nullptr, nullptr);
    ::close(lst);
    // Without TCP_NODELAY on both ends, small frames could be held back until earlier data is
    // acknowledged, which would distort the figures for small frames.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The server reads frames exactly (and echoes them when asked) in a thread of its own.
class PlainLink {
public:
    PlainLink() : c_(-1), s_(-1), frames_(0), echo_(false), reader_()
    {
        socket_pair(c_, s_);
        // Started after socket_pair because the thread reads s_ straight away.
        reader_ = std::thread([this] {
            // Also the limit on payloads: the length field could describe up to 16777215 bytes,
            // but a frame must fit these 65536. The largest size benchmarked is 32768.
            std::vector<uint8_t> buf(1 << 16);
            try {
                for (;;) {
                    uint8_t hdr[8];
                    read_exact(s_, hdr, 8);
                    uint32_t w;
                    (void)ov::unserialize4(hdr, 8, 0, w);
                    // The length is in the low 24 bits of the first header word; the second word
                    // is sent as zero and not looked at.
                    const size_t n = w & 0xffffff;
                    read_exact(s_, buf.data(), n);
                    if (echo_) {
                        const ov::Buffer p(buf.begin(), buf.begin() + n);
                        write_frame(s_, hdr, p);
                    }
                    frames_.fetch_add(1, std::memory_order_release);
                }
            } catch (const std::exception&) {
                // The client closed.
            }
        });
    }
    ~PlainLink()
    {
        ::shutdown(c_, SHUT_RDWR);
        // The shutdown makes the reader's blocked read return, which ends its thread through the
        // exception. The descriptors are closed only after the join, so the reader cannot touch a
        // number that has been reused.
        reader_.join();
        ::close(c_);
        ::close(s_);
    }
    void send(size_t n, const ov::Buffer& payload)
    {
        echo_              = false;
        const uint64_t target = frames_ + n;
        uint8_t        hdr[8] = {};
        (void)ov::serialize4(uint32_t(payload.size()), hdr, 8, 0);
        for (size_t i = 0; i < n; ++i) write_frame(c_, hdr, payload);
        spin_until([&] { return frames_.load(std::memory_order_acquire) >= target; });
    }
    double ping(const ov::Buffer& payload)
    {
        echo_          = true;
        uint8_t hdr[8] = {};
        (void)ov::serialize4(uint32_t(payload.size()), hdr, 8, 0);
        // The echo returns the header too, so a 64-byte payload is complete after 72 bytes.
        std::vector<uint8_t>    back(8 + payload.size());
        const Clock::time_point t0 = Clock::now();
        write_frame(c_, hdr, payload);
        read_exact(c_, back.data(), back.size());
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    int                   c_;
    int                   s_;
    std::atomic<uint64_t> frames_;
    std::atomic<bool>     echo_;
    std::thread           reader_;
};

// Blocking SSL_write / SSL_read over a blocking pair, with contexts prepared as the
// event loop prepares its own.
class TlsPlainLink {
public:
    TlsPlainLink()
        : conf_(), cctx_(asio::ssl::context::tls), sctx_(asio::ssl::context::tls), c_(-1), s_(-1),
          cssl_(nullptr), sssl_(nullptr), frames_(0), reader_()
    {
        tessel::Conf::register_params(conf_);
        ov::ssl_register_params(conf_);
        certs().configure(conf_, certs().node());
        ov::ssl_init_options(conf_);
        ov::ssl_prepare_context(conf_, cctx_, true);
        ov::ssl_prepare_context(conf_, sctx_, true);
        socket_pair(c_, s_);
        // An SSL object takes its settings from the context when it is created, so both contexts
        // are fully prepared before this point.
        cssl_ = SSL_new(cctx_.native_handle());
        sssl_ = SSL_new(sctx_.native_handle());
        SSL_set_fd(cssl_, c_);
        SSL_set_fd(sssl_, s_);
        // Each side of the handshake blocks until the other answers, so the accepting side needs
        // its own thread while this one connects.
        std::thread acc([this] { SSL_accept(sssl_); });
        if (SSL_connect(cssl_) != 1) throw std::runtime_error("SSL_connect");
        acc.join();
        reader_ = std::thread([this] {
            std::vector<uint8_t> buf(1 << 16);
            for (;;) {
                uint8_t hdr[8];
                if (!ssl_read_exact(sssl_, hdr, 8)) return;
                uint32_t w;
                (void)ov::unserialize4(hdr, 8, 0, w);
                if (!ssl_read_exact(sssl_, buf.data(), w & 0xffffff)) return;
                frames_.fetch_add(1, std::memory_order_release);
            }
        });
    }
    ~TlsPlainLink()
    {
        ::shutdown(c_, SHUT_RDWR);
        // Only the TCP connection is shut down; SSL_read then fails and the reader returns. The
        // SSL objects are freed after the join because the reader uses sssl_ until then.
        reader_.join();
        SSL_free(cssl_);
        SSL_free(sssl_);
        ::close(c_);
        ::close(s_);
    }
    std::string cipher() const { return SSL_get_cipher_name(cssl_); }
    void        send(size_t n, const ov::Buffer& payload)
    {
        const uint64_t target = frames_ + n;
        // SSL_write takes a single buffer, so header and payload are joined once per batch and not
        // once per frame. At 16384 bytes the frame is 16392, just over the 16384 that one TLS
        // record can carry, so it takes two records.
        ov::Buffer     frame(8 + payload.size());
        (void)ov::serialize4(uint32_t(payload.size()), frame.data(), 8, 0);
        std::copy(payload.begin(), payload.end(), frame.begin() + 8);
        for (size_t i = 0; i < n; ++i) {
            if (SSL_write(cssl_, frame.data(), int(frame.size())) != int(frame.size())) {
                throw std::runtime_error("SSL_write");
            }
        }
        spin_until([&] { return frames_.load(std::memory_order_acquire) >= target; });
    }

private:
    static bool ssl_read_exact(SSL* ssl, uint8_t* p, size_t n)
    {
        // SSL_read returns data from at most one record per call, so larger frames need several
        // rounds.
        while (n > 0) {
            const int r = SSL_read(ssl, p, int(n));
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    ov::Config            conf_;
    asio::ssl::context    cctx_;
    asio::ssl::context    sctx_;
    int                   c_;
    int                   s_;
    SSL*                  cssl_;
    SSL*                  sssl_;
    std::atomic<uint64_t> frames_;
    std::thread           reader_;
};

// About 4 MiB per batch, but at least 500 frames: 64-byte payloads give 4194304 / 72 = 58254
// frames and 1024-byte ones 4064, while 16384 would give 255 and is raised to 500.
size_t batch_frames(size_t size) { return std::max<size_t>(500, (4u << 20) / (size + 8)); }

// MB/s of the plain sockets per payload size, for the TLS comparison.
std::map<size_t, double>& plain_rates()
{
    static std::map<size_t, double> m;
    return m;
}

// Runs a() and b() in alternating batches; their total times.
template <typename A, typename B> void alternate(benchmark::State& state, A a, B b, double& ta, double& tb)
{
    // Taking turns within each iteration spreads changes in machine load over both sides. The
    // times are added to ta and tb, so the caller must start them at zero.
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        a();
        ta += std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        b();
        tb += std::chrono::duration<double>(Clock::now() - t0).count();
    }
}

void BM_TcpThroughput(benchmark::State& state)
{
    const size_t           size = size_t(state.range(0));
    const int              cs   = int(state.range(1));
    LoopLink               loop(cs, false);
    PlainLink              plain;
    const ov::SharedBuffer payload = std::make_shared<ov::Buffer>(size, 'p');
    const size_t           n       = batch_frames(size);
    double                 tl = 0, tp = 0;
    alternate(state, [&] { loop.send(n, payload); }, [&] { plain.send(n, *payload); }, tl, tp);
    const double frames = double(n) * double(state.iterations());
    // The 8 header bytes count as data: 500 frames of 16384 make 500 * 16392 bytes, about 8.2 MB
    // per iteration.
    const double mb     = frames * double(size + 8) / 1e6;
    state.counters["loop_MBps"]     = mb / tl;
    state.counters["pair_MBps"]     = mb / tp;
    state.counters["loop_fps"]      = frames / tl;
    state.counters["pair_fps"]      = frames / tp;
    // Both sides move the same frames, so the inverse ratio of their times is the ratio of MB/s
    // and of frames/s alike.
    state.counters["ratio"]         = tp / tl;
    // Only the run without checksum is kept, because the TLS links run with checksum 0 as well.
    if (cs == 0) plain_rates()[size] = mb / tl;
}
// Real time is used because much of the work happens in the event-loop and reader threads, which
// the benchmark thread's CPU time leaves out.
BENCHMARK(BM_TcpThroughput)
    ->ArgsProduct({{64, 1024, 16384, 32768}, {0, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TcpPingPong(benchmark::State& state)
{
    LoopLink               loop(2, false);
    PlainLink              plain;
    const ov::SharedBuffer payload = std::make_shared<ov::Buffer>(64, 'q');
    std::vector<double>    lt, pt;
    for (auto _ : state) {
        // The two sides alternate after every single round trip here, giving 200 samples of each
        // per iteration.
        for (int i = 0; i < 200; ++i) {
            lt.push_back(loop.ping(payload));
            pt.push_back(plain.ping(*payload));
        }
    }
    std::sort(lt.begin(), lt.end());
    std::sort(pt.begin(), pt.end());
    state.counters["loop_p50_us"] = lt[lt.size() / 2];
    state.counters["pair_p50_us"] = pt[pt.size() / 2];
    // Latencies are compared directly, so here a lower ratio is better, unlike in the throughput
    // benchmarks.
    state.counters["ratio"]       = lt[lt.size() / 2] / pt[pt.size() / 2];
}
BENCHMARK(BM_TcpPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TlsThroughput(benchmark::State& state)
{
    const size_t           size = size_t(state.range(0));
    LoopLink               loop(0, true);
    TlsPlainLink           plain;
    const ov::SharedBuffer payload = std::make_shared<ov::Buffer>(size, 't');
    const size_t           n       = batch_frames(size);
    double                 tl = 0, tp = 0;
    alternate(state, [&] { loop.send(n, payload); }, [&] { plain.send(n, *payload); }, tl, tp);
    const double mb = double(n) * double(state.iterations()) * double(size + 8) / 1e6;
    state.counters["loop_MBps"] = mb / tl;
    state.counters["pair_MBps"] = mb / tp;
    state.counters["ratio"]     = tp / tl;
    // The plain benchmark is registered earlier and so normally has run by now. When a filter
    // leaves it out, find() yields nothing and the counter is omitted, where operator[] would
    // insert a zero rate to divide by.
    const std::map<size_t, double>::const_iterator p = plain_rates().find(size);
    if (p != plain_rates().end()) state.counters["tls_vs_plain"] = (mb / tl) / p->second;
    state.SetLabel(plain.cipher());
}
BENCHMARK(BM_TlsThroughput)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
