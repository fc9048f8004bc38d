// Known answers and structure of the library hashes: MurmurHash3 (one-shot and
// incremental), SpookyHash, FNV-1a and the fast-hash length thresholds.
#include "ov_hash.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills n bytes from a linear congruential generator, so a given seed yields the same data on
// every run and a mismatch can be reproduced. The unsigned arithmetic wraps modulo 2^32 by
// definition.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> v(n);
    uint32_t             x = seed;
    for (auto& b : v) {
        x = x * 1103515245U + 12345U;
        // Bits 16 to 23 are used because the low bits of such a generator repeat with very short
        // periods. With seed 1 the first x is 0x41C67EA6, so the first byte is 0xC6.
        b = uint8_t(x >> 16);
    }
    return v;
}

std::vector<uint8_t> mmh128_bytes(const void* p, size_t n)
{
    std::vector<uint8_t> out(16);
    ov_mmh128(p, n, out.data());
    return out;
}

TEST(MurmurHash3, LibrarySeedVectors)
{
    EXPECT_EQ(ov_mmh32("abc", 3), 0x8E686885U);
    EXPECT_EQ(ov_mmh32("", 0), 0xAB3E7C0BU);

    std::vector<uint8_t> const expect = {0x85, 0x18, 0xF9, 0x35, 0x73, 0x0B, 0x54, 0x59,
                                         0xB0, 0x35, 0x92, 0xE8, 0x32, 0x62, 0xF0, 0xB5};
    EXPECT_EQ(mmh128_bytes("abc", 3), expect);
    // The narrow forms are the leading digest bytes read as a little-endian number: 85 18 F9 35
    // becomes 0x35F91885, and the first eight bytes give the 64-bit value.
    EXPECT_EQ(ov_mmh128_64("abc", 3), 0x59540B7335F91885ULL);
    EXPECT_EQ(ov_mmh128_32("abc", 3), 0x35F91885U);
}

TEST(MurmurHash3, PublishedX86_32Vectors)
{
    struct Case {
        std::string text;
        uint32_t    seed;
        uint32_t    expect;
    };
    Case const cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7U},
        {"", 0xFFFFFFFFU, 0x81F16F39U},
        {std::string(4, '\0'), 0, 0x2362F9DEU},
        {"aaaa", 0x9747B28CU, 0x5A97808AU},
        {"abc", 0, 0xB3DD93FAU},
        {"Hello, world!", 0x9747B28CU, 0x24884CBAU},
        {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723U},
    };
    for (const Case& c : cases) {
        uint8_t out[4];
        ov_mmh3_32(c.text.data(), int(c.text.size()), c.seed, out);
        // Each byte is widened to uint32_t before its shift. Left as a promoted int, a top byte of
        // 0x80 or more would be shifted into the sign bit.
        uint32_t const got = uint32_t(out[0]) | uint32_t(out[1]) << 8 |
                             uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
        EXPECT_EQ(got, c.expect) << "'" << c.text << "' seed " << c.seed; // stored LE
    }
    // The library's 32-bit form is the same algorithm with its own seed.
    std::vector<uint8_t> const v = pattern(37);
    uint32_t                   out = 0;
    ov_mmh3_32(v.data(), int(v.size()), OV_MMH32_SEED, &out);
    EXPECT_EQ(out, ov_mmh32(v.data(), v.size()));
}

TEST(MurmurHash3, PublishedX64_128Vector)
{
    // The sentence has 43 characters: two 16-byte blocks and an 11-byte tail.
    std::string const fox = "The quick brown fox jumps over the lazy dog";
    uint64_t          out[2];
    ov_mmh3_x64_128(fox.data(), int(fox.size()), 0, out);
    EXPECT_EQ(out[0], 0xE34BBC7BBC071B6CULL);
    EXPECT_EQ(out[1], 0x7A433CA9C49A9347ULL);
}

