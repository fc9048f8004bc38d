// CRC-32C routines: agreement with a bit-at-a-time reference for every length and start
// alignment, the standard check value, the three-chain and folding hardware paths against
// the single-chain one, the two-piece routine, and the selection of the process-wide
// routine.
#include "ov_crc32c.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log_capture.hpp"

namespace {

uint32_t crc_bitwise(uint32_t crc, const uint8_t* p, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78U : crc >> 1;
    }
    return crc;
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t             x = 0x12345678U;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

// Probed once: the probe logs which routine it offers.
bool have_hardware()
{
    static bool const have = ov_crc32c_hardware() != nullptr;
    return have;
}

// Before start-up configures anything, the process-wide pointer must already compute
// correct CRCs (it used to be null); the first call leaves the selected routine in place.
// Checked in a freshly started copy of this program, so that no test run before it (in
// any order) has configured the pointer already.
TEST(Crc32cDeathTest, FuncIsUsableBeforeConfigure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ov_crc32c_func_t const selected =
                have_hardware() ? ov_crc32c_x86_64 : ov_crc32c_slicing_by_8;
            ov_crc32c_func_t const before = ov_crc32c_func.load();
            int                    code   = 0;
            if (before == nullptr) code = 1;
            if (before == selected) code = 2; // configured already
            if (code == 0 && ~ov_crc32c_func.load()(OV_CRC32C_INIT, "123456789", 9) != 0xE3069283U)
                code = 3;
            if (code == 0 && ov_crc32c_func.load() != selected) code = 4;
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

struct Routine {
    const char*      name;
    ov_crc32c_func_t fn;
};

std::vector<Routine> routines()
{
    std::vector<Routine> r = {{"sarwate", ov_crc32c_sarwate},
                              {"slicing_by_4", ov_crc32c_slicing_by_4},
                              {"slicing_by_8", ov_crc32c_slicing_by_8}};
    if (have_hardware()) {
        r.push_back({"x86", ov_crc32c_x86});
        r.push_back({"x86_64", ov_crc32c_x86_64});
        r.push_back({"x86_64 serial", ov::detail::crc32c_x86_64_serial});
        r.push_back({"x86_64 three streams", ov::detail::crc32c_x86_64_three_streams});
        if (ov::detail::crc32c_have_fold())
            r.push_back({"x86_64 fold", ov::detail::crc32c_x86_64_fold});
    }
    return r;
}

TEST(Crc32c, CheckValueOfEveryRoutine)
{
    for (const Routine& r : routines()) {
        EXPECT_EQ(~r.fn(OV_CRC32C_INIT, "123456789", 9), 0xE3069283U) << r.name;
        // No bytes: the state comes back unchanged, complemented or not.
        EXPECT_EQ(r.fn(0xDEADBEEFU, "x", 0), 0xDEADBEEFU) << r.name;
        EXPECT_EQ(r.fn(OV_CRC32C_INIT, nullptr, 0), OV_CRC32C_INIT) << r.name;
    }
}

// Short lengths at every start alignment exercise each lead-in and tail branch.
TEST(Crc32c, EveryRoutineAgreesForEveryLengthAndAlignment)
{
    std::vector<uint8_t> const data = pattern(1200);
    std::vector<size_t>        lengths;
    for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
    for (size_t n : {127, 128, 129, 255, 256, 257, 767, 768, 769, 1000}) lengths.push_back(n);

    for (const Routine& r : routines()) {
        for (size_t len : lengths) {
            for (size_t align = 0; align < 16; ++align) {
                const uint8_t* const p      = data.data() + align;
                uint32_t const       expect = crc_bitwise(0x9A3B5C7DU, p, len);
                ASSERT_EQ(r.fn(0x9A3B5C7DU, p, len), expect)
                    << r.name << " len " << len << " align " << align;
            }
        }
    }
}

// The routines only update the state, so any split of the input chains to the same
// result.
TEST(Crc32c, SplitsChain)
{
    std::vector<uint8_t> const data   = pattern(5000);
    uint32_t const             expect = crc_bitwise(OV_CRC32C_INIT, data.data(), data.size());
    for (const Routine& r : routines()) {
        for (size_t cut : {1, 3, 7, 777, 2500, 4999}) {
            uint32_t s = r.fn(OV_CRC32C_INIT, data.data(), cut);
            s          = r.fn(s, data.data() + cut, data.size() - cut);
            EXPECT_EQ(s, expect) << r.name << " cut " << cut;
        }
    }
}

// The long-input paths must give exactly the single-chain states: for every length up to
// a few thousand bytes (where the three pieces are cut to fit the input, and the folding
// rounds, lanes, blocks and tail all vary), around multiples of the longest pieces, with
// leftovers of every size, at every start alignment.
TEST(Crc32c, LongInputPathsMatchSingleChain)
{
    if (!have_hardware()) GTEST_SKIP() << "no SSE4.2";
    std::vector<Routine> paths = {{"x86_64", ov_crc32c_x86_64},
                                  {"three streams", ov::detail::crc32c_x86_64_three_streams}};
    if (ov::detail::crc32c_have_fold()) paths.push_back({"fold", ov::detail::crc32c_x86_64_fold});

    constexpr size_t short3 = 3 * 256;  // any length below ~2.3 KiB
    constexpr size_t long3  = 3 * 8192; // three of the longest pieces

    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 3 * short3 + 40; ++n) lengths.push_back(n);
    for (size_t base : {long3, 2 * long3, long3 + short3, 2 * long3 + 2 * short3})
        for (size_t d = 0; d < 24; ++d) {
            lengths.push_back(base - 12 + d);
        }
    lengths.push_back(1 << 20);
    lengths.push_back((1 << 20) + 5);

    std::vector<uint8_t> const data = pattern((1 << 20) + 64);
    for (const Routine& r : paths) {
        for (size_t len : lengths) {
            for (size_t align = 0; align < 8; align += (len < 4096 ? 1 : 3)) {
                const uint8_t* const p = data.data() + align;
                uint32_t const       s = 0x01020304U + uint32_t(len);
                ASSERT_EQ(r.fn(s, p, len), ov::detail::crc32c_x86_64_serial(s, p, len))
                    << r.name << " len " << len << " align " << align;
            }
        }
        // One large input against the independent table routine too.
        EXPECT_EQ(r.fn(OV_CRC32C_INIT, data.data() + 1, (1 << 20) + 3),
                  ov_crc32c_slicing_by_8(OV_CRC32C_INIT, data.data() + 1, (1 << 20) + 3))
            << r.name;
    }
}

// Seeded random lengths and alignments, up to a few folding rounds past 16 KiB, against
// the independent table routine.
TEST(Crc32c, RandomLengthsMatchTheTableRoutine)
{
    std::vector<uint8_t> const data = pattern(20000 + 64);
    unsigned const             seed = std::random_device{}();
    std::mt19937               rng(seed);
    for (int round = 0; round < 3000; ++round) {
        size_t const   len   = rng() % 20000;
        size_t const   align = rng() % 64;
        uint32_t const s     = rng();
        uint32_t const want  = ov_crc32c_slicing_by_8(s, data.data() + align, len);
        for (const Routine& r : routines()) {
            ASSERT_EQ(r.fn(s, data.data() + align, len), want)
                << r.name << " len " << len << " align " << align << " seed " << seed;
        }
    }
}

// The two-piece routine gives the state of the two pieces one after the other, for first
// pieces of every length around one block and second pieces from empty to several
// rounds, and reads nothing outside either piece: each lies against an inaccessible page
// on the side its block loads could run over.
TEST(Crc32c, PairChainsTwoPiecesWithoutReadingOutsideThem)
{
    ov_crc32c_configure();
    long const   page  = sysconf(_SC_PAGESIZE);
    size_t const pg    = size_t(page);
    void* const  map   = mmap(nullptr, 5 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    uint8_t* const base = static_cast<uint8_t*>(map);
    ASSERT_EQ(mprotect(base, pg, PROT_NONE), 0);
    ASSERT_EQ(mprotect(base + 2 * pg, pg, PROT_NONE), 0);
    ASSERT_EQ(mprotect(base + 4 * pg, pg, PROT_NONE), 0);
    uint8_t* const b_page = base + pg;     // b starts right after a guard page
    uint8_t* const a_end  = base + 4 * pg; // a ends right before one

    std::vector<uint8_t> const data = pattern(pg + 200);
    std::memcpy(b_page, data.data(), pg);
    std::memcpy(a_end - 100, data.data() + pg, 100);

    std::vector<size_t> blens;
    for (size_t n = 0; n <= 300; ++n) blens.push_back(n);
    for (size_t n : {1004, 1023, 1024, 1025, 2000, 4000}) {
        if (n <= pg) blens.push_back(n);
    }
    for (size_t alen = 0; alen <= 80; ++alen) {
        const uint8_t* const a = a_end - alen;
        for (size_t blen : blens) {
            std::vector<uint8_t> joined(a, a + alen);
            joined.insert(joined.end(), b_page, b_page + blen);
            uint32_t const want = crc_bitwise(0x5EEDF00DU, joined.data(), joined.size());
            ASSERT_EQ(ov_crc32c_pair(0x5EEDF00DU, a, alen, b_page, blen), want)
                << "alen " << alen << " blen " << blen;
        }
    }
    EXPECT_EQ(ov_crc32c_pair(OV_CRC32C_INIT, nullptr, 0, nullptr, 0), OV_CRC32C_INIT);
    EXPECT_EQ(~ov_crc32c_pair(OV_CRC32C_INIT, "1234", 4, "56789", 5), 0xE3069283U);
    munmap(map, 5 * pg);
}

TEST(Crc32c, ConfigureSelectsAndLogsTheRoutine)
{
    orv_testing::LogCapture cap;
    ov_crc32c_configure();
    if (have_hardware()) {
        EXPECT_EQ(ov_crc32c_func.load(), ov_crc32c_x86_64);
        EXPECT_TRUE(cap.contains("CRC-32C: using 64-bit x86 acceleration."));
        EXPECT_FALSE(cap.contains("slicing-by-8"));
    } else {
        EXPECT_EQ(ov_crc32c_func.load(), ov_crc32c_slicing_by_8);
        EXPECT_TRUE(cap.contains("CRC-32C: using \"slicing-by-8\" algorithm."));
    }
    EXPECT_EQ(~ov_crc32c_func.load()(OV_CRC32C_INIT, "123456789", 9), 0xE3069283U);
}

} // namespace
