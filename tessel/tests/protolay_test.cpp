// Layers and stacks: linking, send_down results and the header check, send_up, eviction
// along the stack, status and address walks, timers bottom first, parameters, the meta
// records, the transport base, and the event-loop base's distribution.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "expect_error.hpp"
#include "log_capture.hpp"
#include "ov_date.hpp"
#include "ov_logger.hpp"
#include "sim_time.hpp"
#include "support/recording_layers.hpp"
#include "support/sim_network.hpp"
#include "tessel/protonet.hpp"
#include "tessel/transport.hpp"

namespace tessel {
namespace {

using ov::datetime::Date;
using test::RecordingBottom;
using test::RecordingTop;

// A middle layer that pushes a header of n bytes, sends down, pops it, and passes
// datagrams up past its header.
class HeaderLayer : public Protolay {
public:
    HeaderLayer(ov::Config& conf, size_t n, std::string name = "mid", test::TimerLog* log = nullptr)
        : Protolay(conf), n_(n), name_(std::move(name)), log_(log)
    {}
    // Supplies the two members that push_header and pop_header are given to work with. serialize
    // returns the offset just past the header: with n = 8 and off = 0 it fills bytes 0 to 7 and
    // returns 8.
    struct Hdr {
        size_t n;
        size_t serial_size() const { return n; }
        size_t serialize(byte_t* buf, size_t, size_t off) const
        {
            std::memset(buf + off, 'h', n);
            return off + n;
        }
    };
    // The header is taken off again after send_down, whatever it returned, because the layer above
    // checks that its datagram comes back with the header length it had. Setting leak_ skips that
    // step to provoke the check.
    int handle_down(Datagram& dg, const ProtoDownMeta& dm) override
    {
        push_header(Hdr{n_}, dg);
        const int r = send_down(dg, dm);
        if (!leak_) pop_header(Hdr{n_}, dg);
        return r;
    }
    // The incoming datagram is const, so the header is skipped by wrapping it in a new Datagram
    // with a larger offset. Of 12 bytes with n_ = 8, the layer above sees the last 4.
    void handle_up(const void*, const Datagram& dg, const ProtoUpMeta& um) override
    {
        send_up(Datagram(dg, dg.offset() + n_), um);
    }
    void handle_get_status(ov::Status& s) const override { s.insert(name_, "1"); }
    // Logging the name lets a test read the calling order from the shared log. Date::max() as the
    // result means that no timer is pending.
    Date handle_timers() override
    {
        if (log_) log_->push_back(name_);
        return next_timer;
    }
    // Taking the key overwrites cb, so when several layers take it only the callback stored last
    // survives. The callback captures this and must not outlive the layer.
    bool set_param(const std::string& key, const std::string&, sync_param_cb_t& cb) override
    {
        if (key != "shared.key") return false;
        ++params;
        cb = [this] { ++syncs; };
        return true;
    }

    bool leak_  = false;
    int  params = 0, syncs = 0;
    Date next_timer{Date::max()};

private:
    size_t          n_;
    std::string     name_;
    test::TimerLog* log_;
};

// Three layers, top to bottom: top, mid (8-byte header), bottom.
struct Stack3 {
    // conf and log come first because the layers are constructed with them; stack comes last, so
    // it is destroyed before the layers it points to.
    ov::Config      conf;
    test::TimerLog  log;
    RecordingTop    top{conf, "top", &log};
    HeaderLayer     mid{conf, 8, "mid", &log};
    RecordingBottom bottom{conf, "bottom", &log};
    Protostack      stack;
    Stack3()
    {
        // Each push links the new layer above the current front, so the bottom goes in first.
        stack.push_proto(&bottom);
        stack.push_proto(&mid);
        stack.push_proto(&top);
    }
    ~Stack3()
    {
        // Only the front layer can be popped, hence the reverse of the push order.
        stack.pop_proto(&top);
        stack.pop_proto(&mid);
        stack.pop_proto(&bottom);
    }
};

TEST(Protolay, DownAndUpThroughAStack)
{
    Stack3 s;
    ASSERT_EQ(0, s.top.send("abc", ProtoDownMeta(7, O_AGREED, UUID::nil(), 2)));
    ASSERT_EQ(1u, s.bottom.downs.size());
    const test::DownRecord& d = s.bottom.downs[0];
    // The mid layer put 8 bytes in front of the 3 sent. The record holds them as one 11-byte
    // payload, which is why its header length is 0.
    EXPECT_EQ("hhhhhhhhabc", std::string(d.wire.payload().begin(), d.wire.payload().end()));
    EXPECT_EQ(0u, d.wire.header_len());
    EXPECT_EQ(7, d.user_type);
    EXPECT_EQ(O_AGREED, d.order);
    EXPECT_EQ(2, d.segment);

    const UUID src(nullptr, 0);
    // Feeding the recorded bytes back up makes mid skip its 8 bytes, so the top gets the original
    // 3.
    s.bottom.deliver(d.wire, src);
    ASSERT_EQ(1u, s.top.ups.size());
    EXPECT_EQ("abc", std::string(s.top.ups[0].payload.begin(), s.top.ups[0].payload.end()));
    EXPECT_EQ(src, s.top.ups[0].source);
    // The id is that of the layer directly below the receiver, not of the bottom where the
    // datagram entered.
    EXPECT_EQ(s.mid.id(), s.top.ups[0].id);
}

// Returns a fixed result and counts its calls. It leaves the datagram alone, so the header check
// in send_down stays satisfied.
class Result : public Protolay {
public:
    Result(ov::Config& conf, int r) : Protolay(conf), r_(r) {}
    int handle_down(Datagram&, const ProtoDownMeta&) override
    {
        ++calls;
        return r_;
    }
    void handle_up(const void*, const Datagram&, const ProtoUpMeta&) override {}

