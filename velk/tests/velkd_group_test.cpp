// velkd in a real group on 127.0.0.1: beside one stand-in server it joins as the second
// member, as a daemon (-d -l FILE) it detaches and writes its log file, and on SIGTERM
// it leaves gracefully: it ends and the server's membership view lists it as left.  A
// second server joining beside them takes its snapshot from the first.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "free_port.hpp"
#include "support/process.hpp"
#include "temp_dir.hpp"

namespace {

using namespace velk_test;

using orv_testing::free_port;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// One stand-in server that founds the group and keeps serving it, and the group address
// that lists it and the arbitrator's port.
class ServerAndArbitrator : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int& p : ports_) {
            p = free_port();
            ASSERT_GT(p, 0);
        }
        velkd_port_ = free_port();
        ASSERT_GT(velkd_port_, 0);
        url_ = "tessel://" + addr(ports_[0]) + "," + addr(velkd_port_) + "," + addr(ports_[2]);
        server_ = start_server(1);
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(wait_for_text(dir_.file("node1.status"), "state=synced", 30))
            << slurp(server_out());
    }
    // Stand-in server `i` (1: the founder, 2: a joiner by snapshot) and its IST port.
    pid_t start_server(int const i)
    {
        int const         group = ports_[2 * (i - 1)], ist = ports_[2 * (i - 1) + 1];
        std::string const n     = "node" + std::to_string(i);
        std::vector<std::string> args{
            "--provider", ORV_PROVIDER_LIBRARY, "--name", n, "--data-dir", dir_.file(n),
            "--cluster-url", url_, "--address", addr(group), "--incoming", addr(ist),
            "--options",
            "plenk.listen_addr=tcp://" + addr(group) + "; ist.recv_addr=tcp://" + addr(ist) +
                "; evs.info_log_mask=0x1", // the membership layer logs its views
            "--duration", "0", "--hold", "--clients", "1", "--sst-method", "socket",
            "--status-file", dir_.file(n + ".status"), "--verbose"};
        if (i == 1) args.push_back("--bootstrap");
        return spawn(ORV_SERVER_PATH, args, dir_.file(n + ".out"), dir_.path());
    }
    void TearDown() override
    {
        // A daemon a failed test left behind: not a child of ours, so it is stopped by
        // signal and watched until it is gone.
        if (velkd_ > 1 && kill(velkd_, 0) == 0) {
            kill(velkd_, SIGTERM);
            if (!wait_gone(velkd_, 30)) {
                kill(velkd_, SIGKILL);
                ADD_FAILURE() << "velkd did not end on SIGTERM";
            }
        }
        const pid_t pids[] = {joiner_, server_};
        for (int i = 0; i < 2; ++i) {
            if (pids[i] <= 0) continue;
            std::string const out = dir_.file(i == 0 ? "node2.out" : "node1.out");
            kill(pids[i], SIGTERM);
            EXPECT_EQ(0, wait_exit(pids[i], 40)) << out << ":\n" << slurp(out);
        }
    }

    std::string server_out() const { return dir_.file("node1.out"); }
    std::vector<std::string> velkd_args() const
    {
        return {"-d", "-l", dir_.file("velkd.log"), "-a", url_, "-g", "orvane", "-n", "velkd",
                "-o", "plenk.listen_addr=tcp://" + addr(velkd_port_)};
    }
    // Runs the daemon until it has joined; its pid (0 on failure, reported).
    pid_t start_velkd()
    {
        std::string const log = dir_.file("velkd.log");
        // velkd keeps its cache where it starts.
        pid_t const parent = spawn(VELKD_PATH, velkd_args(), dir_.file("velkd.out"), dir_.path());
        EXPECT_EQ(0, wait_exit(parent)) << "the foreground process ends once detached";
        // The daemon is known from its first log line on, so that a failed wait below
        // still leaves it to TearDown to stop.
        if (!wait_for_text(log, "running as process ", 30)) {
            ADD_FAILURE() << slurp(log);
            return 0;
        }
        std::string const text = slurp(log);
        size_t const      at   = text.find("running as process ");
        velkd_                 = pid_t(std::atol(text.c_str() + at + 19));
        if (!wait_for_text(log, " (velkd) synced with group.", 30)) {
            ADD_FAILURE() << slurp(log);
            return 0;
        }
        return velkd_;
    }
    // The last regular view the server's membership layer delivered.
    std::string last_view() const
    {
        std::string const out = slurp(server_out());
        size_t const      at  = out.rfind("delivering view view(view_id(REG,");
        return at == std::string::npos ? std::string() : out.substr(at, out.find(")\n", at) - at);
    }

    orv_testing::TempDir dir_;
    int                  ports_[4]   = {-1, -1, -1, -1}; // group and IST port of each server
    int                  velkd_port_ = -1;
    std::string          url_;
    pid_t                server_ = -1;
    pid_t                joiner_ = -1;
    pid_t                velkd_  = -1; // the detached daemon, once its log names it
};

TEST_F(ServerAndArbitrator, DaemonJoinsAsSecondMemberAndLeavesOnSigterm)
{
    pid_t const pid = start_velkd();
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(wait_for_text(server_out(), "view: primary, 2 member(s)")) << slurp(server_out());
    EXPECT_EQ(0, access(dir_.file("orvview.dat").c_str(), F_OK))
        << "the daemon keeps its saved view where it was started, not in /";
    std::string const log = slurp(dir_.file("velkd.log"));
    EXPECT_NE(std::string::npos, log.find("New configuration")) << log;
    EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;

    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_TRUE(wait_for_text(dir_.file("velkd.log"), "Exiting main loop", 30))
        << slurp(dir_.file("velkd.log"));
    EXPECT_TRUE(wait_gone(pid));
    ASSERT_TRUE(wait_for_text(server_out(), "view: primary, 1 member(s), this node 0", 30,
                              "view: primary, 2 member(s)"))
        << "the server goes on alone: " << slurp(server_out());

    // The leave was told to the server: its membership view lists the arbitrator among
    // those that left, not among the partitioned.
    std::string const view = last_view();
    size_t const      left = view.find("left {");
    size_t const      part = view.find("partitioned {");
    ASSERT_NE(std::string::npos, left) << view;
    ASSERT_NE(std::string::npos, part) << view;
    EXPECT_NE(std::string::npos, view.substr(left, part - left).find(",segment=")) << view;
    EXPECT_EQ(std::string::npos, view.substr(part).find(",segment=")) << view;
}

// A second server joining beside the founder and the arbitrator gets its snapshot from
// the founder: the arbitrator, which holds no data, is never picked as donor.
TEST_F(ServerAndArbitrator, JoinerPicksTheServerAsDonor)
{
    pid_t const pid = start_velkd();
    ASSERT_GT(pid, 1);
    joiner_ = start_server(2);
    ASSERT_GT(joiner_, 0);
    EXPECT_TRUE(wait_for_text(dir_.file("node2.status"), "state=synced", 60))
        << slurp(dir_.file("node2.out"));
    EXPECT_TRUE(wait_for_text(server_out(), "(node1): State transfer to ", 10)) << slurp(server_out());
    std::string const log = slurp(dir_.file("velkd.log"));
    EXPECT_EQ(std::string::npos, log.find("Refusing a state donation")) << log;
    // The joiner leaves first, then the arbitrator.
    kill(joiner_, SIGTERM);
    EXPECT_EQ(0, wait_exit(joiner_, 40)) << slurp(dir_.file("node2.out"));
    joiner_ = -1;
    kill(pid, SIGTERM);
    EXPECT_TRUE(wait_gone(pid, 30));
}

} // namespace
