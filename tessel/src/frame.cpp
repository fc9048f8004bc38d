// Frame header building, checksum verification, stream frame cutting and the UDP check.

#include "frame.hpp"

#include <memory>

#include "ov_logger.hpp"

namespace tessel {

// Builds the header of an outgoing datagram and turns received bytes back into checked payloads.
// The stream and UDP paths both parse a header, compare its length with the bytes at hand, copy
// the payload out and pass it to frame_checksum_ok. They differ on missing bytes: a stream waits
// for more, a UDP datagram is dropped.
NetHeader make_frame_header(const Datagram& dg, int version, NetHeader::checksum_t cs)
{
    NetHeader hdr(static_cast<uint32_t>(dg.len()), version);
    if (cs != NetHeader::CS_NONE) hdr.set_crc32(crc32(cs, dg, 0), cs);
    return hdr;
}

bool frame_checksum_ok(NetHeader::checksum_t local, const NetHeader& hdr, const Datagram& dg)
{
    if (local == NetHeader::CS_NONE) return true;
    // The sender's flags pick the algorithm. The local type matters only as CS_NONE or not, so
    // peers set to different types still verify each other's frames.
    if (hdr.has_crc32c()) return crc32(NetHeader::CS_CRC32C, dg, 0) == hdr.crc32();
    if (hdr.has_crc32()) return crc32(NetHeader::CS_CRC32, dg, 0) == hdr.crc32();
    return hdr.crc32() == 0;
}

namespace {

void warn_checksum(const NetHeader& hdr)
{
    log_warn << "checksum failed, hdr: len=" << hdr.len() << " has_crc32=" << hdr.has_crc32()
             << " has_crc32c=" << hdr.has_crc32c() << " crc32=" << hdr.crc32();
}

ov::SharedBuffer copy_of(const byte_t* p, size_t n) { return std::make_shared<ov::Buffer>(p, p + n); }

} // namespace

int FrameReader::cut(size_t pos, NetHeader::checksum_t cs, size_t& frame_len,
                     ov::SharedBuffer& payload) const
{
    const size_t avail = offset_ - pos;
    NetHeader    hdr;
    try {
        (void)unserialize(buf_.data() + pos, avail, 0, hdr);
    } catch (const ov::Exception& e) {
        log_warn << "unserialize error " << e.what();
        return e.get_errno();
    }
    if (hdr.len() > mtu_) {
        // Could never complete in a buffer of mtu + 8 bytes.
        log_warn << "frame length " << hdr.len() << " exceeds mtu " << mtu_;
        return EPROTO;
    }
    const size_t total = hdr.len() + NetHeader::serial_size();
    // A header announcing 100 bytes needs 108 in all; with 60 buffered, consume keeps them and
    // tries again after the next read.
    if (avail < total) return -1;
    // The payload needs its own bytes, because compact later moves the buffer's contents.
    payload = copy_of(buf_.data() + pos + NetHeader::serial_size(), hdr.len());
    if (!frame_checksum_ok(cs, hdr, Datagram(payload))) {
        warn_checksum(hdr);
        return EPROTO;
    }
    frame_len = total;
    return 0;
}

bool read_datagram_frame(const byte_t* buf, size_t n, NetHeader::checksum_t cs, Datagram& dg)
{
    if (n < NetHeader::serial_size()) {
        log_warn << "short read of " << n;
        return false;
    }
    NetHeader hdr;
    try {
        (void)unserialize(buf, n, 0, hdr);
    } catch (const ov::Exception& e) {
        log_warn << "hdr unserialize failed: " << e.get_errno();
        return false;
    }
    // Equality, since a datagram carries exactly one frame: for a length of 100, both 107 and 109
    // bytes are refused.
    if (n != hdr.len() + NetHeader::serial_size()) {
        log_warn << "len " << hdr.len() << " does not match to bytes transferred" << n;
        return false;
    }
    const Datagram d(copy_of(buf + NetHeader::serial_size(), hdr.len()));
    if (!frame_checksum_ok(cs, hdr, d)) {
        warn_checksum(hdr);
        return false;
    }
    // Assigned only after every check, so dg is untouched when the result is false.
    dg = d;
    return true;
}

} // namespace tessel
