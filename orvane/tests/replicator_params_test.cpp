// The replicator's keys: registration with defaults and the node's address, the option
// string, the SSL check and run-time changes of the replicator's own fields.
#include "replicator_smm_params.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "replicator_seams.hpp"
#include "test_certs.hpp"

using namespace orvane::repl_params;

namespace {

// The replicator is not used by the option-string step.
orvane::Replicator& no_replicator() { return *reinterpret_cast<orvane::Replicator*>(16); }

// Puts the log level back when a test ends, also after a failed assertion has returned early, so
// that debug=yes in one test does not reach the next.
struct DebugGuard {
    ~DebugGuard() { ov_conf_debug_off(); }
};

TEST(InitConfig, RegistersEveryKeyWithItsDefault)
{
    ov::Config conf;
    // All the work is done in the constructor; the object is not used again and the test looks
    // only at what was left in conf.
    InitConfig ic(conf, nullptr, nullptr);

    const std::vector<std::pair<std::string, std::string>> set = {
        {"debug", "no"},
        {"base_port", "4567"},
        {"base_dir", "."},
        {"repl.proto_max", "9"},
        {"repl.key_format", "FLAT8"},
        {"repl.commit_order", "3"},
        {"repl.causal_read_timeout", "PT30S"},
        {"repl.max_ws_size", "2147483647"},
    };
    for (const auto& kv : set) EXPECT_EQ(kv.second, conf.get(kv.first)) << kv.first;

    // Registered without a value.
    for (const char* key : {"base_host", "socket.ssl", "socket.ssl_cipher",
                            "socket.ssl_compression", "socket.ssl_key", "socket.ssl_cert",
                            "socket.ssl_ca", "socket.ssl_password_file", "ist.recv_addr",
                            "ist.recv_bind", "ist.keep_keys"}) {
        // A key can be known to the registry and still hold no value. For such a key get() throws
        // ov::NotSet, which the address test below relies on.
        EXPECT_TRUE(conf.has(key)) << key;
        EXPECT_FALSE(conf.is_set(key)) << key;
    }
    // The other components' keys.
    EXPECT_TRUE(conf.has("trovel.size"));
    EXPECT_TRUE(conf.has("cert.log_conflicts"));
    // Pins the number of built-in defaults, so a default that is added or dropped has to be
    // matched here.
    EXPECT_EQ(7u, defaults.map_.size());
}

TEST(InitConfig, NodeAddressGivesHostAndPort)
{
    struct Case {
        const char* address;
        const char* host; // null: stays unset
        const char* port;
    };
    const Case cases[] = {
        {"192.168.0.7:3306", "192.168.0.7", "3306"},
        {"tcp://node.example:5000", "node.example", "5000"},
        {"node.example", "node.example", "4567"},
        {"", nullptr, "4567"},
        {nullptr, nullptr, "4567"},
    };
    for (const Case& c : cases) {
        ov::Config conf;
        InitConfig ic(conf, c.address, "/data");
        SCOPED_TRACE(c.address ? c.address : "(null)");
        if (c.host) {
            EXPECT_EQ(c.host, conf.get("base_host"));
        } else {
            EXPECT_THROW(conf.get("base_host"), ov::NotSet);
        }
        EXPECT_EQ(c.port, conf.get("base_port"));
        EXPECT_EQ("/data", conf.get("base_dir"));
    }
}

TEST(InitConfig, WildcardHostIsRefused)
{
    // Spellings of the IPv4 and IPv6 any-address, with and without scheme, brackets and port. Each
    // must be recognised after the address has been split, since other nodes could not reach this
    // one by it.
    for (const char* addr : {"0.0.0.0:4567", "0:0:0:0:0:0:0:0", "::", "[::]:4567",
                             "tcp://[0:0:0:0:0:0:0:0]:4567"}) {
        ov::Config conf;
        try {
            InitConfig ic(conf, addr, nullptr);
            // Non-fatal on purpose: FAIL() would return from the test and leave the remaining
            // spellings untried.
            ADD_FAILURE() << addr << " accepted";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EINVAL, e.get_errno());
            EXPECT_NE(std::string::npos,
                      std::string(e.what()).find("Bad value for 'node_address': '"))
                << e.what();
        }
    }
}

TEST(InitConfig, EmptyDataDirectoryIsKept)
{
    ov::Config conf;
    // Null and empty differ: a null directory leaves the default ".", while an empty one is stored
    // as given.
    InitConfig ic(conf, nullptr, "");
    EXPECT_EQ("", conf.get("base_dir"));
}