    int calls = 0;

private:
    int r_;
};

TEST(Protolay, SendDownResultOfSeveralLowerLayers)
{
    // An error from either layer outweighs the other's success. When both fail, as with EAGAIN and
    // then ENOTCONN, the second layer's error is returned.
    struct Case {
        int first, second, expect;
    } const cases[] = {
        {EAGAIN, 0, EAGAIN}, {0, ENOTCONN, ENOTCONN}, {EAGAIN, ENOTCONN, ENOTCONN}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        ov::Config   conf;
        RecordingTop top(conf);
        Result       a(conf, c.first), b(conf, c.second);
        top.set_down_context(&a);
        top.set_down_context(&b);
        EXPECT_EQ(c.expect, top.send("x")) << c.first << "," << c.second;
    }
}

// The single lower layer is taken on a short path: it must follow every link and unlink.
TEST(Protolay, SendDownFollowsLinkingAndUnlinking)
{
    ov::Config              conf;
    RecordingTop            top(conf);
    Result                  a(conf, EAGAIN), b(conf, 0);
    orv_testing::LogCapture logs;
    // The expected call counts are running totals. In the second step both layers are linked, so a
    // goes from 1 to 2 and b from 0 to 1, and the success of b does not hide the EAGAIN of a. The
    // step that swaps b for a without a send in between matters too: there is one lower layer
    // before and after, so a remembered pointer that was not refreshed would still reach b.
    struct Step {
        std::function<void()> change;
        int                   expect, a_calls, b_calls;
    } const steps[] = {
        {[&] { top.set_down_context(&a); }, EAGAIN, 1, 0},
        {[&] { top.set_down_context(&b); }, EAGAIN, 2, 1},
        {[&] { top.unset_down_context(&a); }, 0, 2, 2},
        {[&] { top.unset_down_context(&b); }, ENOTCONN, 2, 2},
        {[&] { top.set_down_context(&b); }, 0, 2, 3},
        {[&] { top.unset_down_context(&b); top.set_down_context(&a); }, EAGAIN, 3, 3},
        {[&] { top.unset_down_context(&a); }, ENOTCONN, 3, 3},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        steps[i].change();
        EXPECT_EQ(steps[i].expect, top.send("x")) << "step " << i;
        EXPECT_EQ(steps[i].a_calls, a.calls) << "step " << i;
        EXPECT_EQ(steps[i].b_calls, b.calls) << "step " << i;
    }
    // Two of the steps send with nothing linked, and each of them warns once.
    EXPECT_EQ(2u, logs.count(ov::LOG_WARN, "down context(s) not set"));
}

TEST(Protolay, SendDownWithoutLowerLayerWarns)
{
    ov::Config              conf;
    RecordingBottom         bottom(conf);
    orv_testing::LogCapture logs;
    Datagram                dg;
    // 107 is the Linux value of ENOTCONN, the result the previous test expects when no lower layer
    // is linked.
    EXPECT_EQ(107, bottom.send_down(dg, ProtoDownMeta()));
    std::ostringstream text;
    text << bottom.id() << " down context(s) not set";
    EXPECT_EQ(1u, logs.count(ov::LOG_WARN, text.str()));
}

TEST(Protolay, LowerLayerThatKeepsItsHeaderIsFatal)
{
    Stack3 s;
    // With the pop skipped, the datagram returns to the top 8 bytes of header longer than it was
    // sent, and that raises the exception.
    s.mid.leak_ = true;
    EXPECT_THROW(s.top.send("x"), ov::Exception);
    s.mid.leak_ = false;
}

TEST(Protolay, LinkingErrors)
{
    ov::Config      conf;
    RecordingTop    top(conf);
    RecordingBottom bottom(conf);
    // The cases share top and bottom, so their order matters: the two unlink cases need unlinked
    // layers, while the later ones leave links behind.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { top.unset_down_context(&bottom); }, "down context does not exist"},
        {[&] { bottom.unset_up_context(&top); }, "up context does not exist"},
        {[&] { top.set_down_context(&bottom); top.set_down_context(&bottom); }, "down context already exists"},
        {[&] { bottom.set_up_context(&top); bottom.set_up_context(&top); }, "up context already exists"},
    };
    for (const auto& c : cases) {
        try {
            c.first();
            // FAIL() returns from the test function, so a case that does not throw also ends the
            // remaining ones.
            FAIL() << c.second;
        } catch (const ov::Exception& e) {
            // Position 0 means the message must begin with this text; anything may follow it.
            EXPECT_EQ(0u, std::string(e.what()).find(c.second + " (FATAL)")) << e.what();
        }
    }
    // send_up without upper layers.
    RecordingBottom lone(conf);
    // Sending up with nobody above throws, unlike sending down with nobody below, which warns and
    // returns an error.
    try {
        lone.deliver(Datagram());
        FAIL();
    } catch (const ov::Exception& e) {
        std::ostringstream text;
        text << lone.id() << " up context(s) not set";
        EXPECT_EQ(0u, std::string(e.what()).find(text.str())) << e.what();
    }
    // A top layer takes nothing from above.
    Datagram dg;
    try {
        (void)top.handle_down(dg, ProtoDownMeta());
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("Toplay handle_down() called"));
    }
}

