// The program end to end: a short run over the loop-back group backend, and the ways of
// misusing it, each of which must end with one line on stderr and a non-zero status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "standin_log.hpp"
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
        return run_cmd("timeout -k 5 60 " + std::string(ORV_SERVER_PROGRAM) + " " + args);
    }

    // Runs a shell command line, its output kept in dir_/out and dir_/err.
    Result run_cmd(const std::string& cmd)
    {
        int const rc = std::system((cmd + " >'" + dir_ + "/out' 2>'" + dir_ + "/err'").c_str());
        Result    r;
        if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
        r.out = slurp(dir_ + "/out");
        r.err = slurp(dir_ + "/err");
        return r;
    }

    // Starts `argv` in the background, its output in `out`; returns its process id.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& out)
    {
        pid_t const pid = ::fork();
        if (pid != 0) return pid;
        if (std::freopen(out.c_str(), "w", stdout) == nullptr ||
            std::freopen(out.c_str(), "a", stderr) == nullptr)
            ::_exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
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

// seqno -> write-set checksum from the lines of --print-log.
std::map<long long, std::string> write_set_sums(const std::string& printed)
{
    std::istringstream               in(printed);
    std::map<long long, std::string> sums;
    long long                        seqno;
    for (std::string digest, sum; in >> seqno >> digest >> sum;) sums[seqno] = sum;
    return sums;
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

// Every commit a client got acknowledged is recorded with its write set's checksum,
// and the commit log holds each at its seqno with the same checksum.
TEST_F(ServerRun, AcknowledgedCommitsAreRecordedAsTheLogHoldsThem)
{
    if (std::string(ORV_PROVIDER_LIBRARY).empty()) GTEST_SKIP() << "no provider library";
    Result const r = run("--provider " + std::string(ORV_PROVIDER_LIBRARY) + " " + data_args() +
                         " --clients 4 --transactions 300 --keys 20 --duration 30" +
                         " --acked-log '" + dir_ + "/acked'");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::string const acked = slurp(dir_ + "/acked");
    EXPECT_EQ(300, lines(acked));
    Result const log = run("--print-log '" + dir_ + "/data'");
    ASSERT_EQ(0, log.status) << log.err;
    std::map<long long, std::string> logged = write_set_sums(log.out);
    EXPECT_EQ(300u, logged.size()) << log.out;
    std::istringstream ack(acked);
    long long seqno;
    for (std::string sum; ack >> seqno >> sum;) {
        ASSERT_EQ(1u, logged.count(seqno)) << seqno;
        EXPECT_EQ(logged[seqno], sum) << seqno;
        EXPECT_EQ(16u, sum.size());
    }
    // From a seqno on: the same lines, those before it left out; a FROM that is not a
    // number is refused.
    ASSERT_GE(logged.size(), 10u);
    long long const from  = std::next(logged.rbegin(), 9)->first;
    Result const    tail  = run("--print-log '" + dir_ + "/data' " + std::to_string(from));
    ASSERT_EQ(0, tail.status) << tail.err;
    EXPECT_EQ(log.out.substr(log.out.find("\n" + std::to_string(from) + " ") + 1), tail.out);
    EXPECT_EQ(2, run("--print-log '" + dir_ + "/data' 12x").status);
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
    pid_t const pid = spawn({ORV_SERVER_PROGRAM, "--provider", provider, "--data-dir", data,
                             "--status-file", status, "--clients", "2", "--duration", "60",
                             "--interval", "0.05"},
                            dir_ + "/first");
    ASSERT_GE(pid, 0);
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
    auto const hex = last.find(" digest=") + 8;
    EXPECT_EQ(hex + 16, last.find(' ', hex)) << last; // 16 hex digits
    EXPECT_NE(std::string::npos, last.find(" workload=done ")) << last;
}

// The offset of record `n` of the commit log in `bytes`, walking the headers.
std::size_t record_offset(const std::string& bytes, std::size_t n)
{
    std::size_t off = standin::kLogMagicSize;
    for (std::size_t i = 0; i < n && off + 4 <= bytes.size(); ++i) {
        std::size_t len = 0;
        for (std::size_t b = 0; b < 4; ++b) len |= std::size_t((unsigned char)bytes[off + b]) << (8 * b);
        off += standin::kRecordHeaderSize + len;
    }
    return off;
}

// A commit log changed in the middle, or gone while its marker is there, stops the
// node with the record and offset; with --log-damage sound it starts from the records
// before the damage, but only when the provider's own position is not past them.
TEST_F(ServerRun, DamagedCommitLogRefusesToStartOrStartsFromItsSoundPart)
{
    std::string const data = dir_ + "/data", log = data + "/commits.log";
    Result const first = run("--replication off --data-dir '" + data + "' --transactions 50");
    ASSERT_EQ(0, first.status) << first.out << first.err;
    std::string bytes = slurp(log);
    std::size_t const at = record_offset(bytes, 20);
    bytes[at + standin::kRecordHeaderSize + 3] ^= 0x10; // inside the body of record 20
    std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes;

    Result const refused = run("--replication off --data-dir '" + data + "' --transactions 5");
    EXPECT_EQ(1, refused.status) << refused.out << refused.err;
    EXPECT_NE(std::string::npos,
              refused.err.find("is damaged: record 20 at offset " + std::to_string(at) +
                               ": its body fails its checksum; 20 whole record(s) before it "
                               "(up to position 20); not starting"))
        << refused.err;
    EXPECT_EQ(bytes, slurp(log)); // left as it was found

    Result const sound = run("--replication off --data-dir '" + data +
                             "' --transactions 5 --log-damage sound");
    EXPECT_EQ(0, sound.status) << sound.out << sound.err;
    EXPECT_NE(std::string::npos, sound.out.find("starting from them (--log-damage sound)"))
        << sound.out;
    EXPECT_EQ(bytes, slurp(log + ".damaged"));
    EXPECT_NE(std::string::npos, sound.out.find("match 25 committed write set(s)")) << sound.out;

    ASSERT_EQ(0, ::unlink(log.c_str()));
    Result const gone = run("--replication off --data-dir '" + data + "' --transactions 5");
    EXPECT_EQ(1, gone.status) << gone.out << gone.err;
    EXPECT_NE(std::string::npos, gone.err.find("record 0 at offset 0: the file is missing"))
        << gone.err;

    if (std::string(ORV_PROVIDER_LIBRARY).empty()) return;
    // Through the provider, after a clean stop: its saved position is the log's end, past
    // the damage.  The server hands the provider the sound part's position, which wins
    // over the saved one, so the node never runs believing it has more than its table.
    std::string const provider = ORV_PROVIDER_LIBRARY;
    std::string const pdata    = dir_ + "/pdata", plog = pdata + "/commits.log";
    Result const      ran      = run("--provider " + provider + " --data-dir '" + pdata +
                                     "' --clients 2 --transactions 50");
    ASSERT_EQ(0, ran.status) << ran.out << ran.err;
    std::string pbytes = slurp(plog);
    pbytes[record_offset(pbytes, 10) + standin::kRecordHeaderSize + 5] ^= 0x01;
    std::ofstream(plog, std::ios::binary | std::ios::trunc) << pbytes;
    Result const past = run("--provider " + provider + " --data-dir '" + pdata +
                            "' --clients 2 --transactions 5 --log-damage sound");
    EXPECT_EQ(0, past.status) << past.out << past.err;
    EXPECT_NE(std::string::npos, past.out.find("the provider starts from position 10, the sound "
                                               "part of the commit log"))
        << past.out << past.err;
    EXPECT_NE(std::string::npos, past.out.find("match 15 committed write set(s)")) << past.out;
}

// Provider options given at run time through the control file: each line applied with
// its outcome shown, the file removed once read, and a symbolic link never followed.
TEST_F(ServerRun, ControlFileSetsOptionsAtRunTime)
{
    if (std::string(ORV_PROVIDER_LIBRARY).empty()) GTEST_SKIP() << "no provider library";
    std::string const ctl = dir_ + "/ctl", out = dir_ + "/node";
    pid_t const pid = spawn({ORV_SERVER_PROGRAM, "--provider", ORV_PROVIDER_LIBRARY, "--data-dir",
                             dir_ + "/data", "--clients", "1", "--duration", "60", "--control",
                             ctl},
                            out);
    ASSERT_GE(pid, 0);
    auto put = [&](const std::string& text) {
        { std::ofstream(ctl + ".new") << text; }
        return std::rename((ctl + ".new").c_str(), ctl.c_str()) == 0;
    };
    auto shows = [&](const std::string& what) {
        return orv_testing::wait_until([&] { return slurp(out).find(what) != std::string::npos; },
                                       std::chrono::seconds(30));
    };
    bool ok = shows("state: synced") && put("repl.commit_order=3\n\nno.such_key=1\n") &&
              shows("control: 'no.such_key=1': refused");
    { std::ofstream(dir_ + "/target") << "repl.commit_order=2\n"; }
    ok = ok && ::symlink((dir_ + "/target").c_str(), ctl.c_str()) == 0 &&
         shows("control: ignored");
    ::kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &wstatus, 0));
    std::string const text = slurp(out);
    ASSERT_TRUE(ok) << text;
    EXPECT_NE(std::string::npos, text.find("control: 'repl.commit_order=3': set")) << text;
    EXPECT_EQ(std::string::npos, text.find("repl.commit_order=2")) << text;
    EXPECT_NE(0, ::access(ctl.c_str(), F_OK)) << "the control file stays after it was read";
    EXPECT_TRUE(WIFEXITED(wstatus)) << text;
}

