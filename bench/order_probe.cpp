// orvane-order-probe: one member of a group of the group service, for the benchmark of
// ordered delivery between processes.  Each probe joins the group, waits until it has
// all members, then (when it is a sender) multicasts messages of one size for a given
// time, at most `window` of its own not yet delivered back at once (0: as many as flow
// control lets through); every probe counts what is delivered to it in the agreed order,
// times the delivery of its own messages (self-delivery latency), and sums up which
// message (sender, number) holds which place (seqno) in the order as an order digest.
//
// It drives the group as the peers' libcpg probe drives Corosync: one sender thread
// multicasts without waiting (the group's send call returns once the message is handed
// to the group, and blocks while flow control holds the senders); every message, the
// probe's own among them, comes back through the one receive loop in the agreed order.
// A window of W makes the sender wait while W of its own are out.  `--replicate`
// instead sends as a server does, through the replicate call, which returns once the
// message is ordered: W threads each with one message out (no window: 64).  A sender
// ends with a last message; a probe stops when it has the last message of every sender, so all
// digests cover the same messages.  One result line:
//
//   probe NAME: delivered N msgs of S B in T s: R msgs/s M MB/s latency p50 A us p99 B us order DIGEST
//
// `--tcp-ceiling SECONDS` instead measures 6 TCP streams over 127.0.0.1 and prints
// "tcp ceiling: 6 streams: X MB/s".
//
// Message: u32 sender index, u32 kind (0 data, 1 last), u64 number, i64 send time (ns of
// the steady clock, shared by the processes of one machine), then padding to the size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ov_asio_ssl.hpp"
#include "ov_config.hpp"
#include "ov_log.h"
#include "ov_pfs.hpp"
#include "ov_uuid.hpp"
#include "plain_pfs_callback.hpp"
#include "trovel.hpp"
#include "vexa_adapter.hpp"
#include "vexa_conn.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Header {
    std::uint32_t sender;
    std::uint32_t kind;
    std::uint64_t number;
    std::int64_t  sent_ns;
};
static_assert(sizeof(Header) == 24, "probe message header");

constexpr std::uint32_t kData = 0, kLast = 1;
// Replicating threads of a probe without a window.
constexpr unsigned kReplicators = 64;

struct Args {
    std::string   name = "probe";
    std::string   url;
    std::string   dir = ".";
    std::string   options;
    std::string   uuid; // the group's starting state, the same for every probe
    unsigned      index   = 0;
    unsigned      members = 1;
    unsigned      senders = 1; // probes 0 .. senders-1 send
    bool          bootstrap = false;
    bool          replicate = false;
    std::size_t   size    = 1024;
    double        seconds = 5;
    unsigned      window  = 0;
    double        tcp_ceiling = 0;
};

[[noreturn]] void usage(const std::string& why)
{
    std::cerr << "orvane-order-probe: " << why << "\n"
              << "usage: orvane-order-probe --url URL --index I --members N [--senders K]\n"
                 "         [--bootstrap] [--replicate] [--size BYTES] [--seconds S] [--window W]\n"
                 "         [--name NAME] [--dir DIR] [--uuid UUID] [--options STR]\n"
                 "       orvane-order-probe --tcp-ceiling SECONDS\n";
    std::exit(2);
}

Args parse(int argc, char** argv)
{
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string const k = argv[i];
        if (k == "--bootstrap") { a.bootstrap = true; continue; }
        if (k == "--replicate") { a.replicate = true; continue; }
        if (i + 1 >= argc) usage(k + " needs a value");
        std::string const v = argv[++i];
        try {
            if (k == "--url") a.url = v;
            else if (k == "--name") a.name = v;
            else if (k == "--dir") a.dir = v;
            else if (k == "--options") a.options = v;
            else if (k == "--uuid") a.uuid = v;
            else if (k == "--index") a.index = unsigned(std::stoul(v));
            else if (k == "--members") a.members = unsigned(std::stoul(v));
            else if (k == "--senders") a.senders = unsigned(std::stoul(v));
            else if (k == "--size") a.size = std::stoul(v);
            else if (k == "--seconds") a.seconds = std::stod(v);
            else if (k == "--window") a.window = unsigned(std::stoul(v));
            else if (k == "--tcp-ceiling") a.tcp_ceiling = std::stod(v);
            else usage("unknown option '" + k + "'");
        } catch (const std::logic_error&) {
            usage(k + ": bad value '" + v + "'");
        }
    }
    if (a.tcp_ceiling > 0) return a;
    if (a.url.empty()) usage("--url is required");
    if (a.members == 0 || a.index >= a.members || a.senders > a.members) usage("bad group shape");
    if (a.size < sizeof(Header) || a.size > (64u << 20)) usage("--size must be 24 B .. 64 MiB");
    return a;
}

