/*
 * Exercises a bounded queue of fixed-size items shared between threads. A producer gets a slot at
 * the tail, fills it and then pushes; a consumer gets the item at the head, copies it and then
 * pops. The tests follow this two-step protocol through row allocation, wrapping, blocking,
 * closing, cancelling and destruction. Blocking tests wait until the kernel reports the other
 * thread asleep before they act, and bound the wait for its end with a deadline. The last test
 * combines several producers and consumers with a cancellation and a close.
 */
#include "ov_fifo.h"

#include "ov_abort.h"
#include "ov_log.h"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include "wait_until.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Limits how long a broken test waits; a passing one goes on as soon as its condition holds.
constexpr auto kDeadline = 10s;

// Destroy waits for the queue to empty; a test that leaves items behind must not hang.
struct FifoDestroy {
    void operator()(ov_fifo_t* q) const
    {
        ov_fifo_clear(q);
        ov_fifo_destroy(q);
    }
};
using FifoPtr = std::unique_ptr<ov_fifo_t, FifoDestroy>;

FifoPtr make_fifo(size_t length, size_t item_size)
{
    // If creation fails the pointer is null, and unique_ptr does not call its deleter for null.
    FifoPtr q(ov_fifo_create(length, item_size));
    EXPECT_NE(nullptr, q);
    return q;
}

// What ov_fifo_print reports, read back.
struct Shape {
    unsigned long length = 0, rows = 0, cols = 0, used = 0, used_bytes = 0, alloc = 0,
                  head = 0, tail = 0;
    double avg = -1;
};

Shape shape(ov_fifo_t* q)
{
    // The printed text belongs to the caller and is released with free.
    std::unique_ptr<char, decltype(&std::free)> text(ov_fifo_print(q), &std::free);
    Shape s;
    // The pointer in the heading is skipped by a suppressed conversion, which sscanf does not
    // count, so a full match yields nine fields.
    int const n = std::sscanf(text.get(),
                              "Queue (%*[^)]):\n\tlength  = %lu\n\trows    = %lu\n\tcolumns = "
                              "%lu\n\tused    = %lu (%lu bytes)\n\talloctd = %lu bytes\n\thead "
                              "   = %lu, tail = %lu\n\tavg.len = %lf",
                              &s.length, &s.rows, &s.cols, &s.used, &s.used_bytes, &s.alloc,
                              &s.head, &s.tail, &s.avg);
    EXPECT_EQ(9, n) << text.get();
    return s;
}

// Needs a queue whose items hold at least 8 bytes. When the queue refuses a slot, the assertion
// returns before ov_fifo_push_tail, which must follow a successful get only.
void push(ov_fifo_t* q, uint64_t v)
{
    void* const slot = ov_fifo_get_tail(q);
    ASSERT_NE(nullptr, slot);
    std::memcpy(slot, &v, sizeof(v));
    ov_fifo_push_tail(q);
}

uint64_t pop(ov_fifo_t* q, int expect_err = 0)
{
    // Starts at a value no test expects, so a get that leaves the error unwritten is noticed.
    int err = 1;
    void* const item = ov_fifo_get_head(q, &err);
    EXPECT_EQ(expect_err, err);
    if (item == nullptr) {
        ADD_FAILURE() << "no item";
        return UINT64_MAX;
    }
    uint64_t v;
    // Copied before the pop, because popping the last item of a row can free the memory the item
    // lies in.
    std::memcpy(&v, item, sizeof(v));
    ov_fifo_pop_head(q);
    return v;
}

// The kernel's thread id, which names the thread's directory under /proc/self/task;
// std::thread::id would not do.
pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until the given thread of this process sleeps (state S in its stat line): the
// only place the threads started below can sleep is the queue's condition wait.
bool wait_sleeping(pid_t tid)
{
    std::string const path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return orv_testing::wait_until(
        [&] {
            std::ifstream in(path);
            std::string   line;
            std::getline(in, line);
            // The command name stands in parentheses and may contain spaces or parentheses itself,
            // so the last one is searched. In "12 (x) S" it is at index 5 and the state letter at
            // index 7. An empty line, as from a thread that has ended, counts as not sleeping.
            size_t const paren = line.rfind(')');
            return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
        },
        kDeadline);
}

