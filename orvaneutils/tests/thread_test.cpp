// Thread scheduling parameters: parsing, printing, reading and applying.
#include "ov_thread.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <thread>

#include "ov_exception.hpp"

namespace {

// Gives the text written by operator<<, so that the tests can compare it as a string.
std::string printed(const ov::ThreadSchedparam& sp)
{
    std::ostringstream os;
    os << sp;
    return os.str();
}

TEST(ThreadSchedparam, ParsesAndPrints)
{
    struct Case {
        const char* text;
        int         policy;
        int         prio;
        const char* printed;
    };
    const Case cases[] = {
        {"fifo:10", SCHED_FIFO, 10, "fifo:10"},
        {"", SCHED_OTHER, 0, "other:0"},
        {"other:0", SCHED_OTHER, 0, "other:0"},
        {"rr:5", SCHED_RR, 5, "rr:5"},
        {"fifo:7abc", SCHED_FIFO, 7, "fifo:7"}, // text after the number is ignored
        {"rr: 3", SCHED_RR, 3, "rr:3"},
        {"other:-2", SCHED_OTHER, -2, "other:-2"},
    };
    // Parsing does not check the priority against the policy: other:-2 is accepted here, and a
    // priority that does not suit is refused only when it is applied to a thread.
    for (const auto& c : cases) {
        ov::ThreadSchedparam const sp{std::string(c.text)};
        EXPECT_EQ(sp.policy(), c.policy) << c.text;
        EXPECT_EQ(sp.prio(), c.prio) << c.text;
        EXPECT_EQ(printed(sp), c.printed) << c.text;
    }
    EXPECT_EQ(ov::ThreadSchedparam(std::string()), ov::ThreadSchedparam::system_default);
    EXPECT_EQ(ov::ThreadSchedparam(), ov::ThreadSchedparam::system_default);
    // A difference in either field, policy or priority, is enough to make two values unequal.
    EXPECT_NE(ov::ThreadSchedparam(SCHED_FIFO, 0), ov::ThreadSchedparam::system_default);
    EXPECT_NE(ov::ThreadSchedparam(SCHED_OTHER, 1), ov::ThreadSchedparam::system_default);
    // A policy number without a name still prints, and its priority is kept.
    EXPECT_EQ(printed(ov::ThreadSchedparam(7, 3)), "unknown:3");
}

TEST(ThreadSchedparam, RejectsMalformedText)
{
    struct Case {
        const char* text;
        const char* message; // expected start of what()
    };
    const Case cases[] = {
        {"fifo", "Invalid schedparam: fifo: 22 ("},
        {"fifo:1:2", "Invalid schedparam: fifo:1:2: 22 ("},
        {"fifo:", "Invalid schedparam: fifo:: 22 ("}, // a trailing ':' gives no second part
        {":", "Invalid schedparam: :: 22 ("},
        {"batch:1", "Invalid scheduling policy: batch: 22 ("},
        {"FIFO:1", "Invalid scheduling policy: FIFO: 22 ("},
        {":1", "Invalid scheduling policy: : 22 ("},
    };
    // The number of parts is checked before the policy name. "fifo:" has one part and fails the
    // first check, while ":1" has two, the first empty, and fails the second. Names are
    // case-sensitive. The expected texts stop at the bracket, leaving out the system's wording for
    // error 22, EINVAL.
    for (const auto& c : cases) {
        try {
            ov::ThreadSchedparam sp{std::string(c.text)};
            ADD_FAILURE() << c.text << " parsed";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(e.get_errno(), EINVAL) << c.text;
            // rfind from position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    // Here both parts exist and the policy is known, but the number cannot be converted, which
    // gives ov::NotFound instead of EINVAL.
    for (const char* text : {"rr:x", "other: ", "fifo:99999999999"}) {
        EXPECT_THROW(ov::ThreadSchedparam{std::string(text)}, ov::NotFound) << text;
    }
}

TEST(ThreadSchedparam, GetAndSetOnAThread)
{
    // A thread of its own keeps the changes away from the thread that runs the other tests.
    std::thread t([] {
        pthread_t const self = pthread_self();
        ov::ThreadSchedparam const current = ov::thread_get_schedparam(self);
        // Setting what was just read asks for no change, so it has to succeed whatever policy the
        // thread inherited.
        EXPECT_NO_THROW(ov::thread_set_schedparam(self, current));
        EXPECT_EQ(ov::thread_get_schedparam(self), current);

        // SCHED_OTHER takes only priority 0.
        try {
            ov::thread_set_schedparam(self, ov::ThreadSchedparam(SCHED_OTHER, 5));
            ADD_FAILURE() << "priority 5 accepted for SCHED_OTHER";
        } catch (const ov::Exception& e) {
            EXPECT_EQ(e.get_errno(), EINVAL);
            EXPECT_EQ(std::string(e.what()).rfind("Failed to set thread schedparams other:5: 22 (",
                                                  0),
                      0u)
                << e.what();
        }
    });
    t.join();
}

} // namespace
