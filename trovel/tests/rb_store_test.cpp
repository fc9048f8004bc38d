// Tests of the ring-buffer store over a ring of 1000 bytes: allocation, wrap-around and
// reclamation at the tail (with the freeze point, pins and unreleased buffers stopping
// it), resizing, the counters, both resets, the file size and its preamble as written
// and as read back.

#include "trovel_rb_store.hpp"

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_uuid.hpp"
#include "support/rb_view.hpp"
#include "support/store_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>


namespace {

using namespace trovel;
using orv_testing::LogCapture;
using orv_testing::TempDir;
using trovel_testing::Harness;
using trovel_testing::release;

// Half of 1000 is 500, which is not a multiple of 8, so the nearest buffer sizes, 496 and 504,
// fall on either side of the largest size the ring accepts.
constexpr size_t CAPACITY = 1000;
// Ring positions are never negative, so -2 and -1 can share a field with real offsets without
// being mistaken for one.
constexpr long   NO = -2; // position not checked
constexpr long   NUL = -1; // no buffer

// Gives a UUID the same text form as the preamble, so expected preambles can be put together as
// plain strings.
std::string uuid_text(const ov::UUID& u)
{
    std::ostringstream os;
    os << u;
    return os.str();
}

// Holds what must outlive a ring: the file, the index, the pin and the history UUID. A test can
// therefore close a ring and open another on the same state, which is how the restart cases work.
class RingTest : public ::testing::Test {
protected:
    // The ring keeps using h_.locked and gid_ after construction, so a test changes its behaviour
    // by assigning to those members. Construction also writes gid_ when the preamble holds a UUID.
    std::unique_ptr<RingBuffer> open(bool recover = false)
    {
        return std::unique_ptr<RingBuffer>(
            new RingBuffer(file_, CAPACITY, h_.index, gid_, 0, recover, h_.locked));
    }