// A thread that reports its id before running `body` and whose end can be awaited
// with a deadline.
class Worker {
public:
    // What the body captures by reference must be declared before the Worker, because the
    // destructor joins the thread and the body may use those objects until then.
    template <typename F> explicit Worker(F body)
    {
        std::promise<pid_t> tid;
        tid_ = tid.get_future();
        thread_ = std::thread([body, p = std::move(tid), this]() mutable {
            p.set_value(thread_id());
            body();
            done_.store(true);
            // The flag is set before the mutex is taken. A waiter that saw it false under the
            // mutex is therefore already waiting when the notification is sent and cannot miss it.
            std::lock_guard<std::mutex> l(m_);
            cv_.notify_all();
        });
    }
    ~Worker()
    {
        // This join has no deadline, so the body must be able to end by then; tests with a blocked
        // worker close or clear the queue first.
        if (thread_.joinable()) thread_.join();
    }
    // Blocks until the thread has started. It may be called once per Worker, since a future gives
    // its value up on the first get.
    pid_t tid() { return tid_.get(); }
    bool  done() const { return done_.load(); }
    bool  wait_done()
    {
        std::unique_lock<std::mutex> l(m_);
        // Returns false when the deadline passes with the body still running.
        return cv_.wait_for(l, kDeadline, [this] { return done_.load(); });
    }

private:
    std::future<pid_t>      tid_;
    std::atomic<bool>       done_{false};
    std::mutex              m_;
    std::condition_variable cv_;
    std::thread             thread_;
};

// Closes the queue when the scope ends, before the workers declared earlier are
// joined, so that a failing test cannot leave one blocked in the queue for ever.
struct CloseOnExit {
    ov_fifo_t* q;
    // The queue stays closed after the scope ends, so a test that goes on using it has to call
    // ov_fifo_open.
    ~CloseOnExit() { ov_fifo_close(q); }
};

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string avail_text()
{
    // Widened before multiplying so that the product is formed in 64 bits.
    return std::to_string(static_cast<unsigned long long>(ov_avphys_pages()) * ov_page_size());
}

// ---------------------------------------------------------------------------------------

TEST(OvFifo, GeometryBalancesRowsAgainstTheRowTable)
{
    struct Case {
        size_t        length, item_size;
        unsigned long capacity, rows, cols;
    };
    // Rows times columns give the capacity, a power of two: 2049 items need 4096 slots, or 4 rows
    // of 1024. For 200000 one-byte items, 1024 columns would need 256 rows, whose table of 8 byte
    // pointers takes 2048 bytes against a 1024 byte row. With 2048 columns the table of 128 rows
    // takes 1024 bytes and the row 2048.
    Case const cases[] = {
        {1, 8, 2048, 2, 1024},          {2048, 8, 2048, 2, 1024},
        {2049, 8, 4096, 4, 1024},       {5000, 8, 8192, 8, 1024},
        {5000, 1, 8192, 8, 1024},       // a row of 1024 bytes still exceeds the table
        {200000, 1, 262144, 128, 2048}, // the table has caught up with the row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " x " + std::to_string(c.item_size));
        FifoPtr q = make_fifo(c.length, c.item_size);
        Shape const s = shape(q.get());
        EXPECT_EQ(c.capacity, s.length);
        EXPECT_EQ(c.rows, s.rows);
        EXPECT_EQ(c.cols, s.cols);
        // One less than the number of slots, 2047 for 2048. Tests below queue 2048 items before a
        // producer blocks.
        EXPECT_EQ(static_cast<long>(c.capacity - 1), ov_fifo_max_length(q.get()));
        EXPECT_EQ(0, ov_fifo_length(q.get()));
    }
}

