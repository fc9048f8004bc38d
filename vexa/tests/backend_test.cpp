// Component messages, the backend registry, the dummy backend and the test bus.

#include "vexa_backend.hpp"
#include "vexa_comp_msg.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "ov_date.hpp"
#include "support/test_bus.hpp"

namespace {

// Exercises a group communication backend from the bottom up. Component messages are built,
// filled, copied and validated as raw bytes, then the registry picks a backend by URI scheme and
// fills a table of function pointers. The dummy fixture drives one such table, which delivers its
// own sends back to it, and the bus fixture drives several tables on one shared bus. In both, a
// component message comes before the data, so the tests take it off the queue before they look at
// payloads.
const char* const ID_A = "6b7c2a9e-1f3d-11ef-8000-0242ac120002";
const char* const ID_B = "6b7c2a9e-1f3d-11ef-8000-0242ac120003";

struct CompFree {
    void operator()(vexa_comp_msg* m) const { vexa_comp_msg_delete(m); }
};
using Comp = std::unique_ptr<vexa_comp_msg, CompFree>;

TEST(CompMsg, SizesAndFields)
{
    Comp const leave(vexa_comp_msg_leave(103));
    ASSERT_TRUE(leave);
    // A message without members takes 56 bytes and each member adds 38, so the three-member
    // message below is 56 + 3 * 38 = 170.
    EXPECT_EQ(56u, vexa_comp_msg_size(leave.get()));
    EXPECT_EQ(-1, vexa_comp_msg_self(leave.get()));
    EXPECT_EQ(0, vexa_comp_msg_num(leave.get()));
    EXPECT_FALSE(vexa_comp_msg_primary(leave.get()));
    EXPECT_FALSE(vexa_comp_msg_bootstrap(leave.get()));
    EXPECT_EQ(103, vexa_comp_msg_error(leave.get()));

    Comp const three(vexa_comp_msg_new(true, true, 2, 3, 0));
    EXPECT_EQ(170u, vexa_comp_msg_size(three.get()));
    EXPECT_TRUE(vexa_comp_msg_primary(three.get()));
    EXPECT_TRUE(vexa_comp_msg_bootstrap(three.get()));
    EXPECT_EQ(nullptr, vexa_comp_msg_member(three.get(), -1));
    EXPECT_EQ(nullptr, vexa_comp_msg_member(three.get(), 3));
}

TEST(CompMsg, AddAndLookUp)
{
    Comp const  m(vexa_comp_msg_new(true, false, 0, 2, 0));
    // The id field is 37 bytes with its terminator, so 36 characters is the longest id that fits
    // and 37 is one too many.
    std::string long_id(37, 'x');
    EXPECT_EQ(-ENAMETOOLONG, vexa_comp_msg_add(m.get(), long_id.c_str(), 0));
    EXPECT_EQ(-EINVAL, vexa_comp_msg_add(m.get(), "", 0));
    // The two refused ids took no slot: the first good one still gets index 0.
    EXPECT_EQ(0, vexa_comp_msg_add(m.get(), ID_A, 1));
    EXPECT_EQ(-ENOTUNIQ, vexa_comp_msg_add(m.get(), ID_A, 1));
    EXPECT_EQ(1, vexa_comp_msg_add(m.get(), ID_B, 7));
    // Both slots are taken by now, so a full message answers -1, not an errno value.
    EXPECT_EQ(-1, vexa_comp_msg_add(m.get(), "c", 0));
    EXPECT_EQ(1, vexa_comp_msg_idx(m.get(), ID_B));
    EXPECT_EQ(-1, vexa_comp_msg_idx(m.get(), "nobody"));
    EXPECT_EQ(-1, vexa_comp_msg_idx(m.get(), long_id.c_str()));
    const vexa_comp_memb* const b = vexa_comp_msg_member(m.get(), 1);
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ(ID_B, b->id);
    // The byte after the 37-byte id field holds the last argument of the add call.
    EXPECT_EQ(7, reinterpret_cast<const uint8_t*>(b)[37]);

    // A leave message has room for no member, so even the first add finds it full.
    Comp const none(vexa_comp_msg_leave(0));
    EXPECT_EQ(-1, vexa_comp_msg_add(none.get(), ID_A, 0));

    Comp const copy(vexa_comp_msg_copy(m.get()));
    // The comparison covers the full size, unused bytes included, so a copy made field by field
    // could fail here.
    EXPECT_EQ(0, std::memcmp(m.get(), copy.get(), vexa_comp_msg_size(m.get())));
}

TEST(CompMsg, CheckRefusesMalformedBytes)
{
    Comp const m(vexa_comp_msg_new(true, false, 1, 2, 0));
    ASSERT_EQ(0, vexa_comp_msg_add(m.get(), ID_A, 0));
    ASSERT_EQ(1, vexa_comp_msg_add(m.get(), ID_B, 0));
    size_t const               size = vexa_comp_msg_size(m.get());
    std::vector<uint8_t> const good(reinterpret_cast<const uint8_t*>(m.get()),
                                    reinterpret_cast<const uint8_t*>(m.get()) + size);
    orv_testing::LogCapture log;
    EXPECT_EQ(0, vexa_comp_msg_check(good.data(), good.size()));
    Comp const leave(vexa_comp_msg_leave(103));
    EXPECT_EQ(0, vexa_comp_msg_check(leave.get(), 56));

    // One damaged message: `value` is written at `offset` of a good one, and `len` is the length
    // the check is told.
    struct Case {
        const char* what;
        size_t      len;
        size_t      offset;
        int32_t     value;
    };
    // The first two cases write the own index that is already there, 1, so only the length is
    // wrong: with two members the size is 56 + 2 * 38 = 132, and 132 - 38 = 94 no longer matches
    // the count. The later cases keep the length and damage one field.
    Case const cases[] = {
        {"55 bytes", 55, 0, 1},
        {"one record short", size - 38, 0, 1},
        {"own index = members", size, 0, 2},
        {"own index -2", size, 0, -2},
        {"negative count", size, 4, -1},
        {"huge count", size, 4, 0x7fffffff},
        {"flag byte not boolean", size, 8, 2},
        {"negative error", size, 12, -1},
        {"error INT_MIN", size, 12, INT32_MIN},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        // The flag is a single byte; a four-byte copy would overwrite its neighbours too, and the
        // refusal could then come from one of them.
        if (c.offset == 8) bad[8] = static_cast<uint8_t>(c.value);
        else std::memcpy(bad.data() + c.offset, &c.value, 4);
        EXPECT_EQ(-EBADMSG, vexa_comp_msg_check(bad.data(), c.len)) << c.what;
    }
    std::vector<uint8_t> unterminated = good;
    // Records start at byte 16, so 16 + 38 is the second member's id. Filling all 37 bytes leaves
    // no terminator inside the field.
    std::memset(unterminated.data() + 16 + 38, 'x', 37);
    EXPECT_EQ(-EBADMSG, vexa_comp_msg_check(unterminated.data(), unterminated.size()));
    // Zeroed bytes with own index -1 have the shape of a leave message; setting the primary flag
    // is what contradicts it.
    std::vector<uint8_t> primary_leave(56, 0);
    int32_t const        minus_one = -1;
    std::memcpy(primary_leave.data(), &minus_one, 4);
    primary_leave[8] = 1;
    EXPECT_EQ(-EBADMSG, vexa_comp_msg_check(primary_leave.data(), 56));
}

TEST(Registry, SchemesAndErrors)
{
    orv_testing::LogCapture log;
    vexa_backend            b{};
    // Without "://" the string is not a URI at all, which is a different error from a well-formed
    // URI with an unknown scheme.
    EXPECT_EQ(-EINVAL, vexa_backend_init(&b, "tessel:x", nullptr));
    EXPECT_TRUE(log.contains("Invalid backend URI: tessel:x"));
    EXPECT_EQ(-ESOCKTNOSUPPORT, vexa_backend_init(&b, "tess://", nullptr));
    EXPECT_TRUE(log.contains("Backend not supported: tess://"));
    // Together with "tess" above this shows that a scheme must match whole: neither a prefix of a
    // known name nor a longer name will do.
    EXPECT_EQ(-ESOCKTNOSUPPORT, vexa_backend_init(&b, "dummyx://", nullptr));
    EXPECT_EQ(nullptr, b.send); // untouched
    EXPECT_EQ(-EINVAL, vexa_backend_init(&b, "tessel://10.0.0.1:4567", nullptr));
    EXPECT_TRUE(log.contains("Null config object passed to constructor."));
    EXPECT_EQ(1, vexa_backend_register(nullptr)); // no registry to add the keys to

    EXPECT_EQ(-EEXIST, vexa_backend_add("dummy", vexa_dummy_create));
    // The name counts as taken for an add, yet a remove does not find it: the built-in backend is
    // not among the entries that can be removed.
    EXPECT_EQ(-ENOENT, vexa_backend_remove("dummy"));
}

// A dummy backend over its test: created, opened and, at the end, destroyed.
class Dummy : public ::testing::Test {
protected:
    // An ASSERT here returns from this helper only. `opened` is set last, so TearDown destroys the
    // table only after both init and open succeeded.
    void open(const char* url = "dummy://")
    {
        ASSERT_EQ(0, vexa_backend_init(&be, url, nullptr));
        ASSERT_EQ(0, be.open(&be, "group", true));
        opened = true;
    }
    void TearDown() override
    {
        if (opened) {
            EXPECT_EQ(0, be.destroy(&be));
        }
    }
    // Buffer pointer and length are set again on each call because a test may resize `buf`, which
    // can move its storage. The deadline is an absolute time in nanoseconds; by default the call
    // waits without limit.
    ssize_t recv(long long deadline = VEXA_TIME_ETERNITY)
    {
        msg.buf     = buf.data();
        msg.buf_len = static_cast<int>(buf.size());
        return be.recv(&be, &msg, deadline);
    }

