// tessel::Datagram, the message buffer of the protocol stack, and tessel::NetHeader, the
// 8-byte frame header the sockets put in front of every datagram.
//
// A datagram's bytes are its used header bytes followed by its payload bytes.  Layers
// push their headers into the fixed 128-byte area from its end towards its start, so
// pushing and popping never allocate; copies share the payload buffer (the last copy
// frees it) and copy at most the 128 header bytes.  On the way up the read position
// (offset) is advanced past each layer's message.  The payload is a whole shared buffer,
// or a fixed window of one (payload_window(), tail()): a received buffer then carries several
// datagrams without a copy of their bytes.  A datagram is a plain value: externally
// synchronized; copies sharing a payload must not write it concurrently.
//
// Frame header wire form (little-endian): uint32 len_ (bits 0-23 the length of the rest
// of the frame, bits 24-27 the flags F_CRC32 / F_CRC32C, bits 28-31 the version, only 0
// is accepted), then uint32 checksum (0 when none).  The checksums over a datagram:
// CS_CRC32 the reflected IEEE CRC-32 ("123456789": 0xCBF43926), CS_CRC32C the CRC-32C of
// ov_crc32c_func (0xE3069283), crc16 CRC-16/ARC (0xBB3D), each chained over the header
// bytes and then the payload.
#ifndef TESSEL_DATAGRAM_HPP
#define TESSEL_DATAGRAM_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "ov_buffer.hpp"
#include "ov_crc32c.hpp"
#include "ov_exception.hpp"
#include "ov_serialize.hpp"
#include "tessel/types.hpp"

// Header pushes and pops run once per layer per message: keep them inline.
#if defined(__GNUC__)
#define TESSEL_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define TESSEL_ALWAYS_INLINE inline
#endif

namespace tessel {

// The payload bytes of a datagram: read-only, valid while the datagram (or a copy
// sharing its payload) lives and nobody resizes the buffer.
class PayloadView {
public:
    PayloadView(const byte_t* data, size_t size) : data_(data), size_(size) {}
    const byte_t* data() const { return data_; }
    size_t        size() const { return size_; }
    bool          empty() const { return size_ == 0; }
    const byte_t* begin() const { return data_; }
    const byte_t* end() const { return data_ + size_; }
    const byte_t& operator[](size_t i) const { return data_[i]; }
    const byte_t& back() const { return data_[size_ - 1]; }

private:
    const byte_t* data_;
    size_t        size_;
};

class NetHeader {
public:
    enum checksum_t { CS_NONE = 0, CS_CRC32 = 1, CS_CRC32C = 2 };

    static constexpr uint32_t len_mask_      = 0x00ffffffU;
    static constexpr uint32_t flags_mask_    = 0x0f000000U;
    static constexpr int      flags_shift_   = 24;
    static constexpr uint32_t version_mask_  = 0xf0000000U;
    static constexpr int      version_shift_ = 28;
    static constexpr uint32_t F_CRC32        = 0x01000000U;
    static constexpr uint32_t F_CRC32C       = 0x02000000U;
    static constexpr size_t   serial_size_   = 8;

    NetHeader() : len_(0), crc32_(0) {}
    // EINVAL "msg too long <len>" for a length above 0xffffff.
    NetHeader(uint32_t len, int version);

    uint32_t len() const { return len_ & len_mask_; }
    // Sets the checksum and the flag of its type; type must not be CS_NONE.
    void set_crc32(uint32_t crc, checksum_t type)
    {
        crc32_ = crc;
        len_ |= (type == CS_CRC32 ? F_CRC32 : F_CRC32C);
    }
    bool     has_crc32() const { return (len_ & F_CRC32) != 0; }
    bool     has_crc32c() const { return (len_ & F_CRC32C) != 0; }
    uint32_t crc32() const { return crc32_; }
    int      version() const { return static_cast<int>((len_ & version_mask_) >> version_shift_); }

    static constexpr size_t serial_size() { return serial_size_; }

    // 0, 1, 2 give CS_NONE, CS_CRC32, CS_CRC32C; any other number: EINVAL.
    [[nodiscard]] static checksum_t checksum_type(int i);

private:
    friend size_t serialize(const NetHeader&, byte_t*, size_t, size_t);
    friend size_t unserialize(const byte_t*, size_t, size_t, NetHeader&);

