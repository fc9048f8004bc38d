// Frame header and datagram reads from any bytes at any offset: a header that is
// accepted writes back to the same bytes, everything else is a library exception; reads
// through begin/available stay inside the datagram's parts, and the checksums of a
// datagram split between header area and payload equal those of the bytes in one piece.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tessel/datagram.hpp"

using tessel::Datagram;
using tessel::NetHeader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const size_t   hdr_at = data[0] % 16;
    const size_t   split  = data[1];
    const size_t   read   = data[2];
    const uint8_t* rest   = data + 3;
    const size_t   len    = size - 3;

    // Exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> bytes(rest, rest + len);
    NetHeader            h;
    try {
        const size_t end = tessel::unserialize(bytes.data(), bytes.size(), hdr_at, h);
        if (end != hdr_at + 8 || h.version() != 0) std::abort();
        std::vector<uint8_t> back(bytes.size());
        if (tessel::serialize(h, back.data(), back.size(), hdr_at) != end) std::abort();
        if (std::memcmp(back.data() + hdr_at, bytes.data() + hdr_at, 8) != 0) std::abort();
    } catch (const ov::Exception&) {
    }

    // The same bytes as one payload, and split with up to 128 of them in the header area.
    const size_t hl = std::min<size_t>(split % 129, len);
    Datagram     flat(ov::Buffer(bytes.begin(), bytes.end()));
    Datagram     dg(ov::Buffer(bytes.begin() + hl, bytes.end()));
    if (hl > 0) std::memcpy(dg.header() + Datagram::header_size() - hl, bytes.data(), hl);
    dg.set_header_offset(Datagram::header_size() - hl);
    if (dg.len() != len) std::abort();

    const size_t from = read % (len + 2);
    for (NetHeader::checksum_t cs : {NetHeader::CS_CRC32, NetHeader::CS_CRC32C}) {
        if (tessel::crc32(cs, dg, from) != tessel::crc32(cs, flat, from)) std::abort();
    }
    if (tessel::crc16(dg, from) != tessel::crc16(flat, from)) std::abort();

    const Datagram      at(dg, read * 3);
    const uint8_t*      p = tessel::begin(at);
    const size_t        n = tessel::available(at);
    if ((p == nullptr) != (n == 0)) std::abort();
    if (n > 0) {
        const uint8_t* const hb = at.header() + at.header_offset();
        const uint8_t* const he = at.header() + Datagram::header_size();
        const bool in_header    = p >= hb && p + n == he;
        const bool in_payload   = p >= at.payload().data() && p + n == at.payload().data() + at.payload().size();
        if (!in_header && !in_payload) std::abort();
        volatile uint8_t sink = p[n - 1];
        (void)sink;
    }

    Datagram norm(at);
    norm.normalize();
    const size_t expect = at.offset() < len ? len - at.offset() : 0;
    if (norm.len() != expect || norm.header_len() != 0 || norm.offset() != 0) std::abort();
    if (expect && std::memcmp(norm.payload().data(), bytes.data() + at.offset(), expect) != 0) std::abort();
    return 0;
}
