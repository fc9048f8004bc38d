// Conversions between text and values.
//
// ov::to_string / ov::from_string convert through a string stream and a stream
// manipulator (std::dec by default, std::hex for values kept in hexadecimal);
// from_string throws ov::NotFound on text it cannot read.  The ov_str2* functions
// parse the start of a C text, return where they stopped and report range errors
// only through errno (never cleared here).  Everything here is stateless and safe
// for concurrent use.
#ifndef OV_CONVERT_HPP
#define OV_CONVERT_HPP

#include "ov_exception.hpp"

#include <ios>
#include <sstream>
#include <string>

// A signed 64-bit integer as strtoll() in base 0 reads it, then an optional size
// suffix K, M, G or T (either case: 2^10, 2^20, 2^30, 2^40).  A product that does
// not fit sets errno to ERANGE and stores the largest value of the number's sign.
// Returns the position after what was consumed (str itself when nothing was).
const char* ov_str2ll(const char* str, long long* ll);
// strtod(): stores the value and returns where reading stopped.
const char* ov_str2dbl(const char* str, double* dbl);
// A whole boolean word ("1", "y", "on", "yes", "true", ... / "0", "n", "off", "no",
// "false", ...; words in any case): returns the position of the terminating NUL, or
// str itself with *b false when the whole text is not one of the words.
const char* ov_str2bool(const char* str, bool* b);
// A hexadecimal number (optional "0x") taken as a pointer; returns where reading stopped.
const char* ov_str2ptr(const char* str, void** ptr);

namespace ov {

using StreamManip = std::ios_base& (*)(std::ios_base&);

// With std::hex, integers get the "0x" prefix (zero is "0"), which from_string with
// std::hex reads back.
template <typename T>
inline std::string to_string(const T& x, StreamManip f = std::dec)
{
    std::ostringstream out;
    out << std::showbase << f << x;
    return out.str();
}

// 15 significant digits, default notation; the manipulator is not applied.
template <>
inline std::string to_string<double>(const double& x, StreamManip)
{
    std::ostringstream out;
    out.precision(15);
    out << x;
    return out.str();
}

template <>
inline std::string to_string<bool>(const bool& x, StreamManip)
{
    return x ? "true" : "false";
}

// Reads one T from the start of s (leading white space skipped, what follows the
// value ignored).  Throws ov::NotFound when nothing readable is there or the value is
// out of range; an ov::Exception from T's own reader becomes ov::NotFound as well.
template <typename T>
inline T from_string(const std::string& s, StreamManip f = std::dec)
{
    std::istringstream iss(s);
    T                  ret;
    try {
        if ((iss >> f >> ret).fail()) throw NotFound();
    }
    catch (const Exception&) {
        throw NotFound();
    }
    return ret;
}

template <>
inline const void* from_string<const void*>(const std::string& s, StreamManip f)
{
    std::istringstream iss(s);
    void*              ret;
    if ((iss >> f >> ret).fail()) throw NotFound();
    return ret;
}

// Unlike the numbers, a boolean must be the whole text: one word of ov_str2bool.
template <>
inline bool from_string<bool>(const std::string& s, StreamManip)
{
    const char* const str = s.c_str();
    bool              ret;
    const char* const end = ov_str2bool(str, &ret);
    if (end == nullptr || end == str || *end != '\0') throw NotFound();
    return ret;
}

} // namespace ov

#endif // OV_CONVERT_HPP