// With --hold the node keeps serving after its workload (ended here by SIGUSR1) until
// told to stop, and then ends as a finished run does: verified, exit 0.
TEST_F(ServerRun, HeldNodeServesUntilStoppedAndVerifies)
{
    if (std::string(ORV_PROVIDER_LIBRARY).empty()) GTEST_SKIP() << "no provider library";
    std::string const status = dir_ + "/status", out = dir_ + "/node";
    pid_t const pid = spawn({ORV_SERVER_PROGRAM, "--provider", ORV_PROVIDER_LIBRARY, "--data-dir",
                             dir_ + "/data", "--status-file", status, "--clients", "2",
                             "--duration", "0", "--hold", "--interval", "0.05"},
                            out);
    ASSERT_GE(pid, 0);
    bool const committed = orv_testing::wait_until([&] { return status_seqno(slurp(status)) >= 50; },
                                                   std::chrono::seconds(30));
    ::kill(pid, SIGUSR1);
    bool const done = committed && orv_testing::wait_until(
        [&] { return slurp(status).find(" workload=done") != std::string::npos; },
        std::chrono::seconds(30));
    bool const still_running = ::waitpid(pid, nullptr, WNOHANG) == 0;
    ::kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &wstatus, 0));
    std::string const text = slurp(out);
    ASSERT_TRUE(done) << text;
    EXPECT_TRUE(still_running) << text;
    ASSERT_TRUE(WIFEXITED(wstatus)) << text;
    EXPECT_EQ(0, WEXITSTATUS(wstatus)) << text;
    EXPECT_NE(std::string::npos, text.find("workload done\n")) << text;
    EXPECT_NE(std::string::npos, text.find("verified: ")) << text;
}

