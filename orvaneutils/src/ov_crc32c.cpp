#include "ov_crc32c.hpp"

#include "ov_endian.hpp"
#include "ov_log.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#include <wmmintrin.h>
#define OV_CRC32C_X86 1
#endif

namespace {

constexpr uint32_t POLY = 0x82F63B78U;

// Entry n of table k is the state after byte n followed by k zero bytes, from state 0.
struct Lut {
    uint32_t t[8][256];
};

constexpr Lut make_lut()
{
    Lut lut{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
        lut.t[0][n] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t const prev = lut.t[k - 1][n];
            lut.t[k][n]         = (prev >> 8) ^ lut.t[0][prev & 0xff];
        }
    return lut;
}

// Computed by the compiler: no routine can ever see an unfilled table, whichever runs
// first and in whichever thread.
constexpr Lut crc32c_lut = make_lut();

static_assert(crc32c_lut.t[0][128] == POLY, "table 0 of the reflected polynomial");

inline uint32_t sarwate(uint32_t crc, const uint8_t* p, size_t len)
{
    for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ crc32c_lut.t[0][(crc ^ p[i]) & 0xff];
    return crc;
}

inline uint32_t slice4(uint32_t crc, const uint8_t* p)
{
    uint32_t const w = ov::load_le32(p) ^ crc;
    return crc32c_lut.t[3][w & 0xff] ^ crc32c_lut.t[2][(w >> 8) & 0xff] ^
           crc32c_lut.t[1][(w >> 16) & 0xff] ^ crc32c_lut.t[0][w >> 24];
}

// Single bytes until p is 4-byte aligned; only worth it when a word loop follows.
inline void lead_in(uint32_t& crc, const uint8_t*& p, size_t& len)
{
    size_t const mis  = reinterpret_cast<uintptr_t>(p) & 3;
    size_t       head = mis ? 4 - mis : 0;
    if (head > len) head = len;
    crc = sarwate(crc, p, head);
    p += head;
    len -= head;
}

} // namespace

ov_crc32c_t ov_crc32c_sarwate(ov_crc32c_t state, const void* data, size_t length)
{
    return sarwate(state, static_cast<const uint8_t*>(data), length);
}

ov_crc32c_t ov_crc32c_slicing_by_4(ov_crc32c_t state, const void* data, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (length > 3) {
        lead_in(state, p, length);
        for (; length >= 4; p += 4, length -= 4) state = slice4(state, p);
    }
    return sarwate(state, p, length);
}

ov_crc32c_t ov_crc32c_slicing_by_8(ov_crc32c_t state, const void* data, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (length > 3) {
        lead_in(state, p, length);
        for (; length >= 8; p += 8, length -= 8) {
            uint32_t const w1 = ov::load_le32(p) ^ state;
            uint32_t const w2 = ov::load_le32(p + 4);
            state = crc32c_lut.t[7][w1 & 0xff] ^ crc32c_lut.t[6][(w1 >> 8) & 0xff] ^
                    crc32c_lut.t[5][(w1 >> 16) & 0xff] ^ crc32c_lut.t[4][w1 >> 24] ^
                    crc32c_lut.t[3][w2 & 0xff] ^ crc32c_lut.t[2][(w2 >> 8) & 0xff] ^
                    crc32c_lut.t[1][(w2 >> 16) & 0xff] ^ crc32c_lut.t[0][w2 >> 24];
        }
        if (length >= 4) {
            state = slice4(state, p);
            p += 4;
            length -= 4;
        }
    }
    return sarwate(state, p, length);
}

#ifdef OV_CRC32C_X86

