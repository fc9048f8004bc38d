// Settings of the primary-component layer: construction and write-back, run-time
// changes and their refusals, and waiting for a weight change (threaded).
#include "pc_proto.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "support/pc_vevs.hpp"

using namespace tessel;
using tessel::pc::Proto;
using tessel::test::PcNode;
using tessel::test::VirtualEvs;
using tessel::test::pc_uuid;

namespace {

const UUID A = pc_uuid(0x10), B = pc_uuid(0x20);

// A bootstraps alone and B then joins it. The function returns void because the ASSERT macros need
// that, and a failed one leaves only this helper, not the test that called it.
void form2(VirtualEvs& ev)
{
    ev.add(A);
    ev.add(B);
    ev.start(A, true);
    ev.change({{A}});
    ev.start(B, false);
    ev.change({{A, B}});
    ASSERT_EQ(Proto::S_PRIM, ev.node(A).pc.state());
    ASSERT_EQ(Proto::S_PRIM, ev.node(B).pc.state());
}

// Runs set_param and gives the error number, 0 when it returned, -1 for ov::NotFound.
int set(Proto& p, const std::string& key, const std::string& value, bool* taken = nullptr,
        std::string* text = nullptr)
{
    // The callback is dropped, so a weight change made through this helper is not waited for. On
    // an exception *taken keeps its old value, and *text is filled only for ov::Exception.
    sync_param_cb_t cb;
    try {
        const bool t = p.set_param(key, value, cb);
        if (taken) *taken = t;
        return 0;
    } catch (const ov::Exception& e) {
        if (text) *text = e.what();
        return e.get_errno();
    } catch (const ov::NotFound&) {
        return -1;
    }
}

} // namespace

TEST(PcParam, ConstructionReadsAndWritesBack)
{
    ov::Config conf;
    Conf::register_params(conf);
    EXPECT_EQ("PT20S", conf.get(Conf::PcLinger));
    // Only pc.ignore_quorum is given, yet ignore_sb comes out true as well: without a value of its
    // own it follows ignore_quorum. The values in effect, defaults included, are then written back
    // to the configuration.
    Proto p(conf, A, 3, ov::URI("pc://?pc.ignore_quorum=true&pc.weight=7"));
    EXPECT_TRUE(p.ignore_quorum());
    EXPECT_TRUE(p.ignore_sb());
    EXPECT_EQ("true", conf.get(Conf::PcIgnoreSb));
    EXPECT_EQ("true", conf.get(Conf::PcIgnoreQuorum));
    EXPECT_EQ("false", conf.get(Conf::PcNpvo));
    EXPECT_EQ("false", conf.get(Conf::PcChecksum));
    EXPECT_EQ("7", conf.get(Conf::PcWeight));
    EXPECT_EQ(Proto::S_CLOSED, p.state());
    // The node's own record exists from construction on, before any connect, and already carries
    // weight and segment. Its to_seq is -1 because no primary component has given it a number.
    const pc::Node& self = pc::NodeMap::value(p.instances().find_checked(A));
    EXPECT_EQ(7, self.weight());
    EXPECT_EQ(3, self.segment());
    EXPECT_EQ(-1, self.to_seq());

    ov::Config c2;
    Conf::register_params(c2);
    // An explicit pc.ignore_sb wins over the value it would take from pc.ignore_quorum.
    Proto q(c2, A, 0, ov::URI("pc://?pc.ignore_quorum=true&pc.ignore_sb=false"));
    EXPECT_FALSE(q.ignore_sb());
}

TEST(PcParam, WeightRangeAtConstruction)
{
    // These are the two nearest values outside the range, one on each side. 255 is refused
    // although it would fit in the record's 8 bit weight field.
    for (const char* w : {"255", "-1"}) {
        ov::Config conf;
        Conf::register_params(conf);
        try {
            Proto p(conf, A, 0, ov::URI(std::string("pc://?pc.weight=") + w));
            ADD_FAILURE() << w;
        } catch (const ov::Exception& e) {
            EXPECT_EQ(ERANGE, e.get_errno());
            EXPECT_NE(std::string::npos,
                      std::string(e.what()).find(std::string("parameter 'pc.weight' value ") + w +
                                                 " is out of range [0,255)"))
                << e.what();
        }
    }
}

