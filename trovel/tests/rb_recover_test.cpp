// Tests of the ring buffer's recovery at start: crafted files after a clean close and
// after a crash, damaged preamble values, gaps, duplicate seqnos, buffers never ordered,
// unaligned version-0 sizes; and a real file written by the cache, restarted.

#include "trovel.hpp"
#include "trovel_rb_store.hpp"

#include "log_capture.hpp"
#include "ov_hash.hpp"
#include "ov_logger.hpp"
#include "ov_uuid.hpp"
#include "cache_harness.hpp"
#include "support/rb_view.hpp"
#include "support/store_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>


namespace {

using namespace trovel;
using orv_testing::LogCapture;
using orv_testing::TempDir;
using trovel_testing::Harness;

constexpr size_t AREA = 1280; // file offset of the buffer area
constexpr size_t HDR  = sizeof(BufferHeader);
constexpr uint8_t FILL = 0xab; // payload bytes: never part of a valid header

std::string text(const ov::UUID& u)
{
    std::ostringstream os;
    os << u;
    return os.str();
}

// A ring-buffer file built byte by byte.
class RingImage {
public:
    explicit RingImage(size_t ring) : ring_(ring), bytes_(ring + 1320, 0) {}

    void preamble(const std::string& t) { std::memcpy(bytes_.data(), t.data(), t.size()); }

    // A buffer at `off` (relative to the area); its payload is FILL with `mark` first.
    void put(size_t off, seqno_t g, seqno_t d, uint64_t size, uint32_t flags = 0,
             uint8_t mark = 0)
    {
        BufferHeader h;
        h.seqno_g = g;
        h.seqno_d = d;
        h.size    = size;
        h.ctx     = reinterpret_cast<MemOps*>(0xdeadbeef); // another process's pointer
        h.flags   = flags;
        h.store   = BUFFER_IN_RB;
        uint8_t* const p = bytes_.data() + AREA + off;
        std::memcpy(p, &h, HDR);
        std::memset(p + HDR, FILL, size - HDR);
        p[HDR] = mark;
    }

    // Buffers of `size` bytes for seqnos first..last from `off` on; returns the end.
    size_t run(size_t off, seqno_t first, seqno_t last, uint64_t size = 64)
    {
        for (seqno_t s = first; s <= last; ++s, off += size) put(off, s, s - 1, size, 1);
        return off;
    }

    void write(const std::string& path) const
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
    }

    size_t ring() const { return ring_; }
    // The header at `off` (relative to the area), for damaging it.
    BufferHeader* header(size_t off)
    {
        return reinterpret_cast<BufferHeader*>(bytes_.data() + AREA + off);
    }

private:
    size_t               ring_;
    std::vector<uint8_t> bytes_;
};

class RecoverTest : public ::testing::Test {
protected:
    std::unique_ptr<RingBuffer> open(const RingImage& img)
    {
        img.write(file_);
        gid_ = ov::UUID();
        return std::unique_ptr<RingBuffer>(
            new RingBuffer(file_, img.ring(), h_.index, gid_, 0, true, h_.locked));
    }

    // The index holds exactly first..last, each at the buffer carrying its seqno.
    void expect_index(seqno_t first, seqno_t last)
    {
        ASSERT_FALSE(h_.index.empty());
        EXPECT_EQ(first, h_.index.index_begin());
        EXPECT_EQ(last, h_.index.index_back());
        for (seqno_t s = first; s <= last; ++s) {
            const void* const p = h_.index[s];
            ASSERT_NE(nullptr, p) << s;
            EXPECT_EQ(s, ptr2BH(p)->seqno_g);
            EXPECT_TRUE(BH_is_released(ptr2BH(p)));
        }
    }

    // Payload of the buffer at area offset `off`.
    const uint8_t* at(const RingBuffer& rb, size_t off) const
    {
        return static_cast<const uint8_t*>(RingBufferInspector(rb).start()) + off + HDR;
    }

    TempDir           dir_;
    const std::string file_ = dir_.file("rb.cache");
    Harness           h_;
    ov::UUID          gid_;
    ov::UUID const    uuid_{nullptr, 0};
    const std::string running_ = "Version: 2\nGID: " + text(uuid_) + "\nsynced: 0\n\n";
};