namespace {

// ---- Joining independent streams -----------------------------------------------------
//
// Without pre- and post-complement the routines are linear over GF(2):
//   crc(s, A || B) = shift(crc(s, A), |B|) XOR crc(0, B),
// where shift(c, n) multiplies c by x^(8n) modulo the polynomial.  So three streams can
// run over three adjacent pieces and be joined exactly.  One carry-less multiply by
// x^(8n - 33) and one CRC32 instruction, which multiplies by x^32 and reduces, compute
// the shift (the reflected product carries one more factor x).

// a * b modulo the polynomial, both in the reflected representation (bit 31 is x^0).
constexpr uint32_t gf2_mulmod(uint32_t a, uint32_t b)
{
    uint32_t p = 0;
    for (int i = 0; i < 32; ++i) {
        if (a & (0x80000000U >> i)) p ^= b;
        b = (b & 1) ? (b >> 1) ^ POLY : b >> 1;
    }
    return p;
}

// x^e modulo the polynomial.
constexpr uint32_t x_pow(uint64_t e)
{
    uint32_t result = 0x80000000U; // 1
    uint32_t base   = 0x40000000U; // x
    for (; e != 0; e >>= 1) {
        if (e & 1) result = gf2_mulmod(result, base);
        base = gf2_mulmod(base, base);
    }
    return result;
}

static_assert(x_pow(0) == 0x80000000U, "x^0 is 1");
static_assert(gf2_mulmod(0x80000000U, 0x12345678U) == 0x12345678U, "1 * b == b");
// Shifting over one zero byte is one step of the byte table.
static_assert(gf2_mulmod(x_pow(8), 0x000000ABU) == crc32c_lut.t[0][0xAB],
              "x^8 agrees with the byte table");

// Pieces are whole 8-byte words; the longest piece is LONG_WORDS words.  Long pieces
// keep the joins rare; a shorter input, or the rest of a long one, is cut into three
// pieces as long as it allows.
constexpr size_t LONG_WORDS = 1024;
constexpr size_t LONG       = LONG_WORDS * 8;
// Below this the single chain is as fast as three chains and a join.
constexpr size_t MULTI_STREAM_MIN = 192;

// shift_k.k[m] = x^(64m - 33): the multiplier that shifts a state over m words.
struct ShiftConstants {
    uint32_t k[2 * LONG_WORDS + 1];
};

constexpr ShiftConstants make_shift_constants()
{
    ShiftConstants sc{};
    uint32_t const x64 = x_pow(64);
    sc.k[1]            = x_pow(64 - 33);
    for (size_t m = 2; m <= 2 * LONG_WORDS; ++m) sc.k[m] = gf2_mulmod(sc.k[m - 1], x64);
    return sc;
}

constexpr ShiftConstants shift_k = make_shift_constants();

static_assert(shift_k.k[LONG_WORDS] == x_pow(64 * LONG_WORDS - 33), "iterated constants");

__attribute__((target("sse4.2,pclmul"))) inline uint32_t shift_words(uint32_t c, size_t m)
{
    __m128i const prod = _mm_clmulepi64_si128(_mm_cvtsi32_si128(int(c)),
                                              _mm_cvtsi32_si128(int(shift_k.k[m])), 0);
    return uint32_t(_mm_crc32_u64(0, uint64_t(_mm_cvtsi128_si64(prod))));
}

bool cpu_has_pclmul()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_PCLMUL);
}

__attribute__((target("sse4.2"))) inline uint32_t tail_x86(uint32_t crc, const uint8_t* p,
                                                            size_t len)
{
    // len is 0..3: three is one byte then two bytes.
    if (len == 3 || len == 1) {
        crc = _mm_crc32_u8(crc, *p);
        ++p;
        --len;
    }
    if (len == 2) {
        uint16_t w;
        __builtin_memcpy(&w, p, 2);
        crc = _mm_crc32_u16(crc, ov::le_to_host(w));
    }
    return crc;
}

__attribute__((target("sse4.2"))) inline uint32_t serial_x86_64(uint32_t crc,
                                                                 const uint8_t* p,
                                                                 size_t len)
{
    uint64_t c = crc;
    for (; len >= 8; p += 8, len -= 8) c = _mm_crc32_u64(c, ov::load_le64(p));
    crc = uint32_t(c);
    if (len >= 4) {
        crc = _mm_crc32_u32(crc, ov::load_le32(p));
        p += 4;
        len -= 4;
    }
    return tail_x86(crc, p, len);
}

// Three chains over adjacent pieces of m words each, joined.
__attribute__((target("sse4.2,pclmul"))) inline uint32_t three_streams(uint32_t crc,
                                                                        const uint8_t* p,
                                                                        size_t m)
{
    uint64_t             c0 = crc;
    uint64_t             c1 = 0;
    uint64_t             c2 = 0;
    const uint8_t* const p1 = p + 8 * m;
    const uint8_t* const p2 = p + 16 * m;
    for (size_t i = 0; i < 8 * m; i += 8) {
        c0 = _mm_crc32_u64(c0, ov::load_le64(p + i));
        c1 = _mm_crc32_u64(c1, ov::load_le64(p1 + i));
        c2 = _mm_crc32_u64(c2, ov::load_le64(p2 + i));
    }
    return shift_words(uint32_t(c0), 2 * m) ^ shift_words(uint32_t(c1), m) ^ uint32_t(c2);
}