TEST(OvFifo, DebugLineGivesMinimumAndMaximumMemory)
{
    orv_testing::LogCapture cap;
    ov_conf_debug_on();
    FifoPtr q(ov_fifo_create(1, 8));
    // Switched off before the assertion, so that a failed creation does not leave debug logging on
    // for later tests.
    ov_conf_debug_off();
    ASSERT_NE(nullptr, q);

    unsigned long long cap_n = 0, size = 0, min = 0, max = 0;
    bool found = false;
    for (const auto& l : cap.lines()) {
        // The message is searched for inside the line, so text logged in front of it does not
        // matter.
        const char* const p = std::strstr(l.second.c_str(), "Creating FIFO buffer of ");
        if (p == nullptr) continue;
        found = std::sscanf(p, "Creating FIFO buffer of %llu elements of size %llu, memory min "
                               "used: %llu, max used: %llu",
                            &cap_n, &size, &min, &max) == 4;
        EXPECT_EQ(OV_LOG_DEBUG, l.first);
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(2048u, cap_n);
    EXPECT_EQ(8u, size);
    EXPECT_EQ(2048u * 8u, max - min); // every row of a full queue
    // A new queue has no row allocated yet, so its allocation equals the reported minimum.
    EXPECT_EQ(min, shape(q.get()).alloc);
}

TEST(OvFifo, CreationRefusals)
{
    orv_testing::LogCapture cap;
    EXPECT_EQ(nullptr, ov_fifo_create(0, 8));
    EXPECT_EQ(nullptr, ov_fifo_create(8, 0));
    // A zero length or item size is refused without a log line, unlike the memory refusals that
    // follow.
    EXPECT_TRUE(cap.lines().empty());

    // Sizes whose products overflow 64 bits: refused by the memory check, promptly.
    EXPECT_EQ(nullptr, ov_fifo_create(1, SIZE_MAX));
    ASSERT_EQ(1u, cap.lines().size());
    EXPECT_EQ(OV_LOG_ERROR, cap.lines()[0].first);
    // The number is 2^64 - 1: an overflowing need is reported as the largest value instead of
    // wrapping to a small one that might pass the check.
    EXPECT_TRUE(ends_with(cap.lines()[0].second, "Maximum FIFO size 18446744073709551615 exceeds "
                                                 "available memory limit " + avail_text()))
        << cap.lines()[0].second;
    cap.clear();
    EXPECT_EQ(nullptr, ov_fifo_create(SIZE_MAX, 1));
    EXPECT_EQ(nullptr, ov_fifo_create(SIZE_MAX, SIZE_MAX));
    EXPECT_EQ(2u, cap.lines().size());
    cap.clear();

    // 2^40 items of 1 MiB: rows of 4096 items (4 GiB) and 2^28 rows (a 2 GiB table).
    EXPECT_EQ(nullptr, ov_fifo_create(1ULL << 40, 1ULL << 20));
    ASSERT_EQ(1u, cap.lines().size());
    std::string const line = cap.lines()[0].second;
    std::string const  head = "Maximum FIFO size ";
    size_t const       at   = line.find(head);
    ASSERT_NE(std::string::npos, at) << line;
    unsigned long long const max_mem = std::strtoull(line.c_str() + at + head.size(), nullptr, 10);
    // 2^40 items of 2^20 bytes make 2^60 bytes of rows, and 2^28 row pointers of 8 bytes make 2^31
    // bytes of table.
    unsigned long long const rows_and_table = (1ULL << 60) + (1ULL << 31);
    EXPECT_GT(max_mem, rows_and_table);
    EXPECT_LT(max_mem, rows_and_table + 4096); // plus the control block
    EXPECT_TRUE(ends_with(line, " exceeds available memory limit " + avail_text())) << line;
}

TEST(OvFifo, ItemsComeOutInOrderAcrossRowsAndWraps)
{
    // A requested length of 1 is rounded up to 2 rows of 1024 items, the 2048-slot queue most
    // tests here use.
    FifoPtr q = make_fifo(1, sizeof(uint64_t));
    uint64_t next_in = 0, next_out = 0;
    // Three rounds of 1500 items walk head and tail around the 2048-slot ring.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1500; ++i) push(q.get(), next_in++);
        EXPECT_EQ(1500, ov_fifo_length(q.get()));
        for (int i = 0; i < 1500; ++i) ASSERT_EQ(next_out++, pop(q.get()));
    }
    Shape const s = shape(q.get());
    // 4500 puts pass the end of the ring twice and leave both positions at 4500 - 2 * 2048 = 404.
    // Equal positions alone do not mean an empty queue, since a full one has them equal too.
    EXPECT_EQ(4500u % 2048u, s.head);
    EXPECT_EQ(s.head, s.tail);
}

