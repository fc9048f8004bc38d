// The incremental state transfer stream: message headers in two forms and the protocol
// object that writes and reads them on a connected stream.
//
//   version >= 4 (12 bytes):  version u8 | type u8 | flags u8 | ctrl i8 | len u64 LE
//   version <= 3 (24 bytes):  version i32 LE | type u32 LE | flags u8 | ctrl i8 |
//                             6 reserved | len u64 LE
//   T_TRX body:  seqno_g i64 LE | seqno_d i64 LE | payload (len - 16; none for seqno_d -1)
//
// The joiner speaks first: handshake, then (donor) handshake response, (joiner) C_OK,
// (donor) one T_TRX per action and C_EOF.  Every operation is a template over the
// stream: anything asio::read/asio::write accept (a TCP socket, a TLS stream, an
// in-memory stream in tests).  A Proto belongs to one connection and one thread.
#ifndef ORVANE_IST_PROTO_HPP
#define ORVANE_IST_PROTO_HPP

#include "trx_handle.hpp"
#include "write_set_ng.hpp"

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_serialize.hpp"

#include "trovel.hpp"

#include <asio.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvane {
namespace ist {

class Message {
public:
    enum Type : uint32_t {
        T_NONE               = 0,
        T_HANDSHAKE          = 1,
        T_HANDSHAKE_RESPONSE = 2,
        T_CTRL               = 3,
        T_TRX                = 4
    };

    static constexpr size_t NEW_SIZE = 12; // version 4 and above
    static constexpr size_t OLD_SIZE = 24;
    static constexpr size_t MAX_SIZE = OLD_SIZE;

    explicit Message(int version, Type type = T_NONE, int8_t ctrl = 0, uint64_t len = 0)
        : version_(version), type_(type), flags_(0), ctrl_(ctrl), len_(len)
    {}

    int      version() const { return version_; }
    Type     type() const { return type_; }
    uint8_t  flags() const { return flags_; }
    int8_t   ctrl() const { return ctrl_; }
    uint64_t len() const { return len_; }

    size_t serial_size() const { return version_ >= 4 ? NEW_SIZE : OLD_SIZE; }
    // Both return the offset behind the header.  serialize: ov::SerializationException
    // (new form) or EMSGSIZE "buffer too short" (old form) when it does not fit.
    // unserialize: EPROTO "invalid protocol version <got>, expected <own>" when the
    // first byte is not this message's version (taken from the peer otherwise), then
    // the size checks.
    size_t serialize(uint8_t* buf, size_t buflen, size_t offset) const;
    size_t unserialize(const uint8_t* buf, size_t buflen, size_t offset);

private:
    int      version_;
    Type     type_;
    uint8_t  flags_;
    int8_t   ctrl_;
    uint64_t len_;
};

struct Handshake : Message {
    explicit Handshake(int v) : Message(v, T_HANDSHAKE) {}
};
// The length field of a handshake response carries nothing else: a donor presents
// there the token that the joiner published with its state request (0: none, as
// donors of earlier versions send), and joiners of earlier versions never read it.
struct HandshakeResponse : Message {
    explicit HandshakeResponse(int v, uint64_t token = 0)
        : Message(v, T_HANDSHAKE_RESPONSE, 0, token)
    {}
};
struct Ctrl : Message {
    enum { C_OK = 0, C_EOF = 1 };
    Ctrl(int v, int8_t code) : Message(v, T_CTRL, code) {}
};
struct Trx : Message {
    Trx(int v, uint64_t len) : Message(v, T_TRX, 0, len) {}
};

// T_TRX meta data in front of the payload.
static constexpr size_t TRX_META_SIZE = 16;

class Proto {
public:
    // Payload pieces of one T_TRX: the action whole, or header copy and data set.
    static constexpr size_t MAX_PIECES = 2;
    // The largest payload a T_TRX may announce (the largest replicated write set).
    static constexpr int64_t MAX_WS_SIZE = 2147483647;

    // `pool` must outlive the object (only recv_trx allocates from it).  Payloads
    // above `max_ws_size` are refused before any buffer is sized.
    Proto(TrxHandle::SlavePool& pool, int version, bool keep_keys,
          int64_t max_ws_size = MAX_WS_SIZE)
        : trx_pool_(pool), version_(version), keep_keys_(keep_keys),
          max_ws_size_(max_ws_size < 0 || max_ws_size > MAX_WS_SIZE ? MAX_WS_SIZE : max_ws_size)
    {}

    int  version() const { return version_; }
    bool keep_keys() const { return keep_keys_; }

    template <class S> void send_handshake(S& s)
    {
        send_msg(s, Handshake(version_), "error sending handshake");
    }
    template <class S> void send_handshake_response(S& s, uint64_t token = 0)
    {
        send_msg(s, HandshakeResponse(version_, token), "error sending handshake response");
    }
    template <class S> void send_ctrl(S& s, int8_t code)
    {
        send_msg(s, Ctrl(version_, code), "error sending ctrl message");
    }

    // EINTR (no text) for C_EOF in place of the handshake, EPROTO for anything else
    // that is not a handshake of this version.
    template <class S> void recv_handshake(S& s)
    {
        Message const msg = recv_msg(s, "handshake msg: ");
        check_handshake(msg);
    }
    // EINTR "interrupted by ctrl" for C_EOF in place of the response.  Returns the
    // token the donor presents (0 for none).
    template <class S> uint64_t recv_handshake_response(S& s)
    {
        Message const msg = recv_msg(s, "handshake response msg: ");
        check_handshake_response(msg);
        return msg.len();
    }
    template <class S> int8_t recv_ctrl(S& s)
    {
        Message const msg = recv_msg(s, "msg: ");
        return check_ctrl(msg);
    }