TEST(PcParam, RunTimeChanges)
{
    VirtualEvs ev(20261226);
    form2(ev);
    Proto& a = ev.node(A).pc;
    struct Case {
        std::string key, value;
        int         err;
        const char* text;
    } cases[] = {
        {Conf::PcIgnoreSb, "yes", 0, nullptr},
        {Conf::PcIgnoreQuorum, "1", 0, nullptr},
        {Conf::PcIgnoreQuorum, "maybe", -1, nullptr},
        {Conf::PcWeight, "-1", ERANGE, "value -1 for 'pc.weight' out of range"},
        {Conf::PcWeight, "256", ERANGE, "out of range"},
        {Conf::PcWeight, "x", -1, nullptr},
        {Conf::PcNpvo, "true", EPERM, "can't change value for 'pc.npvo' during runtime"},
        {Conf::PcRecovery, "false", EPERM, "can't change value for 'pc.recovery' during runtime"},
        {Conf::PcLinger, "PT1S", EPERM, "during runtime"},
        {Conf::PcChecksum, "true", EPERM, "during runtime"},
    };
    // An expected -1 means that the value could not be parsed, ERANGE that it parsed but lies out
    // of range, and EPERM that the setting is fixed at construction. The rows share one node, so
    // later checks see what the accepted rows left behind.
    for (const Case& c : cases) {
        std::string text;
        bool        taken = false;
        EXPECT_EQ(c.err, set(a, c.key, c.value, &taken, &text)) << c.key << "=" << c.value;
        if (c.text) {
            EXPECT_NE(std::string::npos, text.find(c.text)) << text;
        }
        if (c.err == 0) {
            EXPECT_TRUE(taken);
        }
    }
    EXPECT_TRUE(a.ignore_sb());
    EXPECT_TRUE(a.ignore_quorum());
    // The configuration keeps the text as it was given, "1" and not "true". The refused "maybe"
    // came after it and must not have overwritten it.
    EXPECT_EQ("1", ev.node(A).conf.get(Conf::PcIgnoreQuorum));
    // It starts as true so that the false below can only come from the call. A key of another
    // layer is reported as not taken instead of being an error.
    bool taken = true;
    EXPECT_EQ(0, set(a, "evs.other_layer", "1", &taken));
    EXPECT_FALSE(taken);

    // Bootstrap outside NON_PRIM only logs.
    orv_testing::LogCapture logs;
    EXPECT_EQ(0, set(a, Conf::PcBootstrap, "yes", &taken));
    EXPECT_TRUE(taken);
    EXPECT_TRUE(logs.contains("ignoring 'pc.bootstrap' in state PRIM"));
}

TEST(PcParam, WeightOnlyInPrimAndBootstrapInNonPrim)
{
    VirtualEvs ev(20261226);
    form2(ev);
    // One node of two is exactly half, which is no majority, so both sides become non-primary.
    ev.change({{A}, {B}});
    Proto& a = ev.node(A).pc;
    ASSERT_EQ(Proto::S_NON_PRIM, a.state());
    std::string text;
    EXPECT_EQ(EAGAIN, set(a, Conf::PcWeight, "3", nullptr, &text));
    EXPECT_NE(std::string::npos, text.find("can't change weightm: state not S_PRIM, retry again"));

    // A bootstrap install makes the lone node primary; a refused one is EPERM.
    ev.node(B).bottom.result = ENOTCONN;
    // The lower layer's ENOTCONN does not reach the caller as such: a bootstrap whose install
    // cannot be passed down is reported as EPERM.
    EXPECT_EQ(EPERM, set(ev.node(B).pc, Conf::PcBootstrap, "1"));
    EXPECT_EQ(0, set(a, Conf::PcBootstrap, "yes"));
    ev.settle();
    EXPECT_EQ(Proto::S_PRIM, a.state());
    EXPECT_TRUE(ev.node(A).top.ups.back().view.is_bootstrap());
}