// Every tail length and a few block counts, appended in several splits, must give the
// one-shot digest; a get in the middle must not disturb the context.
TEST(MurmurHash3, IncrementalMatchesOneShotInAnySplit)
{
    std::vector<uint8_t> const data = pattern(300, 7);
    // Many of these lengths sit at or beside a multiple of the 16-byte block, where pending bytes
    // turn into a block. At 0 the append loop does not run, so the digest comes from a freshly
    // initialised context.
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 47, 100, 255, 300}) {
        std::vector<uint8_t> const expect = mmh128_bytes(data.data(), len);
        for (size_t step : {1, 3, 15, 16, 17, 64, 1000}) {
            ov_mmh128_ctx_t ctx;
            ov_mmh128_init(&ctx);
            for (size_t off = 0; off < len; off += step) {
                // The minimum trims the last piece. With len 33 and step 15 the pieces are 15, 15
                // and 3: the second completes a block and leaves 14 bytes pending, the third
                // completes another and leaves 1. Step 1000 always gives a single append.
                ov_mmh128_append(&ctx, data.data() + off, std::min(step, len - off));
                uint8_t scratch[16];
                ov_mmh128_get(&ctx, scratch); // must not change the final digest
            }
            std::vector<uint8_t> got(16);
            ov_mmh128_get(&ctx, got.data());
            EXPECT_EQ(got, expect) << "len " << len << " step " << step;
            EXPECT_EQ(ov_mmh128_get64(&ctx), ov_mmh128_64(data.data(), len));
            EXPECT_EQ(ov_mmh128_get32(&ctx), ov_mmh128_32(data.data(), len));
            // The context counts the bytes appended, not the blocks consumed, and the gets in
            // between must not alter that count.
            EXPECT_EQ(ctx.length, len);
        }
        // 15 then the rest, as an uneven two-piece split.
        if (len >= 15) {
            ov::MMH3 h;
            h.append(data.data(), 15);
            // At len 15 this appends zero bytes, which must leave the digest as it was.
            h.append(data.data() + 15, len - 15);
            std::vector<uint8_t> got(16);
            h.gather16(got.data());
            EXPECT_EQ(got, expect) << "len " << len;
        }
    }
}

TEST(MurmurHash3, ClassGathers)
{
    ov::MMH3 h;
    h.append("abc", 3);
    EXPECT_EQ(h.gather8(), 0x59540B7335F91885ULL);
    EXPECT_EQ(h.gather4(), 0x35F91885U);

    uint8_t full[16];
    h.gather16(full);
    // The sizes cover nothing, a partial prefix, the exact digest and a request beyond it. gather
    // must write min(size, 16) bytes, and the 0xEE filler shows whether it touched more: for size
    // 5, bytes 5 to 19 must still hold 0xEE.
    for (size_t size : {0, 5, 16, 20}) {
        uint8_t part[20];
        std::memset(part, 0xEE, sizeof(part));
        h.gather(part, size);
        size_t const n = std::min<size_t>(size, 16);
        EXPECT_EQ(0, std::memcmp(part, full, n)) << size;
        for (size_t i = n; i < sizeof(part); ++i) EXPECT_EQ(part[i], 0xEE) << size;
    }
    // Gathering did not reset: appending continues the same stream.
    h.append("d", 1);
    EXPECT_EQ(h.gather8(), ov_mmh128_64("abcd", 4));
}

// ---- SpookyHash ---------------------------------------------------------------------
//
// An independent, loop-shaped statement of the mix and end rounds (index arithmetic
// instead of the unrolled steps), to catch a slip in any one of the 24 unrolled lines.
struct SpookyRef {
    uint64_t s[12];

