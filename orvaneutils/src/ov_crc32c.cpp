#include "ov_crc32c.hpp"

#include "ov_endian.hpp"
#include "ov_log.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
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


// ---- Folding with 512-bit carry-less multiplies ----------------------------------------
//
// In the reflected representation a 128-bit register holds a polynomial whose bit j is the
// coefficient of x^(127-j); sixteen input bytes loaded little-endian are exactly their own
// message polynomial.  Over an input of whole 16-byte blocks D0..Dn-1 (D0 first) the state
// is
//   crc(s, D) = x^32 * (s * x^(128n - 32) + sum Di * x^(128(n-1-i)))  mod P,
// and s * x^(128n - 32) lands, aligned to D0, in D0's low 32 bits.  A block X is carried
// forward over d bits without changing the result mod P:
//   X * x^d = H * x^(64+d) + L * x^d,   X = H * x^64 + L,
// where H is the low 64-bit word of the register and L the high one.  A 32-bit reflected
// constant k in a 64-bit word stands for k * x^32, and the reflected carry-less product
// carries one factor x more, so the multipliers are x^(d+31) for H and x^(d-33) for L; each
// product is below degree 128.  Four independent 64-byte accumulators fold over 256 bytes
// per round; the accumulators and the remaining 64-byte blocks are each carried straight
// to the last of them, then its four 128-bit lanes and the remaining 16-byte blocks to the
// last of those (independent multiplies, not one per block in a chain), and that block is
// reduced by two CRC32 instructions from state 0 (which compute B * x^32 mod P).  The last
// 0-15 bytes continue on the CRC32 instruction.

// The two multipliers that carry a 128-bit block forward over `bits` bits: the first for
// the register's low 64-bit word, the second for its high one.
struct FoldConstants {
    uint64_t low_word;
    uint64_t high_word;
};

constexpr FoldConstants fold_constants(uint64_t bits)
{
    return {x_pow(bits + 31), x_pow(bits - 33)};
}

// Computed by the compiler, like the tables.
constexpr FoldConstants fold_2048 = fold_constants(2048);

// Below this the CRC32 instruction chains are as fast.
constexpr size_t FOLD_MIN = 256;

bool cpu_has_vpclmul_avx512()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    bool const osxsave = (ecx & bit_OSXSAVE) != 0;
    if (!osxsave || !(ecx & bit_PCLMUL) || !(ecx & bit_SSE4_2)) return false;
    // The operating system must save the vector, upper-256 and opmask states.
    unsigned int xcr0_lo = 0, xcr0_hi = 0;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0xE6) != 0xE6) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & bit_BMI2) && (ebx & bit_AVX512F) && (ebx & bit_AVX512BW) && (ecx & bit_VPCLMULQDQ);
}

#define OV_CRC32C_FOLD_TARGET "sse4.2,pclmul,bmi2,avx512f,avx512bw,vpclmulqdq"

__attribute__((target(OV_CRC32C_FOLD_TARGET))) inline __m512i fold_k512(FoldConstants k)
{
    int64_t const lo = int64_t(k.low_word), hi = int64_t(k.high_word);
    return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

// x carried forward by the distance k stands for, XOR d.
__attribute__((target(OV_CRC32C_FOLD_TARGET))) inline __m512i fold512(__m512i x, __m512i k,
                                                                       __m512i d)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                     _mm512_clmulepi64_epi128(x, k, 0x11), d, 0x96);
}

__attribute__((target(OV_CRC32C_FOLD_TARGET))) inline __m128i fold128(__m128i x, __m128i k,
                                                                       __m128i d)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                       _mm_clmulepi64_si128(x, k, 0x11)),
                         d);
}

__attribute__((target(OV_CRC32C_FOLD_TARGET))) inline __m512i load512(const uint8_t* p)
{
    return _mm512_loadu_si512(p);
}

// The multipliers that carry a 64-byte block over m 64-byte blocks (index m - 1, m = 1..6:
// four accumulators and up to three more blocks), and a 16-byte block over m 16-byte
// blocks (the same indices).
struct FoldTable {
    FoldConstants by_64[6];
    FoldConstants by_16[6];
};

constexpr FoldTable make_fold_table()
{
    FoldTable t{};
    for (uint64_t m = 1; m <= 6; ++m) {
        t.by_64[m - 1] = fold_constants(512 * m);
        t.by_16[m - 1] = fold_constants(128 * m);
    }
    return t;
}

constexpr FoldTable fold_table = make_fold_table();

static_assert(fold_table.by_64[1].low_word == x_pow(1024 + 31) &&
                  fold_table.by_16[2].high_word == x_pow(384 - 33),
              "fold table entries");

// The four 128-bit lanes of a 64-byte block followed by r more 16-byte blocks (r = 0..3):
// lane l is carried over 3 - l + r blocks.  With r = 0 the last lane is not moved, its
// multipliers are 0 and the caller adds it as it is.
struct LaneTable {
    uint64_t k[4][8];
};

