// The arbitrator's settings: command line, configuration file, validation, quoting,
// the completed option string, printing and the log set-up (recorded by fakes).
#include "velk_config.hpp"

#include <gtest/gtest.h>

#include <boost/program_options.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "expect_error.hpp"
#include "ov_exception.hpp"
#include "temp_dir.hpp"

namespace {

// Must match, character for character, what Config appends to the options.
const std::string kFc = "vexa.fc_limit=9999999; vexa.fc_factor=1.0; vexa.fc_master_slave=yes";

// Records what Config asked of the log set-up.
struct LogCalls {
    // LogSetup holds plain function pointers, which carry no state, so the record has to be static
    // and outlives each test.
    static std::vector<std::string>& calls()
    {
        static std::vector<std::string> c;
        return c;
    }
    static void logfile(const std::string& p) { calls().push_back("file:" + p); }
    static void syslog() { calls().push_back("syslog"); }
};

// Swaps in the recording log set-up for each test and puts the previous one back afterwards, so no
// test opens a real log file or redirects logging.
class VelkConfig : public ::testing::Test {
protected:
    VelkConfig() : prev_(velk::set_log_setup({&LogCalls::logfile, &LogCalls::syslog}))
    {
        LogCalls::calls().clear();
    }
    ~VelkConfig() override { velk::set_log_setup(prev_); }

    // Plays the part of main()'s arguments. The pointers lead into the strings of `args`, so the
    // program name is inserted before they are taken; the closing null is not counted in argc.
    std::unique_ptr<velk::Config> make(std::vector<std::string> args)
    {
        args.insert(args.begin(), "velkd");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        return std::unique_ptr<velk::Config>(new velk::Config(int(args.size()), argv.data()));
    }
    // Each call overwrites the same file. The temporary stream closes at the end of its statement,
    // so the text is written before the path is returned.
    std::string file(const std::string& text)
    {
        std::string const p = dir_.file("velk.cnf");
        std::ofstream(p) << text;
        return p;
    }