    vexa_backend         be{};
    bool                 opened = false;
    std::vector<uint8_t> buf    = std::vector<uint8_t>(1024);
    vexa_recv_msg        msg{};
};

TEST_F(Dummy, ComponentFirstThenEchoThenLeave)
{
    open();
    EXPECT_STREQ("dummy", be.name);
    ASSERT_EQ(56 + 38, recv());
    EXPECT_EQ(VEXA_MSG_COMPONENT, msg.type);
    ASSERT_EQ(0, vexa_comp_msg_check(buf.data(), 94));
    const vexa_comp_msg* const comp = reinterpret_cast<const vexa_comp_msg*>(buf.data());
    EXPECT_TRUE(vexa_comp_msg_primary(comp));
    EXPECT_FALSE(vexa_comp_msg_bootstrap(comp));
    EXPECT_EQ(0, vexa_comp_msg_self(comp));
    EXPECT_EQ(36u, std::strlen(vexa_comp_msg_member(comp, 0)->id));

    EXPECT_EQ(5, be.send(&be, "hello", 5, VEXA_MSG_LAST));
    ASSERT_EQ(5, recv());
    EXPECT_EQ(VEXA_MSG_LAST, msg.type);
    EXPECT_EQ(0, msg.sender_idx);
    EXPECT_EQ(0, std::memcmp("hello", buf.data(), 5));

    // Closing refuses further sends but leaves the queue readable: the 56-byte leave message is
    // still delivered, and only after it does recv report -ENOTCONN instead of waiting.
    EXPECT_EQ(0, be.close(&be));
    EXPECT_EQ(-ENOTCONN, be.send(&be, "x", 1, VEXA_MSG_LAST));
    ASSERT_EQ(56, recv());
    EXPECT_EQ(-1, vexa_comp_msg_self(reinterpret_cast<const vexa_comp_msg*>(buf.data())));
    EXPECT_EQ(-ENOTCONN, recv()); // nothing more will come
    EXPECT_EQ(-EBADFD, be.close(&be));
    EXPECT_EQ(1, be.param_set(&be, "k", "v"));
    EXPECT_EQ(nullptr, be.param_get(&be, "k"));
}

TEST_F(Dummy, OversizedMessageStaysQueued)
{
    open();
    ASSERT_GT(recv(), 0);
    std::vector<uint8_t> big(3000, 'z');
    ASSERT_EQ(3000, be.send(&be, big.data(), big.size(), VEXA_MSG_STATE_MSG));
    // The buffer holds 1024 bytes, so recv returns the length it needs, 3000, and keeps the
    // message. A caller has to compare the result with its buffer size before using the bytes.
    EXPECT_EQ(3000, recv());
    EXPECT_EQ(3000, recv()); // still there
    buf.resize(3000);
    EXPECT_EQ(3000, recv());
    EXPECT_EQ(big, buf);
    // Deadline 0 is long past, so this returns at once and shows that the message left the queue
    // when it finally fitted.
    EXPECT_EQ(-ETIMEDOUT, recv(0));
}

TEST_F(Dummy, DeadlineIsHonoured)
{
    open();
    ASSERT_GT(recv(), 0);
    long long const now = ov::datetime::Date::calendar().get_utc();
    EXPECT_EQ(-ETIMEDOUT, recv(now - 1));
    EXPECT_EQ(-ETIMEDOUT, recv(now + 20000000)); // 20 ms from now
    EXPECT_GE(ov::datetime::Date::calendar().get_utc(), now + 20000000);
}

TEST_F(Dummy, WaitingReceiverIsWokenBySend)
{
    open();
    ASSERT_GT(recv(), 0);
    ssize_t     got = 0;
    // The send may run before or after the receiver starts to wait; the result is the same. `got`
    // and `msg` are written by the receiver thread, so they are read only after the join.
    std::thread receiver([&] { got = recv(); });
    EXPECT_EQ(4, be.send(&be, "ping", 4, VEXA_MSG_SYNC));
    receiver.join();
    EXPECT_EQ(4, got);
    EXPECT_EQ(VEXA_MSG_SYNC, msg.type);
}

TEST_F(Dummy, MsgSizeOption)
{
    open("dummy://?msg_size=100");
    ASSERT_GT(recv(), 0);
    // The answer is the smaller of the wish and the configured limit: 65536 gives 100, and 50
    // stays 50.
    EXPECT_EQ(100, be.msg_size(&be, 65536));
    EXPECT_EQ(50, be.msg_size(&be, 50));
    std::vector<uint8_t> big(150, 'a');
    // An action may be taken in part: 100 of the 150 bytes go and the caller would send the rest.
    // A state message cannot be split this way, so it is refused whole.
    EXPECT_EQ(100, be.send(&be, big.data(), big.size(), VEXA_MSG_ACTION));
    EXPECT_EQ(-EMSGSIZE, be.send(&be, big.data(), big.size(), VEXA_MSG_STATE_MSG));
    EXPECT_EQ(100, recv());
}

TEST(DummyOptions, BadOptionsAreRefused)
{
    orv_testing::LogCapture log;
    // A zero size, trailing characters after the number and an unknown option each fail the init.
    for (const char* url : {"dummy://?msg_size=0", "dummy://?msg_size=12x", "dummy://?size=1"}) {
        vexa_backend b{};
        EXPECT_EQ(-EINVAL, vexa_backend_init(&b, url, nullptr)) << url;
    }
}

// Members of one bus, each with its own backend table.
class BusTest : public ::testing::Test {
protected:
    struct Node {
        vexa_backend         be{};
        std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
        vexa_recv_msg        msg{};
    };

