// State requests: both wire forms, the reader's verdicts on received bytes, the text of
// the incremental part and the form chosen per protocol version.
#include "replicator_str.hpp"

#include "ov_exception.hpp"
#include "ov_uuid.hpp"

#include "support/ws_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using orvane::IST_request;
using orvane::StateRequest_v0;
using orvane::StateRequest_v1;
using Bytes = std::vector<uint8_t>;

namespace {

// The constructor with four arguments writes a request from two parts. The bytes are copied out
// before r leaves scope, so callers may change single bytes of the result or shorten it without a
// live request behind it.
Bytes v1_bytes(const std::string& sst, const std::string& ist)
{
    StateRequest_v1 r(sst.data(), int64_t(sst.size()), ist.data(), int64_t(ist.size()));
    const uint8_t*  p = static_cast<const uint8_t*>(r.req());
    return Bytes(p, p + r.len());
}

xelt_uuid_t sample_uuid()
{
    ov_uuid_t u;
    ov_uuid_from_string("6f1b5a4c-0d2e-11ef-9a7b-0242ac120002", u);
    xelt_uuid_t x;
    std::memcpy(x.data, u.data, sizeof(x.data));
    return x;
}

} // namespace

TEST(StateRequestV1, EmptyPartsAreFourteenBytes)
{
    Bytes const b = v1_bytes("", "");
    // Six bytes of magic with its NUL, then two lengths of four bytes each: 6 + 4 + 4 = 14, the
    // smallest request the reader accepts.
    Bytes const expected{'S', 'T', 'R', 'v', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(expected, b);
    StateRequest_v1 const r(b.data(), int64_t(b.size()));
    // A part of length 0 reads as a null pointer, not as a pointer to no bytes.
    EXPECT_EQ(nullptr, r.sst_req());
    EXPECT_EQ(nullptr, r.ist_req());
    EXPECT_EQ(0, r.sst_len());
    EXPECT_EQ(0, r.ist_len());
}

TEST(StateRequestV1, PartsRoundTrip)
{
    std::string const sst("rsync\0args", 10);
    std::string const ist("abc");
    Bytes const       b = v1_bytes(sst, ist);
    ASSERT_EQ(14u + 10 + 3, b.size());
    // With two arguments the constructor reads received bytes and does not copy them, so b has to
    // outlive r.
    StateRequest_v1 const r(b.data(), int64_t(b.size()));
    ASSERT_EQ(10, r.sst_len());
    EXPECT_EQ(sst, std::string(static_cast<const char*>(r.sst_req()), 10));
    ASSERT_EQ(3, r.ist_len());
    EXPECT_EQ(ist, std::string(static_cast<const char*>(r.ist_req()), 3));
    EXPECT_EQ(b.data(), r.req()); // read in place
}

TEST(StateRequestV1, ReaderVerdicts)
{
    Bytes const good = v1_bytes("snap", "ist!");
    // 21 bytes still hold the whole header, so the size check passes and the sum fails: 14 + 4 + 4
    // = 22 against 21.
    Bytes       cut(good.begin(), good.end() - 1);
    Bytes       past = good;
    // Byte 6 is the low byte of the snapshot length, so 4 becomes 200, more than the 22 bytes
    // there are.
    past[6]          = 200; // snapshot length beyond the end
    Bytes nul        = good;
    nul[5]           = 0x7F; // the byte after the magic is not checked
    Bytes magic      = good;
    magic[4]         = '2';
    Bytes const thirteen(good.begin(), good.begin() + 13);

    struct Case {
        const char*  name;
        Bytes        bytes;
        int          err; // 0: accepted
        std::string  text;
    } const cases[] = {
        {"good", good, 0, ""},
        {"any byte after the magic", nul, 0, ""},
        {"13 bytes", thirteen, EINVAL, "State transfer request is too short: 13, must be at least: 14"},
        {"last byte cut", cut, EINVAL,
         "Malformed state request v1: parsed field length 22 is not equal to total request length 21"},
        {"snapshot length past the end", past, EINVAL,
         "Malformed state request v1: sst length: 200, total length: 22"},
        {"wrong magic", magic, EINVAL, "Wrong magic signature in state request v1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.err == 0) {
            StateRequest_v1 const r(c.bytes.data(), int64_t(c.bytes.size()));
            EXPECT_EQ(4, r.sst_len());
            EXPECT_EQ(4, r.ist_len());
        } else {
            ws_test::expect_error(
                [&] { StateRequest_v1 r(c.bytes.data(), int64_t(c.bytes.size())); }, c.err, c.text);
        }
    }
}

TEST(StateRequestV1, UnrepresentablePartsAreRefused)
{
    // The buffer is one byte, so the lengths have to be refused before anything is copied from it.
    // 2147483648 is one more than a signed 32-bit length can hold.
    char const b = 0;
    ws_test::expect_error([&] { StateRequest_v1 r(&b, int64_t(1) << 31, &b, 0); }, EMSGSIZE,
                          "SST request length (2147483648) unrepresentable");
    ws_test::expect_error([&] { StateRequest_v1 r(&b, 0, &b, int64_t(1) << 31); }, EMSGSIZE,
                          "IST request length (2147483648) unrepresentable");
    ws_test::expect_error([&] { StateRequest_v1 r(&b, -1, &b, 0); }, EMSGSIZE,
                          "SST request length (-1) unrepresentable");
}

// Recognition needs the five characters STRv1 and at least one byte more. It does not check the
// rest: "STRv1x" is taken for version 1 although the reader would refuse its 6 bytes as too short.
TEST(StateRequest, DonorRecognition)
{
    Bytes const v1 = v1_bytes("x", "");
    struct Case {
        std::string bytes;
        bool        v1;
    } const cases[] = {
        {std::string(v1.begin(), v1.end()), true},
        {"STRv1", false}, // exactly the magic: a version 0 request
        {"STRv1x", true},
        {"STRv2abcdefghijklm", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.v1, orvane::is_state_request_v1(c.bytes.data(), int64_t(c.bytes.size())))
            << c.bytes;
    }
}

// Version 0 has no header: the caller's buffer is the request and the snapshot part at once,
// handed back by the same pointer, so it has to outlive the request. There is no incremental part.
TEST(StateRequest, VersionZeroIsTheSnapshotPart)
{
    std::string const     s("mysqldump");
    StateRequest_v0 const r(s.data(), int64_t(s.size()));
    EXPECT_EQ(s.data(), r.req());
    EXPECT_EQ(s.data(), r.sst_req());
    EXPECT_EQ(int64_t(s.size()), r.sst_len());
    EXPECT_EQ(nullptr, r.ist_req());
    EXPECT_EQ(0, r.ist_len());
}

TEST(StateRequest, FormPerProtocolVersion)
{
    // Versions 1 and 2 share one wire form, so the version number cannot serve as the form; -1
    // stands for a version with no form.
    EXPECT_EQ(0, orvane::state_request_form(0));
    EXPECT_EQ(1, orvane::state_request_form(1));
    EXPECT_EQ(1, orvane::state_request_form(2));
    EXPECT_EQ(-1, orvane::state_request_form(3));
    EXPECT_EQ(-1, orvane::state_request_form(-1));
}

TEST(StateRequest, BuiltPerProtocolVersion)
{
    std::string const sst("xtrabackup");
    std::string const ist("6f1b5a4c-0d2e-11ef-9a7b-0242ac120002:1-2|tcp://127.0.0.1:4568");
    auto const        v0 = orvane::make_state_request(0, sst.data(), int64_t(sst.size()), ist);
    EXPECT_EQ(sst.data(), v0->req());
    EXPECT_EQ(0, v0->ist_len());
    for (int const ver : {1, 2}) {
        auto const r = orvane::make_state_request(ver, sst.data(), int64_t(sst.size()), ist);
        // The text goes out with its NUL: 14 + 10 + 61 + 1 = 86 bytes in all, 62 of them the
        // incremental part.
        EXPECT_EQ(int64_t(14 + sst.size() + ist.size() + 1), r->len());
        EXPECT_EQ(int64_t(ist.size() + 1), r->ist_len());
        EXPECT_EQ('\0', static_cast<const char*>(r->ist_req())[ist.size()]);
        // Empty text gives no part at all rather than one holding a single NUL.
        auto const none = orvane::make_state_request(ver, sst.data(), int64_t(sst.size()), "");
        EXPECT_EQ(nullptr, none->ist_req());
    }
    ws_test::expect_error([&] { (void)orvane::make_state_request(3, sst.data(), 1, ist); },
                          ENOTRECOVERABLE, "Unsupported STR protocol: 3");
}

TEST(ISTRequest, TextRoundTripThroughARequest)
{
    struct Case {
        xelt_seqno_t last_applied;
        xelt_seqno_t group_seqno;
        const char*  between; // the text between the UUID and the address
    } const cases[] = {{41, 57, ":41-57|"}, {-1, 57, ":-1-57|"}, {41, -1, ":41--1|"}, {-1, -1, ":-1--1|"}};
    // Each separator is one character, so in ":41--1|" the first '-' separates and the second is
    // the sign of -1. The address comes last and is taken whole, though it contains colons itself.
    for (const Case& c : cases) {
        IST_request in;
        in.uuid_         = sample_uuid();
        in.last_applied_ = c.last_applied;
        in.group_seqno_  = c.group_seqno;
        in.peer_         = "ssl://[::1]:4568";
        std::ostringstream os;
        os << in;
        std::string const text = os.str();
        EXPECT_EQ("6f1b5a4c-0d2e-11ef-9a7b-0242ac120002" + std::string(c.between) + in.peer_, text);

        // As the joiner builds it: the text as a C string, its NUL counted.
        StateRequest_v1 const req("sst", 3, text.c_str(), int64_t(text.size() + 1));
        IST_request           out;
        orvane::get_ist_request(&req, &out);
        EXPECT_EQ(0, std::memcmp(in.uuid_.data, out.uuid_.data, sizeof(in.uuid_.data)));
        EXPECT_EQ(c.last_applied, out.last_applied_);
        EXPECT_EQ(c.group_seqno, out.group_seqno_);
        EXPECT_EQ(in.peer_, out.peer_);
    }
}

// A bad UUID throws, while a bad number only sets the stream's fail state, so a caller has to
// check both.
TEST(ISTRequest, MalformedText)
{
    {
        std::istringstream is("not-a-uuid:1-2|tcp://h:1");
        IST_request        r;
        EXPECT_THROW(is >> r, ov::UUIDScanException);
    }
    {
        // A number that does not read becomes 0 and stops the fields after it.
        std::istringstream is("6f1b5a4c-0d2e-11ef-9a7b-0242ac120002:x-2|tcp://h:1");
        IST_request        r;
        // A value other than the default 0 shows that the field was left alone, not set to 0 like
        // last_applied_.
        r.group_seqno_ = 9;
        is >> r;
        EXPECT_TRUE(is.fail());
        EXPECT_EQ(0, r.last_applied_);
        EXPECT_EQ(9, r.group_seqno_);
        EXPECT_EQ("", r.peer_);
    }
    {
        // Separators are skipped, not compared.
        std::istringstream is("6f1b5a4c-0d2e-11ef-9a7b-0242ac120002#7#8#tcp://h:1");
        IST_request        r;
        is >> r;
        EXPECT_EQ(7, r.last_applied_);
        EXPECT_EQ(8, r.group_seqno_);
        EXPECT_EQ("tcp://h:1", r.peer_);
    }
}

TEST(ISTRequest, DefaultsAndEmptyIncrementalPart)
{
    StateRequest_v1 const req("sst", 3, nullptr, 0);
    IST_request           out;
    // A request without an incremental part yields no text, and the UUID scan throws on it. A
    // caller that allows for such requests has to look at ist_len() first.
    EXPECT_THROW(orvane::get_ist_request(&req, &out), ov::UUIDScanException);
    IST_request const d;
    EXPECT_EQ("", d.peer_);
    EXPECT_EQ(0, d.last_applied_);
    EXPECT_EQ(0, d.group_seqno_);
}