// ---- the loopback TCP ceiling ------------------------------------------------------

double tcp_ceiling(double seconds)
{
    constexpr int kStreams = 6;
    int const     ls       = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in   sa{};
    sa.sin_family      = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len      = sizeof(sa);
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::listen(ls, kStreams) != 0 || ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        std::perror("tcp ceiling");
        return 0;
    }
    std::atomic<bool>          stop{false};
    std::atomic<std::uint64_t> bytes{0};
    std::vector<std::thread>   threads;
    for (int i = 0; i < kStreams; ++i) {
        threads.emplace_back([&] {
            int const c = ::accept(ls, nullptr, nullptr);
            std::vector<char> buf(1 << 16);
            for (;;) {
                ssize_t const n = ::read(c, buf.data(), buf.size());
                if (n <= 0) break;
                bytes += std::uint64_t(n);
            }
            ::close(c);
        });
        threads.emplace_back([&, sa] {
            int const s = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return;
            std::vector<char> buf(1 << 16, 'x');
            while (!stop)
                if (::write(s, buf.data(), buf.size()) <= 0) break;
            ::close(s);
        });
    }
    auto const t0 = Clock::now();
    std::uint64_t const b0 = bytes;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); // the run itself
    std::uint64_t const b1 = bytes;
    double const secs = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : threads) t.join();
    ::close(ls);
    return double(b1 - b0) / secs / 1e6;
}

// ---- the probe ---------------------------------------------------------------------

class Probe {
public:
    Probe(const Args& a, orvane::Vexa& group, trovel::Trovel& cache)
        : a_(a), group_(group), cache_(cache)
    {}

    // The receive loop: until the last message of every sender, or the group is gone.
    void receive()
    {
        std::uint64_t      since_report = 0;
        for (;;) {
            vexa_action   act{nullptr, 0, -1, -1, VEXA_ACT_ERROR};
            ssize_t const rc = group_.recv(act);
            if (rc <= 0) {
                if (act.buf != nullptr) std::free(const_cast<void*>(act.buf));
                std::lock_guard<std::mutex> lock(mutex_);
                gone_ = true;
                cond_.notify_all();
                window_cond_.notify_all();
                return;
            }
            switch (act.type) {
            case VEXA_ACT_TORDERED:
                on_message(act);
                cache_.free(act.buf);
                // The group releases cached messages up to what every member applied.
                if (++since_report >= 256) {
                    since_report = 0;
                    report_applied(act.seqno_g);
                }
                break;
            case VEXA_ACT_COMMIT_CUT: {
                std::int64_t cut = -1;
                if (act.size >= ssize_t(sizeof(cut))) std::memcpy(&cut, act.buf, sizeof(cut));
                std::free(const_cast<void*>(act.buf));
                if (cut > 0) cache_.seqno_release(cut);
                break;
            }
            case VEXA_ACT_CONF: on_conf(act); break;
            case VEXA_ACT_STATE_REQ:
                // Nothing to give: the probes' state is the message stream itself.
                cache_.free(act.buf);
                try {
                    group_.join(act.seqno_g);
                } catch (const std::exception&) {
                }
                break;
            default: std::free(const_cast<void*>(act.buf)); break;
            }
            // Past the last messages it goes on taking what comes until the group is
            // left, so that leaving never waits on a full receive queue.
        }
    }

