/*
 * Encodes and decodes the message headers, decides which message is acceptable at each point of
 * the exchange, and converts between cached actions and T_TRX bodies. The stream templates of
 * Proto do the I/O around it: a received header goes through unserialize() and then one of the
 * check functions. For a transaction, make_trx() then pulls the payload through a callback. On the
 * sending side trx_payload() must run before the header is serialized, because its result goes
 * into the length field.
 */
#include "ist_proto.hpp"

#include <cstring>

namespace orvane {
namespace ist {

static_assert(Message::NEW_SIZE == 4 + 8, "four single bytes and the length");
static_assert(Message::OLD_SIZE == 4 + 4 + 1 + 1 + 6 + 8, "old header layout");
static_assert(TRX_META_SIZE == 2 * sizeof(int64_t), "two seqnos");
static_assert(Message::T_TRX == 4 && Message::T_CTRL == 3 && Message::T_HANDSHAKE_RESPONSE == 2 &&
                  Message::T_HANDSHAKE == 1,
              "wire values of the message types");

namespace {
// The two four-byte fields end at 8; bytes 10 to 15 are the reserved gap that puts the length at
// 16.
constexpr size_t OLD_FLAGS_OFF = 8;
constexpr size_t OLD_CTRL_OFF  = 9;
constexpr size_t OLD_LEN_OFF   = 16;
} // namespace

size_t Message::serialize(uint8_t* const buf, size_t const buflen, size_t offset) const
{
    if (version_ >= 4) {
        offset = ov::serialize1(uint8_t(version_), buf, buflen, offset);
        offset = ov::serialize1(uint8_t(type_), buf, buflen, offset);
        offset = ov::serialize1(flags_, buf, buflen, offset);
        offset = ov::serialize1(ctrl_, buf, buflen, offset);
        return ov::serialize8(len_, buf, buflen, offset);
    }
    // The first test guards the unsigned subtraction: offset 30 in a buffer of 24 would wrap to a
    // huge remainder and pass.
    if (offset > buflen || buflen - offset < OLD_SIZE) {
        ov_throw_error(EMSGSIZE) << "buffer too short";
    }
    uint8_t* const p = buf + offset;
    // Gives the reserved bytes a fixed value instead of whatever the caller's buffer held.
    std::memset(p, 0, OLD_SIZE);
    ov::serialize4(int32_t(version_), p, OLD_SIZE, 0);
    ov::serialize4(uint32_t(type_), p, OLD_SIZE, 4);
    ov::serialize1(flags_, p, OLD_SIZE, OLD_FLAGS_OFF);
    ov::serialize1(ctrl_, p, OLD_SIZE, OLD_CTRL_OFF);
    ov::serialize8(len_, p, OLD_SIZE, OLD_LEN_OFF);
    return offset + OLD_SIZE;
}

// The version given at construction picks the layout before a byte is read, so it must be the one
// agreed for the connection.
size_t Message::unserialize(const uint8_t* const buf, size_t const buflen, size_t offset)
{
    uint8_t u8;
    if (version_ >= 4) {
        offset = ov::unserialize1(buf, buflen, offset, u8);
        if (u8 != uint8_t(version_)) {
            ov_throw_error(EPROTO) << "invalid protocol version " << int(u8) << ", expected "
                                   << version_;
        }
        offset = ov::unserialize1(buf, buflen, offset, u8);
        // Any value is taken here, known or not; the check functions refuse the ones they do not
        // expect.
        type_  = Type(u8);
        offset = ov::unserialize1(buf, buflen, offset, flags_);
        offset = ov::unserialize1(buf, buflen, offset, ctrl_);
        return ov::unserialize8(buf, buflen, offset, len_);
    }
    // The old form stores its version little-endian, so the first byte is enough to tell a foreign
    // version, and it is reported ahead of a short buffer.
    if (offset < buflen && buf[offset] != uint8_t(version_)) {
        ov_throw_error(EPROTO) << "invalid protocol version " << int(buf[offset])
                               << ", expected " << version_;
    }
    if (offset > buflen || buflen - offset < OLD_SIZE) {
        ov_throw_error(EMSGSIZE) << " buffer too short for version " << version_ << ": "
                                 << buflen << " " << offset << " " << OLD_SIZE;
    }
    const uint8_t* const p = buf + offset;
    int32_t              v;
    uint32_t             t;
    ov::unserialize4(p, OLD_SIZE, 0, v);
    ov::unserialize4(p, OLD_SIZE, 4, t);
    // Takes all four bytes although one was compared: with version 3 expected, 03 01 00 00 gets
    // this far and becomes 259, which check_handshake() refuses.
    version_ = v;
    type_    = Type(t);
    ov::unserialize1(p, OLD_SIZE, OLD_FLAGS_OFF, flags_);
    ov::unserialize1(p, OLD_SIZE, OLD_CTRL_OFF, ctrl_);
    ov::unserialize8(p, OLD_SIZE, OLD_LEN_OFF, len_);
    return offset + OLD_SIZE;
}

void Proto::check_handshake(const Message& msg) const
{
    switch (msg.type()) {
    case Message::T_HANDSHAKE: break;
    case Message::T_CTRL:
        if (msg.ctrl() == Ctrl::C_EOF) ov_throw_error(EINTR);
        ov_throw_error(EPROTO) << "unexpected ctrl code: " << char(msg.ctrl());
        break;
    default: ov_throw_error(EPROTO) << "unexpected message type: " << msg.type();
    }
    if (msg.version() != version_) {
        ov_throw_error(EPROTO) << "mismatching protocol version: " << msg.version()
                               << " required: " << version_;
    }
}

void Proto::check_handshake_response(const Message& msg) const
{
    switch (msg.type()) {
    case Message::T_HANDSHAKE_RESPONSE: break;
    case Message::T_CTRL:
        if (msg.ctrl() == Ctrl::C_EOF) ov_throw_error(EINTR) << "interrupted by ctrl";
        ov_throw_error(EPROTO) << "unexpected ctrl code: " << char(msg.ctrl());
        break;
    default: ov_throw_error(EINVAL) << "unexpected message type: " << msg.type();
    }
}

// Passes the code on unjudged, be it C_OK, C_EOF or a negative error; the caller has to test it.
int8_t Proto::check_ctrl(const Message& msg) const
{
    if (msg.type() != Message::T_CTRL) {
        ov_throw_error(EPROTO) << "unexpected message type: " << msg.type();
    }
    return msg.ctrl();
}

bool Proto::check_trx_header(const Message& msg) const
{
    switch (msg.type()) {
    case Message::T_CTRL:
        if (msg.ctrl() == Ctrl::C_EOF) return false;
        // The code is widened to int before the negation, so even -128 yields a valid 128. What
        // remains below is zero or positive, C_OK included, and has no place between transactions.
        if (msg.ctrl() < 0) ov_throw_error(-msg.ctrl()) << "peer reported error";
        ov_throw_error(EPROTO) << "unexpected ctrl code: " << char(msg.ctrl());
        break;
    case Message::T_TRX: break;
    default: ov_throw_error(EPROTO) << "unexpected message type: " << msg.type();
    }
    return true;
}

namespace {
// Handles are reference counted, so an abandoned one is given back through unref() and not
// deleted.
struct Unref {
    void operator()(TrxHandle* t) const { t->unref(); }
};
} // namespace

// A throw from the size checks leaves the announced payload unread, so the stream is then not at a
// message boundary.
TrxHandle* Proto::make_trx(const Message& msg, const uint8_t* const meta,
                           const std::function<void(void*, size_t)>& read_payload)
{
    int64_t seqno_g, seqno_d;
    ov::unserialize8(meta, TRX_META_SIZE, 0, seqno_g);
    ov::unserialize8(meta, TRX_META_SIZE, 8, seqno_d);

    // Sizes are checked before anything is taken or sized from them: the length comes
    // from the peer.
    if (seqno_d == XELT_SEQNO_UNDEFINED) {
        if (msg.len() != TRX_META_SIZE) {
            ov_throw_error(EINVAL) << "message size " << msg.len()
                                   << " does not match expected size " << TRX_META_SIZE;
        }
    } else {
        // Guards the subtraction below: a length of 10 would wrap and be reported as an enormous
        // write set.
        if (msg.len() < TRX_META_SIZE) {
            ov_throw_error(EPROTO) << "message size " << msg.len()
                                   << " is smaller than trx meta data size " << TRX_META_SIZE;
        }
        // The constructor keeps max_ws_size_ between 0 and 2147483647, so the cast preserves its
        // value and the later narrowing to size_t loses nothing.
        if (msg.len() - TRX_META_SIZE > uint64_t(max_ws_size_)) {
            ov_throw_error(EMSGSIZE) << "write set size " << (msg.len() - TRX_META_SIZE)
                                     << " exceeds the maximum " << max_ws_size_;
        }
    }

    // Holds the reference while reading and parsing may still throw; release() at the end hands it
    // to the caller.
    std::unique_ptr<TrxHandle, Unref> trx(TrxHandle::New(trx_pool_));
    if (seqno_d == XELT_SEQNO_UNDEFINED) {
        trx->set_received(nullptr, XELT_SEQNO_UNDEFINED, seqno_g);
        trx->set_depends_seqno(XELT_SEQNO_UNDEFINED);
    } else {
        size_t const size = size_t(msg.len() - TRX_META_SIZE);
        MappedBuffer& wsc = trx->write_set_collection();
        wsc.resize(size);
        read_payload(wsc.data(), size);
        trx->unserialize(wsc.data(), wsc.size(), 0);
        // The seqnos of the meta data are applied just to the older write set format. For the
        // newer one the meta seqno_d has served to tell that a payload follows.
        if (!trx->new_version()) {
            trx->set_received(nullptr, XELT_SEQNO_UNDEFINED, seqno_g);
            trx->set_depends_seqno(seqno_d);
        } else {
            trx->set_received_from_ws();
        }
    }
    trx->mark_certified();
    log_debug << "received trx body: " << *trx;
    return trx.release();
}

// The result must equal the summed sizes in `out`, since the peer reads exactly that many bytes:
// 100 here is announced as 116. The pieces refer to memory of `buffer` and `ws`, so both must
// outlive the write.
size_t Proto::trx_payload(const trovel::Trovel::Buffer& buffer, WriteSetIn& ws,
                          WriteSetIn::GatherVector& out) const
{
    // No pieces and a length of 16, which is what make_trx() demands for an undefined seqno_d.
    if (buffer.seqno_d() == XELT_SEQNO_UNDEFINED) return 0;
    if (keep_keys_ || version_ <= 2) {
        out->push_back(ov_buf{buffer.ptr(), buffer.size()});
        return size_t(buffer.size());
    }
    // Header checks (format, size, checksum) first; the payload is not checksummed.
    WriteSetNG::version(WriteSetNG::version(buffer.ptr(), size_t(buffer.size())));
    ws.read_buf(ov_buf{buffer.ptr(), buffer.size()}, 0);
    size_t total = ws.gather(out, false, false);
    // The copied header no longer announces an annotation: it is not sent.
    if (ws.annotated() && out.size() > 1) {
        // The annotation is the last piece, and its size must be subtracted before the resize
        // drops it. Pieces of 64, 500 and 36 bytes total 600; 564 remain, in the two pieces that
        // send_trx() has room for.
        total -= size_t(out[out.size() - 1].size);
        out.resize(out.size() - 1);
    }
    return total;
}

} // namespace ist
} // namespace orvane