TEST(Toplay, RefusesABadConfigurationBeforeItExists)
{
    ov::Config conf;
    Conf::register_params(conf);
    EXPECT_NO_THROW(RecordingTop ok(conf));
    // The check happens in the constructor, so the value has to be in conf before the layer is
    // made. The construction before this line shows that the registered default passes.
    conf.set(Conf::SocketChecksum, "3");
    orv_testing::expect_error([&] { RecordingTop top(conf); }, EINVAL,
                              "Bad value '3' for 'socket.checksum': expected 0 (none), 1 (CRC-32) or 2");
}

TEST(Protolay, EvictionAlongTheStack)
{
    // Stamps come from this simulated clock: 1000 at the first eviction and 1500 after the
    // advance.
    orv_testing::SimTime clock(1000);
    Stack3               s;
    const UUID n(nullptr, 0);
    s.mid.evict(n);
    clock.advance(ov::datetime::Period(500));
    s.mid.evict(n); // the first stamp stays
    // Evicting again at 1500 does not renew the stamp. The call went down from mid, so the bottom
    // has the same stamp and the top has no entry.
    EXPECT_EQ(Date(1000), s.mid.evict_list().find(n)->second);
    EXPECT_EQ(Date(1000), s.bottom.evict_list().find(n)->second);
    EXPECT_TRUE(s.top.evict_list().empty());
    EXPECT_EQ(2u, s.bottom.evicted.size()); // the hook runs each time
    // The top's own list is empty here, yet the answer is true, because the question is passed
    // down and the bottom's list decides.
    EXPECT_TRUE(s.top.is_evicted(n));       // asked of the bottom

    s.top.evict(n);
    // The top had no entry until now, so it gets the current time, 1500.
    EXPECT_EQ(Date(1500), s.top.evict_list().find(n)->second);

    // unevict on the middle: it and below, not above.
    s.mid.unevict(n);
    EXPECT_TRUE(s.mid.evict_list().empty());
    EXPECT_TRUE(s.bottom.evict_list().empty());
    // Its own entry stays in the top's list, but the answer below is false because the bottom has
    // dropped the node.
    EXPECT_FALSE(s.top.evict_list().empty());
    EXPECT_FALSE(s.top.is_evicted(n));

    // unevict on the bottom alone: the middle still lists it, the answer is false.
    s.mid.evict(n);
    s.bottom.unevict(n);
    EXPECT_FALSE(s.mid.evict_list().empty());
    EXPECT_FALSE(s.top.is_evicted(n));
}

