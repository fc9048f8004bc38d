// Parsing a delivered buffer into a transaction handle: version detection, the old
// envelope of protocol versions 0 to 2 and the header of versions 3 and 4.  The bytes
// come from other nodes: every field is checked against the buffer before it is read.

#include <cerrno>
#include <climits>
#include <cstring>

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_serialize.hpp"
#include "ov_uuid.hpp"
#include "trx_handle.hpp"

namespace orvane {

size_t TrxHandle::Mac::unserialize(const ov::byte_t* const buf, size_t const buflen,
                                   size_t offset)
{
    uint16_t head = 0;
    // The field is little-endian: bytes 05 00 give head 0x0005, so type 0 and a 5-byte body, and
    // the method returns the starting offset plus 7.
    offset        = ov::unserialize2(buf, buflen, offset, head);
    int const type = head >> 8;
    if (type != 0) log_warn << "unrecognized mac type" << type;
    size_t const body = head & 0xFF;
    // Comparing with the remainder cannot wrap, since reading the field has already shown that
    // offset is at most buflen.
    if (body > buflen - offset) throw ov::SerializationException(offset + body, buflen);
    return offset + body;
}

void TrxHandle::unserialize_envelope(const ov::byte_t* const buf, size_t const buflen)
{
    write_set_.set_version(version_);
    // The low byte of the little-endian first word. It must be stored before has_annotation() and
    // has_mac() below, which read it to decide which optional fields follow.
    write_set_flags_ = buf[0];

    ov_uuid_t source;
    // Each read returns the offset of the next field, so off runs through 20, 28, 36, 44 and 52;
    // the annotation, when present, comes before the MAC.
    size_t    off = ov_uuid_unserialize(buf, buflen, ENV_SOURCE_OFF, source);
    std::memcpy(source_id_.data, source.data, sizeof(source_id_.data));
    off = ov::unserialize8(buf, buflen, off, conn_id_);
    off = ov::unserialize8(buf, buflen, off, trx_id_);
    off = ov::unserialize8(buf, buflen, off, last_seen_seqno_);
    off = ov::unserialize8(buf, buflen, off, timestamp_);
    if (has_annotation()) off = ov::unserialize4(buf, buflen, off, annotation_);
    if (has_mac()) off = mac_.unserialize(buf, buflen, off);

    // Points into the delivered buffer without copying; the length is 0 when nothing follows the
    // envelope.
    write_set_buffer_ = std::make_pair(buf + off, buflen - off);
}

void TrxHandle::unserialize_ws_ng(const ov::byte_t* const buf, size_t const buflen)
{
    // A larger size would not fit the ssize_t length passed to read_buf().
    if (buflen > size_t(SSIZE_MAX)) {
        ov_throw_error(EMSGSIZE) << "Input buffer size " << buflen << " is too large";
    }
    // Cleared first so that it stays false if read_buf() throws.
    payload_checked_ = false;
    write_set_in_.read_buf(ov_buf{buf, ssize_t(buflen)}, WriteSetIn::SIZE_THRESHOLD);
    // Below the threshold the payload was checked right here.
    payload_checked_ = write_set_in_.size() < WriteSetIn::SIZE_THRESHOLD;

    // Header flags 5 (commit and isolation) become 1 | 64 = 65. This assignment replaces the whole
    // word, so F_PREORDERED can only be added after it.
    write_set_flags_ = wsng_flags_to_trx_flags(write_set_in_.flags());
    source_id_       = write_set_in_.source_id();
    conn_id_         = write_set_in_.conn_id();
    trx_id_          = write_set_in_.trx_id();
    // With a non-zero range last_seen_seqno_ is left alone here; set_received() later derives it
    // from the global seqno.
    if (write_set_in_.pa_range() != 0) {
        write_set_flags_ |= F_PREORDERED;
    } else {
        last_seen_seqno_ = write_set_in_.last_seen();
    }
    timestamp_ = write_set_in_.timestamp();
}

size_t TrxHandle::unserialize(const ov::byte_t* const buf, size_t const buflen,
                              size_t const /* offset: parsing always starts at buf[0] */)
{
    try {
        // Stored before parsing so that the diagnostic below can report it.
        version_ = WriteSetNG::version(buf, buflen);
        switch (version_) {
        case 0:
        case 1:
        case 2: unserialize_envelope(buf, buflen); break;
        case WriteSetNG::VER3:
        case WriteSetNG::VER4: unserialize_ws_ng(buf, buflen); break;
        default: ov_throw_error(EPROTONOSUPPORT);
        }
    } catch (ov::Exception& e) {
        e.trace(__FILE__, __func__, __LINE__);
        ov_uuid_t source;
        std::memcpy(source.data, source_id_.data, sizeof(source.data));
        // Fields not reached before the failure print their earlier values.
        log_fatal << "Writeset deserialization failed: " << e.what() << std::endl
                  << "WS flags:      " << write_set_flags_ << std::endl
                  << "Trx proto:     " << version_ << std::endl
                  << "Trx source:    " << source << std::endl
                  << "Trx conn_id:   " << int64_t(conn_id_) << std::endl
                  << "Trx trx_id:    " << int64_t(trx_id_) << std::endl
                  << "Trx last_seen: " << last_seen_seqno_;
        // Rethrows the same exception object, keeping its type and the added trace entry.
        throw;
    }
    return buflen;
}

} // namespace orvane