    uint32_t len_;
    uint32_t crc32_;
};

static_assert(NetHeader::serial_size_ == 8, "frame header is two 32-bit words");
static_assert(NetHeader::CS_NONE == 0 && NetHeader::CS_CRC32 == 1 && NetHeader::CS_CRC32C == 2,
              "checksum numbers of socket.checksum");
static_assert((NetHeader::len_mask_ | NetHeader::flags_mask_ | NetHeader::version_mask_) ==
                  0xffffffffU && (NetHeader::F_CRC32 | NetHeader::F_CRC32C) == 0x03000000U,
              "frame header word layout");

// Writes the two words at offset; ov::SerializationException (offset + 4 or + 8
// needed, buflen available) when they do not fit.  Returns offset + 8.
size_t serialize(const NetHeader& hdr, byte_t* buf, size_t buflen, size_t offset);
// Reads the two words at offset; the same exception for a short buffer; EPROTO
// "invalid protocol version <v>" for a version other than 0 and "invalid flags <f>" for
// a flag bit other than the two defined.  Returns offset + 8.
size_t unserialize(const byte_t* buf, size_t buflen, size_t offset, NetHeader& hdr);

class Datagram {
public:
    static constexpr size_t header_size_ = 128;

    // The header area is left unset: only bytes pushed in front of header_offset_ are ever
    // read, and clearing 128 bytes per datagram costs more than the rest of a send.
    Datagram()
        : header_offset_(header_size_), payload_(std::make_shared<ov::Buffer>()), window_begin_(0),
          window_size_(whole), offset_(0)
    {}
    // A private copy of buf's bytes as the payload.
    explicit Datagram(const ov::Buffer& buf, size_t offset = 0)
        : header_offset_(header_size_), payload_(std::make_shared<ov::Buffer>(buf)), window_begin_(0),
          window_size_(whole), offset_(offset)
    {}
    // buf itself as the payload (shared, not copied; moved in when passed an rvalue).
    explicit Datagram(ov::SharedBuffer buf, size_t offset = 0)
        : header_offset_(header_size_), payload_(std::move(buf)), window_begin_(0), window_size_(whole),
          offset_(offset)
    {}
    // Shares dg's payload and copies its used header bytes; the read position is offset,
    // or dg's when offset is the largest size_t.
    Datagram(const Datagram& dg, size_t offset = std::numeric_limits<size_t>::max())
        : header_offset_(dg.header_offset_), payload_(dg.payload_), window_begin_(dg.window_begin_),
          window_size_(dg.window_size_),
          offset_(offset == std::numeric_limits<size_t>::max() ? dg.offset_ : offset)
    {
        std::memcpy(header_ + header_offset_, dg.header_ + header_offset_, header_size_ - header_offset_);
    }
    Datagram& operator=(const Datagram& dg)
    {
        if (this != &dg) {
            header_offset_ = dg.header_offset_;
            std::memcpy(header_ + header_offset_, dg.header_ + header_offset_,
                        header_size_ - header_offset_);
            payload_      = dg.payload_;
            window_begin_ = dg.window_begin_;
            window_size_  = dg.window_size_;
            offset_       = dg.offset_;
        }
        return *this;
    }

    // A datagram over size bytes of this one's payload from position pos on: shared, not
    // copied; empty header, read position 0.  Fatal "payload window out of range" past
    // the payload's end.
    [[nodiscard]] Datagram payload_window(size_t pos, size_t size) const;
    // The bytes from the read position on, as a datagram with an empty header and read
    // position 0: a window of the same payload when the read position lies in it,
    // otherwise a normalized copy.  Either way the bytes are the ones normalize() gives.
    [[nodiscard]] Datagram tail() const;

    byte_t*       header() { return header_; }
    const byte_t* header() const { return header_; }
    static constexpr size_t header_size() { return header_size_; }
    size_t header_len() const { return header_size_ - header_offset_; }
    // Never above header_size(): every write of the offset checks it, and saying so here
    // lets the compiler drop the bounds checks that follow from it.
    size_t header_offset() const
    {
        if (header_offset_ > header_size_) __builtin_unreachable();
        return header_offset_;
    }
    // Fatal "out of hdrspace" above 128; the bytes are not touched.
    TESSEL_ALWAYS_INLINE void set_header_offset(size_t off)
    {
        if (off > header_size_) out_of_hdrspace();
        header_offset_ = off;
    }