// Each test starts from a registry that already holds every key and default, because ParseOptions
// reports keys that were not registered before it runs.
class ParseOptionsTest : public ::testing::Test {
protected:
    ParseOptionsTest() { InitConfig ic(conf_, nullptr, nullptr); }
    // Parsing happens in the constructor, so a refusal leaves parse() as an exception. The
    // replicator passed in is a made-up address that must not be dereferenced; an option step that
    // began to use it would crash here.
    void parse(const char* options) { ParseOptions po(no_replicator(), conf_, options); }

    ov::Config conf_;
    DebugGuard debug_;
};

TEST_F(ParseOptionsTest, UnknownKeyIsReportedAndTheOthersApply)
{
    orv_testing::LogCapture log;
    // The unknown key comes first, so the second assertion shows that parsing goes on past it. The
    // blanks around '=' and after ';' are not part of keys or values.
    parse("no.such_key = 1; repl.max_ws_size = 1000");
    EXPECT_EQ(1u, log.count(1, "Unrecognized parameter 'no.such_key'"));
    EXPECT_EQ("1000", conf_.get("repl.max_ws_size"));
}

TEST_F(ParseOptionsTest, DebugSwitch)
{
    parse("debug=yes");
    EXPECT_EQ(4, ov_log_level());
    // A null option string changes no key, but the debug setting is still read from the registry
    // and applied to the log level.
    parse(nullptr);
    EXPECT_EQ(4, ov_log_level()) << "the registry still says yes";
    conf_.set("debug", "no");
    parse(nullptr);
    EXPECT_EQ(3, ov_log_level());
}

TEST_F(ParseOptionsTest, FailuresThrow)
{
    // Malformed: nothing applied.
    EXPECT_THROW(parse("repl.max_ws_size=10; =x=y"), ov::Exception);
    // The first pair is valid by itself, yet the default is still there: the whole string is split
    // before a single value is stored, and the empty key in "=x=y" stops it at that stage.
    EXPECT_EQ("2147483647", conf_.get("repl.max_ws_size"));

    try {
        parse("debug=maybe");
        FAIL() << "accepted";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EINVAL, e.get_errno());
    }
}

TEST_F(ParseOptionsTest, ProtoMaxAboveSupportedIsCapped)
{
    orv_testing::LogCapture log;
    // A version that is too high is lowered, not refused: 12 is stored as 9 with one message at
    // level 2. Zero, negative and non-numeric versions do throw, as the value table further down
    // shows.
    parse("repl.proto_max=12");
    EXPECT_EQ("9", conf_.get("repl.proto_max"));
    EXPECT_EQ(1u, log.count(2, "Can't set 'repl.proto_max' to 12: maximum supported value is 9"));

    // Drops the message about 12, which would otherwise make the contains() check below fail for
    // 7.
    log.clear();
    parse("repl.proto_max=7");
    EXPECT_EQ("7", conf_.get("repl.proto_max"));
    EXPECT_FALSE(log.contains("Can't set"));
}

TEST(InitSSL, ChecksTheSettingsTheOptionStringLeft)
{
    {
        ov::Config conf;
        InitConfig ic(conf, nullptr, nullptr);
        InitSSL    s(conf); // not wanted: nothing completed
        EXPECT_FALSE(conf.is_set("socket.ssl_compression"));
    }
    {
        ov::Config conf;
        InitConfig ic(conf, nullptr, nullptr);
        // Set straight in the registry, as the option string would have left it. Wanting SSL
        // without a key and certificate has to fail with EINVAL.
        conf.set("socket.ssl", "yes");
        try {
            InitSSL s(conf);
            FAIL() << "SSL without key and certificate accepted";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EINVAL, e.get_errno());
        }
    }
    {
        orv_testing::TestCerts certs;
        ov::Config             conf;
        InitConfig ic(conf, nullptr, nullptr);
        // With usable certificates in place InitSSL also fills in the cipher and compression keys,
        // which InitConfig had registered without a value.
        certs.configure(conf, certs.node());
        InitSSL s(conf);
        EXPECT_EQ("", conf.get("socket.ssl_cipher"));
        EXPECT_EQ("YES", conf.get("socket.ssl_compression"));
    }
}