    // k must lie between 1 and 63, since 0 would shift by 64 bits, which is undefined. The tables
    // below stay within 10 to 57.
    static uint64_t rot(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    void mix(const uint8_t* block)
    {
        static const int r[12] = {11, 32, 43, 31, 17, 28, 39, 57, 55, 54, 22, 46};
        for (int i = 0; i < 12; ++i) {
            uint64_t w = 0;
            // Building the word from its highest byte down reads it as little-endian whatever the
            // host's byte order or the block's alignment.
            for (int b = 7; b >= 0; --b) w = w << 8 | block[8 * i + b];
            s[i] += w;
            // Adding 10 or 11 modulo 12 means two or one words back without a negative index. For
            // i = 0: s[2] ^= s[10], s[11] ^= s[0], s[0] rotates by 11, then s[11] += s[1]. The
            // updates are in place and feed each other, so their order matters.
            s[(i + 2) % 12] ^= s[(i + 10) % 12];
            s[(i + 11) % 12] ^= s[i];
            s[i] = rot(s[i], r[i]);
            s[(i + 11) % 12] += s[(i + 1) % 12];
        }
    }

    void end_part()
    {
        static const int r[12] = {44, 15, 34, 21, 38, 33, 10, 13, 38, 53, 42, 54};
        for (int k = 0; k < 12; ++k) {
            // For k = 0: s[11] += s[1], s[2] ^= s[11], then s[1] rotates by 44. The rotation comes
            // last because the addition needs the unrotated word.
            s[(k + 11) % 12] += s[(k + 1) % 12];
            s[(k + 2) % 12] ^= s[(k + 11) % 12];
            s[(k + 1) % 12] = rot(s[(k + 1) % 12], r[k]);
        }
    }

    static void hash(const uint8_t* msg, size_t len, uint64_t out[2])
    {
        SpookyRef st;
        // Words 2, 5, 8 and 11 take the constant and the others start at zero, which corresponds
        // to SpookyHash with both seeds zero.
        for (int i = 0; i < 12; ++i) st.s[i] = (i % 3 == 2) ? 0xDEADBEEFDEADBEEFULL : 0;
        size_t off = 0;
        // off advances only while a full block remains, so len - off cannot wrap below zero.
        for (; len - off >= 96; off += 96) st.mix(msg + off);
        uint8_t last[96] = {};
        std::memcpy(last, msg + off, len - off);
        // The remainder is at most 95 bytes, filling indexes 0 to 94, so the count never
        // overwrites message data. For len 200, two blocks are mixed, 8 bytes remain and last[95]
        // is 8.
        last[95] = uint8_t(len - off);
        st.mix(last);
        for (int i = 0; i < 3; ++i) st.end_part();
        out[0] = st.s[0];
        out[1] = st.s[1];
    }
};

// SpookyRef has no separate branch for short messages, so the library is held to the same block
// form from length 0 upwards.
TEST(SpookyHash, MatchesReferenceForEveryLengthAndAlignment)
{
    std::vector<uint8_t> const data = pattern(700, 3);
    for (size_t len = 0; len <= 400; ++len) {
        uint64_t expect[2];
        SpookyRef::hash(data.data(), len, expect);
        // Below 200 bytes all eight offsets are tried; from there on only 0, 3 and 6, which limits
        // the work. The furthest read ends at byte 407 of the 700.
        for (size_t align = 0; align < 8; align += (len < 200 ? 1 : 3)) {
            uint64_t got[2];
            ov_spooky128_host(data.data() + align, len, got);
            uint64_t want[2];
            // Moving the start also changes which bytes are hashed, so the reference is recomputed
            // here instead of reusing expect.
            SpookyRef::hash(data.data() + align, len, want);
            ASSERT_EQ(got[0], want[0]) << "len " << len << " align " << align;
            ASSERT_EQ(got[1], want[1]) << "len " << len << " align " << align;
        }
        // A misaligned copy of the same bytes hashes the same.
        std::vector<uint8_t> shifted(len + 3);
        if (len > 0) std::memcpy(shifted.data() + 3, data.data(), len);
        uint64_t got[2];
        ov_spooky128_host(shifted.data() + 3, len, got);
        ASSERT_EQ(got[0], expect[0]) << len;
        ASSERT_EQ(got[1], expect[1]) << len;
    }
}

// Exactly one block: it is mixed whole and followed by a block of zeros whose last byte
// (the remainder count) is 0, unlike 95 bytes, whose padded block carries 95.
TEST(SpookyHash, FullBlockIsFollowedByAnEmptyPaddedBlock)
{
    std::vector<uint8_t> const data = pattern(96, 9);
    uint64_t                   got[2];
    ov_spooky128_host(data.data(), 96, got);

    // The rounds are spelled out instead of calling SpookyRef::hash, so this check does not depend
    // on that function's own padding logic.
    SpookyRef st;
    for (int i = 0; i < 12; ++i) st.s[i] = (i % 3 == 2) ? 0xDEADBEEFDEADBEEFULL : 0;
    st.mix(data.data());
    uint8_t zeros[96] = {};
    st.mix(zeros);
    for (int i = 0; i < 3; ++i) st.end_part();
    EXPECT_EQ(got[0], st.s[0]);
    EXPECT_EQ(got[1], st.s[1]);
}

TEST(SpookyHash, NarrowFormsAndLittleEndianLayout)
{
    std::vector<uint8_t> const data = pattern(600, 5);
    uint64_t                   host[2];
    ov_spooky128_host(data.data(), data.size(), host);
    uint8_t le[16];
    ov_spooky128(data.data(), data.size(), le);
    // Shifting the host words yields their bytes from the lowest up, so the expected layout is
    // independent of the machine's byte order.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(le[i], uint8_t(host[0] >> (8 * i)));
        EXPECT_EQ(le[8 + i], uint8_t(host[1] >> (8 * i)));
    }
    EXPECT_EQ(ov_spooky64(data.data(), data.size()), host[0]);
    EXPECT_EQ(ov_spooky32(data.data(), data.size()), uint32_t(host[0]));
}

