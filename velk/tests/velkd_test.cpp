// The velkd program's command-line behaviour: help and version end with 0, a bad
// option or configuration file with 2 and one line naming it and pointing to --help.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace {

struct Outcome {
    int         status;
    std::string err;
};

// Runs velkd with `args`, its standard error into a file.
Outcome velkd(const std::vector<std::string>& args)
{
    orv_testing::TempDir dir;
    std::string const    err = dir.file("stderr");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all{VELKD_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(0, posix_spawn(&pid, VELKD_PATH, &fa, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&fa);
    int status = -1;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    std::ifstream     f(err);
    std::stringstream ss;
    ss << f.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ss.str()};
}

TEST(Velkd, HelpAndVersionExitZero)
{
    Outcome const h = velkd({"--help"});
    EXPECT_EQ(0, h.status);
    EXPECT_NE(std::string::npos, h.err.find("Usage: ")) << h.err;
    EXPECT_EQ(0, velkd({"--version"}).status);
}

TEST(Velkd, BadInputExitsTwoWithOneLine)
{
    orv_testing::TempDir dir;
    std::string const    cnf = dir.file("bad.cnf");
    std::ofstream(cnf) << "help = 1\n";
    struct Case {
        std::vector<std::string> args;
        const char*              names;
    };
    const Case cases[] = {
        {{"--bogus"}, "bogus"},
        {{"-g", "g"}, "Group address not specified"},
        {{"-a", "x", "-g", "g", "-c", cnf}, "help"},
        {{"-a", "x", "-g", "g", "-c", dir.file("missing.cnf")}, "missing.cnf"},
    };
    for (const Case& c : cases) {
        Outcome const r = velkd(c.args);
        EXPECT_EQ(2, r.status) << c.names;
        EXPECT_NE(std::string::npos, r.err.find(c.names)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("--help")) << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
}

std::string slurp(const std::string& p)
{
    std::ifstream     f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool wait_for_text(const std::string& file, const std::string& text)
{
    for (int i = 0; i < 1000; ++i) { // bounded: 10 s
        if (slurp(file).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// Over the one-node loop-back group: a daemon writes its log file, reopens it on SIGHUP
// and leaves gracefully on SIGTERM.
TEST(Velkd, DaemonLogsReopensAndLeavesOnSignal)
{
    orv_testing::TempDir dir;
    std::string const    log = dir.file("velkd.log");
    Outcome const        parent = velkd({"-d", "-a", "dummy://", "-g", "grp", "-l", log});
    EXPECT_EQ(0, parent.status) << "the foreground process ends once detached";
    ASSERT_TRUE(wait_for_text(log, "New configuration 1")) << slurp(log);
    std::string const text = slurp(log);
    size_t const      at   = text.find("running as process ");
    ASSERT_NE(std::string::npos, at);
    pid_t const pid = pid_t(std::atol(text.c_str() + at + 19));
    ASSERT_GT(pid, 1);

    std::string const rotated = dir.file("velkd.log.1");
    ASSERT_EQ(0, std::rename(log.c_str(), rotated.c_str()));
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_TRUE(wait_for_text(log, "Exiting main loop")) << slurp(log);
    EXPECT_NE(std::string::npos, slurp(log).find("leaving the group"));
    // Gone: the daemon is not our child, so it is polled.
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = kill(pid, 0) != 0;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone);
}

} // namespace