// 100..250 in 64-byte buffers, the tail at file offset 4096: 100..207 from there to the
// wrap point, 208..250 from the area's start.
RingImage wrapped_100_250(const std::string& preamble)
{
    RingImage img(9728);
    img.preamble(preamble);
    EXPECT_EQ(9728u, img.run(2816, 100, 207));
    EXPECT_EQ(2752u, img.run(0, 208, 250));
    return img;
}

TEST_F(RecoverTest, WrappedRingAfterCleanCloseOrCrash)
{
    std::string const u = text(uuid_);
    struct Case {
        const char* name;
        std::string preamble;
        seqno_t     first;
        const char* version_logged;
        std::string offset_logged;
        const char* warn;
    } const cases[] = {
        {"clean close",
         "Version: 2\nGID: " + u + "\nseqno_min: 100\nseqno_max: 250\noffset: 4096\nsynced: 1\n\n",
         100, "2", "4096", nullptr},
        {"crash, no offset", running_, 100, "2", "-1", nullptr},
        {"preamble oddities",
         "# written by hand\nVersion: 2\nFoo: bar\nGID: " + u +
             "\noffset: 1280\noffset: 4096\nsynced: 1\noffset: 1280",
         100, "2", "4096", nullptr},
        {"unaligned offset", "Version: 2\nGID: " + u + "\noffset: 4100\n", 100, "2", "-1",
         "Bogus offset in Trovel ring buffer preamble: 4100. Assuming unknown."},
        {"offset past the file", "Version: 2\nGID: " + u + "\noffset: 20000\n", 100, "2", "-1",
         "Bogus offset in Trovel ring buffer preamble: 20000. Assuming unknown."},
        {"bogus version, byte steps", "Version: 17\nGID: " + u + "\n", 100, "0", "-1",
         "Bogus version in Trovel ring buffer preamble: 17. Assuming 0."},
        // The tail at the area's start: only the newer segment is looked at.
        {"single segment", "Version: 2\nGID: " + u + "\noffset: 1280\n", 208, "2", "1280",
         nullptr},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h_.index.clear(SEQNO_NONE);
        LogCapture cap;
        auto       rb = open(wrapped_100_250(c.preamble));
        EXPECT_EQ(uuid_, gid_);
        expect_index(c.first, 250);

        std::string const first = std::to_string(c.first);
        EXPECT_TRUE(cap.contains("Recovering Trovel ring buffer: version: " +
                                 std::string(c.version_logged) + ", UUID: " + u +
                                 ", offset: " + c.offset_logged));
        EXPECT_TRUE(cap.contains("Recovering Trovel ring buffer: found gapless sequence " +
                                 first + "-250"));
        EXPECT_FALSE(cap.contains("discarding seqnos"));
        EXPECT_FALSE(cap.contains("Failed to scan"));
        for (const auto& l : cap.lines()) {
            if (l.first == OV_LOG_WARN) {
                EXPECT_EQ(c.warn ? c.warn : "", l.second);
            }
        }

        RingBufferInspector in(*rb);
        if (c.first == 100) {
            EXPECT_TRUE(cap.contains("Trovel DEBUG: RingBuffer::recover(): found 0/151 locked buffers"));
            EXPECT_TRUE(cap.contains("Trovel DEBUG: RingBuffer::recover(): free space: 64/9728"));
            EXPECT_EQ(2816, in.first());
            EXPECT_EQ(2752, in.next());
            EXPECT_EQ(40u, in.trail());
            EXPECT_EQ(at(*rb, 2816), h_.index[100]);
        } else {
            EXPECT_EQ(0, in.first());
            EXPECT_EQ(2752, in.next());
        }
        EXPECT_EQ(at(*rb, 0), h_.index[208]);
        EXPECT_EQ(rb.get(), ptr2BH(h_.index[250])->ctx);
        EXPECT_EQ(0u, in.used()); // nothing recovered is held by anyone
        EXPECT_EQ(running_, in.preamble());
    }
}

