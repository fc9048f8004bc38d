// The program end to end: a short run over the loop-back group backend, and the ways of
// misusing it, each of which must end with one line on stderr and a non-zero status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "wait_until.hpp"

namespace {

struct Result {
    int         status = -1; // exit status, or -1 when it did not exit normally
    std::string out, err;
};

std::string slurp(const std::string& path)
{
    std::ifstream      f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

class ServerRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvane-server-test-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override
    {
        if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Runs the program with `args` (already quoted); `timeout` bounds it.
    Result run(const std::string& args)
    {
        std::string const cmd = "timeout -k 5 60 " + std::string(ORV_SERVER_PROGRAM) + " " +
                                args + " >'" + dir_ + "/out' 2>'" + dir_ + "/err'";
        int const rc = std::system(cmd.c_str());
        Result    r;
        if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
        r.out = slurp(dir_ + "/out");
        r.err = slurp(dir_ + "/err");
        return r;
    }

    std::string data_args() const
    {
        return "--data-dir '" + dir_ + "/data' --status-file '" + dir_ + "/status'";
    }

    std::string dir_;
};

int lines(const std::string& s)
{
    int n = 0;
    for (char c : s) n += (c == '\n');
    return n;
}

} // namespace

TEST_F(ServerRun, BadUseIsOneLineAndNonZero)
{
    std::string const provider = ORV_PROVIDER_LIBRARY;
    struct Case {
        std::string args;
        int         status;
        const char* says;
    } const cases[] = {
        {"", 2, "--provider is required"},
        {"--provider x --clients many", 2, "not a whole number"},
        {"--provider x --sst-method 'x;touch " + dir_ + "/owned'", 2, "unknown snapshot method"},
        {"--provider " + dir_ + "/missing.so " + data_args(), 1, "cannot load provider"},
        {"--provider " + std::string(ORV_NO_LOADER_LIBRARY) + " " + data_args(), 1,
         "has no xelt_loader"},
        {"--provider " + std::string(ORV_REFUSING_LIBRARY) + " " + data_args(), 1,
         "the provider refused init: NODE_FAIL (7)"},
        {"--provider " + provider + " --data-dir /proc/version", 1, "is not a directory"},
    };
    for (const Case& c : cases) {
        if (c.args.find("--provider  ") != std::string::npos) continue; // no provider built
        Result const r = run(c.args);
        EXPECT_EQ(c.status, r.status) << c.args << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << c.args << "\n" << r.err;
        // Only the server's line: the provider's own log lines go before it.
        std::string const last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_EQ(0u, last.rfind("orvane-server: ", 0)) << r.err;
        EXPECT_EQ(1, lines(last)) << r.err;
    }
    EXPECT_NE(0, ::access((dir_ + "/owned").c_str(), F_OK)); // nothing was run
}

TEST_F(ServerRun, OneNodeConnectsSyncsAndVerifies)
{
    if (std::string(ORV_PROVIDER_LIBRARY).empty()) GTEST_SKIP() << "no provider library";
    Result const r = run("--provider " + std::string(ORV_PROVIDER_LIBRARY) + " " + data_args() +
                         " --clients 0 --duration 0.2 --interval 0.05");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    for (const char* line : {"state: connected", "view: primary, 1 member(s)", "state: synced",
                             "final position", "verified: 0 row(s)", "state: closed"})
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
    std::string const status = slurp(dir_ + "/status");
    EXPECT_EQ(0u, status.rfind("state=", 0)) << status;
    EXPECT_EQ(1, lines(status)) << status;
}

TEST_F(ServerRun, WorkloadWithoutReplicationCommitsAndVerifies)
{
    Result const r = run("--replication off --clients 4 --transactions 2000 --keys 50 "
                         "--keys-per-trx 3 --ws-size 300 " + data_args());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("2000 commits in")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("position 2000 match 2000 committed")) << r.out;
}

TEST_F(ServerRun, WorkloadThroughTheProviderCommitsAndVerifies)
{
    if (std::string(ORV_PROVIDER_LIBRARY).empty()) GTEST_SKIP() << "no provider library";
    Result const r = run("--provider " + std::string(ORV_PROVIDER_LIBRARY) + " " + data_args() +
                         " --clients 4 --transactions 2000 --keys 100 --duration 30");
    if (r.err.find("not supported by this build") != std::string::npos ||
        r.err.find("NOT_IMPLEMENTED") != std::string::npos)
        GTEST_SKIP() << "the provider does not replicate transactions yet:\n" << r.err;
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("2000 commits in")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("verified:")) << r.out;
}

// Position in "... seqno=<n> ..." of a status line, -1 without one.
static long long status_seqno(const std::string& status)
{
    auto const at = status.find(" seqno=");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 7);
}

TEST_F(ServerRun, KilledNodeRestartsFromItsCommitLog)
{
    if (std::string(ORV_PROVIDER_LIBRARY).empty()) GTEST_SKIP() << "no provider library";
    std::string const provider = ORV_PROVIDER_LIBRARY;
    std::string const data = dir_ + "/data", status = dir_ + "/status";
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string const out = dir_ + "/first";
        std::FILE* const  f   = std::freopen(out.c_str(), "w", stdout);
        if (f == nullptr || std::freopen(out.c_str(), "a", stderr) == nullptr) ::_exit(127);
        ::execl(ORV_SERVER_PROGRAM, ORV_SERVER_PROGRAM, "--provider", provider.c_str(),
                "--data-dir", data.c_str(), "--status-file", status.c_str(), "--clients", "2",
                "--duration", "60", "--interval", "0.05", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool const ran = orv_testing::wait_until([&] { return status_seqno(slurp(status)) >= 200; },
                                             std::chrono::seconds(30));
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    int wstatus = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &wstatus, 0));
    ASSERT_TRUE(ran) << slurp(dir_ + "/first");
    ASSERT_TRUE(WIFSIGNALED(wstatus));

    Result const r = run("--provider " + provider + " " + data_args() +
                         " --clients 2 --transactions 100 --duration 30");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    // The log holds at least what the status file showed, and the provider starts
    // where the log ends.
    auto const at = r.out.find("commit log: ");
    ASSERT_NE(std::string::npos, at) << r.out;
    auto const colon = r.out.find(':', r.out.find("position ", at) + 9);
    long long const recovered = std::atoll(r.out.c_str() + colon + 1);
    EXPECT_GE(recovered, 200) << r.out;
    std::string const pos = ":" + std::to_string(recovered);
    EXPECT_NE(std::string::npos, r.out.find("view: primary, 1 member(s), this node 0, position "))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find(pos + "\n", r.out.find("view: primary"))) << r.out;
    auto const fin = r.out.find("final position ");
    ASSERT_NE(std::string::npos, fin) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(":" + std::to_string(recovered + 100) + "\n", fin))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("match " + std::to_string(recovered + 100) +
                                            " committed write set(s)"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("commit-order digest ")) << r.out;
    std::string const last = slurp(status);
    ASSERT_NE(std::string::npos, last.find(" digest=")) << last;
    EXPECT_EQ(16u, last.size() - last.find(" digest=") - 9) << last; // hex digits, newline
}