__attribute__((target("sse4.2,pclmul"), noinline)) uint32_t multi_stream(uint32_t crc,
                                                                          const uint8_t* p,
                                                                          size_t len)
{
    // Word loads that straddle cache lines cost; start the streams on a word boundary.
    size_t const mis = reinterpret_cast<uintptr_t>(p) & 7;
    if (mis != 0) {
        size_t head = 8 - mis;
        if (head & 1) {
            crc = _mm_crc32_u8(crc, *p);
            p += 1;
        }
        if (head & 2) {
            uint16_t w;
            __builtin_memcpy(&w, p, 2);
            crc = _mm_crc32_u16(crc, ov::le_to_host(w));
            p += 2;
        }
        if (head & 4) {
            crc = _mm_crc32_u32(crc, ov::load_le32(p));
            p += 4;
        }
        len -= head;
    }
    for (; len >= 3 * LONG; p += 3 * LONG, len -= 3 * LONG) crc = three_streams(crc, p, LONG_WORDS);
    size_t const m = len / 24;
    if (m > 0) {
        crc = three_streams(crc, p, m);
        p += 24 * m;
        len -= 24 * m;
    }
    return serial_x86_64(crc, p, len);
}

} // namespace

__attribute__((target("sse4.2"))) ov_crc32c_t ov_crc32c_x86(ov_crc32c_t state,
                                                            const void* data, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (; length >= 4; p += 4, length -= 4) state = _mm_crc32_u32(state, ov::load_le32(p));
    return tail_x86(state, p, length);
}

namespace ov {
namespace detail {
__attribute__((target("sse4.2"))) ov_crc32c_t crc32c_x86_64_serial(ov_crc32c_t state,
                                                                   const void* data,
                                                                   size_t      length)
{
    return serial_x86_64(state, static_cast<const uint8_t*>(data), length);
}
} // namespace detail
} // namespace ov

__attribute__((target("sse4.2"))) ov_crc32c_t ov_crc32c_x86_64(ov_crc32c_t state,
                                                               const void* data,
                                                               size_t      length)
{
    const uint8_t* const p = static_cast<const uint8_t*>(data);
    // Every processor with the CRC32 instruction but the very first generation also has
    // the carry-less multiply; those few get the single chain.
    static bool const have_pclmul = cpu_has_pclmul();
    if (length >= MULTI_STREAM_MIN && have_pclmul) return multi_stream(state, p, length);
    return serial_x86_64(state, p, length);
}

ov_crc32c_func_t ov_crc32c_hardware(void)
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 1) return nullptr;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return nullptr;
    if (!(ecx & bit_SSE4_2)) return nullptr;
    ov_info("CRC-32C: using 64-bit x86 acceleration.");
    return ov_crc32c_x86_64;
}

#else // not x86-64: the instruction routines fall back to the tables.

ov_crc32c_t ov_crc32c_x86(ov_crc32c_t state, const void* data, size_t length)
{
    return ov_crc32c_slicing_by_8(state, data, length);
}

ov_crc32c_t ov_crc32c_x86_64(ov_crc32c_t state, const void* data, size_t length)
{
    return ov_crc32c_slicing_by_8(state, data, length);
}

namespace ov {
namespace detail {
ov_crc32c_t crc32c_x86_64_serial(ov_crc32c_t state, const void* data, size_t length)
{
    return ov_crc32c_slicing_by_8(state, data, length);
}
} // namespace detail
} // namespace ov

ov_crc32c_func_t ov_crc32c_hardware(void) { return nullptr; }

#endif // OV_CRC32C_X86

void ov_crc32c_configure(void)
{
    ov_crc32c_func_t f = ov_crc32c_hardware();
    if (f == nullptr) {
        ov_info("CRC-32C: using \"slicing-by-8\" algorithm.");
        f = ov_crc32c_slicing_by_8;
    }
    ov_crc32c_func.store(f);
}

namespace {

// A CRC computed before start-up selects the routine must not call through null: the
// first call selects it and is then served by the selected routine.
ov_crc32c_t crc32c_first_use(ov_crc32c_t state, const void* data, size_t length)
{
    ov_crc32c_configure();
    return ov_crc32c_func.load()(state, data, length);
}

} // namespace

std::atomic<ov_crc32c_func_t> ov_crc32c_func{crc32c_first_use};