TEST(ReplicatorFields, RunTimeChanges)
{
    // The starting values matter to the checks below: FLAT8 keys and a write set limit of 100,
    // with a 30 second causal read timeout given separately.
    orvane::TrxHandle::Params p("/d", -1, orvane::KeySet::FLAT8, ov::RecordSet::VER2, 100);
    ReplicatorFields f(p, ov::datetime::Period("PT30S"));

    // Format names are matched without regard to case.
    f.set_param("repl.key_format", "flat16");
    EXPECT_EQ(orvane::KeySet::FLAT16, f.trx_params().key_format_);
    f.set_param("repl.max_ws_size", "1000");
    EXPECT_EQ(1000, f.trx_params().max_write_set_size_);
    f.set_param("repl.causal_read_timeout", "PT5S");
    EXPECT_EQ(5 * ov::datetime::Period::Sec, f.causal_read_timeout().get_nsecs());
    // An empty duration is accepted and means zero, not a return to the PT30S default.
    f.set_param("repl.causal_read_timeout", "");
    EXPECT_EQ(0, f.causal_read_timeout().get_nsecs());

    // Refused values change nothing.
    EXPECT_THROW(f.set_param("repl.max_ws_size", "abc"), ov::Exception);
    EXPECT_THROW(f.set_param("repl.key_format", "FLAT99"), ov::Exception);
    EXPECT_THROW(f.set_param("repl.causal_read_timeout", "soon"), ov::Exception);
    // These are the last accepted values, not the initial ones: 1000, FLAT16 and zero. A refused
    // value must be detected before the field is written.
    EXPECT_EQ(1000, f.trx_params().max_write_set_size_);
    EXPECT_EQ(orvane::KeySet::FLAT16, f.trx_params().key_format_);
    EXPECT_EQ(0, f.causal_read_timeout().get_nsecs());

    orv_testing::LogCapture log;
    try {
        f.set_param("repl.commit_order", "1");
        FAIL() << "commit order changed";
    } catch (const ov::Exception& e) {
        // EPERM sets a known key that is fixed at run time apart from a bad value, which gives
        // EINVAL.
        EXPECT_EQ(EPERM, e.get_errno());
    }
    EXPECT_EQ(1u, log.count(1, "setting 'repl.commit_order' during runtime not allowed"));

    // Registry-only keys.
    for (const char* key : {"base_host", "base_port", "base_dir", "repl.proto_max"}) {
        // These keys have no field behind them here, so set_param only checks the value and
        // returns; "5" passes as a port and as a protocol version.
        EXPECT_NO_THROW(f.set_param(key, "5")) << key;
    }
    // A key that is not the replicator's own gives NotFound, whatever its value.
    EXPECT_THROW(f.set_param("cert.log_conflicts", "1"), ov::NotFound);
    EXPECT_EQ(1u, log.count(2, "parameter 'cert.log_conflicts' not found"));

    // The first argument shows up both in trx_version() and in the version carried by the
    // transaction parameters; the two must stay equal.
    f.set_protocol(4, 2);
    EXPECT_EQ(4, f.trx_version());
    EXPECT_EQ(4, f.trx_params().version_);
    EXPECT_EQ(ov::RecordSet::VER2, f.trx_params().record_set_ver_);
}

// Every value the provider reads is judged by one check, at start and at run time, and
// a refusal names the key, the value and what was expected.
struct ValueCase {
    const char* key;
    const char* value;
    const char* why; // null: accepted
};

// Shared by three tests: check_value() sees every row, while the start and run-time tests take the
// refused rows whose key concerns them. Rows sit at the edges: 2147483647 bytes pass and
// 2147483648 do not, port 65535 passes and 99999 does not. A changed reason text must be changed
// here too.
const ValueCase value_cases[] = {
    {"repl.max_ws_size", "1000", nullptr},
    {"repl.max_ws_size", "1K", nullptr},
    {"repl.max_ws_size", "2147483647", nullptr},
    {"repl.max_ws_size", "-5", "expected a number of bytes from 1 to 2147483647"},
    {"repl.max_ws_size", "0", "expected a number of bytes from 1 to 2147483647"},
    {"repl.max_ws_size", "2147483648", "expected a number of bytes from 1 to 2147483647"},
    {"repl.max_ws_size", "1000x", "expected a number of bytes from 1 to 2147483647"},
    {"repl.max_ws_size", "abc", "expected a number of bytes from 1 to 2147483647"},
    {"repl.proto_max", "1", nullptr},
    {"repl.proto_max", "0", "expected a protocol version from 1 to 9"},
    {"repl.proto_max", "-1", "expected a protocol version from 1 to 9"},
    {"repl.proto_max", "nine", "expected a protocol version from 1 to 9"},
    {"repl.key_format", "flat16a", nullptr},
    {"repl.key_format", "EMPTY", "expected FLAT8, FLAT8A, FLAT16 or FLAT16A"},
    {"repl.key_format", "FLAT99", "expected FLAT8, FLAT8A, FLAT16 or FLAT16A"},
    {"repl.causal_read_timeout", "PT5S", nullptr},
    {"repl.causal_read_timeout", "", nullptr},
    {"repl.causal_read_timeout", "soon", "expected an ISO 8601 duration such as PT30S"},
    {"base_port", "0", nullptr},
    {"base_port", "65535", nullptr},
    {"base_port", "99999", "expected a port number from 0 to 65535"},
    {"base_port", "45a", "expected a port number from 0 to 65535"},
    {"ist.recv_addr", "10.0.0.5", nullptr},
    {"ist.recv_addr", "tcp://10.0.0.5:4568", nullptr},
    {"ist.recv_addr", "tcp://h:99999", "Can't parse port number from '99999'"},
    {"ist.recv_bind", "tcp://[::1", "Expected ']' in [::1"},
    {"ist.keep_keys", "yes", nullptr},
    {"ist.keep_keys", "sometimes", "expected yes or no"},
    {"cert.log_conflicts", "anything", nullptr}, // not the provider's to judge here
};