    // Reports what the receive loop applied, from a thread of its own as a server's
    // service thread does: the report enters the send monitor, which flow control may
    // hold paused until this member's receive queue drains, so a receive loop making it
    // itself would hold up its own draining (and the whole group) for the report's wait.
    void report_loop()
    {
        std::unique_lock<std::mutex> lock(report_mutex_);
        for (;;) {
            report_cond_.wait(lock, [&] { return report_stop_ || report_seqno_ > 0; });
            if (report_stop_) return;
            std::int64_t const seqno = report_seqno_;
            report_seqno_            = -1;
            lock.unlock();
            (void)group_.set_last_applied(seqno);
            lock.lock();
        }
    }

    void stop_reports()
    {
        std::lock_guard<std::mutex> lock(report_mutex_);
        report_stop_ = true;
        report_cond_.notify_all();
    }

    // Waits until the group has all members, in a primary component.
    bool wait_members(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return complete_ || gone_; }) && complete_;
    }

    // Multicasts until the time is up, then the last message.  With a window, waits
    // while `window` own messages are out (delivered back through the receive loop).
    void send()
    {
        auto const until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(a_.seconds));
        if (a_.replicate) {
            replicate(until);
            return;
        }
        std::vector<char> buf(a_.size, 'm');
        std::uint64_t     next = 0;
        while (Clock::now() < until) {
            if (!send_one(buf, kData, next++)) return;
        }
        (void)send_one(buf, kLast, next++);
    }

    // Through the replicate call: `window` threads (0: kReplicators), the last message
    // when every thread has stopped.
    void replicate(Clock::time_point until)
    {
        unsigned const             threads = a_.window > 0 ? a_.window : kReplicators;
        std::atomic<std::uint64_t> next{0};
        std::atomic<bool>          failed{false};
        std::vector<std::thread>   senders;
        for (unsigned t = 0; t < threads; ++t) {
            senders.emplace_back([&] {
                std::vector<char> buf(a_.size, 'm');
                while (!failed && Clock::now() < until)
                    if (!replicate_one(buf, kData, next++)) failed = true;
            });
        }
        for (auto& t : senders) t.join();
        std::vector<char> buf(a_.size, 'm');
        if (!failed) (void)replicate_one(buf, kLast, next++);
    }

    // One message through the replicate call: it returns with the message in its place
    // in the total order (the ordered copy, a cache buffer, is let go).
    bool replicate_one(std::vector<char>& buf, std::uint32_t kind, std::uint64_t number)
    {
        Header const h{a_.index, kind, number, now_ns()};
        std::memcpy(buf.data(), &h, sizeof(h));
        for (;;) {
            vexa_action   act{buf.data(), ssize_t(buf.size()), -1, -1, VEXA_ACT_TORDERED};
            ssize_t const rc = group_.repl(act, false);
            if (rc >= 0 && act.seqno_g > 0) {
                ordered(h, act.seqno_g, ssize_t(buf.size()));
                if (act.buf != nullptr && act.buf != buf.data()) cache_.free(act.buf);
                return true;
            }
            if (rc >= 0 || rc == -EAGAIN || rc == -EINTR) {
                std::this_thread::yield(); // flow control holds this sender back
                continue;
            }
            std::cerr << "probe " << a_.name << ": replicate failed: " << std::strerror(int(-rc))
                      << std::endl;
            return false;
        }
    }

    void print() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        double const secs = last_ns_ > first_ns_ ? double(last_ns_ - first_ns_) / 1e9 : 0.0;
        std::vector<double> l = latencies_us_;
        auto pct = [&l](double p) {
            if (l.empty()) return 0.0;
            std::size_t const i = std::min(l.size() - 1, std::size_t(p * double(l.size())));
            std::nth_element(l.begin(), l.begin() + long(i), l.end());
            return l[i];
        };
        char line[320];
        std::snprintf(line, sizeof(line),
                      "probe %s: delivered %llu msgs of %zu B in %.2f s: %.0f msgs/s %.2f MB/s "
                      "latency p50 %.0f us p99 %.0f us order %016llx%s",
                      a_.name.c_str(), static_cast<unsigned long long>(delivered_), a_.size, secs,
                      secs > 0 ? double(delivered_) / secs : 0.0,
                      secs > 0 ? double(bytes_) / secs / 1e6 : 0.0, pct(0.5), pct(0.99),
                      static_cast<unsigned long long>(digest_),
                      finished_locked() ? "" : " (incomplete)");
        std::cout << line << std::endl;
        vexa_stats st{};
        group_.get_stats(&st);
        std::snprintf(line, sizeof(line),
                      "probe %s: flow control: %lld stops sent, %lld received, paused %.1f ms; "
                      "senders ahead in the send monitor %.1f on average; receive queue %.1f on "
                      "average, %d at most",
                      a_.name.c_str(), static_cast<long long>(st.fc_ssent),
                      static_cast<long long>(st.fc_received), double(st.fc_paused_ns) / 1e6,
                      st.send_q_len_avg, st.recv_q_len_avg, st.recv_q_len_max);
        std::cout << line << std::endl;
    }

    void wait_finished(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, limit, [&] { return finished_locked() || gone_; });
    }

    // One message handed to the group; retried while the group asks to.
    bool send_one(std::vector<char>& buf, std::uint32_t kind, std::uint64_t number)
    {
        if (a_.window > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            window_cond_.wait(lock, [&] { return out_ < a_.window || gone_; });
            if (gone_) return false;
            ++out_;
        }
        Header const h{a_.index, kind, number, now_ns()};
        std::memcpy(buf.data(), &h, sizeof(h));
        for (;;) {
            ssize_t const rc = group_.send(buf.data(), buf.size(), VEXA_ACT_TORDERED, false);
            if (rc >= 0) return true;
            if (rc == -EAGAIN || rc == -EINTR) {
                std::this_thread::yield();
                continue;
            }
            std::cerr << "probe " << a_.name << ": send failed: " << std::strerror(int(-rc))
                      << std::endl;
            return false;
        }
    }

    bool finished() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_locked();
    }