TEST(OvFifo, RowsAreFreedWhenTheHeadLeavesThemUnlessTheTailIsInside)
{
    // Bytes in one row: 1024 columns of 8 byte items.
    constexpr unsigned long row = 1024 * 8;
    {
        FifoPtr q = make_fifo(1, 8);
        unsigned long const base = shape(q.get()).alloc;
        push(q.get(), 0);
        // Rows are allocated as the tail reaches them, so the first item brings in row 0 and
        // nothing else.
        EXPECT_EQ(base + row, shape(q.get()).alloc);
        for (uint64_t i = 1; i < 1025; ++i) push(q.get(), i); // the tail enters row 1
        EXPECT_EQ(base + 2 * row, shape(q.get()).alloc);
        // After 1023 pops the head is at slot 1023, still inside row 0, so that row must stay.
        for (int i = 0; i < 1023; ++i) pop(q.get());
        EXPECT_EQ(base + 2 * row, shape(q.get()).alloc);
        pop(q.get()); // the last item of row 0
        EXPECT_EQ(base + row, shape(q.get()).alloc);
    }
    {
        FifoPtr q = make_fifo(1, 8);
        unsigned long const base = shape(q.get()).alloc;
        for (uint64_t i = 0; i < 2048; ++i) push(q.get(), i); // full: the tail is back at 0
        EXPECT_EQ(0u, shape(q.get()).tail);
        for (int i = 0; i < 1024; ++i) pop(q.get());
        // The head has left row 0, but the wrapped tail will write there next. Freeing the row
        // would take away the producer's slot, so both rows remain.
        EXPECT_EQ(base + 2 * row, shape(q.get()).alloc); // row 0 is the tail's row
        push(q.get(), 7);
        // The put goes into the row that was kept, so nothing new is allocated.
        EXPECT_EQ(base + 2 * row, shape(q.get()).alloc);
        ov_fifo_clear(q.get());
        EXPECT_EQ(0, ov_fifo_length(q.get()));
        // Clearing frees the rows the head passed; only the tail's row stays.
        EXPECT_EQ(base + row, shape(q.get()).alloc);
    }
}

TEST(OvFifo, FullQueueBlocksAProducerUntilAnItemIsPopped)
{
    FifoPtr q = make_fifo(1, 8);
    for (uint64_t i = 0; i < 2048; ++i) push(q.get(), i);

    Worker      producer([&] { push(q.get(), 2048); });
    CloseOnExit guard{q.get()};
    // Sleeping shows that the producer is really waiting for room and has not just been slow to
    // start.
    ASSERT_TRUE(wait_sleeping(producer.tid()));
    EXPECT_FALSE(producer.done());
    EXPECT_EQ(0u, pop(q.get()));
    ASSERT_TRUE(producer.wait_done());
    EXPECT_EQ(2048, ov_fifo_length(q.get()));
    // The blocked item, 2048, must come out last, behind the 2047 that were queued before it.
    for (uint64_t i = 1; i <= 2048; ++i) ASSERT_EQ(i, pop(q.get()));
}

TEST(OvFifo, CloseDrainsThenRefusesAndOpenRestores)
{
    FifoPtr q = make_fifo(1, 8);
    push(q.get(), 1);
    push(q.get(), 2);
    ov_fifo_close(q.get());
    ov_fifo_close(q.get()); // a second close changes nothing
    EXPECT_EQ(nullptr, ov_fifo_get_tail(q.get()));
    // Items left in a closed queue are still delivered, but with -ENODATA beside them. A consumer
    // therefore has to test the pointer for an item and not the error alone.
    EXPECT_EQ(1u, pop(q.get(), -ENODATA));
    EXPECT_EQ(2u, pop(q.get(), -ENODATA));
    int err = 0;
    EXPECT_EQ(nullptr, ov_fifo_get_head(q.get(), &err));
    EXPECT_EQ(-ENODATA, err);

    ov_fifo_open(q.get());
    push(q.get(), 3);
    EXPECT_EQ(3u, pop(q.get(), 0));
}

TEST(OvFifo, CloseWakesBlockedConsumerAndProducer)
{
    FifoPtr empty = make_fifo(1, 8);
    FifoPtr full  = make_fifo(1, 8);
    for (uint64_t i = 0; i < 2048; ++i) push(full.get(), i);

    int   get_err = 0;
    // Both results start as a non-null address, so the null checks below prove that the calls
    // returned null.
    void* got     = &get_err;
    void* slot    = &get_err;
    Worker      consumer([&] { got = ov_fifo_get_head(empty.get(), &get_err); });
    Worker      producer([&] { slot = ov_fifo_get_tail(full.get()); });
    CloseOnExit guard_empty{empty.get()};
    CloseOnExit guard_full{full.get()};
    ASSERT_TRUE(wait_sleeping(consumer.tid()));
    ASSERT_TRUE(wait_sleeping(producer.tid()));
    ov_fifo_close(empty.get());
    ov_fifo_close(full.get());
    ASSERT_TRUE(consumer.wait_done());
    ASSERT_TRUE(producer.wait_done());
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(-ENODATA, get_err);
    EXPECT_EQ(nullptr, slot);
    ov_fifo_clear(full.get());
}