constexpr LaneTable make_lane_table()
{
    LaneTable t{};
    for (int r = 0; r < 4; ++r)
        for (int lane = 0; lane < 4; ++lane) {
            int const blocks = 3 - lane + r;
            if (blocks == 0) continue;
            t.k[r][2 * lane]     = fold_table.by_16[blocks - 1].low_word;
            t.k[r][2 * lane + 1] = fold_table.by_16[blocks - 1].high_word;
        }
    return t;
}

alignas(64) constexpr LaneTable lane_table = make_lane_table();

__attribute__((target(OV_CRC32C_FOLD_TARGET))) inline __m128i fold_k128(FoldConstants k)
{
    return _mm_set_epi64x(int64_t(k.high_word), int64_t(k.low_word));
}

// The multipliers that carry a 64-byte block over m >= 1 blocks.
__attribute__((target(OV_CRC32C_FOLD_TARGET))) inline __m512i k64(size_t m)
{
    return fold_k512(fold_table.by_64[m - 1]);
}

// x carried over m 64-byte blocks.
__attribute__((target(OV_CRC32C_FOLD_TARGET))) inline __m512i carry64(__m512i x, size_t m)
{
    return m == 0 ? x : fold512(x, k64(m), _mm512_setzero_si512());
}

// acc holds the first 64 bytes with the state added; p and len are the bytes after them.
// What is left after the 256-byte rounds is not folded block by block: every accumulator
// and remaining 64-byte block is carried straight to the last one, and the lanes and the
// remaining 16-byte blocks straight to the last of those, so a tail costs one multiply's
// latency, not one per block.
__attribute__((target(OV_CRC32C_FOLD_TARGET))) inline uint32_t fold_rest(__m512i acc,
                                                                          const uint8_t* p,
                                                                          size_t len)
{
    if (len >= 192) {
        __m512i a0 = acc;
        __m512i a1 = load512(p);
        __m512i a2 = load512(p + 64);
        __m512i a3 = load512(p + 128);
        p += 192;
        len -= 192;
        __m512i const k2048 = fold_k512(fold_2048);
        for (; len >= 256; p += 256, len -= 256) {
            a0 = fold512(a0, k2048, load512(p));
            a1 = fold512(a1, k2048, load512(p + 64));
            a2 = fold512(a2, k2048, load512(p + 128));
            a3 = fold512(a3, k2048, load512(p + 192));
        }
        size_t const m = len / 64;
        acc = fold512(a0, k64(3 + m), fold512(a1, k64(2 + m), fold512(a2, k64(1 + m), carry64(a3, m))));
    } else {
        acc = carry64(acc, len / 64);
    }
    for (size_t m = len / 64; m > 0; p += 64, len -= 64) {
        --m;
        acc = m == 0 ? _mm512_xor_si512(acc, load512(p)) : fold512(load512(p), k64(m), acc);
    }

    // The lanes of acc and the 16-byte blocks after it, onto the last of them.
    size_t const  r         = len / 16;
    __m512i const klanes    = _mm512_load_si512(lane_table.k[r]);
    __m512i const last_lane = r == 0 ? _mm512_maskz_mov_epi64(0xC0, acc) : _mm512_setzero_si512();
    __m512i const t         = fold512(acc, klanes, last_lane);
    // The masked extracts: GCC 12 warns of an unset operand in the plain ones.
    __m256i const t256 = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, t, 0),
                                          _mm512_maskz_extracti64x4_epi64(0xF, t, 1));
    __m128i       x    = _mm_xor_si128(_mm256_castsi256_si128(t256), _mm256_extracti128_si256(t256, 1));
    if (r > 0) {
        const __m128i* const q = reinterpret_cast<const __m128i*>(p);
        x                      = _mm_xor_si128(x, _mm_loadu_si128(q + (r - 1)));
        for (size_t i = 0; i + 1 < r; ++i)
            x = fold128(_mm_loadu_si128(q + i), fold_k128(fold_table.by_16[r - 2 - i]), x);
        p += 16 * r;
        len -= 16 * r;
    }

    uint64_t const c = _mm_crc32_u64(_mm_crc32_u64(0, uint64_t(_mm_cvtsi128_si64(x))),
                                     uint64_t(_mm_extract_epi64(x, 1)));
    return serial_x86_64(uint32_t(c), p, len);
}

__attribute__((target(OV_CRC32C_FOLD_TARGET))) inline __m512i seed512(uint32_t crc)
{
    return _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(crc)));
}

// len >= 64.
__attribute__((target(OV_CRC32C_FOLD_TARGET), noinline)) uint32_t fold_avx512(uint32_t crc,
                                                                               const uint8_t* p,
                                                                               size_t len)
{
    return fold_rest(_mm512_xor_si512(load512(p), seed512(crc)), p + 64, len - 64);
}

