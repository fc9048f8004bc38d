// Serialization of wire and file fields: fixed-width little-endian integers at a byte
// offset, byte arrays behind a 2- or 4-byte length, and unsigned LEB128 integers.
//
// Every routine returns the offset just past what it wrote or read.  The checked forms
// never touch a byte at or beyond buflen: a field that would not fit throws
// ov::SerializationException (EMSGSIZE) before anything is written.  The unchecked forms
// (no buflen) are for callers that have already reserved the room.  Stateless: safe for
// concurrent use on distinct buffers.
#ifndef OV_SERIALIZE_HPP
#define OV_SERIALIZE_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "ov_buffer.hpp"
#include "ov_endian.hpp"
#include "ov_exception.hpp"

namespace ov {

// A field of `have` bytes' buffer would end at `need`.  Text: "<need> > <have>".
class SerializationException : public Exception {
public:
    SerializationException(size_t need, size_t have)
        : Exception(std::to_string(need) + " > " + std::to_string(have), EMSGSIZE)
    {}
};

// A byte array of `need` bytes does not fit a length prefix of `have` bytes.
class RepresentationException : public Exception {
public:
    RepresentationException(size_t need, size_t have)
        : Exception(std::to_string(need) + " unrepresentable in " + std::to_string(have) +
                        " bytes.",
                    ERANGE)
    {}
};

namespace detail {

template <typename FROM, typename TO> constexpr void check_field_types()
{
    static_assert(std::is_integral<FROM>::value && std::is_unsigned<FROM>::value,
                  "the wire type is an unsigned integer");
    static_assert(std::is_integral<TO>::value || std::is_enum<TO>::value,
                  "only integers (and enums) are serialized as fixed-width fields");
}

// True when `len` bytes fit at `offset` in a buffer of `buflen`; never overflows.
constexpr bool fits(size_t buflen, size_t offset, size_t len)
{
    return offset <= buflen && len <= buflen - offset;
}

} // namespace detail

template <typename FROM, typename TO>
inline size_t serialize_helper(const TO& value, void* buf, size_t offset)
{
    detail::check_field_types<FROM, TO>();
    // A wider value would lose its high bits without a word.
    static_assert(sizeof(TO) <= sizeof(FROM),
                  "the value type must not be wider than its wire field");
    store_le(static_cast<byte_t*>(buf) + offset, static_cast<FROM>(value));
    return offset + sizeof(FROM);
}

template <typename FROM, typename TO>
inline size_t serialize_helper(const TO& value, void* buf, size_t buflen, size_t offset)
{
    if (!detail::fits(buflen, offset, sizeof(FROM)))
        throw SerializationException(offset + sizeof(FROM), buflen);
    return serialize_helper<FROM, TO>(value, buf, offset);
}

template <typename FROM, typename TO>
inline size_t unserialize_helper(const void* buf, size_t offset, TO& value)
{
    detail::check_field_types<FROM, TO>();
    value = static_cast<TO>(load_le<FROM>(static_cast<const byte_t*>(buf) + offset));
    return offset + sizeof(FROM);
}

template <typename FROM, typename TO>
inline size_t unserialize_helper(const void* buf, size_t buflen, size_t offset, TO& value)
{
    if (!detail::fits(buflen, offset, sizeof(FROM)))
        throw SerializationException(offset + sizeof(FROM), buflen);
    return unserialize_helper<FROM, TO>(buf, offset, value);
}

#define OV_SERIALIZE_WIDTH(N, FROM)                                                        \
    template <typename TO>                                                                 \
    inline size_t serialize##N(const TO& value, void* buf, size_t buflen, size_t offset)  \
    {                                                                                      \
        return serialize_helper<FROM, TO>(value, buf, buflen, offset);                     \
    }                                                                                      \
    template <typename TO> inline size_t serialize##N(const TO& value, void* buf, size_t offset) \
    {                                                                                      \
        return serialize_helper<FROM, TO>(value, buf, offset);                             \
    }                                                                                      \
    template <typename TO>                                                                 \
    inline size_t unserialize##N(const void* buf, size_t buflen, size_t offset, TO& value) \
    {                                                                                      \
        return unserialize_helper<FROM, TO>(buf, buflen, offset, value);                   \
    }                                                                                      \
    template <typename TO> inline size_t unserialize##N(const void* buf, size_t offset, TO& value) \
    {                                                                                      \
        return unserialize_helper<FROM, TO>(buf, offset, value);                           \
    }

OV_SERIALIZE_WIDTH(1, uint8_t)
OV_SERIALIZE_WIDTH(2, uint16_t)
OV_SERIALIZE_WIDTH(4, uint32_t)
OV_SERIALIZE_WIDTH(8, uint64_t)

#undef OV_SERIALIZE_WIDTH

template <typename T> constexpr size_t serial_size(const T&)
{
    static_assert(std::is_integral<T>::value || std::is_enum<T>::value,
                  "fixed-width values only");
    return sizeof(T);
}

// ---- Length-prefixed byte arrays -----------------------------------------------------

namespace detail {

template <typename ST> inline size_t buffer_serial_size(const Buffer& b)
{
    if (b.size() > std::numeric_limits<ST>::max())
        throw RepresentationException(b.size(), sizeof(ST));
    return sizeof(ST) + b.size();
}

template <typename ST>
inline size_t serialize_buffer(const Buffer& b, void* buf, size_t buflen, size_t offset)
{
    size_t const len = buffer_serial_size<ST>(b);
    if (!fits(buflen, offset, len)) throw SerializationException(offset + len, buflen);
    offset = serialize_helper<ST, ST>(static_cast<ST>(b.size()), buf, offset);
    if (!b.empty()) std::memcpy(static_cast<byte_t*>(buf) + offset, b.data(), b.size());
    return offset + b.size();
}

template <typename ST>
inline size_t unserialize_buffer(const void* buf, size_t buflen, size_t offset, Buffer& b)
{
    ST len = 0;
    offset = unserialize_helper<ST, ST>(buf, buflen, offset, len);
    if (!fits(buflen, offset, len)) throw SerializationException(offset + len, buflen);
    const byte_t* const from = static_cast<const byte_t*>(buf) + offset;
    b.assign(from, from + len);
    return offset + len;
}

} // namespace detail

inline size_t serial_size4(const Buffer& b) { return detail::buffer_serial_size<uint32_t>(b); }
inline size_t serial_size2(const Buffer& b) { return detail::buffer_serial_size<uint16_t>(b); }

inline size_t serialize4(const Buffer& b, void* buf, size_t buflen, size_t offset)
{
    return detail::serialize_buffer<uint32_t>(b, buf, buflen, offset);
}
inline size_t serialize2(const Buffer& b, void* buf, size_t buflen, size_t offset)
{
    return detail::serialize_buffer<uint16_t>(b, buf, buflen, offset);
}
inline size_t unserialize4(const void* buf, size_t buflen, size_t offset, Buffer& b)
{
    return detail::unserialize_buffer<uint32_t>(buf, buflen, offset, b);
}
inline size_t unserialize2(const void* buf, size_t buflen, size_t offset, Buffer& b)
{
    return detail::unserialize_buffer<uint16_t>(buf, buflen, offset, b);
}

// ---- Unsigned LEB128 -----------------------------------------------------------------
//
// 7-bit groups, least significant first, bit 7 set in every byte but the last.  A value
// of a signed type is encoded as the bit pattern of its width, so a negative one takes
// the full 10 (64-bit) or 5 (32-bit) bytes and decodes back to itself.

template <typename UI> inline size_t uleb128_size(UI value)
{
    static_assert(std::is_integral<UI>::value, "integers only");
    typename std::make_unsigned<UI>::type v = value;
    size_t                                n = 1;
    while (v >>= 7) ++n;
    return n;
}

// Throws through ov::ThrowFatal (ENOTRECOVERABLE) when the encoding does not fit at
// offset; nothing is written then.
template <typename UI>
inline size_t uleb128_encode(UI value, byte_t* buf, size_t buflen, size_t offset)
{
    static_assert(std::is_integral<UI>::value, "integers only");
    if (!detail::fits(buflen, offset, uleb128_size(value))) ov_throw_fatal << "";
    typename std::make_unsigned<UI>::type v = value;
    for (;;) {
        byte_t const group = byte_t(v & 0x7f);
        v >>= 7;
        if (v == 0) {
            buf[offset] = group;
            return offset + 1;
        }
        buf[offset++] = group | 0x80;
    }
}

// Throws through ov::ThrowError: EINVAL when the input ends before the terminating byte,
// EOVERFLOW when the byte at offset carries bits beyond avail_bits.
void uleb128_decode_checks(const byte_t* buf, size_t buflen, size_t offset, size_t avail_bits);

// Throws through ov::ThrowFatal (ENOTRECOVERABLE) when offset is at or past buflen, and
// as uleb128_decode_checks for a truncated or too wide value.
template <typename UI>
inline size_t uleb128_decode(const byte_t* buf, size_t buflen, size_t offset, UI& value)
{
    static_assert(std::is_integral<UI>::value, "integers only");
    typedef typename std::make_unsigned<UI>::type U;
    size_t const bits = std::numeric_limits<U>::digits;

    if (offset >= buflen) ov_throw_fatal << "";
    U      v     = buf[offset] & 0x7f;
    size_t shift = 0;
    while (buf[offset] & 0x80) {
        ++offset;
        shift += 7;
        size_t const avail = bits - shift;
        if (offset >= buflen || avail < 7) uleb128_decode_checks(buf, buflen, offset, avail);
        v |= U(buf[offset] & 0x7f) << shift;
    }
    value = static_cast<UI>(v);
    return offset + 1;
}

} // namespace ov

#endif // OV_SERIALIZE_HPP