TEST(ReplicatorKeys, ValuesAreCheckedWithTheReason)
{
    for (const ValueCase& c : value_cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        if (c.why == nullptr) {
            EXPECT_NO_THROW(check_value(c.key, c.value));
            continue;
        }
        try {
            check_value(c.key, c.value);
            ADD_FAILURE() << "accepted";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(EINVAL, e.get_errno());
            std::string const want =
                std::string("Bad value '") + c.value + "' for '" + c.key + "': " + c.why;
            // The message has to begin with this text; more may follow. For base_port=99999 it is
            // "Bad value '99999' for 'base_port': expected a port number from 0 to 65535".
            EXPECT_EQ(0u, std::string(e.what()).find(want)) << e.what();
        }
    }
}

TEST_F(ParseOptionsTest, RefusedValuesFailTheStart)
{
    for (const ValueCase& c : value_cases) {
        // The fixture's registry only tells whether the key is registered. The option itself goes
        // into a fresh one, so no row sees what an earlier row left behind.
        if (c.why == nullptr || !conf_.has(c.key)) continue;
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        ov::Config conf;
        InitConfig ic(conf, nullptr, nullptr);
        std::string const opt = std::string(c.key) + "=" + c.value;
        try {
            ParseOptions po(no_replicator(), conf, opt.c_str());
            ADD_FAILURE() << "accepted";
        } catch (const ov::Exception& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.why)) << e.what();
        }
    }
}

TEST(ReplicatorFields, RefusedValuesChangeNothing)
{
    orvane::TrxHandle::Params p("/d", -1, orvane::KeySet::FLAT8, ov::RecordSet::VER2, 100);
    ReplicatorFields f(p, ov::datetime::Period("PT30S"));
    for (const ValueCase& c : value_cases) {
        // Foreign keys are skipped because they would throw NotFound, which says nothing about the
        // value. Own keys without a field stay in: base_port=99999 is refused although nothing
        // would be stored here.
        if (c.why == nullptr || !is_own_key(c.key)) continue;
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_THROW(f.set_param(c.key, c.value), ov::Exception);
    }
    EXPECT_EQ(100, f.trx_params().max_write_set_size_);
    EXPECT_EQ(orvane::KeySet::FLAT8, f.trx_params().key_format_);
    EXPECT_EQ(30 * ov::datetime::Period::Sec, f.causal_read_timeout().get_nsecs());

    // The run-time value means what it means at start.
    f.set_param("repl.max_ws_size", "2K");
    // The K suffix counts in 1024s: 2 * 1024 = 2048.
    EXPECT_EQ(2048, f.trx_params().max_write_set_size_);

    // Above the supported version: capped at start, refused here with the same reason.
    try {
        f.set_param("repl.proto_max", "12");
        FAIL() << "accepted";
    } catch (const ov::Exception& e) {
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find(
                      "Can't set 'repl.proto_max' to 12: maximum supported value is 9"))
            << e.what();
    }
}

TEST(ReplicatorKeys, OwnKeys)
{
    for (const char* k : {"base_host", "base_port", "base_dir", "repl.proto_max",
                          "repl.key_format", "repl.commit_order", "repl.causal_read_timeout",
                          "repl.max_ws_size"}) {
        EXPECT_TRUE(is_own_key(k)) << k;
    }
    // Neither the "repl." prefix nor being registered is enough: "repl.other" and "debug" are both
    // turned down.
    for (const char* k : {"repl.other", "debug", "trovel.size", ""}) {
        EXPECT_FALSE(is_own_key(k)) << k;
    }
}

} // namespace
