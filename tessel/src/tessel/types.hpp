// Small value types of the framework's wire formats.
//
// tessel::String<N>: a text field of fixed wire width N (the text, then zero bytes up to
// N; a text of exactly N bytes has no terminating zero).  A text longer than N cannot be
// built, so a field is never wider than its wire width.  Plain value type: externally
// synchronized.
#ifndef TESSEL_TYPES_HPP
#define TESSEL_TYPES_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "ov_buffer.hpp"
#include "ov_exception.hpp"

namespace tessel {

typedef ov::byte_t byte_t;
typedef uint8_t    SegmentId;

template <size_t N> class String {
public:
    // Throws EMSGSIZE when s is longer than N.
    String(const std::string& s = "") : str_(s) // NOLINT: converts on purpose
    {
        if (str_.size() > N) ov_throw_error(EMSGSIZE);
    }
    virtual ~String() = default;
    String(const String&)            = default;
    String& operator=(const String&) = default;

    static constexpr size_t serial_size() { return N; }

    // Both return offset + N; EMSGSIZE "N > bytes left" when fewer than N bytes are left
    // at offset (nothing is written or read then).
    size_t serialize(byte_t* buf, size_t buflen, size_t offset) const
    {
        check_room(buflen, offset);
        std::memcpy(buf + offset, str_.data(), str_.size());
        std::memset(buf + offset + str_.size(), 0, N - str_.size());
        return offset + N;
    }
    size_t unserialize(const byte_t* buf, size_t buflen, size_t offset)
    {
        check_room(buflen, offset);
        const char* const p   = reinterpret_cast<const char*>(buf + offset);
        const void* const nul = std::memchr(p, 0, N);
        str_.assign(p, nul ? static_cast<const char*>(nul) - p : N);
        return offset + N;
    }

    const std::string& to_string() const { return str_; }
    bool operator==(const String& o) const { return str_ == o.str_; }
    bool operator!=(const String& o) const { return str_ != o.str_; }

    static const size_t str_size_ = N;

private:
    static void check_room(size_t buflen, size_t offset)
    {
        const size_t left = offset <= buflen ? buflen - offset : 0;
        if (left < N) ov_throw_error(EMSGSIZE) << N << " > " << left;
    }

    std::string str_;
};

template <size_t N> inline std::ostream& operator<<(std::ostream& os, const String<N>& s)
{
    return os << s.to_string();
}

} // namespace tessel

#endif // TESSEL_TYPES_HPP