private:
    bool finished_locked() const { return lasts_.size() == a_.senders; }

    void report_applied(std::int64_t seqno)
    {
        std::lock_guard<std::mutex> lock(report_mutex_);
        report_seqno_ = seqno; // the latest one stands for all before it
        report_cond_.notify_one();
    }

    void on_message(const vexa_action& act)
    {
        if (act.size < ssize_t(sizeof(Header))) return;
        Header h;
        std::memcpy(&h, act.buf, sizeof(h));
        ordered(h, act.seqno_g, act.size);
    }

    // A message in its place: counted, timed when it is this probe's own, and folded
    // into the digest of which message holds which place in the order (a sum over the
    // places, so that replicating threads and the receive loop may add in any order).
    void ordered(const Header& h, vexa_seqno_t seqno, ssize_t size)
    {
        std::int64_t const          t = now_ns();
        std::uint64_t const         x = mix(std::uint64_t(seqno) * 0x9e3779b97f4a7c15ull ^
                                            mix((std::uint64_t(h.sender) << 48) ^ h.number));
        std::lock_guard<std::mutex> lock(mutex_);
        if (delivered_ == 0) first_ns_ = t;
        last_ns_ = t;
        ++delivered_;
        bytes_ += std::uint64_t(size);
        digest_ += x;
        if (h.sender == a_.index) {
            latencies_us_.push_back(double(t - h.sent_ns) / 1e3);
            if (a_.window > 0 && out_ > 0 && --out_ < a_.window) window_cond_.notify_one();
        }
        if (h.kind == kLast) {
            lasts_.insert(h.sender);
            cond_.notify_all();
        }
    }

    static std::uint64_t mix(std::uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    void on_conf(const vexa_action& act)
    {
        const auto* const conf = static_cast<const vexa_act_conf*>(act.buf);
        bool const        ok   = act.size >= ssize_t(sizeof(vexa_act_conf));
        if (ok && conf->my_state == VEXA_NODE_STATE_PRIM && conf->conf_id >= 0) {
            // Behind the group (it moved before this probe came): ask for the state,
            // which the donor gives as nothing, and go on from the group's position.
            vexa_seqno_t seqno_l = -1;
            if (group_.request_state_transfer(0, "", 1, "", OV_UUID_NIL, -1, &seqno_l) >= 0) {
                try {
                    group_.join(conf->seqno);
                } catch (const std::exception&) {
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ok && conf->conf_id >= 0 && conf->memb_num >= long(a_.members)) complete_ = true;
            if (ok && conf->conf_id < 0 && conf->my_idx < 0) gone_ = true;
            cond_.notify_all();
        }
        std::free(const_cast<void*>(act.buf));
        (void)group_.resume_recv();
    }

    const Args&             a_;
    orvane::Vexa&           group_;
    trovel::Trovel&         cache_;
    mutable std::mutex      mutex_;
    std::condition_variable cond_;
    std::condition_variable window_cond_; // the sender's, for room in its window
    unsigned                out_ = 0;     // own messages out, under mutex_ (with a window)
    std::mutex              report_mutex_;
    std::condition_variable report_cond_;
    std::int64_t            report_seqno_ = -1; // under report_mutex_; -1: nothing new
    bool                    report_stop_  = false;
    bool                    complete_ = false;
    bool                    gone_     = false;
    std::uint64_t           delivered_   = 0;
    std::uint64_t           bytes_       = 0;
    std::int64_t            first_ns_    = 0;
    std::int64_t            last_ns_     = 0;
    std::uint64_t           digest_      = 0;
    std::set<std::uint32_t> lasts_;
    std::vector<double>     latencies_us_;
};

} // namespace