TEST(OvFifo, CancelAndResumeGets)
{
    orv_testing::LogCapture cap;
    FifoPtr q = make_fifo(1, 8);

    // A waiting consumer is released by the cancellation.
    int   err = 0;
    void* got = &err;
    {
        Worker      consumer([&] { got = ov_fifo_get_head(q.get(), &err); });
        CloseOnExit guard{q.get()};
        ASSERT_TRUE(wait_sleeping(consumer.tid()));
        // ov_fifo_cancel_gets is called with the queue locked, here explicitly and further down
        // inside a get section. ov_fifo_resume_gets is called without the lock.
        ov_fifo_lock(q.get());
        EXPECT_EQ(0, ov_fifo_cancel_gets(q.get()));
        ov_fifo_release(q.get());
        ASSERT_TRUE(consumer.wait_done());
    }
    ov_fifo_open(q.get()); // the guard closed it; opening also ends the cancellation
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(-ECANCELED, err);
    ov_fifo_lock(q.get());
    // Gets stay cancelled from here on, for the steps that follow.
    EXPECT_EQ(0, ov_fifo_cancel_gets(q.get()));
    ov_fifo_release(q.get());

    // Cancelled gets return nothing even with items queued; a second cancel is refused.
    push(q.get(), 5);
    EXPECT_EQ(nullptr, ov_fifo_get_head(q.get(), &err));
    EXPECT_EQ(-ECANCELED, err);
    ov_fifo_lock(q.get());
    // A refused cancel leaves the state alone: gets are still cancelled, so the resume below
    // succeeds and item 5 is delivered.
    EXPECT_EQ(-EBADFD, ov_fifo_cancel_gets(q.get()));
    ov_fifo_release(q.get());
    EXPECT_TRUE(cap.contains("Attempt to cancel FIFO gets in state: -125 (Operation canceled)"));

    EXPECT_EQ(0, ov_fifo_resume_gets(q.get()));
    EXPECT_EQ(5u, pop(q.get(), 0));
    EXPECT_EQ(-EBADFD, ov_fifo_resume_gets(q.get()));
    EXPECT_TRUE(cap.contains("Attempt to resume FIFO gets in state: 0 (Success)"));

    // Cancelling inside a get section, as a consumer does on a configuration change;
    // a close meanwhile is remembered by the resume.
    push(q.get(), 6);
    push(q.get(), 7);
    EXPECT_NE(nullptr, ov_fifo_get_head(q.get(), &err));
    // Item 6 has been handed out but not popped. The cancellation does not take it back, and the
    // pop still completes.
    EXPECT_EQ(0, ov_fifo_cancel_gets(q.get()));
    ov_fifo_pop_head(q.get());
    ov_fifo_close(q.get());
    EXPECT_EQ(nullptr, ov_fifo_get_head(q.get(), &err));
    // While gets are cancelled that state hides the close; -ENODATA appears after the resume.
    EXPECT_EQ(-ECANCELED, err);
    EXPECT_EQ(0, ov_fifo_resume_gets(q.get()));
    EXPECT_EQ(7u, pop(q.get(), -ENODATA));
    EXPECT_EQ(nullptr, ov_fifo_get_head(q.get(), &err));
    EXPECT_EQ(-ENODATA, err);

    // A closed queue may be cancelled too.
    ov_fifo_lock(q.get());
    EXPECT_EQ(0, ov_fifo_cancel_gets(q.get()));
    ov_fifo_release(q.get());
    EXPECT_EQ(0, ov_fifo_resume_gets(q.get()));
    EXPECT_EQ(nullptr, ov_fifo_get_head(q.get(), &err));
    EXPECT_EQ(-ENODATA, err);
}

