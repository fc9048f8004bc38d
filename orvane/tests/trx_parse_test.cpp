// Parsing delivered buffers into received handles: version detection, the old envelope
// byte by byte, the header of versions 3 and 4, and the diagnostics of a refusal.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "ov_endian.hpp"
#include "ov_log.h"
#include "ov_serialize.hpp"
#include "ov_uuid.hpp"
#include "support/trx_test_util.hpp"
#include "support/ws_test_util.hpp"
#include "trx_handle.hpp"

namespace {

using orvane::TrxHandle;
using orvane::WriteSetNG;
using trx_test::Env;
using trx_test::HandlePtr;
using ws_test::Bytes;

// Rewrites a header byte and makes its checksum right again.
void patch_header(Bytes& ws, size_t off, uint8_t value)
{
    ws[off] = value;
    WriteSetNG::Header::Checksum::type_t c;
    WriteSetNG::Header::Checksum::compute(ws.data(), 56, c);
    ov::store_le<uint64_t>(ws.data() + 56, c);
}

// Parses `buf` into a fresh handle, expecting a refusal with errno `err` and `text` in
// the message, announced by the FATAL diagnostic.  Returns the handle for inspection.
HandlePtr refuse(Env& env, const Bytes& buf, int err, const std::string& text)
{
    orv_testing::LogCapture cap;
    HandlePtr               trx = env.received();
    try {
        trx->unserialize(buf.data(), buf.size(), 0);
        ADD_FAILURE() << "accepted " << buf.size() << " bytes, expected: " << text;
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), err) << e.what();
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos)
            << "'" << e.what() << "' lacks '" << text << "'";
    }
    bool fatal = false;
    for (const auto& l : cap.lines()) {
        fatal = fatal || (l.first == OV_LOG_FATAL &&
                          l.second.find("Writeset deserialization failed: ") != std::string::npos);
    }
    EXPECT_TRUE(fatal) << text;
    return trx;
}

TEST(TrxParse, VersionDetection)
{
    Env         env;
    Bytes const v3 = env.ws_ng(3, {"data"});

    struct Case {
        const char* name;
        uint8_t     byte1; // versions byte of a valid header; 0: use `raw`
        Bytes       raw;
        int         version; // -1 .. 5 after parsing
        bool        ok;
    };
    const Case cases[] = {
        {"three bytes", 0, ws_test::unhex("470000"), -1, false},
        {"'G' 0x32", 0x32, {}, -1, false},
        {"minimum above maximum", 0x34, {}, -1, false},
        {"version 3", 0x33, {}, 3, true},
        {"version 4", 0x43, {}, 4, true},
        {"readable by 4", 0x54, {}, 4, true},
        {"too new", 0x55, {}, 5, false},
        {"old format, bytes 1-2 not zero", 0, ws_test::unhex("00010002"), -1, false},
        {"old format version 3", 0, ws_test::unhex("00000003"), -1, false},
    };
    for (const Case& c : cases) {
        Bytes buf = c.raw;
        if (c.byte1 != 0) {
            buf = v3;
            patch_header(buf, 1, c.byte1);
        }
        if (c.ok) {
            HandlePtr trx = env.received();
            EXPECT_EQ(trx->unserialize(buf.data(), buf.size(), 0), buf.size()) << c.name;
            EXPECT_EQ(trx->version(), c.version) << c.name;
        } else {
            HandlePtr trx = refuse(env, buf, EPROTONOSUPPORT, "");
            EXPECT_EQ(trx->version(), c.version) << c.name;
        }
    }
}

