// The Asio event loop: checksum and SSL decisions at construction, sockets by scheme,
// timed runs with stack timers, exceptions out of handlers, and interrupts.

#include "asio_protonet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include <asio/post.hpp>

#include "asio_tcp.hpp"
#include "asio_udp.hpp"
#include "expect_error.hpp"
#include "log_capture.hpp"
#include "ov_asio_ssl.hpp"
#include "ov_logger.hpp"
#include "test_certs.hpp"
#include "tessel/conf.hpp"

namespace {

using tessel::AsioProtonet;
using ov::datetime::Period;

// Runs the Asio event loop on the calling thread and checks it from outside. The configuration
// tests build a loop from a fresh registry and look at what it reads, refuses and writes back. The
// timing tests measure event_loop with the steady clock: the lower bounds lie 5 ms under the
// period and the upper ones are loose. Handlers are posted to the io_service before a call and run
// inside it, and TimerLayer stands in for a protocol layer. Periods are in nanoseconds, which this
// factor makes from milliseconds.
const long long MSec = 1000 * 1000;

// Built on first use and kept until the process ends, so the reference stays valid for each test.
const orv_testing::TestCerts& certs()
{
    static const orv_testing::TestCerts c;
    return c;
}

// Both parameter sets must be registered before a loop is built; the checksum test shows that a
// bare Config ends in NotFound.
ov::Config registry()
{
    ov::Config conf;
    tessel::Conf::register_params(conf);
    ov::ssl_register_params(conf);
    return conf;
}

double elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// A layer whose timer is due `delay` after the first pass; records when it fired.
class TimerLayer : public tessel::Protolay {
public:
    TimerLayer(ov::Config& conf, Period delay) : Protolay(conf), delay_(delay) {}
    int  handle_down(tessel::Datagram&, const tessel::ProtoDownMeta&) override { return 0; }
    void handle_up(const void*, const tessel::Datagram&, const tessel::ProtoUpMeta&) override {}
    // Returns the time at which it wants to be called again. With a delay of 200 ms and a first
    // pass at T it answers T + 200 ms until that time is reached, then fires once and answers
    // max(), which asks for no further wake-up.
    ov::datetime::Date handle_timers() override
    {
        const ov::datetime::Date now = ov::datetime::Date::monotonic();
        // A default Date stands for "not armed yet"; the delay thus counts from the first pass and
        // not from construction.
        if (due_ == ov::datetime::Date()) due_ = now + delay_;
        if (!fired_ && now >= due_) {
            fired_    = true;
            fired_at_ = now;
        }
        return fired_ ? ov::datetime::Date::max() : due_;
    }
    bool               fired_ = false;
    ov::datetime::Date due_;
    ov::datetime::Date fired_at_;

private:
    Period delay_;
};

} // namespace