    // The first use of a name creates, initialises and opens its node; a null `send` marks a table
    // not yet set up. References stay valid while other nodes are added, because a std::map does
    // not move its elements.
    Node& node(const std::string& name)
    {
        Node& n = nodes[name];
        if (n.be.send == nullptr) {
            EXPECT_EQ(0, vexa_backend_init(&n.be, bus.url(name).c_str(), nullptr));
            EXPECT_EQ(0, n.be.open(&n.be, "g", false));
        }
        return n;
    }
    // The next message of `name`, which must be there already.
    vexa_recv_msg& next(const std::string& name)
    {
        Node& n      = node(name);
        n.msg.buf    = n.buf.data();
        n.msg.buf_len = static_cast<int>(n.buf.size());
        // Deadline 0 makes a missing message fail the test instead of blocking it.
        EXPECT_GE(n.be.recv(&n.be, &n.msg, 0), 0) << name;
        return n.msg;
    }
    // Reads what the last `next` for this name left in the buffer, so `next` has to be called
    // first.
    std::string payload(const std::string& name)
    {
        Node& n = node(name);
        return std::string(reinterpret_cast<const char*>(n.buf.data()), static_cast<size_t>(n.msg.size));
    }
    void TearDown() override
    {
        for (auto& kv : nodes) kv.second.be.destroy(&kv.second.be);
    }