    TempDir           dir_;
    // Initialised from dir_, so it has to stay declared after it.
    const std::string file_ = dir_.file("rb.cache");
    Harness           h_;
    ov::UUID          gid_;
};

// MALLOC, RELEASE, FREEZE and REALLOC act on the ring or one of its buffers. ASSIGN puts a buffer
// into the index under a seqno, and LOCK only sets the pin that the ring reads at its next
// reclamation.
enum Op { MALLOC, RELEASE, ASSIGN, FREEZE, LOCK, REALLOC };

struct Step {
    Op   op;
    // Buffer numbers count the MALLOC steps of the scenario from 0, including those that are
    // expected to fail.
    long a;              // MALLOC: size; others: buffer number or seqno
    long b;              // ASSIGN: seqno; REALLOC: size
    long expect;         // MALLOC/REALLOC: offset of the buffer, NUL for none
    long first, next;    // positions afterwards, NO to skip
    // Bytes left unused at the end of the ring while the head has wrapped and the tail has not, 0
    // otherwise. With the head leaving 992 it is 48: the 8 bytes up to 1000 and a 40-byte header
    // behind them.
    long trail;
};

struct Scenario {
    const char*       name;
    std::vector<Step> steps;
    // NO here skips the check of index_end as well.
    long              index_begin; // NO to skip
    // One past the last seqno: 2 and 3 mean that only seqno 2 is still indexed.
    long              index_end;
};

// Runs each scenario on a fresh ring and compares positions after the steps that give them.
// Reclamation happens only inside an allocation that needs room, so a RELEASE step alone moves
// nothing, and a refused allocation must leave first, next and trail as they were.
TEST_F(RingTest, Scenarios)
{
    // In the wrap scenario two buffers of 496 bring the head to 992. Once buffer 0 is released,
    // 400 bytes do not fit in the 8 that remain, so the head wraps to 0, the tail moves to 496 and
    // trail becomes 48. Releasing buffer 1 lets the tail pass the end too: it lands on the buffer
    // at 0, trail returns to 0 and the next 496 bytes go to 400, ending at 896. In the scenario
    // with the older index entry, dropping seqno 2 at the tail would mean dropping seqno 1 first,
    // which is still held.
    const Scenario scenarios[] = {
        // Buffer sizes are multiples of 8, as the cache rounds them.
        {"half the capacity at most",
         {{MALLOC, 504, 0, NUL, 0, 0, 0}, {MALLOC, 496, 0, 0, 0, 496, 0}},
         NO, NO},
        {"wrap and reclaim at the tail",
         {{MALLOC, 496, 0, 0, 0, 496, 0},
          {MALLOC, 496, 0, 496, 0, 992, 0},
          {MALLOC, 16, 0, NUL, 0, 992, 0}, // only 8 bytes not held
          {RELEASE, 0, 0, 0, NO, NO, NO},
          {MALLOC, 400, 0, 0, 496, 400, 48},
          {RELEASE, 1, 0, 0, NO, NO, NO},
          {MALLOC, 496, 0, 400, 0, 896, 0}},
         NO, NO},
        {"an unreleased tail stops reclamation",
         {{MALLOC, 496, 0, 0, 0, 496, 0},
          {MALLOC, 496, 0, 496, 0, 992, 0},
          {RELEASE, 1, 0, 0, NO, NO, NO},
          {MALLOC, 400, 0, NUL, 0, 992, 0}},
         NO, NO},
        {"the freeze point stops reclamation",
         {{MALLOC, 496, 0, 0, NO, NO, NO},
          {ASSIGN, 0, 1, 0, NO, NO, NO},
          {MALLOC, 496, 0, 496, NO, NO, NO},
          {ASSIGN, 1, 2, 0, NO, NO, NO},
          {RELEASE, 0, 0, 0, NO, NO, NO},
          {RELEASE, 1, 0, 0, NO, NO, NO},
          {FREEZE, 1, 0, 0, NO, NO, NO},
          {MALLOC, 400, 0, NUL, 0, 992, 0},
          {FREEZE, -1, 0, 0, NO, NO, NO},
          {MALLOC, 400, 0, 0, 496, 400, 48}},
         2, 3},
        {"a frozen seqno above the tail does not stop it",
         {{MALLOC, 496, 0, 0, NO, NO, NO},
          {ASSIGN, 0, 1, 0, NO, NO, NO},
          {MALLOC, 496, 0, 496, NO, NO, NO},
          {ASSIGN, 1, 2, 0, NO, NO, NO},
          {RELEASE, 0, 0, 0, NO, NO, NO},
          {FREEZE, 2, 0, 0, NO, NO, NO},
          {MALLOC, 400, 0, 0, 496, 400, 48}},
         2, 3},
        {"a pin stops reclamation",
         {{MALLOC, 496, 0, 0, NO, NO, NO},
          {ASSIGN, 0, 1, 0, NO, NO, NO},
          {MALLOC, 496, 0, 496, NO, NO, NO},
          {RELEASE, 0, 0, 0, NO, NO, NO},
          {LOCK, 1, 0, 0, NO, NO, NO},
          {MALLOC, 400, 0, NUL, 0, 992, 0},
          {LOCK, SEQNO_MAX, 0, 0, NO, NO, NO},
          {MALLOC, 400, 0, 0, 496, 400, 48}},
         NO, NO},
        {"an older unreleased index entry stops reclamation",
         {{MALLOC, 496, 0, 0, NO, NO, NO},
          {ASSIGN, 0, 2, 0, NO, NO, NO},
          {MALLOC, 496, 0, 496, NO, NO, NO},
          {ASSIGN, 1, 1, 0, NO, NO, NO},
          {RELEASE, 0, 0, 0, NO, NO, NO},
          {MALLOC, 400, 0, NUL, 0, 992, 0}},
         1, 3},
        {"the newest buffer grows in place",
         {{MALLOC, 96, 0, 0, NO, NO, NO}, {REALLOC, 0, 200, 0, 0, 200, 0}},
         NO, NO},
        {"a buffer that is not the newest moves",
         {{MALLOC, 96, 0, 0, NO, NO, NO},
          {MALLOC, 96, 0, 96, NO, NO, NO},
          {REALLOC, 0, 200, 192, 0, 392, 0}},
         NO, NO},
        {"a smaller size changes nothing",
         {{MALLOC, 96, 0, 0, NO, NO, NO},
          {MALLOC, 96, 0, 96, NO, NO, NO},
          {REALLOC, 1, 48, 96, 0, 192, 0}},
         NO, NO},
        {"no resize above half the capacity",
         {{MALLOC, 96, 0, 0, NO, NO, NO}, {REALLOC, 0, 504, NUL, 0, 96, 0}},
         NO, NO},
        {"the newest buffer moves when its growth would wrap",
         {{MALLOC, 496, 0, 0, NO, NO, NO},
          {MALLOC, 448, 0, 496, NO, NO, NO},
          {MALLOC, 48, 0, 944, 0, 992, 0},
          {RELEASE, 0, 0, 0, NO, NO, NO},
          {REALLOC, 2, 96, 0, 496, 96, 48}},
         NO, NO},
    };

    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        ::unlink(file_.c_str());
        // The index belongs to the fixture and still holds the previous scenario's entries. They
        // must go before a new ring starts to consult it while reclaiming.
        h_.index.clear(SEQNO_NONE);
        // SEQNO_MAX means that nothing is pinned; a scenario ending with a pin would otherwise
        // hold back the next one.
        h_.locked = SEQNO_MAX;
        auto                rb = open();
        RingBufferInspector in(*rb);
        std::vector<void*>  bufs;

        for (size_t i = 0; i < sc.steps.size(); ++i) {
            const Step& s = sc.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.op) {
            case MALLOC: {
                void* const p = rb->malloc(static_cast<MemOps::size_type>(s.a));
                // Pushed even when null, so that the buffer numbers in later steps keep matching
                // the MALLOC steps.
                bufs.push_back(p);
                if (s.expect == NUL) {
                    EXPECT_EQ(nullptr, p);
                } else {
                    ASSERT_NE(nullptr, p);
                    EXPECT_EQ(s.expect, in.offset(p));
                    BufferHeader* const bh = ptr2BH(p);
                    // A new buffer has no global seqno yet and an illegal local one until ASSIGN
                    // orders it.
                    EXPECT_EQ(SEQNO_NONE, bh->seqno_g);
                    EXPECT_EQ(SEQNO_ILL, bh->seqno_d);
                    EXPECT_EQ(uint64_t(s.a), bh->size);
                    EXPECT_EQ(static_cast<MemOps*>(rb.get()), bh->ctx);
                    EXPECT_EQ(0U, bh->flags);
                    EXPECT_EQ(BUFFER_IN_RB, bh->store);
                    // The requested size includes the header, so the payload is 40 bytes shorter.
                    // Filling it with the step number gives each buffer its own content, which the
                    // REALLOC steps compare later.
                    std::memset(p, int(i), size_t(s.a) - sizeof(BufferHeader));
                }
                break;
            }
            case RELEASE: release(bufs[s.a]); break;
            case ASSIGN: h_.assign(bufs[s.a], s.b); break;
            case FREEZE: rb->set_freeze_purge_at_seqno(s.a); break;
            case LOCK: h_.locked = s.a; break;
            // A buffer grows in place only if it is the newest and its new end stays inside the
            // ring. In the last scenario buffer 2 starts at 944, and 944 + 96 = 1040 is past 1000,
            // so it moves to the place of released buffer 0 and the tail goes on to 496.
            case REALLOC: {
                void* const  old     = bufs[s.a];
                // Size and content are taken before the call, because a buffer that moves gives up
                // its old place.
                size_t const payload = ptr2BH(old)->size - sizeof(BufferHeader);
                std::string const before(static_cast<char*>(old), payload);
                void* const p = rb->realloc(old, static_cast<MemOps::size_type>(s.b));
                if (s.expect == NUL) {
                    EXPECT_EQ(nullptr, p);
                    // A refused resize leaves the old buffer valid and its content untouched.
                    EXPECT_EQ(before, std::string(static_cast<char*>(old), payload));
                } else {
                    ASSERT_NE(nullptr, p);
                    EXPECT_EQ(s.expect, in.offset(p));
                    EXPECT_EQ(before, std::string(static_cast<char*>(p), payload));
                    // The size never shrinks: asking for 48 on a buffer of 96 gives max(48, 56 +
                    // 40) = 96.
                    EXPECT_GE(ptr2BH(p)->size, uint64_t(std::max<long>(s.b, payload + 40)));
                    // Later steps must reach the buffer at its new place.
                    bufs[s.a] = p;
                }
                break;
            }
            }
            if (s.first != NO) {
                EXPECT_EQ(s.first, in.first());
            }
            if (s.next != NO) {
                EXPECT_EQ(s.next, in.next());
            }
            if (s.trail != NO) {
                EXPECT_EQ(size_t(s.trail), in.trail());
            }
        }
        if (sc.index_begin != NO) {
            EXPECT_EQ(sc.index_begin, h_.index.index_begin());
            EXPECT_EQ(sc.index_end, h_.index.index_end());
        }
        // Closes the ring before the next round removes its file and clears the index.
        rb.reset();
    }
}

