// Two service cores on the test bus, driven message by message from the test thread:
// whatever the group does around an action, every member gives it the same seqno or
// none, and every later action too.

#include "vexa_core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.hpp"
#include "support/fake_cache.hpp"
#include "support/test_bus.hpp"
#include "vexa_cache.hpp"
#include "wait_until.hpp"

namespace {

using orv_testing::wait_until;

// (seqno, payload) of every numbered write set a member delivered, in delivery order.
typedef std::vector<std::pair<vexa_seqno_t, std::vector<uint8_t>>> Numbered;

struct Member {
    std::string  name;
    vexa_core_t* core = nullptr;
    Numbered     numbered;
    std::vector<vexa_seqno_t> refused; // ids (<= 0) of own write sets not numbered
};

class TwoCores : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg_ = ov_config_create();
        for (const char* n : {"a", "b"}) {
            Member m;
            m.name = n;
            m.core = vexa_core_create(cfg_, cache_.handle(), n, "addr", 1, 1);
            ASSERT_NE(nullptr, m.core);
            ASSERT_EQ(0, vexa_core_open(m.core, "chan", bus_.url(n).c_str(), false));
            members_.push_back(m);
        }
        // a founds the group alone; b joins it (b's own actions are not numbered, a's
        // are, on both).
        bus_.view({"a"});
        pump();
        ASSERT_EQ(CORE_PRIMARY, a().core->state.load());
        bus_.view({"a", "b"});
        pump();
        ASSERT_TRUE(primary());
        ASSERT_EQ(100, vexa_core_set_pkt_size(a().core, 120));
    }
    void TearDown() override
    {
        for (Member& m : members_) {
            if (m.core->state.load() != CORE_CLOSED) {
                EXPECT_EQ(0, vexa_core_close(m.core));
            }
        }
        pump();
        for (Member& m : members_) EXPECT_EQ(0, vexa_core_destroy(m.core));
        ov_config_destroy(cfg_);
        EXPECT_EQ(0u, cache_.outstanding());
    }
    Member& a() { return members_[0]; }
    Member& b() { return members_[1]; }
    bool    primary()
    {
        for (Member& m : members_) {
            if (m.core->state.load() != CORE_PRIMARY) return false;
        }
        return true;
    }
    // Lets every member take what is queued for it, until nothing is left.
    void pump()
    {
        for (bool more = true; more;) {
            more = false;
            for (Member& m : members_) {
                for (;;) {
                    vexa_act_rcvd r;
                    ssize_t const n = vexa_core_recv(m.core, &r, 0); // nothing queued: -ETIMEDOUT
                    if (n <= 0) break;
                    more = true;
                    take(m, r);
                }
            }
        }
    }
    void take(Member& m, const vexa_act_rcvd& r)
    {
        if (r.act.type == VEXA_ACT_TORDERED) {
            const uint8_t* const p = static_cast<const uint8_t*>(r.act.buf);
            if (r.id > 0) {
                m.numbered.emplace_back(r.id, std::vector<uint8_t>(p, p + r.act.buf_len));
            } else {
                m.refused.push_back(r.id);
            }
            vexa_cache_free(cache_.handle(), r.act.buf);
        } else {
            free(const_cast<void*>(r.act.buf)); // configuration actions
        }
    }

    vexa_test::FakeCache cache_;
    vexa_test::Bus       bus_;
    ov_config_t*         cfg_ = nullptr;
    std::vector<Member>  members_;
};

std::vector<uint8_t> payload(size_t n, uint8_t tag)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(tag + i * 13);
    return v;
}

// An own action of three fragments sent across a new primary component of the same
// members: its fragments fall before the component, during its state exchange, or
// after it, in every split.  Whether it is numbered or not, both members agree on it and
// on the action after it.
TEST_F(TwoCores, AnActionAcrossAStateExchangeIsNumberedAlikeOrNowhere)
{
    struct Case {
        int  before, during; // fragments before the component, during the exchange
        bool numbered;       // the rest follow the exchange
    } const cases[] = {
        {0, 0, true},  {0, 1, false}, {0, 2, false}, {0, 3, false}, {1, 0, false},
        {1, 1, false}, {1, 2, false}, {2, 0, false}, {3, 0, true},
    };
    orv_testing::LogCapture log;
    uint8_t                 tag = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE("fragments before " + std::to_string(c.before) + ", during " +
                     std::to_string(c.during));
        for (Member& m : members_) {
            m.numbered.clear();
            m.refused.clear();
        }
        std::vector<uint8_t> const big = payload(250, tag++);
        ov_buf const               vec{big.data(), static_cast<ssize_t>(big.size())};
        int const                  sent0 = bus_.actions_sent("a");

        bus_.block_actions("a", c.before);
        std::atomic<ssize_t> res{0};
        std::thread          sender([&] { res.store(vexa_core_send(a().core, &vec, 250, VEXA_ACT_TORDERED)); });
        EXPECT_TRUE(wait_until([&] { return bus_.actions_sent("a") == sent0 + c.before; }));
        bus_.view({"a", "b"});
        // The fragments sent now follow the component: a's core has not seen it yet.
        bus_.block_actions("a", c.during);
        EXPECT_TRUE(wait_until([&] { return bus_.actions_sent("a") == sent0 + c.before + c.during; }));
        pump();
        EXPECT_TRUE(primary());
        bus_.unblock_actions("a");
        EXPECT_TRUE(wait_until([&] { return res.load() != 0; }));
        sender.join();
        EXPECT_EQ(250, res.load());
        pump();

        std::vector<uint8_t> const small = payload(50, tag++);
        ov_buf const               one{small.data(), 50};
        ASSERT_EQ(50, vexa_core_send(a().core, &one, 50, VEXA_ACT_TORDERED));
        pump();

        EXPECT_EQ(a().numbered, b().numbered);
        ASSERT_FALSE(a().numbered.empty());
        EXPECT_EQ(small, a().numbered.back().second);
        EXPECT_EQ(c.numbered ? 2u : 1u, a().numbered.size());
        EXPECT_EQ(c.numbered ? 0u : 1u, a().refused.size());
    }
}

} // namespace