TEST(OvFifo, PollingGetterTakesWhatComesWithoutOrAfterItsSleep)
{
    FifoPtr q = make_fifo(1, 8);

    // Polling all along, the getter is not signalled by the put (it is no waiter) and
    // takes the item all the same; once its poll has run out it sleeps, and the put
    // wakes it as any waiter.
    struct Case {
        int      rounds;
        // With 2^30 rounds the poll should outlast the test, so no sleep is awaited. With a single
        // round the consumer soon sleeps, and the put is held back until it does.
        bool     sleeps;
        uint64_t value;
    } const cases[] = {{1 << 30, false, 11}, {1, true, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rounds);
        ov_fifo_open(q.get()); // the guard of the case before closed it
        // Set before the consumer starts, so that its get already uses this number of rounds.
        ov_fifo_set_get_poll(q.get(), c.rounds);
        uint64_t    v = 0;
        Worker      consumer([&] { v = pop(q.get()); });
        CloseOnExit guard{q.get()};
        pid_t const tid = consumer.tid(); // running, so most likely in its poll by now
        if (c.sleeps) {
            ASSERT_TRUE(wait_sleeping(tid));
        }
        push(q.get(), c.value);
        ASSERT_TRUE(consumer.wait_done());
        EXPECT_EQ(c.value, v);
    }
    ov_fifo_open(q.get());

    // A cancellation while it polls is returned once the poll ends.
    ov_fifo_set_get_poll(q.get(), 20000);
    {
        int         err = 0;
        void*       got = &err;
        Worker      consumer([&] { got = ov_fifo_get_head(q.get(), &err); });
        CloseOnExit guard{q.get()};
        (void)consumer.tid();
        ov_fifo_lock(q.get());
        EXPECT_EQ(0, ov_fifo_cancel_gets(q.get()));
        ov_fifo_release(q.get());
        ASSERT_TRUE(consumer.wait_done());
        EXPECT_EQ(nullptr, got);
        EXPECT_EQ(-ECANCELED, err);
    }
    ov_fifo_open(q.get());
}

TEST(OvFifo, StatisticsAndPrintedForm)
{
    FifoPtr q = make_fifo(1, 8);
    // Starting values that cannot be real statistics, so an output left unwritten would show.
    int    len = -1, max = -1, min = -1;
    double avg = -2;
    ov_fifo_stats_get(q.get(), &len, &max, &min, &avg);
    EXPECT_EQ(0, len);
    EXPECT_EQ(0.0, avg);

    for (uint64_t i = 0; i < 3; ++i) push(q.get(), i); // lengths met: 0 + 1 + 2
    ov_fifo_stats_get(q.get(), &len, &max, &min, &avg);
    EXPECT_EQ(3, len);
    EXPECT_EQ(3, max);
    EXPECT_EQ(0, min);
    // The average covers the lengths that puts found, (0 + 1 + 2) / 3 = 1, while the maximum of 3
    // counts the item just added.
    EXPECT_DOUBLE_EQ(1.0, avg);

    pop(q.get());
    // Statistics restart from the present length: maximum and minimum both become 2, and with no
    // put since then the average is 0.
    ov_fifo_stats_flush(q.get());
    ov_fifo_stats_get(q.get(), &len, &max, &min, &avg);
    EXPECT_EQ(2, len);
    EXPECT_EQ(2, max);
    EXPECT_EQ(2, min);
    EXPECT_EQ(0.0, avg);

    push(q.get(), 3); // meets a length of 2
    pop(q.get());
    pop(q.get());
    ov_fifo_stats_get(q.get(), &len, &max, &min, &avg);
    EXPECT_EQ(1, len);
    EXPECT_EQ(3, max);
    EXPECT_EQ(1, min);
    // The one put since the flush met 2 items, so the average is 2. It raised the length to 3, the
    // maximum, and two pops brought it down to 1, the minimum.
    EXPECT_DOUBLE_EQ(2.0, avg);

    unsigned long const alloc = shape(q.get()).alloc;
    char                expect[512];
    // Four puts and three pops so far give tail 4 and head 3, with one item of 8 bytes in use.
    std::snprintf(expect, sizeof(expect),
                  "Queue (%p):\n\tlength  = 2048\n\trows    = 2\n\tcolumns = 1024\n"
                  "\tused    = 1 (8 bytes)\n\talloctd = %lu bytes\n"
                  "\thead    = 3, tail = 4\n\tavg.len = 2.000000",
                  static_cast<void*>(q.get()), alloc);
    std::unique_ptr<char, decltype(&std::free)> text(ov_fifo_print(q.get()), &std::free);
    EXPECT_STREQ(expect, text.get());
}

