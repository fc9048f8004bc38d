// The ov_str2* conversions.

#include "ov_convert.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Parses the start of a C string into an integer, double, pointer or boolean and returns where
// reading stopped, so the caller can detect trailing text. Numbers go through strtoll or strtod,
// while a boolean is looked up in a word table. A caller that tests errno for ERANGE must zero it
// before the call.
const char* ov_str2ll(const char* str, long long* ll)
{
    char*     end = nullptr;
    long long val = std::strtoll(str, &end, 0);
    int       shift;

    switch (*end) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    default: shift = 0;
    }

    if (shift > 0) {
        ++end;
        // Accept what fits in a signed integer of 63 - shift bits.  This refuses one
        // bit more than 64 bits would (2^62 with "T"), which configured values rely on.
        long long const lim = 1LL << (62 - shift);
        // For "T" lim is 2^22 = 4194304: "4194303T" is multiplied, "4194304T" stores LLONG_MAX
        // with ERANGE, and "-4194304T" still passes as -2^62.
        if (val >= -lim && val < lim) {
            // Multiplies because left-shifting a negative val is undefined before C++20.
            val *= 1LL << shift;
        } else {
            errno = ERANGE;
            val   = val > 0 ? LLONG_MAX : LLONG_MIN;
        }
    }

    *ll = val;
    return end;
}

const char* ov_str2dbl(const char* str, double* dbl)
{
    char* end = nullptr;
    *dbl      = std::strtod(str, &end);
    return end;
}

const char* ov_str2ptr(const char* str, void** ptr)
{
    char* end = nullptr;
    *ptr = reinterpret_cast<void*>(static_cast<intptr_t>(std::strtoll(str, &end, 16)));
    return end;
}

const char* ov_str2bool(const char* str, bool* b)
{
    struct Word {
        const char* text;
        bool        value;
    };
    // Single characters compare exactly, longer words without regard to case.
    static const Word words[] = {
        {"1", true},     {"y", true},     {"Y", true},     {"0", false},
        {"n", false},    {"N", false},    {"on", true},    {"no", false},
        {"yes", true},   {"yep", true},   {"off", false},  {"true", true},
        {"sure", true},  {"yeah", true},  {"none", false}, {"nope", false},
        {"false", false}};

    size_t const len = std::strlen(str);
    for (const Word& w : words) {
        // Equal length makes this a whole-text match: "yes " with a trailing space fits no word,
        // nor does an empty text.
        if (std::strlen(w.text) != len) continue;
        bool const same = len == 1 ? str[0] == w.text[0] : ::strcasecmp(str, w.text) == 0;
        if (same) {
            *b = w.value;
            return str + len;
        }
    }

    *b = false;
    return str;
}