// Shows that used and free bytes change at different moments. Releasing a buffer takes it out of
// the used count at once, but an ordered one adds to the free count only when its seqno is
// discarded.
TEST_F(RingTest, FreeCountsUsedAndFreeBytes)
{
    auto                rb = open();
    RingBufferInspector in(*rb);
    void* const         ordered   = rb->malloc(96);
    void* const         unordered = rb->malloc(200);
    h_.assign(ordered, 7);
    EXPECT_EQ(296U, in.used());
    EXPECT_EQ(704U, in.free());

    release(ordered);
    EXPECT_EQ(200U, in.used());
    EXPECT_EQ(704U, in.free()); // still indexed: its bytes are not free yet
    EXPECT_EQ(7, ptr2BH(ordered)->seqno_g);

    release(unordered);
    EXPECT_EQ(0U, in.used());
    // A buffer without a seqno has nothing to wait for, so release discards it: 704 + 200 = 904,
    // although it is not at the tail.
    EXPECT_EQ(SEQNO_ILL, ptr2BH(unordered)->seqno_g);
    EXPECT_EQ(904U, in.free());

    EXPECT_TRUE(rb->discard_seqno(7));
    EXPECT_TRUE(h_.index.empty());
    EXPECT_EQ(SEQNO_ILL, ptr2BH(ordered)->seqno_g);
    // Dropping the seqno gives back the last 96 bytes: 904 + 96 = 1000.
    EXPECT_EQ(1000U, in.free());
}

