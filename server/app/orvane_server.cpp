// orvane-server: the stand-in database server.  Loads a provider library, starts or
// joins a group and runs a key-value workload through it; prints the node's state
// changes, progress and final position, and checks its table at the end.
// Exit status: 0 when the run ended and verified, 1 on a failure of the node, 2 on bad
// use.  Every failure is one line on stderr.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "standin_log.hpp"
#include "standin_node.hpp"
#include "standin_options.hpp"
#include "standin_provider.hpp"

#if defined(__SANITIZE_THREAD__)
// The provider certifies with a handle's mutex held, and its purge of committed write
// sets takes their handles' mutexes while it holds certification's.  The two never meet
// on one live handle (a purge reaches only committed ones); the checker sees reused
// handle memory as one mutex.
extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:orvane::Certification::purge_and_discard\n";
}
#endif

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_end_workload{false};
std::atomic<bool> g_start_workload{false};

extern "C" void on_signal(int sig)
{
    (sig == SIGUSR1 ? g_end_workload : sig == SIGUSR2 ? g_start_workload : g_interrupted) = true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string const program = "orvane-server";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // "--print-log DIR [FROM]": one line "<seqno> <digest> <checksum>" per commit in
    // DIR's commit log (from seqno FROM on), for a driver comparing nodes: the
    // commit-order digest after it and the checksum of its write set ("snapshot" for a
    // loaded snapshot, which is a table).
    if ((args.size() == 2 || args.size() == 3) && args[0] == "--print-log") {
        long long from = LLONG_MIN;
        if (args.size() == 3) {
            char* end = nullptr;
            errno     = 0;
            from      = std::strtoll(args[2].c_str(), &end, 10);
            if (args[2].empty() || *end != '\0' || errno != 0) {
                std::cerr << program << ": --print-log: '" << args[2]
                          << "' is not a seqno (see --help)" << std::endl;
                return 2;
            }
        }
        try {
            // Record by record: a log of any length is printed in bounded memory.
            std::uint64_t         before = standin::kDigestStart;
            standin::LogScan const scan = standin::scan_log(
                args[1] + "/commits.log",
                [&](const standin::GroupUuid&, standin::Commit&& c, std::uint64_t d) {
                    bool const snap = standin::is_snapshot_record(before, c, d);
                    before          = d;
                    if (c.seqno < from) return;
                    std::cout << c.seqno << ' ' << standin::digest_text(d) << ' '
                              << (snap ? std::string("snapshot")
                                       : standin::digest_text(standin::write_set_checksum(c.rows)))
                              << '\n';
                });
            std::cout.flush();
            if (scan.verdict.end == standin::Verdict::kDamaged) {
                std::cerr << program << ": commit log of " << args[1]
                          << " is damaged: " << scan.verdict.text() << std::endl;
                return 1;
            }
            return std::cout ? 0 : 1;
        } catch (const std::exception& e) {
            std::cerr << program << ": " << e.what() << std::endl;
            return 1;
        }
    }
    standin::Options opts;
    try {
        bool help = false;
        opts      = standin::parse_options(args, &help);
        if (help) {
            std::cout << standin::usage_text(program);
            return 0;
        }
    } catch (const standin::UsageError& e) {
        std::cerr << program << ": " << e.what() << " (see --help)" << std::endl;
        return 2;
    }

    struct sigaction sa{};
    sa.sa_handler = &on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr); // ends the workload; with --hold the node serves on
    sigaction(SIGUSR2, &sa, nullptr); // starts it, with --wait-start
    signal(SIGPIPE, SIG_IGN);

    try {
        standin::Node         node(opts, std::cout);
        standin::Report const r = node.run(g_interrupted, &g_end_workload, &g_start_workload);
        if (!r.workload_error.empty()) {
            std::cerr << program << ": " << r.workload_error << std::endl;
            return 1;
        }
        if (!r.verify_error.empty()) {
            std::cerr << program << ": verification failed: " << r.verify_error << std::endl;
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << program << ": unknown failure" << std::endl;
        return 1;
    }
}