TEST_F(RecoverTest, RecoveredBuffersAreReusedOldestFirst)
{
    auto rb = open(wrapped_100_250(running_));
    // The 64 bytes between head and tail are all there is: the next buffer takes the
    // tail's place and the oldest seqno leaves the index.
    void* const p = rb->malloc(64);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(101, h_.index.index_begin());
    EXPECT_EQ(2752u, static_cast<size_t>(static_cast<uint8_t*>(p) - HDR -
                                         static_cast<const uint8_t*>(RingBufferInspector(*rb).start())));
}

TEST_F(RecoverTest, OnlyTheGaplessRunAtTheTopIsKept)
{
    RingImage img(4096);
    img.preamble(running_);
    size_t const end = img.run(img.run(0, 5, 10), 12, 20);

    LogCapture cap;
    auto       rb = open(img);
    expect_index(12, 20);
    EXPECT_TRUE(cap.contains("Recovering Trovel ring buffer: found gapless sequence 12-20"));
    EXPECT_TRUE(cap.contains("Recovering Trovel ring buffer: discarding seqnos 5-10"));
    EXPECT_TRUE(cap.contains("Trovel DEBUG: RingBuffer::recover(): found 0/9 locked buffers"));
    for (size_t off = 0; off < 6 * 64; off += 64) {
        EXPECT_EQ(SEQNO_ILL, ptr2BH(at(*rb, off))->seqno_g) << off;
    }
    RingBufferInspector in(*rb);
    EXPECT_EQ(6 * 64, in.first());
    EXPECT_EQ(static_cast<long>(end), in.next());
    EXPECT_EQ(4096u - 9 * 64, in.free());
}