// The size starts at the fixed 1320 bytes around the ring and grows with the furthest position
// used: 1320 + 496 = 1816. A reset empties the ring but does not lower this mark.
TEST_F(RingTest, AllocatedPoolSizeIsTheHighWaterMark)
{
    auto rb = open();
    EXPECT_EQ(1320U, rb->allocated_pool_size());
    void* const p = rb->malloc(496);
    EXPECT_EQ(1816U, rb->allocated_pool_size());
    release(p);
    rb->reset();
    EXPECT_EQ(1816U, rb->allocated_pool_size());
    RingBufferInspector in(*rb);
    EXPECT_EQ(0, in.first());
    EXPECT_EQ(0, in.next());
    EXPECT_EQ(1000U, in.free());
    EXPECT_EQ(0U, in.used());
}

TEST_F(RingTest, PrintShowsPositionsAndCounters)
{
    auto rb = open();
    rb->malloc(96);
    std::ostringstream os;
    rb->print(os);
    std::string const text = os.str();
    // The text has to begin with this label; the value after it is not compared.
    EXPECT_EQ(0U, text.find("\nstart_ : ")) << text;
    EXPECT_NE(std::string::npos,
              text.find("\nfirst  : 0\nnext   : 96\nsize   : 1000\nfree   : 904\nused   : 96"))
        << text;
}