int main(int argc, char** argv)
{
    Args const a = parse(argc, argv);
    if (a.tcp_ceiling > 0) {
        std::printf("tcp ceiling: 6 streams: %.0f MB/s\n", tcp_ceiling(a.tcp_ceiling));
        return 0;
    }
    ov_conf_set_pfs_instr_callback(&orv_bench::plain_pfs_callback);
    try {
        ov::Config conf;
        trovel::Trovel::Params::register_params(conf);
        ov::ssl_register_params(conf);
        if (vexa_register_params(reinterpret_cast<ov_config_t*>(&conf)) != 0) {
            std::cerr << "orvane-order-probe: cannot register the group's settings" << std::endl;
            return 1;
        }
        if (!conf.has("base_dir")) conf.add("base_dir"); // the saved view file goes there
        conf.set("base_dir", a.dir);
        conf.set("trovel.dir", a.dir);
        conf.set("trovel.size", "64M");
        conf.set("trovel.page_size", "64M");
        std::vector<std::pair<std::string, std::string>> kv;
        ov::Config::parse(kv, a.options);
        for (const auto& p : kv) conf.set(p.first, p.second);

        trovel::Trovel cache(conf, a.dir);
        // A member without an incoming address counts as an arbitrator, which the
        // flow-control limits leave out: the probes give theirs as servers do.
        orvane::Vexa   group(conf, cache, 10, 1, a.name.c_str(), "127.0.0.1");
        xelt_uuid_t    uuid{};
        if (!a.uuid.empty()) {
            ov_uuid_t u;
            ov_uuid_from_string(a.uuid, u);
            std::memcpy(uuid.data, &u, sizeof(uuid.data));
            (void)group.set_initial_position(uuid, 0);
        }
        ssize_t const rc = group.connect("order-probe", a.url, a.bootstrap);
        if (rc < 0) {
            std::cerr << "orvane-order-probe: cannot join " << a.url << ": " << std::strerror(int(-rc))
                      << std::endl;
            return 1;
        }
        std::cout << "probe " << a.name << ": connected" << std::endl;
        Probe       probe(a, group, cache);
        std::thread receiver([&] { probe.receive(); });
        std::thread reporter([&] { probe.report_loop(); });
        int         status = 0;
        if (!probe.wait_members(std::chrono::seconds(60))) {
            std::cerr << "orvane-order-probe: the group never had " << a.members << " members"
                      << std::endl;
            status = 1;
        } else if (a.index < a.senders) {
            probe.send();
        }
        // Every probe waits for all senders' last messages (bounded: a sender that died
        // leaves an incomplete result) before it leaves.
        if (status == 0) probe.wait_finished(std::chrono::seconds(60));
        probe.print();
        group.close();
        receiver.join();
        probe.stop_reports();
        reporter.join();
        return status != 0 ? status : probe.finished() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "orvane-order-probe: " << e.what() << std::endl;
        return 1;
    }
}