TEST(Protolay, StatusAddressAndStableView)
{
    Stack3     s;
    const UUID n(nullptr, 0);
    // Only the bottom can supply an address here, and the placeholder comes back while it has
    // none.
    EXPECT_EQ("(unknown)", s.top.get_address(n));
    s.bottom.addresses[n] = "tcp://10.0.0.1:4567";
    EXPECT_EQ("tcp://10.0.0.1:4567", s.top.get_address(n));

    ov::Status st;
    s.top.get_status(st);
    // The query walks the stack, but only mid inserts a key, so one entry is found.
    EXPECT_EQ(1u, st.size());

    View v(0, ViewId(V_REG, n, 1));
    v.add_member(n, 0);
    s.top.hand_down(v); // one level: reaches mid only
    EXPECT_TRUE(s.bottom.stable_views.empty());
    // This call hands the view to the layer below the caller, so starting at mid brings it to the
    // bottom.
    s.mid.set_stable_view(v);
    ASSERT_EQ(1u, s.bottom.stable_views.size());
    EXPECT_EQ(v, s.bottom.stable_views[0]);
}

TEST(Protostack, PopOfANonFrontLayerWarns)
{
    ov::Config              conf;
    RecordingTop            top(conf);
    RecordingBottom         bottom(conf);
    Protostack              stack;
    stack.push_proto(&bottom);
    stack.push_proto(&top);
    orv_testing::LogCapture logs;
    // The front is top, so this pop is refused with a warning and changes nothing: both layers
    // stay in the stack and linked, and the later pops in the right order still work.
    stack.pop_proto(&bottom);
    std::ostringstream text;
    text << "Protolay " << static_cast<const void*>(&bottom) << " is not protostack front";
    EXPECT_EQ(1u, logs.count(ov::LOG_WARN, text.str()));
    EXPECT_EQ(2u, stack.protos().size());
    EXPECT_EQ(1u, top.down_context().size());
    EXPECT_EQ(1u, bottom.up_context().size());
    stack.pop_proto(&top);
    stack.pop_proto(&bottom);
    EXPECT_TRUE(top.down_context().empty());
    EXPECT_TRUE(bottom.up_context().empty());
}

TEST(Protostack, TimersBottomFirstAndEarliest)
{
    {
        Stack3 s;
        EXPECT_EQ(Date::max(), s.stack.handle_timers());
        // Checked before the second run, since the log keeps growing with each call.
        EXPECT_EQ((test::TimerLog{"bottom", "mid", "top"}), s.log);
        // The earliest time is given to the middle layer, so neither the first nor the last result
        // of the walk would pass for the minimum of 300.
        s.mid.next_timer    = Date(300);
        s.bottom.next_timer = Date(500);
        s.top.next_timer    = Date(400);
        EXPECT_EQ(Date(300), s.stack.handle_timers());
    }
    Protostack empty;
    EXPECT_EQ(Date::max(), empty.handle_timers());
}

TEST(Protostack, SetParamReachesEveryLayer)
{
    ov::Config      conf;
    RecordingTop    top(conf);
    HeaderLayer     a(conf, 1), b(conf, 1);
    RecordingBottom bottom(conf);
    Protostack      stack;
    stack.push_proto(&bottom);
    stack.push_proto(&b);
    stack.push_proto(&a);
    stack.push_proto(&top);
    sync_param_cb_t cb;
    // The walk does not stop at the first layer that takes the key: a and b both count it.
    EXPECT_TRUE(stack.set_param("shared.key", "1", cb));
    EXPECT_EQ(1, a.params);
    EXPECT_EQ(1, b.params);
    ASSERT_TRUE(cb);
    cb();
    // Both layers wrote to the same cb, so running it reaches just one of them. The sum avoids
    // depending on which one that is.
    EXPECT_EQ(1, a.syncs + b.syncs);
    EXPECT_FALSE(stack.set_param("nobody.key", "1", cb));
    // The pops run from the top down, as each layer must be the front when it is popped. The casts
    // give the list a single element type.
    for (Protolay* p : {static_cast<Protolay*>(&top), static_cast<Protolay*>(&a),
                        static_cast<Protolay*>(&b), static_cast<Protolay*>(&bottom)}) {
        stack.pop_proto(p);
    }
}