TEST(OvFifo, ClearWakesAProducerWaitingForRoom)
{
    FifoPtr q = make_fifo(1, 8);
    for (uint64_t i = 0; i < 2048; ++i) push(q.get(), i);
    Worker      producer([&] { push(q.get(), 99); });
    CloseOnExit guard{q.get()};
    ASSERT_TRUE(wait_sleeping(producer.tid()));
    ov_fifo_clear(q.get());
    ASSERT_TRUE(producer.wait_done());
    // The clear drops the 2048 old items, and the waiting put enters afterwards, so its item is
    // the only one left.
    EXPECT_EQ(1, ov_fifo_length(q.get()));
    EXPECT_EQ(99u, pop(q.get()));
}

TEST(OvFifo, DestroyWaitsUntilConsumersTookEveryItem)
{
    orv_testing::LogCapture cap;
    // Held as a raw pointer because the worker destroys the queue; a FifoPtr would destroy it a
    // second time.
    ov_fifo_t* const q = ov_fifo_create(1, 8);
    ASSERT_NE(nullptr, q);
    for (uint64_t i = 0; i < 3; ++i) push(q, i);

    Worker destroyer([q] { ov_fifo_destroy(q); });
    ASSERT_TRUE(wait_sleeping(destroyer.tid()));
    EXPECT_TRUE(cap.contains("Waiting for 3 items to be fetched."));
    EXPECT_EQ(nullptr, ov_fifo_get_tail(q)); // destroy closed it
    EXPECT_EQ(0u, pop(q, -ENODATA));
    EXPECT_EQ(1u, pop(q, -ENODATA));
    int err = 0;
    ASSERT_NE(nullptr, ov_fifo_get_head(q, &err));
    // The last item has been fetched but not popped, and destroy must still wait, or the consumer
    // would be reading freed memory.
    EXPECT_FALSE(destroyer.done());
    // This pop lets destroy finish, so q must not be used after it.
    ov_fifo_pop_head(q);
    ASSERT_TRUE(destroyer.wait_done());
}

TEST(OvFifo, ClearReleasesAWaitingDestroy)
{
    ov_fifo_t* const q = ov_fifo_create(1, 8);
    ASSERT_NE(nullptr, q);
    for (uint64_t i = 0; i < 3; ++i) push(q, i);
    orv_testing::LogCapture cap;
    Worker destroyer([q] { ov_fifo_destroy(q); });
    ASSERT_TRUE(wait_sleeping(destroyer.tid()));
    ov_fifo_clear(q);
    ASSERT_TRUE(destroyer.wait_done());
}