// The bytes of a (alen <= 64) followed by those of b (alen + blen >= 64) as one input: the
// first block is put together from both by masked loads, which touch no byte outside
// the mask, so the short first piece costs no pass of its own.
__attribute__((target(OV_CRC32C_FOLD_TARGET), noinline)) uint32_t
fold_avx512_pair(uint32_t crc, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen)
{
    __mmask64 const lead = _cvtu64_mask64(_bzhi_u64(~uint64_t(0), unsigned(alen))); // a's bytes
    // b's bytes sit at positions alen..63: loaded from alen bytes before b, none of
    // which the mask lets through.
    const void* const b_at = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(b) - alen);
    __m512i const first = _mm512_ternarylogic_epi64(_mm512_maskz_loadu_epi8(lead, a),
                                                    _mm512_maskz_loadu_epi8(_knot_mask64(lead), b_at),
                                                    seed512(crc), 0x96);
    size_t const from_b = 64 - alen;
    return fold_rest(first, b + from_b, blen - from_b);
}

// Probed once, at load time; a routine that runs before that sees false and takes the
// CRC32-instruction paths, which give the same states.
bool const have_pclmul        = cpu_has_pclmul();
bool const have_vpclmul_512   = cpu_has_vpclmul_avx512();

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

__attribute__((target("sse4.2,pclmul"))) ov_crc32c_t
crc32c_x86_64_three_streams(ov_crc32c_t state, const void* data, size_t length)
{
    const uint8_t* const p = static_cast<const uint8_t*>(data);
    return length >= MULTI_STREAM_MIN ? multi_stream(state, p, length)
                                      : serial_x86_64(state, p, length);
}

bool crc32c_have_fold() { return cpu_has_vpclmul_avx512(); }

__attribute__((target(OV_CRC32C_FOLD_TARGET))) ov_crc32c_t
crc32c_x86_64_fold(ov_crc32c_t state, const void* data, size_t length)
{
    const uint8_t* const p = static_cast<const uint8_t*>(data);
    return length >= 64 ? fold_avx512(state, p, length) : serial_x86_64(state, p, length);
}
} // namespace detail
} // namespace ov

__attribute__((target("sse4.2"))) ov_crc32c_t ov_crc32c_x86_64(ov_crc32c_t state,
                                                               const void* data,
                                                               size_t      length)
{
    const uint8_t* const p = static_cast<const uint8_t*>(data);
    // Processors with 512-bit carry-less multiplies fold; every other one with the CRC32
    // instruction but the very first generation also has the 128-bit carry-less multiply
    // and runs three chains; those few get the single chain.
    if (length >= FOLD_MIN && have_vpclmul_512) return fold_avx512(state, p, length);
    if (length >= MULTI_STREAM_MIN && have_pclmul) return multi_stream(state, p, length);
    return serial_x86_64(state, p, length);
}

namespace {

__attribute__((noinline)) ov_crc32c_t pair_unfolded(ov_crc32c_t state, const void* a, size_t alen,
                                                    const void* b, size_t blen)
{
    if (alen <= 64 && ov_crc32c_func.load(std::memory_order_relaxed) == ov_crc32c_x86_64) {
        // A short first piece runs on the single chain, without the general dispatch.
        return ov_crc32c_x86_64(serial_x86_64(state, static_cast<const uint8_t*>(a), alen), b, blen);
    }
    return ov_crc32c_func.load()(ov_crc32c_func.load()(state, a, alen), b, blen);
}

} // namespace

ov_crc32c_t ov_crc32c_pair(ov_crc32c_t state, const void* a, size_t alen, const void* b,
                           size_t blen)
{
    // The folding case first, with nothing to save: it is the one that runs per frame.
    if (have_vpclmul_512 && alen <= 64 && alen + blen >= FOLD_MIN &&
        ov_crc32c_func.load(std::memory_order_relaxed) == ov_crc32c_x86_64) {
        return fold_avx512_pair(state, static_cast<const uint8_t*>(a), alen,
                                static_cast<const uint8_t*>(b), blen);
    }
    return pair_unfolded(state, a, alen, b, blen);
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

ov_crc32c_t crc32c_x86_64_three_streams(ov_crc32c_t state, const void* data, size_t length)
{
    return ov_crc32c_slicing_by_8(state, data, length);
}

bool crc32c_have_fold() { return false; }

ov_crc32c_t crc32c_x86_64_fold(ov_crc32c_t state, const void* data, size_t length)
{
    return ov_crc32c_slicing_by_8(state, data, length);
}
} // namespace detail
} // namespace ov

ov_crc32c_t ov_crc32c_pair(ov_crc32c_t state, const void* a, size_t alen, const void* b,
                           size_t blen)
{
    return ov_crc32c_func.load()(ov_crc32c_func.load()(state, a, alen), b, blen);
}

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