TEST(AsioProtonet, ChecksumTypeIsReadAndWrittenBack)
{
    struct Case {
        const char* value; // null: unset
        int         type;  // -1: refused
    } const cases[] = {{nullptr, 2}, {"0", 0}, {"1", 1}, {"2", 2}, {"3", -1}, {"abc", -1}, {"4G", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        ov::Config conf = registry();
        if (c.value) conf.set("socket.checksum", c.value);
        // Each refused value must stop the construction itself, so that no loop exists with an
        // undecided checksum.
        if (c.type < 0) {
            EXPECT_THROW(AsioProtonet(conf, 0), ov::Exception);
            continue;
        }
        AsioProtonet net(conf, 0);
        EXPECT_EQ(c.type, int(net.checksum()));
        // The type in use is written back as a number: an unset parameter reads "2" afterwards.
        EXPECT_EQ(std::to_string(c.type), conf.get("socket.checksum"));
        EXPECT_EQ(32768u, net.mtu());
        EXPECT_EQ("asio", net.type());
    }
    ov::Config bare;
    EXPECT_THROW(AsioProtonet(bare, 0), ov::NotFound);
}

TEST(AsioProtonet, SslDecision)
{
    struct Case {
        const char* name;
        const char* ssl; // null: unset
        bool        paths;
        bool        on;
    } const cases[] = {
        {"key and certificate imply it", nullptr, true, true},
        {"explicitly off with both paths", "no", true, false},
        {"explicitly on", "yes", true, true},
        {"nothing set", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ov::Config conf = registry();
        if (c.ssl) conf.set("socket.ssl", c.ssl);
        if (c.paths) certs().configure(conf, certs().node());
        conf.set("socket.ssl_cipher", "");
        orv_testing::LogCapture log;
        std::unique_ptr<tessel::Protonet> net(tessel::Protonet::create(conf));
        // The log line shows whether a context was made: one for on, none for off.
        EXPECT_EQ(c.on ? 1u : 0u, log.count(ov::LOG_INFO, "initializing ssl context"));
        if (c.on) {
            // Written back also when the two paths alone switched it on, so a later reader of the
            // configuration sees the decision.
            EXPECT_EQ("YES", conf.get("socket.ssl"));
        } else {
            // Off leaves the parameter as it was: "no" stays set, and unset stays unset.
            EXPECT_EQ(c.ssl != nullptr, conf.is_set("socket.ssl"));
        }
    }
    ov::Config conf = registry();
    // Neither a yes nor a no: refused and not taken as off.
    conf.set("socket.ssl", "maybe");
    EXPECT_THROW(AsioProtonet(conf, 0), ov::Exception);
}

TEST(AsioProtonet, SocketsByScheme)
{
    ov::Config   conf = registry();
    AsioProtonet net(conf, 0);
    // tcp and ssl give the same socket class, and only udp has its own; dynamic_cast yields null
    // for a wrong one.
    EXPECT_NE(nullptr, dynamic_cast<tessel::AsioTcpSocket*>(net.socket(ov::URI("tcp://127.0.0.1:1")).get()));
    EXPECT_NE(nullptr, dynamic_cast<tessel::AsioTcpSocket*>(net.socket(ov::URI("ssl://127.0.0.1:1")).get()));
    EXPECT_NE(nullptr, dynamic_cast<tessel::AsioUdpSocket*>(net.socket(ov::URI("udp://127.0.0.1:1")).get()));
    orv_testing::expect_error([&] { (void)net.socket(ov::URI("foo://127.0.0.1:1")); }, ENOTRECOVERABLE,
                              "scheme 'foo' not implemented");
    // The second argument lets a URI without a scheme be built at all; the loop then fails on
    // asking for the scheme.
    EXPECT_THROW((void)net.socket(ov::URI("127.0.0.1:1", false)), ov::NotSet);
    std::unique_ptr<tessel::Acceptor> a(net.acceptor(ov::URI("ssl://127.0.0.1:0")));
    EXPECT_NE(nullptr, dynamic_cast<tessel::AsioTcpAcceptor*>(a.get()));
}

TEST(AsioProtonet, StackTimerFiresInsideTheWholePeriod)
{
    ov::Config   conf = registry();
    AsioProtonet net(conf, 0);
    // Due well inside the 1000 ms period, so the run shows both that the timer wakes the loop and
    // that the loop carries on afterwards.
    TimerLayer   layer(conf, Period(200 * MSec));
    tessel::Protostack stack;
    stack.push_proto(&layer);
    net.insert(&stack);

    // Taken before the loop starts. The layer arms itself in its first pass, later than this, so
    // the measured time cannot be shorter than the delay.
    const ov::datetime::Date start = ov::datetime::Date::monotonic();
    const auto               t0    = std::chrono::steady_clock::now();
    net.event_loop(Period(1000 * MSec));
    const double took = elapsed_ms(t0);
    ASSERT_TRUE(layer.fired_);
    const double fired_after = double((layer.fired_at_ - start).get_nsecs()) / MSec;
    // Wide bounds: the machine is shared.
    EXPECT_GE(fired_after, 195.0);
    EXPECT_LT(fired_after, 800.0);
    EXPECT_GE(took, 995.0);
    EXPECT_LT(took, 3000.0);

    // The net is declared first and so outlives stack and layer; it has to let go of the stack
    // while that still exists.
    net.erase(&stack);
    stack.pop_proto(&layer);
    const auto t1 = std::chrono::steady_clock::now();
    net.event_loop(Period(300 * MSec)); // no stacks: the whole period
    EXPECT_GE(elapsed_ms(t1), 295.0);
}

TEST(AsioProtonet, HandlerExceptionLeavesThroughTheCaller)
{
    ov::Config   conf = registry();
    AsioProtonet net(conf, 0);
    // Posted before the run: the handler throws inside event_loop, and the exception must come out
    // of that call long before the 5 s are over.
    asio::post(net.io_service(), [] { throw std::runtime_error("from a handler"); });
    EXPECT_THROW(net.event_loop(Period(5000 * MSec)), std::runtime_error);
    bool ran = false;
    asio::post(net.io_service(), [&] { ran = true; });
    const auto t0 = std::chrono::steady_clock::now();
    net.event_loop(Period(100 * MSec));
    EXPECT_TRUE(ran);
    // The loop stays usable after the exception: the next call runs its handler and still lasts
    // its whole period.
    EXPECT_GE(elapsed_ms(t0), 95.0);
}

TEST(AsioProtonet, CallsAfterAnInterruptRunTheirPeriod)
{
    ov::Config   conf = registry();
    AsioProtonet net(conf, 0);
    // The interrupt is posted so that it arrives while event_loop is running; it cuts the 10 s
    // period short.
    asio::post(net.io_service(), [&] { net.interrupt(); });
    const auto t0 = std::chrono::steady_clock::now();
    net.event_loop(Period(10000 * MSec));
    EXPECT_LT(elapsed_ms(t0), 5000.0);
    // Nothing of the interrupted call may linger, neither its stop nor its 10 s timer, so each of
    // the next three calls must last its own 100 ms.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto t = std::chrono::steady_clock::now();
        net.event_loop(Period(100 * MSec));
        EXPECT_GE(elapsed_ms(t), 95.0);
    }
}

TEST(AsioProtonet, InterruptBetweenCallsIsLost)
{
    ov::Config   conf = registry();
    AsioProtonet net(conf, 0);
    // No call is running that could be ended, and the request is not kept: the next call lasts its
    // full period.
    net.interrupt();
    const auto t0 = std::chrono::steady_clock::now();
    net.event_loop(Period(100 * MSec));
    EXPECT_GE(elapsed_ms(t0), 95.0);
}