// The group driver: one node over the loop-back backend, its comparison of commit logs
// on its own, and Ctrl-C.
class GroupDriver : public ServerRun {
protected:
    Result driver(const std::string& args)
    {
        return run_cmd("timeout -k 5 60 " + std::string(ORV_GROUP_SCRIPT) + " --bin '" +
                       ORV_BUILD_DIR + "' " + args);
    }
    // A local-only node's commit log in dir_/<name>.
    void local_log(const std::string& name, int seed, int transactions)
    {
        Result const r = run("--replication off --clients 1 --seed " + std::to_string(seed) +
                             " --transactions " + std::to_string(transactions) +
                             " --data-dir '" + dir_ + "/" + name + "'");
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    // The driver's comparison of the logs named by `names` (blank-separated, in dir_).
    Result compare(const std::string& names)
    {
        std::string        dirs;
        std::istringstream in(names);
        for (std::string d; in >> d;) dirs += " '" + dir_ + "/" + d + "'";
        return driver("--compare" + dirs);
    }
};

TEST_F(GroupDriver, OneNodeRunsAndEndsWithItsPositionAndDigest)
{
    if (std::string(ORV_PROVIDER_LIBRARY).empty()) GTEST_SKIP() << "no provider library";
    Result const r = driver("-n 1 --duration 1.5 -- --clients 2");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    for (const char* line : {"group: node1: pid ", "commits/s, position ",
                             "group: node1: exit 0, position ", ", digest ",
                             "group: commit logs equal"})
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
}

TEST_F(GroupDriver, ComparisonNamesTheFirstDifferingSeqno)
{
    local_log("a", 1, 20);
    local_log("same", 1, 20);
    local_log("other", 2, 20);
    local_log("longer", 1, 30);
    struct Case {
        std::string dirs;
        int         status;
        const char* says;
    } const cases[] = {
        {"a same", 0, "commit logs equal"},
        {"a other", 1, "first differing seqno 1\n"},
        {"a longer", 1, "first differing seqno 21\n"},
        {"longer a", 1, "first differing seqno 21\n"},
        {"a same other", 1, "first differing seqno 1\n"},
        {"a missing", 1, "first differing seqno 1\n"}, // no log: nothing committed
    };
    for (const Case& c : cases) {
        Result const r = compare(c.dirs);
        EXPECT_EQ(c.status, r.status) << c.dirs << "\n" << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.dirs << "\n" << r.out;
    }
}

// The history check beside the comparison: a seqno with another write set on one node,
// and an acknowledged commit a node's log lacks or holds with another write set.
TEST_F(GroupDriver, HistoryCheckFindsOtherWriteSetsAndLostAcknowledgedCommits)
{
    local_log("a", 1, 20);
    local_log("same", 1, 20);
    local_log("other", 2, 20);
    Result const log = run("--print-log '" + dir_ + "/a'");
    ASSERT_EQ(0, log.status) << log.err;
    std::map<long long, std::string> sums = write_set_sums(log.out);
    ASSERT_EQ(20u, sums.size());
    struct Case {
        std::string dirs, acked; // acked lines written to <first dir>.acked
        int         status;
        std::string says;
    } const cases[] = {
        {"a same", "3 " + sums[3] + "\n20 " + sums[20] + "\n", 0,
         "ok: every acknowledged commit on every node (2 acknowledged)"},
        {"a same", "21 " + sums[3] + "\n", 1, "acknowledged commit 21 (" + sums[3].substr(0, 4)},
        {"a same", "3 " + sums[4] + "\n", 1, "3 (" + sums[4] + ", a client of a): another write set"},
        {"a other", "", 1, "seqno 1: write set "},
        {"a other", "", 1, "FAILED: no seqno with different write sets on two nodes"},
    };
    for (const Case& c : cases) {
        std::string const first = c.dirs.substr(0, c.dirs.find(' '));
        std::ofstream(dir_ + "/" + first + ".acked", std::ios::trunc) << c.acked;
        Result const r = compare(c.dirs);
        EXPECT_EQ(c.status, r.status) << c.dirs << "\n" << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.says << "\n" << r.out;
    }
}

// A commit log written record by record: `seqnos` in file order, each committing one
// row of its own; the digests chain over `chained` (the seqnos the node committed),
// of which the records of `seqnos` are written, so that a record left out of the file
// leaves a break in the chain behind it.
void write_log(const std::string& dir, const std::vector<long long>& seqnos,
               const std::vector<long long>& chained = {})
{
    (void)::mkdir(dir.c_str(), 0700);
    std::ofstream      f(dir + "/commits.log", std::ios::binary | std::ios::trunc);
    f << std::string(standin::kLogMagic, standin::kLogMagicSize);
    standin::GroupUuid uuid{};
    uuid[0]            = 7;
    auto commit = [](long long s) {
        return standin::Commit{s, {standin::Row{"k" + std::to_string(s % 5), "v" + std::to_string(s)}}};
    };
    std::uint64_t d = standin::kDigestStart;
    if (chained.empty()) {
        for (long long s : seqnos) {
            standin::Commit const c = commit(s);
            d                       = standin::digest_commit(d, s, c.rows);
            f << standin::encode_record(uuid, c, d);
        }
        return;
    }
    for (long long s : chained) {
        standin::Commit const c = commit(s);
        d                       = standin::digest_commit(d, s, c.rows);
        for (long long w : seqnos)
            if (w == s) f << standin::encode_record(uuid, c, d);
    }
}

std::vector<long long> seqnos_of(std::initializer_list<std::pair<long long, long long>> runs)
{
    std::vector<long long> v;
    for (const auto& r : runs)
        for (long long s = r.first; s <= r.second; ++s) v.push_back(s);
    return v;
}

// How two commit logs differ, told well enough to tell a node that skipped or added a
// commit (each log sound on its own) from a log at fault on its own (a commit logged
// twice or out of order, a record lost from the middle of the file); the logs of a
// failing run are kept.
TEST_F(GroupDriver, ComparisonTellsAMissingCommitFromAFaultyLog)
{
    // Seqno 7 committed nothing (a write set that failed certification, say).
    std::vector<long long> const base = seqnos_of({{1, 6}, {8, 20}});
    write_log(dir_ + "/a", base);
    write_log(dir_ + "/hole", seqnos_of({{1, 6}, {8, 11}, {13, 20}}));
    write_log(dir_ + "/extra", seqnos_of({{1, 20}}));
    write_log(dir_ + "/twice", seqnos_of({{1, 6}, {8, 10}, {9, 20}}));
    write_log(dir_ + "/swapped", seqnos_of({{1, 6}, {8, 9}, {11, 11}, {10, 10}, {12, 20}}));
    write_log(dir_ + "/lost", seqnos_of({{1, 6}, {8, 11}, {13, 20}}), base);
    struct Case {
        std::string              dirs;
        std::vector<std::string> says;
    } const cases[] = {
        {"a hole",
         {"first differing seqno 13\n", "seqno 12 (write set ", ") is not in hole's log\n",
          "hole lacks 1 seqno(s) that another log holds", "hole's records around seqno 12: 9 10 11 | 13 14 15"}},
        {"a extra",
         {"first differing seqno 8\n", "seqno 7 (write set ", ") is not in a's log\n",
          "a lacks 1 seqno(s)", "over 0..20"}},
        {"a twice", {"twice's own log: seqno 9 logged again (record 10, after seqno 10)"}},
        {"a swapped", {"swapped's own log: seqno 10 logged after seqno 11 (record 10): out of order"}},
        // Every digest both hold agrees: the comparison alone passes the record lost
        // from the file, the history check does not.
        {"a lost",
         {"commit logs equal", "lost: the commit-order digest of seqno 13 does not follow",
          "FAILED: every commit log's digests follow one another"}},
    };
    for (const Case& c : cases) {
        Result const r = compare(c.dirs);
        EXPECT_EQ(1, r.status) << c.dirs << "\n" << r.out << r.err;
        for (const std::string& line : c.says)
            EXPECT_NE(std::string::npos, r.out.find(line)) << c.dirs << ": " << line << "\n" << r.out;
    }
    // The sound pair passes every check of the histories.
    Result const same = compare("hole hole");
    EXPECT_EQ(0, same.status) << same.out;
}

// The check of the logged views: a primary view of at most half the last one is a
// primary minority, unless a clean stop (or a quorum set by hand) let one pass; a
// view that grows again ends what was let pass.
TEST_F(GroupDriver, ViewCheckFindsAPrimaryMinority)
{
    local_log("a", 1, 5);
    local_log("same", 1, 5);
    auto view = [](int n) {
        return "orvane-server: view: primary, " + std::to_string(n) +
               " member(s), this node 0, position x:0\n";
    };
    std::string const grow = view(1) + view(2) + view(3);
    std::string const stop = "---- quorum may shrink: node2 stopped\n";
    struct Case {
        std::string out;
        int         status;
        std::string says;
    } const cases[] = {
        {grow + view(2), 0, "ok: never a primary minority"},
        {grow + view(2) + view(1), 1, "(a: a primary view of 1 after one of 2)"},
        {grow + view(1), 1, "(a: a primary view of 1 after one of 3)"},
        // Two stops, their views after both lines.
        {grow + stop + stop + view(2) + view(1), 0, "ok: never a primary minority"},
        {grow + stop + view(2) + view(3) + view(1), 1, "a primary view of 1 after one of 3"},
    };
    for (const Case& c : cases) {
        std::ofstream(dir_ + "/a.out", std::ios::trunc) << c.out;
        Result const r = compare("a same");
        EXPECT_EQ(c.status, r.status) << c.out << "\n" << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.says << "\n" << r.out;
    }
}

TEST_F(GroupDriver, InterruptStopsTheNodesAndStillCompares)
{
    if (std::string(ORV_PROVIDER_LIBRARY).empty()) GTEST_SKIP() << "no provider library";
    pid_t const pid = spawn({"/bin/bash", ORV_GROUP_SCRIPT, "--bin", ORV_BUILD_DIR, "-n", "1",
                             "--duration", "0", "--", "--clients", "1"},
                            dir_ + "/driver");
    ASSERT_GE(pid, 0);
    bool const running = orv_testing::wait_until(
        [&] { return slurp(dir_ + "/driver").find("commits/s") != std::string::npos; },
        std::chrono::seconds(30));
    ASSERT_EQ(0, ::kill(pid, SIGINT));
    int wstatus = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &wstatus, 0));
    std::string const out = slurp(dir_ + "/driver");
    ASSERT_TRUE(running) << out;
    ASSERT_TRUE(WIFEXITED(wstatus)) << out;
    EXPECT_EQ(0, WEXITSTATUS(wstatus)) << out;
    EXPECT_NE(std::string::npos, out.find("group: stopping the nodes")) << out;
    EXPECT_NE(std::string::npos, out.find("group: node1: exit 0")) << out;
    EXPECT_NE(std::string::npos, out.find("group: commit logs equal")) << out;
}
