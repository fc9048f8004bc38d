// CRC-32 and CRC-16/ARC table routines: known answers and agreement with Boost.CRC over
// seeded random inputs split at random points (chaining), at every alignment.

#include "ov_crc32.hpp"

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include "test_seed.hpp"

#include <cstring>
#include <random>
#include <vector>

namespace {

// The update routine returns the raw state so that calls can be chained; the final complement
// belongs to CRC-32 only, and CRC-16/ARC has none.
uint32_t crc32_of(const void* p, size_t n) { return ~ov_crc32_update(OV_CRC32_INIT, p, n); }
uint16_t crc16_of(const void* p, size_t n) { return ov_crc16_update(OV_CRC16_INIT, p, n); }

TEST(Crc32, KnownAnswers)
{
    struct Case {
        const char* text;
        uint32_t    crc32;
        uint16_t    crc16;
    } const cases[] = {
        {"", 0x00000000U, 0x0000U},
        {"123456789", 0xCBF43926U, 0xBB3DU},
        {"a", 0xE8B7BE43U, 0xE8C1U},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.crc32, crc32_of(c.text, std::strlen(c.text))) << c.text;
        EXPECT_EQ(c.crc16, crc16_of(c.text, std::strlen(c.text))) << c.text;
    }
}

TEST(Crc32, AgreesWithBoostOverRandomSplits)
{
    orv_testing::TestSeed const seed;
    std::mt19937 rng(seed);
    // The extra 16 bytes cover the largest start offset: 7 + 4095 = 4102 bytes at most, out of
    // 4112.
    std::vector<unsigned char> buf(4096 + 16);
    for (auto& b : buf) b = static_cast<unsigned char>(rng());
    for (int round = 0; round < 200; ++round) {
        const size_t align = rng() % 8;
        const size_t len   = rng() % 4096;
        // The test of len avoids a remainder by zero. cut stays below len, so the first piece may
        // be empty, but the second is empty only when len is 0.
        const size_t cut   = len ? rng() % len : 0;
        const unsigned char* p = buf.data() + align;

        boost::crc_32_type b32;
        b32.process_bytes(p, len);
        boost::crc_16_type b16;
        b16.process_bytes(p, len);

        // The state of the first piece goes into the second call as it is; complementing it in
        // between would break the chain, so that happens only in the comparison below.
        const uint32_t s32 = ov_crc32_update(ov_crc32_update(OV_CRC32_INIT, p, cut), p + cut, len - cut);
        const uint16_t s16 = ov_crc16_update(ov_crc16_update(OV_CRC16_INIT, p, cut), p + cut, len - cut);
        ASSERT_EQ(b32.checksum(), ~s32) << "len " << len << " cut " << cut << " align " << align;
        ASSERT_EQ(b16.checksum(), s16) << "len " << len << " cut " << cut << " align " << align;
    }
}

} // namespace
