// Frame header codec, normalize and the checksums over a datagram.

#include "tessel/datagram.hpp"

#include <algorithm>
#include <cstdlib>

#include "ov_crc32.hpp"
#include "ov_crc32c.hpp"

namespace tessel {

// Encodes the two-word frame header and reshapes and checksums datagrams. A datagram's bytes are
// its header part followed by a view of a shared payload buffer, and offset_ counts across both,
// so tail(), normalize() and for_each_part() split an offset at header_len(). Windows share the
// payload buffer, while normalize() builds a new one and leaves other holders of the old one
// untouched. The constructor checks the length against len_mask_ before adding the version bits,
// so an oversized length throws EINVAL instead of spilling into them.
NetHeader::NetHeader(uint32_t len, int version) : len_(len), crc32_(0)
{
    if (len > len_mask_) ov_throw_error(EINVAL) << "msg too long " << len;
    len_ = len | (static_cast<uint32_t>(version) << version_shift_);
}

NetHeader::checksum_t NetHeader::checksum_type(int i)
{
    // Listing the values instead of casting keeps an integer outside the enumeration from becoming
    // a checksum_t.
    switch (i) {
    case CS_NONE: return CS_NONE;
    case CS_CRC32: return CS_CRC32;
    case CS_CRC32C: return CS_CRC32C;
    }
    ov_throw_error(EINVAL) << "invalid checksum type " << i << ", expected 0, 1 or 2";
    return CS_NONE; // not reached
}

size_t serialize(const NetHeader& hdr, byte_t* buf, size_t buflen, size_t offset)
{
    offset = ov::serialize4(hdr.len_, buf, buflen, offset);
    return ov::serialize4(hdr.crc32_, buf, buflen, offset);
}

size_t unserialize(const byte_t* buf, size_t buflen, size_t offset, NetHeader& hdr)
{
    offset = ov::unserialize4(buf, buflen, offset, hdr.len_);
    offset = ov::unserialize4(buf, buflen, offset, hdr.crc32_);
    // Both words are already stored in hdr when a check throws, so a caller must not use hdr after
    // an error.
    if (hdr.version() != 0) ov_throw_error(EPROTO) << "invalid protocol version " << hdr.version();
    // Bits 26 and 27 must be clear: 0x04000000 is refused, 0x01000000 passes this test.
    if ((hdr.len_ & 0x0c000000U) != 0) {
        ov_throw_error(EPROTO) << "invalid flags " << ((hdr.len_ >> NetHeader::flags_shift_) & 0xf);
    }
    return offset;
}

void Datagram::out_of_hdrspace()
{
    ov_throw_fatal << "out of hdrspace";
    std::abort(); // not reached: the fatal error throws
}

void Datagram::no_header_room()
{
    ov_throw_fatal;
    std::abort(); // not reached
}

void Datagram::payload_is_window()
{
    ov_throw_fatal << "payload is a window";
    std::abort(); // not reached
}

Datagram Datagram::payload_window(size_t pos, size_t size) const
{
    const PayloadView p = payload();
    // Testing pos first keeps the subtraction from wrapping, and avoiding pos + size keeps a huge
    // size from overflowing. With 10 bytes, pos 6 and size 5 fail because 5 > 4.
    if (pos > p.size() || size > p.size() - pos) {
        ov_throw_fatal << "payload window out of range: " << pos << " + " << size << " > " << p.size();
    }
    Datagram dg(payload_);
    // The start is counted from the whole buffer, so windows nest: a view starting at byte 100
    // with pos 20 gives 120.
    dg.window_begin_ = static_cast<size_t>(p.data() - payload_->data()) + pos;
    dg.window_size_  = size;
    return dg;
}

Datagram Datagram::tail() const
{
    const size_t hl = header_len();
    // Header bytes remain after the offset, and a window covers payload only, so header and
    // payload are merged in a copy.
    if (offset_ < hl) {
        Datagram copy(*this);
        copy.normalize();
        return copy;
    }
    const size_t ps = payload().size();
    // With an 8-byte header, offset 12 and 100 payload bytes, the window starts at 4 and has 96.
    // An offset past the end gives an empty window.
    const size_t po = std::min(offset_ - hl, ps);
    return payload_window(po, ps - po);
}

void Datagram::normalize()
{
    // op points into the old buffer; this reference keeps it alive once payload_ is replaced.
    const ov::SharedBuffer old(payload_);
    const PayloadView      op = payload();
    const size_t           hl = header_len();
    payload_                  = std::make_shared<ov::Buffer>();
    window_begin_             = 0;
    window_size_              = whole;
    // The test keeps the unsigned subtraction from wrapping when the offset lies beyond all the
    // data.
    payload_->reserve(hl + op.size() > offset_ ? hl + op.size() - offset_ : 0);
    if (offset_ < hl) {
        payload_->insert(payload_->end(), header_ + header_offset_ + offset_, header_ + header_size_);
        offset_ = 0;
    } else {
        offset_ -= hl;
    }
    // Marks the header as used up, since its remaining bytes now sit at the front of the payload.
    // Without this they would count twice.
    header_offset_ = header_size_;
    if (offset_ < op.size()) payload_->insert(payload_->end(), op.begin() + offset_, op.end());
    offset_ = 0;
}

namespace {

// Calls f(ptr, len) for dg's bytes from offset on: the header part, then the payload.
template <typename F> void for_each_part(const Datagram& dg, size_t offset, F f)
{
    // f gets no empty part: an offset at or past the header's end skips the header, and one past
    // the payload calls nothing.
    const size_t hl = dg.header_len();
    if (offset < hl) {
        f(dg.header() + dg.header_offset() + offset, hl - offset);
        offset = 0;
    } else {
        offset -= hl;
    }
    const PayloadView p = dg.payload();
    if (offset < p.size()) f(p.data() + offset, p.size() - offset);
}

} // namespace

uint32_t crc32_parts(NetHeader::checksum_t type, const Datagram& dg, size_t offset)
{
    // The state runs on from header to payload, so the result equals a checksum over the same
    // bytes in one piece. Any type but CS_CRC32, even CS_NONE, takes the CRC-32C branch.
    uint32_t state = OV_CRC32C_INIT;
    if (type == NetHeader::CS_CRC32) {
        for_each_part(dg, offset, [&](const byte_t* p, size_t n) { state = ov_crc32_update(state, p, n); });
    } else {
        // Loaded once, so both parts go through the same implementation.
        const ov_crc32c_func_t f = ov_crc32c_func.load();
        for_each_part(dg, offset, [&](const byte_t* p, size_t n) { state = f(state, p, n); });
    }
    return ~state;
}

uint16_t crc16(const Datagram& dg, size_t offset)
{
    // Unlike crc32_parts(), the final state is returned without inversion.
    uint16_t state = OV_CRC16_INIT;
    for_each_part(dg, offset, [&](const byte_t* p, size_t n) { state = ov_crc16_update(state, p, n); });
    return state;
}

} // namespace tessel