    // The payload's bytes: the whole buffer, or the window.
    PayloadView payload() const
    {
        if (window_size_ == whole) return PayloadView(payload_->data(), payload_->size());
        return PayloadView(payload_->data() + window_begin_, window_size_);
    }
    // The whole payload buffer, for writing to it; fatal "payload is a window" for a
    // window, whose buffer other datagrams share.
    ov::Buffer& mutable_payload()
    {
        if (window_size_ != whole) payload_is_window();
        return *payload_;
    }
    // Moves the payload buffer out, for its holder to reuse; the datagram is left only to
    // be destroyed or assigned to.
    ov::SharedBuffer release_payload() && { return std::move(payload_); }

    size_t len() const { return header_size_ - header_offset_ + payload().size(); }
    size_t offset() const { return offset_; }

    // Leaves the bytes from the read position on in one new private payload, with an
    // empty header and read position 0.  Other copies keep the old payload unchanged.
    void normalize();

    // Fatal "out of hdrspace"; out of line so that the checks above stay inline.
    [[noreturn]] static void out_of_hdrspace();
    // Fatal without text of its own: a header that does not fit the free room.
    [[noreturn]] static void no_header_room();
    [[noreturn]] static void payload_is_window();

private:
    // window_size_ of a payload that is its whole buffer, whatever that buffer's size.
    static constexpr size_t whole = std::numeric_limits<size_t>::max();

    byte_t           header_[header_size_];
    size_t           header_offset_;
    ov::SharedBuffer payload_;
    size_t           window_begin_;
    size_t           window_size_;
    size_t           offset_;
};

// The byte at the read position and the number of bytes from there to the end of the
// part (header area or payload) it lies in; a message is always read from one part.
// A read position at or past the end gives null and 0.
[[nodiscard]] inline const byte_t* begin(const Datagram& dg)
{
    const size_t hl = dg.header_len();
    if (dg.offset() < hl) return dg.header() + dg.header_offset() + dg.offset();
    const size_t      po = dg.offset() - hl;
    const PayloadView p  = dg.payload();
    if (po >= p.size()) return nullptr;
    return p.data() + po;
}
[[nodiscard]] inline size_t available(const Datagram& dg)
{
    const size_t hl = dg.header_len();
    if (dg.offset() < hl) return hl - dg.offset();
    const size_t po = dg.offset() - hl;
    const size_t ps = dg.payload().size();
    return po < ps ? ps - po : 0;
}

// Serializes msg in front of the used header bytes; fatal when it does not fit.  The
// offset is read once and written once: msg.serialize writes header bytes only, so the
// offset it was given is still the datagram's afterwards.
template <typename M> TESSEL_ALWAYS_INLINE void push_header(const M& msg, Datagram& dg)
{
    const size_t n  = msg.serial_size();
    const size_t ho = dg.header_offset();
    if (ho < n) Datagram::no_header_room();
    msg.serialize(dg.header(), Datagram::header_size(), ho - n);
    dg.set_header_offset(ho - n);
}

// Gives back the header room of msg ("out of hdrspace" beyond 128); the bytes stay.
template <typename M> TESSEL_ALWAYS_INLINE void pop_header(const M& msg, Datagram& dg)
{
    dg.set_header_offset(dg.header_offset() + msg.serial_size());
}

// Resizes buf (callers pass an empty one) to msg's serial size and serializes msg from
// position 0; returns the offset after it.
template <typename M> size_t serialize(const M& msg, ov::Buffer& buf)
{
    buf.resize(msg.serial_size());
    return msg.serialize(buf.data(), buf.size(), 0);
}

// crc32 part by part: any type and offset.
[[nodiscard]] uint32_t crc32_parts(NetHeader::checksum_t type, const Datagram& dg, size_t offset);

// The checksum named by type (CS_CRC32 or CS_CRC32C) of dg's bytes from offset on.
// Inline for the usual case, CRC-32C from inside the header area: it runs per frame,
// and at a kilobyte one more call level costs a tenth of the time.
[[nodiscard]] inline uint32_t crc32(NetHeader::checksum_t type, const Datagram& dg, size_t offset)
{
    const size_t hl = dg.header_len();
    if (type != NetHeader::CS_CRC32C || offset >= hl) return crc32_parts(type, dg, offset);
    // The header bytes join the payload's first folded block instead of a pass of their own.
    const PayloadView p = dg.payload();
    return ~ov_crc32c_pair(OV_CRC32C_INIT, dg.header() + dg.header_offset() + offset, hl - offset,
                           p.data(), p.size());
}

// CRC-16/ARC of dg's bytes from offset on.
[[nodiscard]] uint16_t crc16(const Datagram& dg, size_t offset);

} // namespace tessel

#endif // TESSEL_DATAGRAM_HPP