    // Declared before `nodes`, hence destroyed after them.
    vexa_test::Bus              bus;
    std::map<std::string, Node> nodes;
};

TEST_F(BusTest, OneOrderForEveryMember)
{
    node("a"), node("b"), node("c");
    bus.view({"a", "b", "c"});
    for (const char* m : {"a", "b", "c"}) {
        ASSERT_EQ(VEXA_MSG_COMPONENT, next(m).type);
        // Members are numbered in the order the view lists them, so index 0 is "a" in everybody's
        // message.
        EXPECT_EQ(bus.id("a"), vexa_comp_msg_member(reinterpret_cast<const vexa_comp_msg*>(node(m).buf.data()), 0)->id);
    }
    // c sends first, so every member, the senders included, must see index 2 before index 0.
    EXPECT_EQ(2, node("c").be.send(&node("c").be, "c1", 2, VEXA_MSG_ACTION));
    EXPECT_EQ(2, node("a").be.send(&node("a").be, "a1", 2, VEXA_MSG_ACTION));
    for (const char* m : {"a", "b", "c"}) {
        EXPECT_EQ(2, next(m).sender_idx);
        EXPECT_EQ("c1", payload(m));
        EXPECT_EQ(0, next(m).sender_idx);
        EXPECT_EQ("a1", payload(m));
    }
}

TEST_F(BusTest, PartitionMergeKillAndFaults)
{
    node("a"), node("b"), node("c");
    bus.view({"a", "b"});
    bus.view({"c"}, false);
    // Takes each member's component message, so that the queue counts below cover data only.
    for (const char* m : {"a", "b", "c"}) next(m);
    node("c").be.send(&node("c").be, "alone", 5, VEXA_MSG_LAST);
    EXPECT_EQ(0u, bus.queued("a"));
    EXPECT_EQ(1u, bus.queued("c"));
    next("c");

    bus.view({"a", "b", "c"}); // merge
    for (const char* m : {"a", "b", "c"}) EXPECT_EQ(VEXA_MSG_COMPONENT, next(m).type);

    bus.eagain("b", 2);
    EXPECT_EQ(-EAGAIN, node("b").be.send(&node("b").be, "x", 1, VEXA_MSG_LAST));
    EXPECT_EQ(-EAGAIN, node("b").be.send(&node("b").be, "x", 1, VEXA_MSG_LAST));
    // One send of b takes 3 of its 8 bytes, "fra"; the send after it goes through whole.
    bus.partial_take("b", 3);
    EXPECT_EQ(3, node("b").be.send(&node("b").be, "fragment", 8, VEXA_MSG_ACTION));
    EXPECT_EQ(8, node("b").be.send(&node("b").be, "lastlast", 8, VEXA_MSG_LAST));
    bus.duplicate_next("a");
    node("a").be.send(&node("a").be, "dup", 3, VEXA_MSG_ACTION);
    bus.inject("c", VEXA_MSG_STATE_UUID, "0123456789abcdef", 16);
    for (const char* m : {"a", "b", "c"}) {
        // The comma operator runs `next` before `payload`, which reads the buffer that `next`
        // filled.
        EXPECT_EQ("fra", (next(m), payload(m)));
        EXPECT_EQ("lastlast", (next(m), payload(m)));
        EXPECT_EQ("dup", (next(m), payload(m)));
        EXPECT_EQ("dup", (next(m), payload(m)));
        EXPECT_EQ(VEXA_MSG_STATE_UUID, next(m).type);
        // The injected message carries c's index although c never called send for it.
        EXPECT_EQ(2, node(m).msg.sender_idx);
    }

    bus.kill("c");
    EXPECT_EQ(-ENOTCONN, node("c").be.send(&node("c").be, "x", 1, VEXA_MSG_LAST));
    bus.error_leave("b", 103);
    ASSERT_EQ(56, next("b").size);
    EXPECT_EQ(103, vexa_comp_msg_error(reinterpret_cast<const vexa_comp_msg*>(node("b").buf.data())));
    node("a").be.send(&node("a").be, "x", 1, VEXA_MSG_LAST);
    EXPECT_EQ(1u, bus.queued("a")); // until the next view, a is alone in its component
    EXPECT_EQ(0u, bus.queued("b"));
}

} // namespace