// Goes through the outcomes of seqno_reset() by what is still held. Each later block removes the
// file and leaves an empty index, so that the next ring starts from nothing.
TEST_F(RingTest, SeqnoReset)
{
    LogCapture cap;
    {
        // Nothing held: only the preamble is rewritten.
        auto rb = open();
        rb->seqno_reset();
        EXPECT_FALSE(cap.contains("Trovel DEBUG"));
        EXPECT_NE(std::string::npos,
                  RingBufferInspector(*rb).preamble().find("synced: 0\n\n"));
    }
    {
        // Every ring buffer from the last indexed one to the head released: full reset.
        ::unlink(file_.c_str());
        auto  rb = open();
        void* a  = rb->malloc(96);
        void* b  = rb->malloc(96);
        h_.assign(a, 1);
        h_.assign(b, 2);
        release(a);
        release(b);
        // Both buffers are released and nothing else is held, so the ring can start again at 0
        // without moving past each buffer.
        rb->seqno_reset();
        EXPECT_TRUE(cap.contains("Trovel DEBUG: RingBuffer::seqno_reset(): full reset"));
        RingBufferInspector in(*rb);
        EXPECT_EQ(0, in.first());
        EXPECT_EQ(0, in.next());
        EXPECT_EQ(1000U, in.free());
        h_.index.clear(SEQNO_NONE);
    }
    {
        // The last indexed buffer is held: the tail moves to it and the bytes after it
        // that are not in use any more count as free.
        cap.clear();
        ::unlink(file_.c_str());
        auto  rb = open();
        void* a  = rb->malloc(96);
        void* b  = rb->malloc(96);
        void* c  = rb->malloc(96);
        h_.assign(a, 1);
        h_.assign(b, 2);
        release(a);
        release(c); // never ordered: discarded at once
        rb->seqno_reset();
        RingBufferInspector in(*rb);
        EXPECT_EQ(96, in.first());
        EXPECT_EQ(288, in.next());
        // The used count is taken as the whole span from tail to head, 288 - 96 = 192, with the
        // place of c in it. The free count leaves out only b: 1000 - 96 = 904.
        EXPECT_EQ(192U, in.used());
        EXPECT_EQ(904U, in.free());
        // The buffer stays valid for its holder but loses its place in the order, as its old seqno
        // means nothing in the new history.
        EXPECT_EQ(SEQNO_NONE, ptr2BH(b)->seqno_g);
        EXPECT_EQ(SEQNO_NONE, ptr2BH(b)->seqno_d);
        EXPECT_TRUE(cap.contains("Trovel DEBUG: RingBuffer::seqno_reset(): discarded 0 bytes"));
        EXPECT_TRUE(cap.contains("Trovel DEBUG: RingBuffer::seqno_reset(): found 1/2 locked buffers"));
        h_.index.clear(SEQNO_NONE);
    }
    {
        // A buffer still held in front of the last indexed one keeps the tail: the head
        // must not write over it.
        cap.clear();
        ::unlink(file_.c_str());
        auto  rb   = open();
        void* held = rb->malloc(96);
        void* b    = rb->malloc(96);
        void* c    = rb->malloc(96);
        // Fills the whole payload, 96 - 40 = 56 bytes, so that any later write over it shows.
        std::memset(held, 0x5a, 56);
        h_.assign(b, 1);
        h_.assign(c, 2);
        release(b);
        release(c);
        rb->seqno_reset();
        // Reclamation consults the index, so the entries of the old history have to go before the
        // next allocation.
        h_.index.clear(SEQNO_NONE);
        EXPECT_FALSE(cap.contains("full reset"));
        RingBufferInspector in(*rb);
        EXPECT_EQ(0, in.first());
        EXPECT_EQ(288, in.next());
        EXPECT_TRUE(cap.contains("Trovel DEBUG: RingBuffer::seqno_reset(): found 0/3 locked buffers"));

        void* const after = rb->malloc(400);
        ASSERT_NE(nullptr, after);
        EXPECT_EQ(288, in.offset(after));
        // The head is at 288 + 400 = 688, and 688 + 400 = 1088 is past 1000. The only other place
        // starts at 0, where the held buffer lies.
        EXPECT_EQ(nullptr, rb->malloc(400)); // would need the held buffer's place
        EXPECT_EQ(std::string(56, '\x5a'), std::string(static_cast<char*>(held), 56));
        EXPECT_EQ(96U, ptr2BH(held)->size);
        EXPECT_EQ(0U, ptr2BH(held)->flags);

        release(held); // once let go, its place is reused like the rest
        release(after);
        void* const again = rb->malloc(400);
        ASSERT_NE(nullptr, again);
        // With both released the tail can move on, and 400 bytes, too many for the 312 after 688,
        // wrap to 0.
        EXPECT_EQ(0, in.offset(again));
    }
    // These lines carry DEBUG in their text but are logged at the info level. The capture was last
    // cleared at the start of the block above, so only lines from there on are looked at.
    for (const auto& l : cap.lines()) {
        if (l.second.find("Trovel DEBUG") != std::string::npos) {
            EXPECT_EQ(OV_LOG_INFO, l.first);
        }
    }
}

