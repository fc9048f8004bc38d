/*
 * Folds the input, 96 bytes at a time, into twelve 64-bit words and returns the first two as the
 * digest. Whole blocks are mixed straight from the caller's memory; the tail is copied into a
 * padded block on the stack and mixed the same way. The end rounds come last, to spread the final
 * input words over the state.
 */
#include "ov_spooky.hpp"

#include <cstring>

namespace {

constexpr size_t BLOCK_WORDS = 12;
constexpr size_t BLOCK_SIZE  = BLOCK_WORDS * 8;

// k must lie in 1..63: a shift by 64 would be undefined.
inline uint64_t rot64(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

struct State {
    uint64_t h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11;
};

// Unrolled on purpose: the state stays in registers across the twelve steps.
inline void spooky_mix(const uint8_t* b, State& s)
{
    // Step i, with indices modulo 12: add word i to h[i], h[i+2] ^= h[i+10], h[i+11] ^= h[i],
    // rotate h[i], h[i+11] += h[i+1]. Later steps read what earlier ones wrote, so the order of
    // the lines is part of the result.
    s.h0 += ov::load_le64(b + 0);   s.h2 ^= s.h10;  s.h11 ^= s.h0;  s.h0 = rot64(s.h0, 11);   s.h11 += s.h1;
    s.h1 += ov::load_le64(b + 8);   s.h3 ^= s.h11;  s.h0 ^= s.h1;   s.h1 = rot64(s.h1, 32);   s.h0 += s.h2;
    s.h2 += ov::load_le64(b + 16);  s.h4 ^= s.h0;   s.h1 ^= s.h2;   s.h2 = rot64(s.h2, 43);   s.h1 += s.h3;
    s.h3 += ov::load_le64(b + 24);  s.h5 ^= s.h1;   s.h2 ^= s.h3;   s.h3 = rot64(s.h3, 31);   s.h2 += s.h4;
    s.h4 += ov::load_le64(b + 32);  s.h6 ^= s.h2;   s.h3 ^= s.h4;   s.h4 = rot64(s.h4, 17);   s.h3 += s.h5;
    s.h5 += ov::load_le64(b + 40);  s.h7 ^= s.h3;   s.h4 ^= s.h5;   s.h5 = rot64(s.h5, 28);   s.h4 += s.h6;
    s.h6 += ov::load_le64(b + 48);  s.h8 ^= s.h4;   s.h5 ^= s.h6;   s.h6 = rot64(s.h6, 39);   s.h5 += s.h7;
    s.h7 += ov::load_le64(b + 56);  s.h9 ^= s.h5;   s.h6 ^= s.h7;   s.h7 = rot64(s.h7, 57);   s.h6 += s.h8;
    s.h8 += ov::load_le64(b + 64);  s.h10 ^= s.h6;  s.h7 ^= s.h8;   s.h8 = rot64(s.h8, 55);   s.h7 += s.h9;
    s.h9 += ov::load_le64(b + 72);  s.h11 ^= s.h7;  s.h8 ^= s.h9;   s.h9 = rot64(s.h9, 54);   s.h8 += s.h10;
    s.h10 += ov::load_le64(b + 80); s.h0 ^= s.h8;   s.h9 ^= s.h10;  s.h10 = rot64(s.h10, 22); s.h9 += s.h11;
    s.h11 += ov::load_le64(b + 88); s.h1 ^= s.h9;   s.h10 ^= s.h11; s.h11 = rot64(s.h11, 46); s.h10 += s.h0;
}

// Walks the same ring without input: step i does h[i+11] += h[i+1], h[i+2] ^= h[i+11], then
// rotates h[i+1], again modulo 12.
inline void spooky_end_part(State& s)
{
    s.h11 += s.h1;  s.h2 ^= s.h11;  s.h1 = rot64(s.h1, 44);
    s.h0 += s.h2;   s.h3 ^= s.h0;   s.h2 = rot64(s.h2, 15);
    s.h1 += s.h3;   s.h4 ^= s.h1;   s.h3 = rot64(s.h3, 34);
    s.h2 += s.h4;   s.h5 ^= s.h2;   s.h4 = rot64(s.h4, 21);
    s.h3 += s.h5;   s.h6 ^= s.h3;   s.h5 = rot64(s.h5, 38);
    s.h4 += s.h6;   s.h7 ^= s.h4;   s.h6 = rot64(s.h6, 33);
    s.h5 += s.h7;   s.h8 ^= s.h5;   s.h7 = rot64(s.h7, 10);
    s.h6 += s.h8;   s.h9 ^= s.h6;   s.h8 = rot64(s.h8, 13);
    s.h7 += s.h9;   s.h10 ^= s.h7;  s.h9 = rot64(s.h9, 38);
    s.h8 += s.h10;  s.h11 ^= s.h8;  s.h10 = rot64(s.h10, 53);
    s.h9 += s.h11;  s.h0 ^= s.h9;   s.h11 = rot64(s.h11, 42);
    s.h10 += s.h0;  s.h1 ^= s.h10;  s.h0 = rot64(s.h0, 54);
}

} // namespace

void ov_spooky128_host(const void* msg, size_t length, void* res)
{
    // Both seeds are 0.
    constexpr uint64_t c = ov::_spooky_const;
    State              s{0, 0, c, 0, 0, c, 0, 0, c, 0, 0, c};

    const uint8_t* const data   = static_cast<const uint8_t*>(msg);
    // 200 bytes give 2 whole blocks and a remainder of 8; 96 bytes give 1 and 0, and the padded
    // block is still mixed.
    size_t const         blocks = length / BLOCK_SIZE;
    for (size_t i = 0; i < blocks; ++i) spooky_mix(data + i * BLOCK_SIZE, s);

    size_t const remainder = length - blocks * BLOCK_SIZE;
    uint8_t      last[BLOCK_SIZE] = {};
    // Skipped when nothing is left over, so a null msg of length 0 does not reach memcpy.
    if (remainder > 0) std::memcpy(last, data + blocks * BLOCK_SIZE, remainder);
    // The remainder is at most 95, so it fits the byte and overwrites no input.
    last[BLOCK_SIZE - 1] = uint8_t(remainder);
    spooky_mix(last, s);

    spooky_end_part(s);
    spooky_end_part(s);
    spooky_end_part(s);

    uint64_t const out[2] = {s.h0, s.h1};
    std::memcpy(res, out, sizeof(out));
}