// A bootstrap request is a yes or no: "no" leaves a non-primary node non-primary, and a
// value that is neither is refused with the reason, before the state is looked at.
TEST(PcParam, BootstrapValueIsRead)
{
    struct Case {
        const char* value;
        int         err;
        bool        prim; // a primary component afterwards
    };
    // The rows share one group and each needs a non-primary start, so "true", which makes A
    // primary, has to stay last. "yes " with its trailing space shows that the value is not
    // trimmed.
    const Case cases[] = {
        {"no", 0, false},      {"0", 0, false},      {"false", 0, false}, {"off", 0, false},
        {"maybe", EINVAL, false}, {"", EINVAL, false}, {"yes ", EINVAL, false},
        {"true", 0, true},
    };
    VirtualEvs ev(20261228);
    form2(ev);
    ev.change({{A}, {B}});
    Proto& a = ev.node(A).pc;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("pc.bootstrap=") + c.value);
        ASSERT_EQ(Proto::S_NON_PRIM, a.state());
        orv_testing::LogCapture logs;
        std::string             text;
        EXPECT_EQ(c.err, set(a, Conf::PcBootstrap, c.value, nullptr, &text));
        // Pending messages are handled before the state is read. Otherwise an install sent by
        // mistake for "no" would still be on its way and the check would pass.
        ev.settle();
        EXPECT_EQ(c.prim ? Proto::S_PRIM : Proto::S_NON_PRIM, a.state());
        if (c.err != 0) {
            EXPECT_EQ(0u, text.find(std::string("Bad value '") + c.value +
                                    "' for 'pc.bootstrap': expected yes or no"))
                << text;
        } else if (!c.prim) {
            EXPECT_TRUE(logs.contains(std::string("'pc.bootstrap' is '") + c.value +
                                      "': not bootstrapping"));
        }
    }
    // In a primary component the value is still judged first.
    EXPECT_EQ(EINVAL, set(a, Conf::PcBootstrap, "maybe"));
}

TEST(PcParam, WeightChangeReachesEveryMember)
{
    VirtualEvs ev(20261226);
    form2(ev);
    Proto& a = ev.node(A).pc;
    sync_param_cb_t cb;
    // The change travels as an install message. set_param only sends it and hands back a callback
    // that waits, so the configuration still shows the old weight until the node handles its own
    // install.
    ASSERT_TRUE(a.set_param(Conf::PcWeight, "5", cb));
    ASSERT_TRUE(static_cast<bool>(cb));
    EXPECT_EQ("1", ev.node(A).conf.get(Conf::PcWeight)); // until the install is handled
    ev.settle();
    cb(); // returns at once: the own install was handled
    for (const UUID& u : {A, B}) {
        EXPECT_EQ(5, pc::NodeMap::value(ev.node(u).pc.instances().find_checked(A)).weight()) << u;
    }
    EXPECT_EQ("5", ev.node(A).conf.get(Conf::PcWeight));
    // A's new weight 5 plus B's default of 1, computed at B, shows that the other member counts
    // with the new value too.
    EXPECT_EQ(6, ev.node(B).pc.cluster_weight());

    // A refused install keeps the weight the group knows.
    ev.node(A).bottom.result = EAGAIN;
    sync_param_cb_t cb2;
    // When the pass-down fails, nothing may stay marked as pending, or the sync_param() call below
    // would wait for an install that is never coming and the test would hang.
    EXPECT_THROW(a.set_param(Conf::PcWeight, "9", cb2), ov::Exception);
    EXPECT_EQ(5, a.weight());
    cb2 = [&a]() { a.sync_param(); };
    cb2(); // nothing pending
}

TEST(PcParam, SyncParamReleasedByOwnInstallOrClose)
{
    for (bool close : {false, true}) {
        VirtualEvs ev(20261226);
        form2(ev);
        Proto& a = ev.node(A).pc;
        sync_param_cb_t cb;
        ASSERT_TRUE(a.set_param(Conf::PcWeight, "4", cb));
        // The thread may reach the wait before or after the install or the close, and both orders
        // must end. It uses cb by reference, so join() has to come before cb goes out of scope.
        std::thread waiter([&cb]() { cb(); });
        if (close) {
            ev.leave(A); // the install never comes back
            EXPECT_EQ(Proto::S_CLOSED, a.state());
        } else {
            ev.settle();
        }
        waiter.join();
        if (!close) {
            // Checked only without a close, because a node that closed first has not handled the
            // install that writes the new weight.
            EXPECT_EQ("4", ev.node(A).conf.get(Conf::PcWeight));
        }
    }
}