    // One T_TRX for one cached action: its bytes unchanged, or without keys and
    // unordered set when keys are not kept (version 3 and above; EPROTO for a buffer in
    // any other write-set format).  Written in one gathered write, no payload copy.
    template <class S> void send_trx(S& s, const trovel::Trovel::Buffer& buffer);

    // A new handle (the caller owns its reference) for a T_TRX, null for C_EOF.  The
    // peer's negative control code fails with its negation, "peer reported error".
    template <class S> TrxHandle* recv_trx(S& s);

private:
    template <class S> void   send_msg(S& s, const Message& msg, const char* what);
    template <class S> Message recv_msg(S& s, const char* what);
    template <class S> void   read(S& s, void* buf, size_t n, const char* what);

    void       check_handshake(const Message& msg) const;
    void       check_handshake_response(const Message& msg) const;
    int8_t     check_ctrl(const Message& msg) const;
    // For recv_trx: true for a T_TRX, false for C_EOF; throws for anything else.
    bool       check_trx_header(const Message& msg) const;
    // Builds the handle from the meta data; reads the payload through `read_payload`.
    TrxHandle* make_trx(const Message& msg, const uint8_t* meta,
                        const std::function<void(void*, size_t)>& read_payload);
    // The payload pieces of one cached action; returns the bytes counted in len.
    size_t     trx_payload(const trovel::Trovel::Buffer& buffer, WriteSetIn& ws,
                           WriteSetIn::GatherVector& out) const;

    TrxHandle::SlavePool& trx_pool_;
    int                   version_;
    bool                  keep_keys_;
    int64_t               max_ws_size_;
};

// ------------------------------------------------------------------ stream templates

template <class S> void Proto::read(S& s, void* const buf, size_t const n, const char* const what)
{
    asio::error_code ec;
    size_t const     got = asio::read(s, asio::buffer(buf, n), ec);
    if (ec) throw asio::system_error(ec, "read");
    if (got != n) ov_throw_error(EPROTO) << what;
}

template <class S> void Proto::send_msg(S& s, const Message& msg, const char* const what)
{
    std::array<uint8_t, Message::MAX_SIZE> buf{};
    size_t const                           n = msg.serialize(buf.data(), buf.size(), 0);
    asio::error_code                       ec;
    size_t const                           sent = asio::write(s, asio::buffer(buf.data(), n), ec);
    if (ec) throw asio::system_error(ec, "write");
    if (sent != n) ov_throw_error(EPROTO) << what;
}

template <class S> Message Proto::recv_msg(S& s, const char* const what)
{
    Message                                msg(version_);
    std::array<uint8_t, Message::MAX_SIZE> buf{};
    read(s, buf.data(), msg.serial_size(), "error receiving message header");
    msg.unserialize(buf.data(), msg.serial_size(), 0);
    log_debug << what << msg.version() << " " << msg.type() << " " << msg.len();
    return msg;
}

template <class S> void Proto::send_trx(S& s, const trovel::Trovel::Buffer& buffer)
{
    WriteSetIn               ws;
    WriteSetIn::GatherVector payload;
    size_t const             payload_size = trx_payload(buffer, ws, payload);

    Trx const msg(version_, TRX_META_SIZE + payload_size);
    std::array<uint8_t, Message::MAX_SIZE + TRX_META_SIZE> head{};
    size_t off = msg.serialize(head.data(), head.size(), 0);
    off        = ov::serialize8(buffer.seqno_g(), head.data(), head.size(), off);
    off        = ov::serialize8(buffer.seqno_d(), head.data(), head.size(), off);

    // Header and meta data, then at most MAX_PIECES payload pieces; unused ones are empty.
    std::array<asio::const_buffer, 1 + MAX_PIECES> bufs{};
    bufs[0] = asio::buffer(head.data(), off);
    for (size_t i = 0; i < payload.size(); ++i) {
        bufs[1 + i] = asio::buffer(payload[i].ptr, size_t(payload[i].size));
    }
    asio::error_code ec;
    size_t const     n = asio::write(s, bufs, ec);
    if (ec) throw asio::system_error(ec, "write");
    log_debug << "sent " << n << " bytes";
}

template <class S> TrxHandle* Proto::recv_trx(S& s)
{
    Message                                msg(version_);
    std::array<uint8_t, Message::MAX_SIZE> buf{};
    read(s, buf.data(), msg.serial_size(), "error receiving trx header");
    msg.unserialize(buf.data(), msg.serial_size(), 0);
    log_debug << "received header: " << msg.serial_size() << " bytes, type " << msg.type()
              << " len " << msg.len();
    if (!check_trx_header(msg)) return nullptr;

    uint8_t meta[TRX_META_SIZE];
    read(s, meta, sizeof(meta), "error reading trx meta data");
    return make_trx(msg, meta, [&](void* const p, size_t const n) {
        read(s, p, n, "error reading write set data");
    });
}

} // namespace ist
} // namespace orvane

#endif // ORVANE_IST_PROTO_HPP