    velk::LogSetup       prev_;
    orv_testing::TempDir dir_;
};

// Compares the whole printed text, so a change in one setting cannot hide behind another, and
// checks which log set-up was called, if any.
TEST_F(VelkConfig, Settings)
{
    struct Case {
        const char*              name;
        std::vector<std::string> args;
        std::string              cfg; // configuration file text (empty: none)
        std::string              want; // the printed settings
        std::vector<std::string> log;
    };
    std::string const d = "\n\tdaemon:  ";
    // In EveryOption the quoted name prints as arb, and plenk.x=1 is followed by "; " and the
    // fixed options. Positional has neither -d nor -l, so no log call is expected.
    const Case cases[] = {
        {"Positional", {"-g", "grp", "tessel://a:1"}, "",
         d + "0\n\tname:    velk\n\taddress: tessel://a:1\n\tgroup:   grp\n\tsst:     trivial"
             "\n\tdonor:   \n\toptions: " + kFc + "\n\tcfg:     \n\tlog:     ",
         {}},
        {"EveryOption",
         {"-d", "-n", "\"arb\"", "-a", "tessel://b:2", "-g", "g2", "--sst", "x", "--donor",
          "d1", "-o", "plenk.x=1", "-l", "/tmp/l"},
         "",
         d + "1\n\tname:    arb\n\taddress: tessel://b:2\n\tgroup:   g2\n\tsst:     x"
             "\n\tdonor:   d1\n\toptions: plenk.x=1; " + kFc + "\n\tcfg:     \n\tlog:     /tmp/l",
         {"file:/tmp/l"}},
        // A quote at one end only stays; the daemon without a log file goes to syslog.
        {"OneQuoteStaysAndDaemonSyslog", {"-d", "-n", "\"arb", "-a", "x", "-g", "g"}, "",
         d + "1\n\tname:    \"arb\n\taddress: x\n\tgroup:   g\n\tsst:     trivial"
             "\n\tdonor:   \n\toptions: " + kFc + "\n\tcfg:     \n\tlog:     ",
         {"syslog"}},
        // The group from the file only; the command line wins over the file.
        {"FileFillsAndCommandLineWins", {"-a", "cmd", "-n", "from-cmd"},
         "group = filegroup\nname = from-file\ndaemon = 1\n",
         d + "1\n\tname:    from-cmd\n\taddress: cmd\n\tgroup:   filegroup\n\tsst:     trivial"
             "\n\tdonor:   \n\toptions: " + kFc + "\n\tcfg:     CFG\n\tlog:     ",
         {"syslog"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture clears the record once per test, not once per case.
        LogCalls::calls().clear();
        std::vector<std::string> args = c.args;
        std::string              want = c.want;
        if (!c.cfg.empty()) {
            std::string const p = file(c.cfg);
            args.push_back("-c");
            args.push_back(p);
            // The temporary path is known only at run time, so the three-letter placeholder in the
            // expected text is replaced here.
            want.replace(want.find("CFG"), 3, p);
        }
        auto const cfg = make(args);
        EXPECT_FALSE(cfg->exit());
        std::ostringstream os;
        os << *cfg;
        EXPECT_EQ(want, os.str());
        EXPECT_EQ(c.log, LogCalls::calls());
    }
}

// No address or group is given, yet nothing throws, because both options return before the checks.
// With both present help wins, as it is tested first.
TEST_F(VelkConfig, HelpAndVersionEndWithoutValidation)
{
    testing::internal::CaptureStderr();
    auto const h = make({"--help", "--version"});
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(h->exit());
    // Position 0 means nothing was printed before the usage text.
    EXPECT_EQ(0u, err.find("\nUsage: velkd [options] [group address]\n")) << err;
    EXPECT_NE(std::string::npos, err.find("Become daemon"));
    EXPECT_NE(std::string::npos, err.find("Configuration file"));
    EXPECT_NE(std::string::npos, err.find("Other options"));

    EXPECT_TRUE(make({"-v"})->exit());
    // Neither early return gets as far as the log set-up.
    EXPECT_TRUE(LogCalls::calls().empty());
}

TEST_F(VelkConfig, Refusals)
{
    // An unknown option, one without its value, and one given twice. A repeat is refused only
    // within one source: a name on the command line and in the file is accepted, as Settings
    // shows.
    EXPECT_THROW(make({"--bogus", "-a", "x", "-g", "g"}), boost::program_options::error);
    EXPECT_THROW(make({"-a"}), boost::program_options::error);
    EXPECT_THROW(make({"-n", "a", "-n", "b", "-a", "x", "-g", "g"}),
                 boost::program_options::error);
    // Only the configuration group is allowed in the file.
    for (const char* text : {"cfg = other\n", "help = 1\n", "version = 1\n", "[bad\n"}) {
        // The first three are options known only to the command line; the last is a section header
        // that is never closed.
        SCOPED_TRACE(text);
        EXPECT_THROW(make({"-a", "x", "-g", "g", "-c", file(text)}),
                     boost::program_options::error);
    }
    orv_testing::expect_error(
        [&] { make({"-a", "x", "-g", "g", "-c", dir_.file("missing.cnf")}); }, ENOENT,
        "Failed to open configuration file '" + dir_.file("missing.cnf") + "' for reading.");
    orv_testing::expect_error([&] { make({"-g", "g"}); }, EDESTADDRREQ,
                              "Group address not specified");
    // Shows that the default group name does not stand in for a missing option.
    orv_testing::expect_error([&] { make({"-a", "x"}); }, EDESTADDRREQ,
                              "Group name not specified");
}

TEST(VelkStripQuotes, Cases)
{
    // The edge cases are the lone quote, which becomes empty, the empty string, which must not be
    // indexed, and the doubled quotes, which lose one pair only.
    const std::pair<std::string, std::string> cases[] = {
        {"\"a b\"", "a b"}, {"\"", ""}, {"\"\"", ""}, {"", ""}, {"\"a", "\"a"}, {"a\"", "a\""},
        {"\"\"x\"\"", "\"x\""},
    };
    for (const auto& c : cases) {
        std::string s = c.first;
        velk::strip_quotes(s);
        EXPECT_EQ(c.second, s) << c.first;
    }
}

} // namespace
