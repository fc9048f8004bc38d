// Frames on the wire, as plain code over byte buffers: the 8-byte frame header
// (tessel::NetHeader) followed by a datagram's bytes.
//
// make_frame_header builds the header a socket sends; FrameReader is the receive buffer
// of a stream socket, which cuts and checks every complete frame of the bytes read so
// far and keeps the start of the next; read_datagram_frame checks one UDP datagram.  A
// checksum is verified for every local type but CS_NONE.  Bad input ends in a WARN line
// and an error (stream) or a dropped datagram (UDP); nothing reads past what it was
// given.  Plain values: externally synchronized.
#ifndef TESSEL_FRAME_HPP
#define TESSEL_FRAME_HPP

#include <cstddef>
#include <cstring>
#include <vector>

#include "tessel/datagram.hpp"

namespace tessel {

// The header for sending dg: its whole length (header bytes and payload), the version
// and, unless cs is CS_NONE, the checksum of that type.  EINVAL above 0xffffff.
[[nodiscard]] NetHeader make_frame_header(const Datagram& dg, int version, NetHeader::checksum_t cs);

// True when dg (a received frame's bytes) matches hdr under the local checksum type:
// nothing is checked with CS_NONE; otherwise F_CRC32C, else F_CRC32, else checksum 0.
[[nodiscard]] bool frame_checksum_ok(NetHeader::checksum_t local, const NetHeader& hdr,
                                     const Datagram& dg);

// The receive buffer of a stream: mtu + 8 bytes, allocated once; a frame always begins at
// byte 0.
class FrameReader {
public:
    explicit FrameReader(size_t mtu) : buf_(mtu + NetHeader::serial_size(), 0), offset_(0), mtu_(mtu) {}

    byte_t* free_begin() { return buf_.data() + offset_; }
    size_t  free_size() const { return buf_.size() - offset_; }
    size_t  buffered() const { return offset_; }
    size_t  capacity() const { return buf_.size(); }

    // n more bytes were written at free_begin().  Hands every complete frame, in order, to
    // deliver(Datagram&&), which returns false to stop; the remaining bytes are moved to
    // the front once.  Returns 0, or EPROTO after a WARN line for a header that does not
    // parse, announces more than the mtu, or a checksum mismatch; nothing more is
    // delivered after that.  An exception of deliver passes, with the frames delivered
    // before it consumed.
    template <typename F> [[nodiscard]] int consume(size_t n, NetHeader::checksum_t cs, F&& deliver)
    {
        offset_ += n;
        size_t pos = 0;
        int    err = 0;
        try {
            while (offset_ - pos >= NetHeader::serial_size()) {
                size_t           frame_len = 0;
                ov::SharedBuffer payload;
                const int        r = cut(pos, cs, frame_len, payload);
                if (r < 0) break; // incomplete
                if (r > 0) {
                    err = r;
                    break;
                }
                pos += frame_len;
                if (!deliver(Datagram(payload))) break;
            }
        } catch (...) {
            compact(pos); // what was delivered is not delivered again
            throw;
        }
        compact(pos);
        return err;
    }

private:
    void compact(size_t pos)
    {
        if (pos == 0) return;
        std::memmove(buf_.data(), buf_.data() + pos, offset_ - pos);
        offset_ -= pos;
    }

    // The frame at pos: -1 incomplete, 0 when its bytes after the header were copied into
    // payload (frame_len: its length with the header), or an error number after its
    // WARN line.
    int cut(size_t pos, NetHeader::checksum_t cs, size_t& frame_len, ov::SharedBuffer& payload) const;

    std::vector<byte_t> buf_;
    size_t              offset_;
    size_t              mtu_;
};

// One received UDP datagram of n bytes at buf: true with dg holding the bytes after the
// header when it is a whole, valid frame; otherwise a WARN line ("short read of ",
// "hdr unserialize failed: ", "len ... does not match to bytes transferred...",
// "checksum failed, ...") and false.
[[nodiscard]] bool read_datagram_frame(const byte_t* buf, size_t n, NetHeader::checksum_t cs,
                                       Datagram& dg);

} // namespace tessel

#endif // TESSEL_FRAME_HPP