// Returns all 1024 bytes, zeros included, so a caller can check the padding too. It uses EXPECT
// because the ASSERT macros work only in functions that return void.
std::string read_preamble(const std::string& file)
{
    std::string text(1024, '\0');
    int const   fd = ::open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(1024, ::pread(fd, &text[0], 1024, 0));
    ::close(fd);
    return text;
}

TEST_F(RingTest, FileSizeAndPreambles)
{
    std::string const nil = uuid_text(ov::UUID());
    {
        auto rb = open();
        // 1000 + 1320 = 2320 bytes, reached as soon as the ring is opened.
        EXPECT_EQ(off_t(CAPACITY + 1320), trovel_testing::file_size(file_));
        // While the ring is open the preamble says synced: 0 and gives no seqno range, so a file
        // left behind by a crash can be told from one that was closed.
        EXPECT_EQ("Version: 2\nGID: " + nil + "\nsynced: 0\n\n",
                  RingBufferInspector(*rb).preamble());
    }

    // Closed with an empty index; zero bytes up to the end of the preamble.
    std::string const closed("Version: 2\nGID: " + nil +
                             "\nseqno_min: -1\nseqno_max: -1\nsynced: 1\n\n");
    std::string const text = read_preamble(file_);
    EXPECT_EQ(closed, text.substr(0, closed.size()));
    // The closing preamble is longer than the running one, and whatever follows it must be zero so
    // that no older text is read back.
    EXPECT_EQ(std::string(1024 - closed.size(), '\0'), text.substr(closed.size()));

    // The history UUID of the cache is kept across a restart.
    ov::UUID const u(nullptr, 0);
    {
        auto rb = open();
        // The ring refers to gid_ and does not hold a copy, so the new value reaches the file at
        // the next preamble write.
        gid_    = u;
        rb->reset(); // rewrites the running preamble with the UUID in use
        EXPECT_EQ("Version: 2\nGID: " + uuid_text(u) + "\nsynced: 0\n\n",
                  RingBufferInspector(*rb).preamble());
    }
    // Cleared so that the UUID can only come from the file.
    gid_ = ov::UUID();
    auto rb = open();
    EXPECT_EQ(u, gid_);
}

