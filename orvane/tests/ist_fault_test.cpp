// Failures other than network and protocol errors inside the transfer threads: an
// allocation that throws std::bad_alloc in the receiver's handle pool and in a sender's
// record list.  The receiver must report an error to its appliers, the sender must log,
// remove itself and give back its pin; neither may end the process.
//
// This executable replaces the global operator new: an allocation of exactly the armed
// size throws while armed.
#include "ist.hpp"

#include "log_capture.hpp"
#include "support/ist_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> failing_size{0};
}

// Out of line, so that the compiler does not pair an inlined free with this new.
__attribute__((noinline)) void* operator new(size_t n)
{
    if (n != 0 && n == failing_size.load(std::memory_order_relaxed)) throw std::bad_alloc();
    void* const p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

using orvane::ist::AsyncSenderMap;
using orvane::ist::Ctrl;
using orvane::ist::Proto;
using orvane::ist::Receiver;
using namespace ist_test;

namespace {

struct Arm {
    explicit Arm(size_t n) { failing_size = n; }
    ~Arm() { failing_size = 0; }
};

class IstFault : public ::testing::Test, public IstHarness {};

} // namespace

TEST_F(IstFault, ReceiverPoolThatThrows)
{
    // A block size no other allocation of the test uses.
    int const            block = int(sizeof(orvane::TrxHandle)) + 4093;
    orvane::TrxHandle::SlavePool pool(block, 0, "throwing");
    orv_testing::LogCapture log;
    ReceiverWithDonor       rd(jconf, pool, 1, 2);
    ASSERT_EQ(Ctrl::C_OK, rd.ctrl);
    Bytes const ws = certified_ws(env, 4, 1, 0);
    Consumed    got;
    {
        Arm const arm{size_t(block)};
        rd.p.send_trx(rd.d.sock, BufferRecord(1, 0, ws));
        consume(rd.r, got);
    }
    EXPECT_EQ(std::vector<int>{EPROTO}, got.errors);
    EXPECT_TRUE(log.contains("IST receiver failed: std::bad_alloc"));
    EXPECT_EQ(0, rd.r.finished());
}

TEST_F(IstFault, SenderAllocationThatThrows)
{
    int64_t const first = 1, last = 777; // a record list of 777 entries
    fill(first, last);
    FakeJoiner              j;
    orv_testing::LogCapture log;
    AsyncSenderMap          asmap(*cache);
    cache->seqno_lock(first);
    asmap.run(dconf, j.addr(), first, last, 10);
    {
        Arm const arm{size_t(last - first + 1) * sizeof(trovel::Trovel::Buffer)};
        Proto     p(env.slave_pool, 10, true);
        j.open(p);
        p.send_ctrl(j.sock, Ctrl::C_OK);
        ASSERT_TRUE(wait_until([&] { return asmap.size() == 0; }));
    }
    EXPECT_TRUE(log.contains("async IST sender, failed to serve " + j.addr() + ": std::bad_alloc"));
    EXPECT_FALSE(log.contains("async IST sender served"));
    EXPECT_EQ(0, pins());
    expect_released_through(last);
}