TEST(TrxParse, NewFormatHeaderFieldsReachTheHandle)
{
    Env   env;
    Bytes ws = env.ws_ng(4, {"d"}, TrxHandle::F_ROLLBACK | TrxHandle::F_PA_UNSAFE, 41, 7, 9);

    HandlePtr trx = env.received();
    // Whatever the offset, parsing covers the whole buffer.
    EXPECT_EQ(trx->unserialize(ws.data(), ws.size(), 123), ws.size());
    EXPECT_EQ(trx->version(), 4);
    EXPECT_EQ(trx->flags(), uint32_t(TrxHandle::F_ROLLBACK | TrxHandle::F_PA_UNSAFE));
    EXPECT_EQ(trx->source_id().data[0], 0x5C);
    EXPECT_EQ(trx->conn_id(), 9u);
    EXPECT_EQ(trx->trx_id(), 7u);
    EXPECT_EQ(trx->last_seen_seqno(), 41);
    EXPECT_EQ(trx->timestamp(), int64_t(ov::load_le64(ws.data() + 16)));
    EXPECT_NE(trx->timestamp(), 0);
    EXPECT_EQ(trx->size(), ws.size());
    EXPECT_FALSE(trx->preordered());

    // A non-zero pa_range marks a preordered write set; last seen waits for its seqno.
    patch_header(ws, 6, 3);
    HandlePtr pre = env.received();
    pre->unserialize(ws.data(), ws.size(), 0);
    EXPECT_TRUE(pre->preordered());
    EXPECT_EQ(pre->last_seen_seqno(), -1);
    pre->set_received(nullptr, 2, 50);
    EXPECT_EQ(pre->last_seen_seqno(), 49);
}

TEST(TrxParse, NewFormatHeaderDamage)
{
    Env         env;
    Bytes const ws = env.ws_ng(3, {"d"});

    refuse(env, Bytes(ws.begin(), ws.begin() + 40), EMSGSIZE,
           "Input buffer size 40 smaller than header size 64");
    for (size_t off : {3, 4, 8, 24, 40, 55, 56, 63}) {
        Bytes bad = ws;
        bad[off] ^= 0x40;
        refuse(env, bad, EINVAL, "Header checksum mismatch");
    }
    // A header shorter than its fixed fields is refused even when its checksum fits.
    Bytes small = ws;
    patch_header(small, 2, 32);
    refuse(env, small, EPROTO, "");
    // The payload of a small write set is checked at once.
    Bytes payload = ws;
    payload[ws.size() - 2] ^= 0x01;
    refuse(env, payload, EINVAL, "Writeset checksum failed");
}

TEST(TrxParse, OldEnvelopeFields)
{
    Env env;
    struct Case {
        const char* name;
        Bytes       buf;
        uint32_t    flags;
        std::string annotation;
        size_t      ws_offset; // where the old write set starts
    };
    Bytes const body = ws_test::unhex("0000000003000000616263");
    const Case  cases[] = {
        {"exactly the fixed fields", trx_test::envelope(0, 0), 0, "", 52},
        {"flag byte 'G' is still the old format", trx_test::envelope(1, 0x47), 0x47, "", 52},
        {"MAC body skipped", trx_test::envelope(2, TrxHandle::F_MAC_HEADER, "", 0x0003, body),
         TrxHandle::F_MAC_HEADER, "", 57},
        {"annotation and MAC",
         trx_test::envelope(2, TrxHandle::F_ANNOTATION | TrxHandle::F_MAC_PAYLOAD, "xy", 0, body),
         TrxHandle::F_ANNOTATION | TrxHandle::F_MAC_PAYLOAD, "xy", 60},
    };
    for (const Case& c : cases) {
        HandlePtr trx = env.received();
        EXPECT_EQ(trx->unserialize(c.buf.data(), c.buf.size(), 0), c.buf.size()) << c.name;
        EXPECT_EQ(trx->version(), int(c.buf[3])) << c.name;
        EXPECT_EQ(trx->write_set().version(), int(c.buf[3])) << c.name;
        EXPECT_EQ(trx->flags(), c.flags) << c.name;
        EXPECT_EQ(std::string(trx->annotation().begin(), trx->annotation().end()), c.annotation);
        EXPECT_EQ(trx->source_id().data[7], 0x11);
        EXPECT_EQ(trx->conn_id(), 21u);
        EXPECT_EQ(trx->trx_id(), 22u);
        EXPECT_EQ(trx->last_seen_seqno(), 23);
        EXPECT_EQ(trx->timestamp(), 24);
        std::pair<const ov::byte_t*, size_t> const wsb = trx->write_set_buffer();
        EXPECT_EQ(wsb.first, c.buf.data() + c.ws_offset) << c.name;
        EXPECT_EQ(wsb.second, c.buf.size() - c.ws_offset) << c.name;
    }

    // A MAC of another type is reported and skipped.
    orv_testing::LogCapture cap;
    Bytes const odd = trx_test::envelope(2, TrxHandle::F_MAC_HEADER, "", 0x0501, body);
    HandlePtr   trx = env.received();
    trx->unserialize(odd.data(), odd.size(), 0);
    EXPECT_TRUE(cap.contains("unrecognized mac type5"));
    EXPECT_EQ(trx->write_set_buffer().second, body.size());
}