// ---- FNV-1a and the fast hashes -------------------------------------------------------

TEST(FastHash, ShortFormVectors)
{
    EXPECT_EQ(ov_fnv64a("abc", 3), 0xE71FA2190541574BULL);
    // With no bytes to fold in, FNV-1a returns its starting value unchanged.
    EXPECT_EQ(ov_fnv64a("", 0), OV_FNV64_SEED);
    EXPECT_EQ(ov_fast_hash64("abc", 3), 0x872AD64D6E2D7E43ULL);
    // Three bytes fall below the 16-byte threshold, so the general and short forms agree. The
    // value differs from the FNV-1a result above, so the short form is not the bare FNV-1a value.
    EXPECT_EQ(ov_fast_hash64_short("abc", 3), 0x872AD64D6E2D7E43ULL);
}

TEST(FastHash, LengthThresholds)
{
    std::vector<uint8_t> const d = pattern(1024, 11);
    const uint8_t* const       p = d.data();

    struct Case {
        size_t   len;
        uint64_t h64;
        uint32_t h32;
    };
    // Rows sit on both sides of each switch. The 64-bit hash leaves the short form at 16 bytes,
    // the 32-bit one leaves ov_mmh32 at 32, and both move to SpookyHash at 512.
    Case const cases[] = {
        {0, ov_fast_hash64_short(p, 0), ov_mmh32(p, 0)},
        {15, ov_fast_hash64_short(p, 15), ov_mmh32(p, 15)},
        {16, ov_mmh128_64(p, 16), ov_mmh32(p, 16)},
        {31, ov_mmh128_64(p, 31), ov_mmh32(p, 31)},
        {32, ov_mmh128_64(p, 32), ov_mmh128_32(p, 32)},
        {511, ov_mmh128_64(p, 511), ov_mmh128_32(p, 511)},
        {512, ov_spooky64(p, 512), ov_spooky32(p, 512)},
        {1024, ov_spooky64(p, 1024), ov_spooky32(p, 1024)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ov_fast_hash64(p, c.len), c.h64) << c.len;
        EXPECT_EQ(ov_fast_hash32(p, c.len), c.h32) << c.len;
        uint64_t digest = 0;
        ov::FastHash::digest(p, c.len, digest);
        EXPECT_EQ(digest, c.h64) << c.len;
    }
    // The short form and MurmurHash really differ, so the thresholds are observable.
    EXPECT_NE(ov_fast_hash64_short(p, 15), ov_mmh128_64(p, 15));
    EXPECT_NE(ov_mmh32(p, 32), ov_mmh128_32(p, 32));
    EXPECT_NE(ov_mmh128_64(p, 512), ov_spooky64(p, 512));

    // The 128-bit hash has no short form: it already matches MurmurHash3 at 15 bytes and keeps to
    // it up to 511.
    for (size_t len : {15, 511}) {
        uint8_t a[16], b[16];
        ov_fast_hash128(p, len, a);
        ov_mmh128(p, len, b);
        EXPECT_EQ(0, std::memcmp(a, b, 16)) << len;
    }
    {
        uint8_t a[16], b[16];
        ov_fast_hash128(p, 512, a);
        ov_spooky128(p, 512, b);
        EXPECT_EQ(0, std::memcmp(a, b, 16));
    }
}

} // namespace