TEST(Protostack, DispatchGoesToTheBottomLayer)
{
    Stack3 s;
    // Twelve bytes leave 4 for the top after mid skips its 8, which shows that the datagram
    // entered below mid. The error number travels up unchanged.
    Datagram dg(ov::Buffer(12, 'h'));
    int      token = 0;
    s.stack.dispatch(&token, dg, ProtoUpMeta(ENOTCONN));
    ASSERT_EQ(1u, s.top.ups.size());
    EXPECT_EQ(ENOTCONN, s.top.ups[0].err_no);
    EXPECT_EQ(4u, s.top.ups[0].payload.size());
    Protostack empty;
    empty.dispatch(&token, dg, ProtoUpMeta()); // dropped
}

TEST(Meta, UpMetaOwnsItsView)
{
    const UUID src(nullptr, 0);
    View*      v = new View(0, ViewId(V_PRIM, src, 4));
    v->add_member(src, 0);
    ProtoUpMeta um(src, ViewId(V_REG, src, 3), v, 5, O_SAFE, 42, 0);
    // Deleting the caller's view before reading um proves that the constructor made its own copy.
    // The copied meta in turn holds a separate but equal view.
    delete v;
    ASSERT_TRUE(um.has_view());
    EXPECT_EQ(1u, um.view().members().size());
    const ProtoUpMeta copy(um);
    EXPECT_NE(&um.view(), &copy.view());
    EXPECT_EQ(um.view(), copy.view());
    EXPECT_EQ(42, copy.to_seq());
    EXPECT_EQ(5, copy.user_type());

    // A default meta and one built from an error number differ: the default has user type 0xff and
    // sequence -1, the error form has 0 for both.
    const ProtoUpMeta def;
    EXPECT_EQ(0xff, def.user_type());
    EXPECT_EQ(O_DROP, def.order());
    EXPECT_EQ(-1, def.to_seq());
    EXPECT_FALSE(def.has_view());
    const ProtoUpMeta err(EPIPE);
    EXPECT_EQ(0, err.user_type());
    EXPECT_EQ(0, err.to_seq());
    EXPECT_EQ(EPIPE, err.err_no());
    EXPECT_EQ(ViewId(), err.source_view_id());

    const ProtoDownMeta dm;
    EXPECT_EQ(0xff, dm.user_type());
    // The default order going down is O_SAFE, whereas a default up meta has O_DROP.
    EXPECT_EQ(O_SAFE, dm.order());
    EXPECT_EQ(UUID::nil(), dm.target());
    const ProtoDownMeta to(src);
    EXPECT_EQ(src, to.target());
    EXPECT_EQ(0, to.segment());

    // Pins the numeric values at compile time, so renumbering the orders breaks the build.
    // O_LOCAL_CAUSAL is 8 and does not follow on from O_SAFE.
    static_assert(O_DROP == 0 && O_UNRELIABLE == 1 && O_FIFO == 2 && O_AGREED == 3 && O_SAFE == 4 &&
                      O_LOCAL_CAUSAL == 8,
                  "delivery orders");
}

// Overrides just enough to be instantiated, so the calls in the test below reach the base class's
// own versions.
class BareTransport : public Transport {
public:
    BareTransport(Protonet& pnet, const ov::URI& uri) : Transport(pnet, uri) {}
    size_t      mtu() const override { return 1000; }
    const UUID& uuid() const override { return uuid_; }
    int         handle_down(Datagram&, const ProtoDownMeta&) override { return 0; }
    void        handle_up(const void*, const Datagram&, const ProtoUpMeta&) override {}

private:
    UUID uuid_;
};