// The buffers end at 496, 592 and 688. After a is released, 400 bytes do not fit behind 688, so
// they wrap to 0 and the tail moves to b at 496. Ring position 0 is byte 1280 of the file, which
// makes the recorded offset 1280 + 496 = 1776.
TEST_F(RingTest, ClosingPreambleRecordsRangeAndTail)
{
    ov::UUID const u(nullptr, 0);
    gid_ = u;
    {
        auto  rb = open();
        void* a  = rb->malloc(496);
        void* b  = rb->malloc(96);
        void* c  = rb->malloc(96);
        h_.assign(b, 100);
        h_.assign(c, 101);
        release(a);
        ASSERT_NE(nullptr, rb->malloc(400));
    }
    std::string const text = read_preamble(file_);
    EXPECT_EQ("Version: 2\nGID: " + uuid_text(u) +
                  "\nseqno_min: 100\nseqno_max: 101\noffset: 1776\nsynced: 1\n\n",
              std::string(text.c_str()));
}

// Starts rings on handwritten preambles, with the same fixture state as the other tests.
class PreambleTest : public RingTest {
protected:
    void write_file(const std::string& preamble)
    {
        int const fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Gives the file the full size of a ring of this capacity. The bytes added are zeros, so
        // the preamble text is followed by nothing readable.
        ASSERT_EQ(0, ::ftruncate(fd, CAPACITY + 1320));
        ASSERT_EQ(ssize_t(preamble.size()), ::pwrite(fd, preamble.data(), preamble.size(), 0));
        ::close(fd);
    }
};

// Reads a range of preambles and checks the UUID taken over and the warning given. A bad version
// or offset only warns and falls back, and the preamble is then rewritten in the current form.
TEST_F(PreambleTest, Reading)
{
    ov::UUID const    u1(nullptr, 0);
    ov::UUID const    u2(nullptr, 0);
    std::string const t1 = uuid_text(u1);
    std::string const t2 = uuid_text(u2);

    struct Case {
        std::string text;
        ov::UUID    gid;
        std::string warn; // empty: no WARN line
    };
    // A repeated key takes its last value, while comments, empty lines and unknown keys are
    // skipped. Offsets may run from 1280, the start of the ring, to 1280 + 1000 = 2280, so 2281 is
    // refused. Version 2 also wants them aligned: 2052 = 8 * 256 + 4 is refused there but accepted
    // for version 1. The largest signed 64-bit number checks that the range test does not
    // overflow.
    Case const cases[] = {
        {"Version: 2\nGID: " + t1 + "\nsynced: 0\n\n", u1, ""},
        {"# comment\nFoo: bar\nGID: " + t1 + "\nGID: " + t2 + "\n", u2, ""},
        {"GID: " + t1, ov::UUID(), ""}, // a last line without a line feed
        {"\n\nGID: " + t1 + "\n#GID: " + t2 + "\n", u1, ""},
        {"Version: 17\n", ov::UUID(),
         "Bogus version in Trovel ring buffer preamble: 17. Assuming 0."},
        {"Version: -1\n", ov::UUID(),
         "Bogus version in Trovel ring buffer preamble: -1. Assuming 0."},
        {"Version: 2\noffset: 2052\n", ov::UUID(),
         "Bogus offset in Trovel ring buffer preamble: 2052. Assuming unknown."},
        {"Version: 1\noffset: 2052\n", ov::UUID(), ""},
        {"Version: 2\noffset: 1280\n", ov::UUID(), ""},
        {"Version: 2\noffset: -2\n", ov::UUID(),
         "Bogus offset in Trovel ring buffer preamble: -2. Assuming unknown."},
        {"Version: 1\noffset: 2280\n", ov::UUID(), ""},
        {"Version: 1\noffset: 2281\n", ov::UUID(),
         "Bogus offset in Trovel ring buffer preamble: 2281. Assuming unknown."},
        {"Version: 2\noffset: 9223372036854775807\n", ov::UUID(),
         "Bogus offset in Trovel ring buffer preamble: 9223372036854775807. Assuming unknown."},
        {"Version: two\noffset: x\nsynced: 1\n", ov::UUID(), ""}, // unreadable numbers are 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(c.text);
        // A preamble without a GID line leaves gid_ alone, so the UUID of the previous case would
        // otherwise remain.
        gid_ = ov::UUID();
        LogCapture cap;
        {
            auto rb = open();
            EXPECT_EQ(c.gid, gid_);
            EXPECT_EQ("Version: 2\nGID: " + uuid_text(c.gid) + "\nsynced: 0\n\n",
                      RingBufferInspector(*rb).preamble());
        }
        bool warned = false;
        for (const auto& l : cap.lines()) {
            if (l.first == OV_LOG_WARN) {
                // With an empty warn this comparison fails on any warning. The flag below covers
                // the opposite case, an expected warning that never came.
                EXPECT_EQ(c.warn, l.second);
                warned = true;
            }
        }
        EXPECT_EQ(!c.warn.empty(), warned);
    }
}

