// Tests of the buffer header: its bytes as the ring-buffer file keeps them, the rounding
// of payload sizes to buffer sizes, clearing, and the printed form.

#include "trovel_bufhead.hpp"
#include "trovel_memops.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>

namespace {

using namespace trovel;

// The fields fill 40 bytes with no padding, four of 8 bytes and two of 4, so a plain byte
// comparison covers the whole header.
TEST(BufferHeader, FieldsLieLittleEndianAtTheirOffsets)
{
    BufferHeader bh;
    // Each byte differs, so a swapped byte order or a shifted field shows up in the comparison.
    bh.seqno_g = 0x0102030405060708LL;
    bh.seqno_d = -1;
    bh.size    = 0x1122334455667788ULL;
    // Only the bits of this pointer are stored and compared; it is never dereferenced.
    bh.ctx     = reinterpret_cast<MemOps*>(static_cast<uintptr_t>(0xA1A2A3A4A5A6A7A8ULL));
    bh.flags   = BUFFER_RELEASED;
    bh.store   = BUFFER_IN_PAGE;

    uint8_t bytes[sizeof(bh)];
    std::memcpy(bytes, &bh, sizeof(bh));

    uint8_t const expect[40] = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // seqno_g
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, // seqno_d
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // size
        0xa8, 0xa7, 0xa6, 0xa5, 0xa4, 0xa3, 0xa2, 0xa1, // ctx
        0x01, 0x00, 0x00, 0x00,                         // flags
        0x02, 0x00, 0x00, 0x00,                         // store
    };
    EXPECT_EQ(0, std::memcmp(expect, bytes, sizeof(expect)));
}

TEST(BufferHeader, PayloadSizesRoundToWholeBuffers)
{
    struct Case {
        unsigned payload;
        unsigned buffer;
    };
    // Payload 8 plus the 40-byte header is 48 already; payload 9 makes 49 and rounds up to 56. The
    // last case passes the signed 32-bit maximum, so the arithmetic must stay unsigned.
    Case const cases[] = {{1, 48}, {8, 48}, {9, 56}, {16, 56}, {17, 64}, {0x7fffffff, 0x80000028}};
    for (const Case& c : cases) {
        MemOps::size_type const size =
            MemOps::align_size(static_cast<MemOps::size_type>(c.payload + sizeof(BufferHeader)));
        EXPECT_EQ(c.buffer, size) << "payload " << c.payload;
        // The cache's own formula gives the same.
        EXPECT_EQ(c.buffer, ((c.payload + 39U) & ~7U) + 8U) << "payload " << c.payload;
    }
}

TEST(BufferHeader, HelpersReachAndChangeTheHeader)
{
    alignas(8) uint8_t buf[sizeof(BufferHeader) + 16];
    // A non-zero fill makes both a header byte left uncleared and a write past the header visible.
    std::memset(buf, 0xee, sizeof(buf));
    void* const         payload = buf + sizeof(BufferHeader);
    BufferHeader* const bh      = ptr2BH(payload);
    EXPECT_EQ(static_cast<void*>(buf), static_cast<void*>(bh));

    // Starting from zero lets the exact check below prove that releasing sets bit 0 and nothing
    // else.
    bh->flags = 0;
    EXPECT_FALSE(BH_is_released(bh));
    BH_release(bh);
    EXPECT_TRUE(BH_is_released(bh));
    EXPECT_EQ(1U, bh->flags);

    BH_clear(bh);
    for (size_t i = 0; i < sizeof(BufferHeader); ++i) EXPECT_EQ(0, buf[i]) << i;
    EXPECT_EQ(0xee, buf[sizeof(BufferHeader)]); // the payload is not touched
    EXPECT_EQ(SEQNO_NONE, bh->seqno_g);
    EXPECT_EQ(0U, bh->size);
    // All-zero bytes therefore read as an unordered buffer of the memory store.
    EXPECT_EQ(BUFFER_IN_MEM, bh->store);
}

TEST(BufferHeader, PrintsFieldsWithAFullStopBeforeTheStore)
{
    BufferHeader bh;
    bh.seqno_g = 7;
    bh.seqno_d = 5;
    bh.size    = 48;
    bh.ctx     = nullptr;
    bh.flags   = 1;
    bh.store   = BUFFER_IN_RB;

    // How a stream prints pointers, null included, depends on the library, so the expected text is
    // built with the same stream type.
    std::ostringstream addr;
    addr << static_cast<const void*>(&bh) << ", seqno_g: 7, seqno_d: 5, size: 48, ctx: "
         << static_cast<const void*>(nullptr) << ", flags: 1. store: 1";

    std::ostringstream os;
    os << &bh;
    EXPECT_EQ("addr: " + addr.str(), os.str());
}

TEST(BufferHeader, SeqnoConstants)
{
    EXPECT_EQ(0, SEQNO_NONE);
    EXPECT_EQ(-1, SEQNO_ILL);
    // As the largest value it can mean "nothing pinned": seqno_lock keeps the minimum, so a pin
    // below it takes effect.
    EXPECT_EQ(INT64_MAX, SEQNO_MAX);
}

} // namespace
