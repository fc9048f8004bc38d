/*
 * Throws for uleb128_decode when the next ULEB128 byte is missing or holds more bits than the
 * target type has left.
 */
#include "ov_serialize.hpp"

#include <ios>

namespace ov {

void uleb128_decode_checks(const byte_t* buf, size_t buflen, size_t offset, size_t avail_bits)
{
    if (offset >= buflen) {
        ov_throw_error(EINVAL) << "read value is not uleb128 representation, missing "
                                  "terminating byte before end of input";
    }
    if (avail_bits <= 6) {
        // The mask also covers the continuation bit, so no further byte can follow: with 4 bits
        // left it is 0xF0, rejecting 0x10 and 0x80.
        unsigned const mask = (0xFFU << avail_bits) & 0xFFU;
        unsigned const byte = buf[offset];
        if (byte & mask) {
            ov_throw_error(EOVERFLOW) << "read value not representable with avail bits: "
                                      << avail_bits << " mask: 0x" << std::hex << mask
                                      << " buf: 0x" << byte << " excess: 0x" << (byte & mask)
                                      << std::dec;
        }
    }
}

} // namespace ov