TEST_F(RecoverTest, DuplicateSeqnos)
{
    // Two copies of one seqno; the second follows the first's successor.
    struct Case {
        const char* name;
        seqno_t     first, last, dup;
        bool        same;
        seqno_t     kept_from; // 0: nothing recovered
    } const cases[] = {
        {"equal copies", 35, 60, 40, true, 35},
        {"different copies below the top", 35, 60, 40, false, 41},
        {"different copies just below the top", 38, 41, 40, false, 0},
        {"different copies of the top", 38, 41, 41, false, 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h_.index.clear(SEQNO_NONE);
        RingImage img(8192);
        img.preamble(running_);
        // Ring order: first..dup+1, the second copy, then the rest (so that the copy
        // lies below the head unless it is the last buffer).
        seqno_t const split   = std::min(c.dup + 1, c.last);
        size_t const  old_off = (c.dup - c.first) * 64;
        size_t const  dup_off = img.run(0, c.first, split);
        img.put(dup_off, c.dup, c.dup - 1, 64, 1, c.same ? 0 : 1);
        size_t const  end = img.run(dup_off + 64, split + 1, c.last);

        LogCapture cap;
        auto       rb = open(img);
        const uint8_t* const old_p = at(*rb, old_off);
        const uint8_t* const new_p = at(*rb, dup_off);

        // Both copies as they were printed: accepted (released, this store) and not yet
        // emptied; checksums only when size and flags match, which they do here.
        uint8_t old_cs[16], new_cs[16];
        ov_fast_hash128(old_p, 24, old_cs);
        ov_fast_hash128(new_p, 24, new_cs);
        auto hdr = [&](const uint8_t* payload) {
            std::ostringstream os;
            os << "addr: " << static_cast<const void*>(payload - HDR) << ", seqno_g: " << c.dup
               << ", seqno_d: " << c.dup - 1 << ", size: 64, ctx: "
               << static_cast<const void*>(rb.get()) << ", flags: 1. store: 1";
            return os.str();
        };
        std::ostringstream msg;
        msg << "Attempt to reuse the same seqno: " << c.dup
            << ". New ptr = " << static_cast<const void*>(new_p) << ", " << hdr(new_p)
            << ", cs: " << ov::Hexdump(new_cs, 16, false)
            << ", previous ptr = " << static_cast<const void*>(old_p) << ", " << hdr(old_p)
            << ", cs: " << ov::Hexdump(old_cs, 16, false);
        EXPECT_TRUE(cap.contains(msg.str())) << msg.str();

        EXPECT_EQ(SEQNO_ILL, ptr2BH(new_p)->seqno_g);
        if (c.same) {
            std::ostringstream line;
            line << "Contents are the same, discarding " << static_cast<const void*>(new_p);
            EXPECT_TRUE(cap.contains(line.str()));
            EXPECT_EQ(c.dup, ptr2BH(old_p)->seqno_g);
        } else {
            EXPECT_TRUE(cap.contains("Contents differ. Discarding both."));
            EXPECT_EQ(SEQNO_ILL, ptr2BH(old_p)->seqno_g);
        }

        if (c.kept_from == 0) {
            EXPECT_TRUE(cap.contains("Recovering Trovel ring buffer: didn't recover any events."));
            EXPECT_TRUE(h_.index.empty());
            EXPECT_EQ(0, RingBufferInspector(*rb).first());
            EXPECT_EQ(0, RingBufferInspector(*rb).next());
        } else {
            expect_index(c.kept_from, c.last);
            if (c.same) {
                EXPECT_EQ(old_p, h_.index[c.dup]);
            }
            EXPECT_EQ(static_cast<long>(end), RingBufferInspector(*rb).next());
            // The dropped copy is discarded, not held.
            EXPECT_TRUE(cap.contains("Trovel DEBUG: RingBuffer::recover(): found 1/"));
        }
    }
}

TEST_F(RecoverTest, BuffersNeverOrderedAreNotKept)
{
    RingImage img(4096);
    img.preamble(running_);
    size_t off = img.run(0, 1, 2);
    img.put(off, SEQNO_NONE, SEQNO_ILL, 64, 1); // an action freed after dispatch
    off = img.run(off + 64, 3, 5);
    size_t const head = off;
    img.put(off, SEQNO_NONE, SEQNO_ILL, 64, 0); // allocated when the process died
    img.put(off + 64, SEQNO_NONE, SEQNO_ILL, 128, 1);

    LogCapture cap;
    auto       rb = open(img);
    expect_index(1, 5);
    EXPECT_TRUE(cap.contains("Trovel DEBUG: RingBuffer::recover(): found 1/6 locked buffers"));
    RingBufferInspector in(*rb);
    EXPECT_EQ(static_cast<long>(head), in.next());
    EXPECT_EQ(SEQNO_ILL, ptr2BH(at(*rb, 128))->seqno_g);
    // The head's clear header replaced the first dropped buffer's.
    const BufferHeader* const cleared = ptr2BH(at(*rb, head));
    EXPECT_EQ(0u, cleared->size);
    EXPECT_EQ(0, cleared->store);
    EXPECT_EQ(4096u - 5 * 64, in.free());
}

TEST_F(RecoverTest, VersionZeroSizesAreAlignedAtTheHead)
{
    RingImage img(4096);
    img.preamble("GID: " + text(uuid_) + "\n"); // no version line: version 0
    img.put(0, 1, 0, 64, 1);
    img.put(64, 2, 1, 52, 1); // ends at area offset 116, file offset 1396

    auto rb = open(img);
    expect_index(1, 2);
    EXPECT_EQ(56u, ptr2BH(h_.index[2])->size);
    EXPECT_EQ(120, RingBufferInspector(*rb).next());
}

TEST_F(RecoverTest, AVersionZeroFileIsSearchedByteByByte)
{
    // After a crash: 10..12 from the area's start, the older 5..9 behind them at an
    // offset that only a byte-wise search meets (version-0 sizes need not be aligned).
    struct Case {
        const char* version_line;
        seqno_t     first;
        long        tail;
    } const cases[] = {
        {"", 5, 1001},               // no version line: version 0
        {"Version: 17\n", 5, 1001},  // bogus, taken as 0
        {"Version: 1\n", 10, 0},     // 8-byte steps miss the older segment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version_line);
        h_.index.clear(SEQNO_NONE);
        RingImage img(4096);
        img.preamble(std::string(c.version_line) + "GID: " + text(uuid_) + "\n");
        img.run(0, 10, 12);
        img.run(1001, 5, 9, 52);

        auto rb = open(img);
        ASSERT_FALSE(h_.index.empty());
        EXPECT_EQ(c.first, h_.index.index_begin());
        EXPECT_EQ(12, h_.index.index_back());
        RingBufferInspector in(*rb);
        EXPECT_EQ(c.tail, in.first());
        EXPECT_EQ(192, in.next());
        // Unaligned headers are read by copy.
        BufferHeader oldest;
        std::memcpy(&oldest, ptr2BH(h_.index[c.first]), sizeof(oldest));
        EXPECT_EQ(c.first, oldest.seqno_g);
    }
}

TEST_F(RecoverTest, TheHeadNeverMeetsTheTail)
{
    // A damaged file whose newer segment runs right up to the stated tail: no clear
    // header fits between them, so the last buffer before the tail cannot be the head's
    // neighbour.  Taking head == tail would make the ring look empty and let the next
    // allocations write over the buffers just indexed.
    RingImage img(4096);
    img.preamble("Version: 2\nGID: " + text(uuid_) + "\noffset: " + std::to_string(AREA + 640) +
                 "\n\n");
    img.run(640, 10, 20);
    EXPECT_EQ(640u, img.run(0, 21, 30));

    LogCapture cap;
    auto       rb = open(img);
    expect_index(10, 29);
    EXPECT_TRUE(cap.contains("Failed to scan the last segment to the end."));
    RingBufferInspector in(*rb);
    EXPECT_EQ(640, in.first());
    EXPECT_EQ(576, in.next());

    // What fits in the gap is placed there; what does not reclaims the oldest first.
    for (int i = 0; i < 8; ++i) {
        void* const p = rb->malloc(24);
        ASSERT_NE(nullptr, p);
        BH_release(ptr2BH(p));
        rb->free(ptr2BH(p));
    }
    for (seqno_t s = h_.index.index_begin(); s <= 29; ++s) {
        EXPECT_EQ(s, ptr2BH(h_.index[s])->seqno_g) << s;
    }
}

TEST_F(RecoverTest, NoRoomToAlignTheHeadBeforeTheTail)
{
    // Version 0, tail at an unaligned offset: the newer segment ends 40 bytes before it,
    // where aligning the head would put its clear header over the tail's.
    RingImage img(4096);
    img.preamble("GID: " + text(uuid_) + "\noffset: " + std::to_string(AREA + 1001) + "\n\n");
    img.run(1001, 5, 9, 52);
    img.run(0, 10, 10, 961);

    LogCapture cap;
    auto       rb = open(img);
    EXPECT_TRUE(h_.index.empty());
    EXPECT_TRUE(cap.contains("Failed to recover Trovel ring buffer: no room for the ring "
                             "buffer head at file offset " + std::to_string(AREA + 961)));
    BufferHeader tail; // unaligned: read by copy
    std::memcpy(&tail, ptr2BH(at(*rb, 1001)), sizeof(tail));
    EXPECT_EQ(5, tail.seqno_g); // the tail's header was left alone
}

TEST_F(RecoverTest, DamagedLastSegmentIsReported)
{
    RingImage img(4096);
    img.preamble(running_);
    img.run(0, 1, 6);
    img.header(5 * 64)->store = 7; // 6 is damaged, so 5 has no valid successor

    LogCapture cap;
    auto       rb = open(img);
    expect_index(1, 4);
    EXPECT_TRUE(cap.contains("Failed to scan the last segment to the end. Last events may be "
                             "missing. Last recovered event: " + text(uuid_) + ":4"));
    // The walk's end got a clear header and became the head.
    EXPECT_EQ(4 * 64, RingBufferInspector(*rb).next());
    EXPECT_EQ(0u, ptr2BH(at(*rb, 4 * 64))->size);
}

TEST_F(RecoverTest, AFreshFileRecoversNothing)
{
    LogCapture cap;
    gid_ = ov::UUID();
    RingBuffer rb(file_, 4096, h_.index, gid_, 0, true, h_.locked);
    EXPECT_TRUE(cap.contains("Skipped Trovel ring buffer recovery: could not determine history UUID."));
    EXPECT_TRUE(h_.index.empty());
    EXPECT_EQ("Version: 2\nGID: 00000000-0000-0000-0000-000000000000\nsynced: 0\n\n",
              RingBufferInspector(rb).preamble());
}

// The cache's own file: written, closed, reopened with and without recovery; and a copy
// taken while it ran, as a crash would leave it.
TEST(RecoverRealFile, TheCacheTakesOverItsHistory)
{
    trovel_testing::CacheEnv env({{"trovel.recover", "yes"}});
    ov::UUID const           u(nullptr, 0);
    std::string const        crash = env.dir() + "/crash.cache";

    auto payload = [](seqno_t s) { return "write set " + std::to_string(s); };
    auto fill = [&](Trovel& cache, seqno_t from, seqno_t to) {
        for (seqno_t s = from; s <= to; ++s) {
            void* const p = cache.malloc(1000);
            ASSERT_NE(nullptr, p);
            ASSERT_EQ(BUFFER_IN_RB, ptr2BH(p)->store) << s;
            std::strcpy(static_cast<char*>(p), payload(s).c_str());
            cache.seqno_assign(p, s, s - 1);
            if (s > 20) cache.seqno_release(s - 20); // the commit cut trails behind
        }
    };

    seqno_t     lowest = 0;
    std::string preamble;
    {
        auto cache = env.open();
        cache->seqno_reset(u, SEQNO_ILL);
        fill(*cache, 1, 150); // the 64K ring wraps about twice
        lowest = cache->seqno_min();
        ASSERT_GT(lowest, 1);

        std::ifstream src(env.rb_file(), std::ios::binary);
        std::ofstream dst(crash, std::ios::binary);
        dst << src.rdbuf();

        std::ostringstream pos;
        TrovelInspector(*cache).rb().print(pos);
        std::string const p = pos.str();
        long const first = std::stol(p.substr(p.find("first  : ") + 9));
        preamble = "Version: 2\nGID: " + text(u) + "\nseqno_min: " + std::to_string(lowest) +
                   "\nseqno_max: 150\noffset: " + std::to_string(1280 + first) +
                   "\nsynced: 1\n\n";
    }
    {
        std::ifstream f(env.rb_file(), std::ios::binary);
        std::string   head(1024, '\0');
        f.read(&head[0], head.size());
        EXPECT_EQ(preamble, std::string(head.c_str()));
    }

    auto check = [&](Trovel& cache) {
        TrovelInspector in(cache);
        EXPECT_EQ(u, in.gid());
        EXPECT_EQ(lowest, cache.seqno_min());
        EXPECT_EQ(150, in.seqno_max());
        EXPECT_EQ(150, in.seqno_released());
        std::vector<Trovel::Buffer> v(200);
        ASSERT_EQ(static_cast<size_t>(150 - lowest + 1), cache.seqno_get_buffers(v, lowest));
        for (seqno_t s = lowest; s <= 150; ++s) {
            const Trovel::Buffer& b = v[s - lowest];
            EXPECT_EQ(s, b.seqno_g());
            EXPECT_EQ(s - 1, b.seqno_d());
            EXPECT_EQ(payload(s), reinterpret_cast<const char*>(b.ptr()));
        }
    };

    {
        LogCapture cap;
        auto       cache = env.open();
        EXPECT_TRUE(cap.contains("Recovering Trovel ring buffer: found gapless sequence " +
                                 std::to_string(lowest) + "-150"));
        check(*cache);
        // The recovered ring keeps working: its released buffers make room.
        fill(*cache, 151, 300);
        EXPECT_EQ(300, TrovelInspector(*cache).seqno_max());
    }
    {
        trovel_testing::CacheEnv crashed({{"trovel.recover", "yes"}});
        crashed.conf().set("trovel.name", crash);
        LogCapture cap;
        auto       cache = crashed.open();
        EXPECT_TRUE(cap.contains(", offset: -1"));
        check(*cache);
    }
    {
        env.conf().set("trovel.recover", "no");
        auto cache = env.open();
        EXPECT_EQ(u, TrovelInspector(*cache).gid());
        EXPECT_EQ(SEQNO_ILL, cache->seqno_min());
        EXPECT_EQ(0, TrovelInspector(*cache).seqno_max());
    }
}

TEST(RecoverRealFile, AGidThatIsNotAUuidStopsTheCache)
{
    trovel_testing::CacheEnv env;
    {
        RingImage img(64 * 1024);
        img.preamble("Version: 2\nGID: not-a-uuid\nsynced: 0\n\n");
        img.write(env.rb_file());
    }
    EXPECT_THROW(env.open(), ov::UUIDScanException);
}

} // namespace