TEST(Transport, BaseOperations)
{
    ov::Config          conf;
    test::SimProtonet   pnet(conf);
    // Constructing directly does not check the scheme, so an arbitrary one works here and shows up
    // in the messages. Transport::create selects by scheme and refuses the same one with EINVAL.
    BareTransport       t(pnet, ov::URI("gmcast://host:1"));
    EXPECT_EQ(&conf, &t.pnet().conf());
    struct Case {
        std::function<void()> call;
        int                   err;
        std::string           text;
    } const cases[] = {
        {[&] { t.connect(); }, ENOTRECOVERABLE, "connect(start_prim) not supported"},
        {[&] { t.connect(true); }, ENOTRECOVERABLE, "connect(start_prim) not supported"},
        {[&] { t.close(UUID()); }, EOPNOTSUPP, "close(UUID) not supported by gmcast"},
        {[&] { t.handle_accept(nullptr); }, EOPNOTSUPP, "handle_accept() not supported bygmcast"},
        {[&] { t.handle_connect(); }, EOPNOTSUPP, "handle_connect() not supported bygmcast"},
        {[&] { (void)t.configured_listen_addr(); }, ENOTRECOVERABLE, "not supported"},
        {[&] { (void)Transport::create(pnet, ov::URI("gmcast://group")); }, EINVAL, "scheme 'gmcast' not supported"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            FAIL() << c.text;
        } catch (const ov::Exception& e) {
            EXPECT_EQ(c.err, e.get_errno()) << e.what();
            EXPECT_EQ(0u, std::string(e.what()).find(c.text)) << e.what();
        }
    }
    t.handle_stable_view(View()); // nothing
    // Closing with a bool is accepted by the base, while closing a given UUID throws.
    t.close(false);
}

TEST(Protonet, DistributesToRegisteredStacks)
{
    // The stacks are declared before pnet and so outlive it. This matters for b, which is still
    // registered when the test ends.
    Stack3            a, b;
    ov::Config        conf;
    test::SimProtonet pnet(conf);
    EXPECT_EQ(Date::max(), pnet.handle_timers());
    pnet.insert(&a.stack);
    pnet.insert(&b.stack);
    a.mid.next_timer = Date(700);
    b.mid.next_timer = Date(600);
    // The minimum is taken across stacks as well as layers: 600 from b wins over 700 from a.
    EXPECT_EQ(Date(600), pnet.handle_timers());

    Datagram dg(ov::Buffer(9, 'h'));
    int      token = 0;
    {
        // Each dispatch is made with a Critical on pnet in scope, and the inner block ends it
        // before the next call on pnet.
        Critical<> crit(pnet);
        pnet.dispatch(&token, dg, ProtoUpMeta());
    }
    EXPECT_EQ(1u, a.top.ups.size());
    EXPECT_EQ(1u, b.top.ups.size());

    sync_param_cb_t cb;
    EXPECT_TRUE(pnet.set_param("shared.key", "v", cb));
    EXPECT_EQ(1, a.mid.params);
    EXPECT_EQ(1, b.mid.params);

    pnet.erase(&a.stack);
    pnet.erase(&a.stack); // not registered: nothing
    {
        Critical<> crit(pnet);
        pnet.dispatch(&token, dg, ProtoUpMeta());
    }
    // After the erase the count of a stays at 1, while b receives the second datagram and reaches
    // 2.
    EXPECT_EQ(1u, a.top.ups.size());
    EXPECT_EQ(2u, b.top.ups.size());
    EXPECT_EQ(32768u, pnet.mtu());
}

// A framework key that no layer changes at run time: a good value is left to the caller
// as not taken, a bad one is refused as a bad value.
TEST(Protonet, UntakenKeyWithABadValueIsRefusedAsSuch)
{
    ov::Config        conf;
    // No stack is registered, so no layer can take or refuse a key, and the verdicts below come
    // from the protonet's own check.
    test::SimProtonet pnet(conf);
    sync_param_cb_t   cb;
    EXPECT_FALSE(pnet.set_param(Conf::SocketChecksum, "1", cb));
    orv_testing::expect_error([&] { (void)pnet.set_param(Conf::SocketChecksum, "7", cb); }, EINVAL,
                              "Bad value '7' for 'socket.checksum': expected 0 (none)");
    // A zero period is well formed but still refused as a value for this timeout.
    orv_testing::expect_error([&] { (void)pnet.set_param(Conf::PlenkPeerTimeout, "PT0S", cb); },
                              EINVAL, "Bad value 'PT0S' for 'plenk.peer_timeout'");
    // An unknown key has no rule to check its value against, so it is merely reported as not
    // taken.
    EXPECT_FALSE(pnet.set_param("nobody.key", "7", cb));
}

} // namespace
} // namespace tessel