// Several producers and consumers through a small queue, with gets cancelled and
// resumed on the way and a close at the end: every item arrives exactly once and each
// consumer sees each producer's items in the order they were put.
TEST(OvFifo, ManyProducersAndConsumersWithCancelAndClose)
{
    constexpr int      kProducers = 4;
    constexpr int      kConsumers = 4;
    constexpr uint32_t kPerProducer = 30000;
    // A third of the 4 * 30000 items, so 40000 are taken before the cancellation and plenty remain
    // for after the resume.
    constexpr uint64_t kCancelAt    = kProducers * kPerProducer / 3;

    struct Item {
        uint32_t producer;
        uint32_t seq;
    };
    FifoPtr q = make_fifo(1, sizeof(Item));

    std::mutex              m;
    std::condition_variable cv;
    // parked and generation are read and written under m. The failure flag and the counters are
    // atomic because threads update them without it.
    int                     parked     = 0;
    int                     generation = 0;
    std::atomic<uint64_t>   taken{0};
    std::atomic<bool>       failed{false};

    // The extra producer runs until the close refuses it.
    std::atomic<uint32_t> endless_put{0};
    // Each consumer appends to its own vector, and the vectors are checked after the joins, so
    // they need no lock.
    std::vector<std::vector<Item>> seen(kConsumers);

    auto consumer = [&](int id) {
        std::vector<Item>& mine = seen[id];
        for (;;) {
            int         err  = 0;
            const void* item = ov_fifo_get_head(q.get(), &err);
            if (item != nullptr) {
                Item it;
                std::memcpy(&it, item, sizeof(it));
                // Exactly one consumer sees the count reach 40000. It cancels before popping,
                // while still in its get section, so no other consumer can take a further item
                // first.
                if (taken.fetch_add(1) + 1 == kCancelAt && ov_fifo_cancel_gets(q.get()) != 0)
                    failed = true;
                ov_fifo_pop_head(q.get());
                mine.push_back(it);
                continue;
            }
            if (err == -ENODATA) return;
            if (err != -ECANCELED) {
                failed = true;
                return;
            }
            std::unique_lock<std::mutex> l(m);
            // Read under the mutex before parking is announced, so a change of generation made
            // right afterwards is still recognised as new.
            int const gen = generation;
            ++parked;
            cv.notify_all();
            if (!cv.wait_for(l, kDeadline, [&] { return generation != gen; })) {
                failed = true;
                return;
            }
        }
    };
    auto producer = [&](uint32_t id) {
        for (uint32_t s = 0; s < kPerProducer; ++s) {
            void* const slot = ov_fifo_get_tail(q.get());
            // The queue is closed after these producers are joined, so a refused slot here is an
            // error, whereas the endless producer expects one.
            if (slot == nullptr) {
                failed = true;
                return;
            }
            Item const it{id, s};
            std::memcpy(slot, &it, sizeof(it));
            ov_fifo_push_tail(q.get());
        }
    };
    auto endless = [&] {
        for (uint32_t s = 0;; ++s) {
            void* const slot = ov_fifo_get_tail(q.get());
            if (slot == nullptr) return;
            // Uses the id after the regular producers, 4, which is why the tables below have
            // kProducers + 1 entries.
            Item const it{kProducers, s};
            std::memcpy(slot, &it, sizeof(it));
            ov_fifo_push_tail(q.get());
            endless_put = s + 1;
        }
    };

    std::vector<std::thread> consumers, producers;
    for (int i = 0; i < kConsumers; ++i) consumers.emplace_back(consumer, i);
    // While gets are cancelled the producers fill the 2048 slots and block, so the resume also has
    // to set waiting producers going again.
    for (int i = 0; i < kProducers; ++i) producers.emplace_back(producer, i);
    std::thread endless_thread(endless);

    // Every consumer stops at the cancellation; nobody takes an item until the resume.
    bool all_parked;
    {
        std::unique_lock<std::mutex> l(m);
        all_parked = cv.wait_for(l, kDeadline, [&] { return parked == kConsumers; });
    }
    EXPECT_TRUE(all_parked);
    EXPECT_EQ(kCancelAt, taken.load());
    // Gets are resumed before the generation changes. In the other order a woken consumer could
    // meet the cancellation again and park with nobody left to wake it.
    EXPECT_EQ(0, ov_fifo_resume_gets(q.get()));
    {
        std::lock_guard<std::mutex> l(m);
        ++generation;
        cv.notify_all();
    }

    // The order matters: the bounded producers must finish before the close, the close ends the
    // endless one, and the consumers drain what is left before they see -ENODATA without an item.
    for (auto& t : producers) t.join();
    ov_fifo_close(q.get());
    endless_thread.join();
    for (auto& t : consumers) t.join();
    EXPECT_FALSE(failed.load());

    std::vector<uint32_t> put(kProducers, kPerProducer);
    put.push_back(endless_put.load());
    std::vector<std::vector<bool>> arrived(kProducers + 1);
    for (int p = 0; p <= kProducers; ++p) arrived[p].assign(put[p], false);
    for (const auto& mine : seen) {
        // Starts at -1 so that sequence number 0 passes the strict comparison. Gaps are allowed
        // here, because another consumer may have taken the numbers between.
        std::vector<int64_t> last(kProducers + 1, -1);
        for (const Item& it : mine) {
            ASSERT_LE(it.producer, static_cast<uint32_t>(kProducers));
            ASSERT_LT(it.seq, put[it.producer]);
            ASSERT_LT(last[it.producer], static_cast<int64_t>(it.seq));
            last[it.producer] = it.seq;
            ASSERT_FALSE(arrived[it.producer][it.seq]) << "duplicate";
            arrived[it.producer][it.seq] = true;
        }
    }
    for (int p = 0; p <= kProducers; ++p) {
        // Together with the duplicate check above, this shows that each item put was received
        // exactly once, including those of the endless producer.
        for (uint32_t s = 0; s < put[p]; ++s) ASSERT_TRUE(arrived[p][s]) << p << "/" << s;
    }
    EXPECT_EQ(0, ov_fifo_length(q.get()));
}

} // namespace