// Every cut of an envelope with all optional fields is refused with the position where
// the first missing field ends, never reading past the cut.
TEST(TrxParse, OldEnvelopeTruncatedAnywhere)
{
    Env         env;
    Bytes const full =
        trx_test::envelope(2, TrxHandle::F_ANNOTATION | TrxHandle::F_MAC_HEADER, "abcd", 0x0002);
    ASSERT_EQ(full.size(), 64u);
    const size_t ends[] = {20, 28, 36, 44, 52, 56, 60, 62, 64}; // UUID, ..., MAC body

    for (size_t len = 4; len < full.size(); ++len) {
        Bytes const cut(full.begin(), full.begin() + len);
        size_t      end = 0;
        for (size_t e : ends) {
            if (len < e) {
                end = e;
                break;
            }
        }
        std::string const text = end == 20 ? "16 > " + std::to_string(len - 4)
                                            : std::to_string(end) + " > " + std::to_string(len);
        refuse(env, cut, EMSGSIZE, text);
    }

    // An annotation length beyond the buffer is refused without allocating it.
    Bytes huge = trx_test::envelope(2, TrxHandle::F_ANNOTATION, "abcd");
    ov::serialize4(uint32_t(0xFFFFFFFF), huge.data(), huge.size(), 52);
    refuse(env, huge, EMSGSIZE, "4294967351 > 60");
}

TEST(TrxParse, RefusalDiagnosticNamesWhatWasRead)
{
    Env                     env;
    Bytes const             full = trx_test::envelope(2, TrxHandle::F_ANNOTATION, "abcd");
    Bytes const             cut(full.begin(), full.begin() + 54);
    orv_testing::LogCapture cap;
    HandlePtr               trx = env.received();
    try {
        trx->unserialize(cut.data(), cut.size(), 0);
        FAIL() << "accepted";
    } catch (const ov::SerializationException& e) { // the error keeps its type
        EXPECT_EQ(std::string(e.what()).rfind("56 > 54", 0), 0u);
    }
    std::string fatal;
    for (const auto& l : cap.lines()) {
        if (l.first == OV_LOG_FATAL) fatal = l.second;
    }
    for (const char* line :
         {"Writeset deserialization failed: 56 > 54", "\nWS flags:      32\n",
          "\nTrx proto:     2\n", "\nTrx source:    11111111-1111-1111-1111-111111111111\n",
          "\nTrx conn_id:   21\n", "\nTrx trx_id:    22\n", "\nTrx last_seen: 23"}) {
        EXPECT_NE(fatal.find(line), std::string::npos)
            << "'" << fatal << "' lacks '" << line << "'";
    }

    // The UUID keeps its own error type.
    Bytes const short_uuid(full.begin(), full.begin() + 10);
    HandlePtr   h = env.received();
    EXPECT_THROW(h->unserialize(short_uuid.data(), short_uuid.size(), 0),
                 ov::UUIDSerializeException);
}

} // namespace