// A GID line that is there must parse, even when its value is empty. Only a missing line is
// accepted and leaves the UUID unset.
TEST_F(PreambleTest, AGidThatIsNotAUuidFailsConstruction)
{
    for (const char* bad : {"GID: not-a-uuid\n", "GID:\n", "GID: 0123\n"}) {
        write_file(bad);
        EXPECT_THROW(open(), ov::UUIDScanException) << bad;
    }
}

// Recovery needs a UUID to tie the buffers to a history. Without one it is skipped with a log line
// and the ring still opens.
TEST_F(PreambleTest, RecoveryNeedsAHistoryUuid)
{
    LogCapture cap;
    write_file("Version: 2\nsynced: 0\n\n");
    // Closes the ring at once; only the log of its construction matters here.
    open(true).reset();
    EXPECT_TRUE(cap.contains(
        "Skipped Trovel ring buffer recovery: could not determine history UUID."));

    cap.clear();
    ov::UUID const u(nullptr, 0);
    // 2048 is 1280 + 768, inside the ring and aligned, so the offset is reported as given and not
    // as unknown.
    write_file("Version: 2\nGID: " + uuid_text(u) + "\noffset: 2048\nsynced: 1\n\n");
    auto rb = open(true);
    EXPECT_EQ(u, gid_);
    EXPECT_TRUE(cap.contains("Recovering Trovel ring buffer: version: 2, UUID: " +
                             uuid_text(u) + ", offset: 2048"));
    EXPECT_FALSE(cap.contains("Skipped"));

    // Without recovery only the UUID is taken over.
    rb.reset();
    cap.clear();
    // Closing the ring wrote the UUID back to the file, so clearing it here shows that the next
    // ring reads it from there.
    gid_ = ov::UUID();
    open(false).reset();
    EXPECT_EQ(u, gid_);
    EXPECT_FALSE(cap.contains("Recovering"));
}

// Half of 1008 is 504, itself a multiple of 8, so the limit can be hit exactly, which a capacity
// of 1000 does not allow. The fixture has a fixed capacity, hence the ring built by hand.
TEST(RingBufferSize, ExactlyHalfTheCapacityIsAccepted)
{
    TempDir    dir;
    Harness    h;
    ov::UUID   gid;
    RingBuffer rb(dir.file("rb"), 1008, h.index, gid, 0, false, h.locked);
    EXPECT_EQ(nullptr, rb.malloc(512));
    EXPECT_NE(nullptr, rb.malloc(504));
    // At 48 bytes after 504 there is still much room in the ring, so it is the limit on size that
    // refuses this resize.
    EXPECT_EQ(nullptr, rb.realloc(rb.malloc(48), 512));
}

// Adding 1320 to the largest size_t would wrap round to 1319 and pass for a tiny file. The
// constructor has to refuse with EINVAL before it creates anything on disk.
TEST(RingBufferSize, TooLargeToAddTheOverheadIsRefused)
{
    TempDir  dir;
    Harness  h;
    ov::UUID gid;
    try {
        RingBuffer rb(dir.file("rb"), size_t(-1), h.index, gid, 0, false, h.locked);
        ADD_FAILURE() << "accepted";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(EINVAL, e.get_errno());
    }
    EXPECT_FALSE(trovel_testing::file_exists(dir.file("rb")));
}

} // namespace
