// Tests of the record-set format: golden layouts, round trips of every version and
// check type, gathering without copies, and the reader's verdict on damaged input.

#include "ov_rset.hpp"

#include "ov_exception.hpp"
#include "ov_hash.hpp"
#include "ov_logger.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ov::byte_t;
using ov::RecordSet;

// Holds a whole set in one contiguous block, the form the reader works on.
typedef std::vector<byte_t> Bytes;

// A record: one length byte L, then L bytes.
class LenRec {
public:
    // Writer form: the record owns its payload and ptr_ stays null, which is how the other methods
    // tell the two forms apart.
    explicit LenRec(const std::string& payload) : ptr_(nullptr), payload_(payload) {}
    // Reader form: the record is a view of bytes inside the set and copies nothing.
    LenRec(const byte_t* ptr, size_t avail) : ptr_(ptr), payload_()
    {
        EXPECT_GE(avail, 1u); // the reader never builds a record over nothing
    }

    // In reader form the size comes from the length byte, which may claim more than is available.
    // It is up to the reader to compare the result with the end of the set.
    size_t serial_size() const { return ptr_ ? 1 + size_t(ptr_[0]) : 1 + payload_.size(); }
    // Used for records in writer form, since it takes its data from payload_. The length must fit
    // one byte, so payloads are limited to 255 bytes; 256 would be written as length 0.
    void   serialize_to(byte_t* buf, size_t size) const
    {
        ASSERT_EQ(size, serial_size());
        buf[0] = byte_t(payload_.size());
        std::memcpy(buf + 1, payload_.data(), payload_.size());
    }
    std::string payload() const
    {
        // ptr_ addresses the length byte, so the payload starts one byte later and that first byte
        // gives its length.
        return ptr_ ? std::string(reinterpret_cast<const char*>(ptr_) + 1, ptr_[0]) : payload_;
    }

private:
    // Not owned: the buffer handed to the reader has to outlive the record.
    const byte_t* ptr_;
    std::string   payload_;
};

typedef ov::RecordSetOut<LenRec> Writer;
typedef ov::RecordSetIn<LenRec>  Reader;

std::string hex(const Bytes& b)
{
    std::ostringstream os;
    // The width applies to a single output, so it is set again for each byte. The cast to int
    // makes the stream print a number and not a character.
    for (byte_t c : b) os << std::hex << std::setw(2) << std::setfill('0') << int(c);
    return os.str();
}

// Joins the gathered pieces in order, as a sender would put them on the wire.
Bytes flatten(const Writer::GatherVector& out)
{
    Bytes b;
    for (size_t i = 0; i < out.size(); ++i) {
        const byte_t* p = static_cast<const byte_t*>(out[i].ptr);
        b.insert(b.end(), p, p + out[i].size);
    }
    return b;
}

// Fills a record with letters that start 7 places further along for each index: record 0 begins
// "abc", record 1 "hij". Neighbouring records therefore differ, so one returned in place of the
// next is noticed. The pattern repeats after 26 records.
std::string rec_payload(int i, size_t len)
{
    std::string s(len, '\0');
    for (size_t j = 0; j < len; ++j) s[j] = char('a' + (i * 7 + int(j)) % 26);
    return s;
}

// Builds a set of `count` LenRec records of payload `len` and returns its bytes.
Bytes build(RecordSet::Version ver, RecordSet::CheckType ct, int count, size_t len)
{
    // A small first store, with the header room at its front. Sets that outgrow it go on in pages
    // taken from the allocator, so the larger shapes test that path as well.
    byte_t               reserved[256];
    Writer               w(reserved, sizeof(reserved), ov::Allocator::BASE_NAME_DEFAULT, ct, ver);
    Writer::GatherVector out;
    for (int i = 0; i < count; ++i) w.append(LenRec(rec_payload(i, len)));
    ssize_t const n = w.gather(out);
    Bytes         b = flatten(out);
    // The total returned by gather() must equal the sum of the piece sizes, padding included.
    EXPECT_EQ(ssize_t(b.size()), n);
    return b;
}

// Runs init over the bytes and returns the exception's errno and message, or 0.
std::pair<int, std::string> verdict(const Bytes& b, bool check_now, size_t len)
{
    // Just building the Reader runs the tests of the header and, if asked, of the checksum. No
    // record is read, so damage found by next() does not show here.
    try {
        Reader r(b.data(), len, check_now);
        return {0, ""};
    } catch (const ov::Exception& e) {
        return {e.get_errno(), e.what()};
    }
}

// Offers the whole buffer to the reader, and checks the checksum unless told otherwise.
std::pair<int, std::string> verdict(const Bytes& b, bool check_now = true)
{
    return verdict(b, check_now, b.size());
}

// Searching backwards from position 0 can match nowhere but at the start.
bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// ------------------------------------------------------------------ golden layouts

TEST(RecordSetTest, Ver2ShortHeaderOneRecord)
{
    byte_t reserved[128];
    Writer w(reserved, sizeof(reserved), ov::Allocator::BASE_NAME_DEFAULT,
             RecordSet::CHECK_MMH64, RecordSet::VER2);
    EXPECT_EQ(w.size(), 32); // header room 24 + checksum 8
    std::string const rec = "0123456789";
    w.append(rec.data(), ssize_t(rec.size()));
    EXPECT_EQ(w.size(), 42);

    Writer::GatherVector out;
    // The short header takes 8 bytes, the checksum 8 and the record 10. That makes 26, the size
    // the set declares, and 6 bytes of padding bring the gathered total to 32.
    EXPECT_EQ(w.gather(out), 32);
    EXPECT_EQ(w.size(), 26);
    EXPECT_EQ(w.count(), 1);
    ASSERT_EQ(out.size(), 1u);
    // Room was kept for the longest header, so records start at 24 + 8 = 32. The 8-byte short
    // header and the checksum are placed directly before them, at 32 - 16 = 16, and the first 16
    // bytes go unused.
    EXPECT_EQ(out[0].ptr, reserved + 16); // header written into the reserved room
    EXPECT_EQ(out[0].size, 32);

    Bytes const b = flatten(out);
    // Word: version 2, short, CHECK_MMH64; count - 1 = 0; size - 1 = 25.
    uint32_t const word = 0x2A | (25u << 18);
    // The word is stored lowest byte first: 25 << 18 is 0x640000, which with 0x2A gives the bytes
    // 2a 00 64 00.
    Bytes const    head = {byte_t(word), byte_t(word >> 8), byte_t(word >> 16),
                           byte_t(word >> 24)};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), head);
    // The header hash covers the four bytes before it and is stored in the same byte order.
    uint32_t const hash = ov_mmh32(head.data(), 4);
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 8),
              (Bytes{byte_t(hash), byte_t(hash >> 8), byte_t(hash >> 16), byte_t(hash >> 24)}));

    // Checksum: records, padding, then the header, hashed in one go.
    Bytes feed(b.begin() + 16, b.end());
    // Eight header bytes go in, the word and its hash. The checksum field is left out, since it
    // cannot cover itself.
    feed.insert(feed.end(), b.begin(), b.begin() + 8);
    byte_t digest[16];
    ov_mmh128(feed.data(), feed.size(), digest);
    // The 64-bit check type stores the first half of the 128-bit digest.
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 16), Bytes(digest, digest + 8));
    EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 26), rec);
    EXPECT_EQ(Bytes(b.begin() + 26, b.end()), Bytes(6, 0));

    // The hash and checksum bytes are taken from the output itself, as they were verified above;
    // this line pins the positions of everything around them.
    EXPECT_EQ(hex(b), "2a006400" + hex(Bytes(b.begin() + 4, b.begin() + 16)) +
                          "30313233343536373839000000000000");
}

TEST(RecordSetTest, Ver1LongHeaderOneRecord)
{
    byte_t reserved[128];
    Writer w(reserved, sizeof(reserved), ov::Allocator::BASE_NAME_DEFAULT,
             RecordSet::CHECK_MMH64, RecordSet::VER1);
    std::string const rec = "0123456789";
    w.append(rec.data(), ssize_t(rec.size()));
    Writer::GatherVector out;
    // One byte each for version, size and count plus 4 for the hash makes a 7-byte header; with 8
    // of checksum and 10 of record that is 25. This version adds no padding.
    EXPECT_EQ(w.gather(out), 25);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ptr, reserved + 16);

    Bytes const b = flatten(out);
    ASSERT_EQ(b.size(), 25u);
    // The high half of the first byte is the version and the low half the check type. The size 25
    // and the count 1 are both below 128, so they take one ULEB128 byte each.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0x12, 25, 1}));
    uint32_t const hash = ov_mmh32(b.data(), 3);
    EXPECT_EQ(Bytes(b.begin() + 3, b.begin() + 7),
              (Bytes{byte_t(hash), byte_t(hash >> 8), byte_t(hash >> 16), byte_t(hash >> 24)}));
    // Records begin at 7 + 8 = 15. They are hashed first and the 7 header bytes after them, the
    // same order as in the other version.
    Bytes feed(b.begin() + 15, b.end());
    feed.insert(feed.end(), b.begin(), b.begin() + 7);
    byte_t digest[16];
    ov_mmh128(feed.data(), feed.size(), digest);
    EXPECT_EQ(Bytes(b.begin() + 7, b.begin() + 15), Bytes(digest, digest + 8));
}

// Whole sets pinned byte for byte: a change here changes the wire format.
TEST(RecordSetTest, GoldenBytes)
{
    // The length is that of the payload, so a record takes one byte more. For version 1 without a
    // checksum, two records of length 3 give 7 + 2 * 4 = 15 bytes.
    struct Case {
        RecordSet::Version   ver;
        RecordSet::CheckType ct;
        int                  count;
        size_t               len;
        const char*          bytes;
    };
    const Case cases[] = {
        {RecordSet::VER1, RecordSet::CHECK_NONE, 2, 3,
         "100f0274530bd7036162630368696a"},
        {RecordSet::VER1, RecordSet::CHECK_MMH32, 1, 2,
         "110e016c71648e9b3e66f5026162"},
        {RecordSet::VER1, RecordSet::CHECK_MMH128, 2, 1,
         "131b02b47e432524b3a8008b5ae33e0d1e851636d7b66101610168"},
        {RecordSet::VER2, RecordSet::CHECK_NONE, 3, 2,
         "280240003bdadc4a026162026869026f7000000000000000"},
        {RecordSet::VER2, RecordSet::CHECK_MMH64, 1, 10,
         "2a006800a271711a7a906375ac9d9d610a6162636465666768696a0000000000"},
        {RecordSet::VER2, RecordSet::CHECK_MMH128, 2, 4,
         "2b018400f6f5507db95c8c44c171d50d51f88d6eb8664d5804616263640468696a6b000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.ver << " check " << c.ct);
        Bytes const b = build(c.ver, c.ct, c.count, c.len);
        EXPECT_EQ(hex(b), c.bytes);
        // The pinned bytes are read back too, so writer and reader cannot agree with the text by
        // halves.
        Reader r(b.data(), b.size(), true);
        EXPECT_EQ(r.count(), c.count);
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(r.next().payload(), rec_payload(i, c.len));
    }
}

// ------------------------------------------------------------------ round trips

TEST(RecordSetTest, RoundTripEveryVersionAndCheckType)
{
    struct Kind {
        RecordSet::Version   ver;
        RecordSet::CheckType ct;
    };
    // Version 2 with the 32-bit check is left out because the writer refuses that pair.
    const Kind kinds[] = {
        {RecordSet::VER1, RecordSet::CHECK_NONE},   {RecordSet::VER1, RecordSet::CHECK_MMH32},
        {RecordSet::VER1, RecordSet::CHECK_MMH64},  {RecordSet::VER1, RecordSet::CHECK_MMH128},
        {RecordSet::VER2, RecordSet::CHECK_NONE},   {RecordSet::VER2, RecordSet::CHECK_MMH64},
        {RecordSet::VER2, RecordSet::CHECK_MMH128},
    };
    // With version 1 and no checksum, a payload of 119 gives 7 + 120 = 127, the last size that
    // fits one byte; 120 gives 128, so the size field grows and the set becomes 129 bytes. 1025
    // records exceed the short form's count limit, and 2000 records of 255 bytes need a 3-byte
    // size.
    struct Shape {
        int    count;
        size_t len;
    };
    // Around the one-byte ULEB128 size (127/128), the short form limits, and a 3-byte size.
    const Shape shapes[] = {{1, 0},   {1, 1},     {1, 100},  {1, 119}, {1, 120},  {1, 126},
                            {10, 11}, {10, 12},   {100, 60}, {300, 0}, {1000, 15}, {1025, 0},
                            {1, 254}, {2000, 254}};
    for (const Kind& k : kinds) {
        for (const Shape& sh : shapes) {
            SCOPED_TRACE(testing::Message() << "version " << k.ver << " check " << k.ct
                                            << " count " << sh.count << " len " << sh.len);
            Bytes const b = build(k.ver, k.ct, sh.count, sh.len);
            Reader      r(b.data(), b.size(), true);
            EXPECT_EQ(r.version(), k.ver);
            EXPECT_EQ(r.check_type(), k.ct);
            EXPECT_EQ(r.count(), sh.count);
            EXPECT_EQ(r.serial_size(), ssize_t(b.size()));
            EXPECT_EQ(r.buf().ptr, b.data());
            EXPECT_EQ(r.buf().size, ssize_t(b.size()));
            // begin() is the offset of the first record and size() the end of the last one, so
            // padding is not part of the difference.
            EXPECT_EQ(r.size() - r.begin(), ssize_t(sh.count * (sh.len + 1)));
            if (k.ver == RecordSet::VER2) {
                // Version 2 sets end on a multiple of 8, so sets placed one after another keep
                // their alignment.
                EXPECT_EQ(b.size() % 8, 0u);
            }
            // The second pass shows that rewind() goes back to the first record, even after a read
            // past the end has thrown.
            for (int pass = 0; pass < 2; ++pass) {
                for (int i = 0; i < sh.count; ++i) {
                    ASSERT_EQ(r.next().payload(), rec_payload(i, sh.len)) << "record " << i;
                }
                try {
                    r.next();
                    ADD_FAILURE() << "read past the last record";
                } catch (const ov::Exception& e) {
                    EXPECT_EQ(e.get_errno(), EPERM);
                    EXPECT_TRUE(starts_with(e.what(), "Access beyond record set end.: 1 ("));
                }
                r.rewind();
            }
        }
    }
}

TEST(RecordSetTest, Ver2ShortFormLimits)
{
    // The last field is the expected header length: 8 for the short form, 16 for the long one.
    struct Case {
        const char* what;
        int         count;
        size_t      bytes; // record bytes in total
        int         hsize;
    };
    // CHECK_NONE: size = header + records; short form while count <= 1024, size <= 16384.
    const Case cases[] = {
        {"1024 records, size 16384", 1024, 16384 - 8, 8},
        {"1025 records", 1025, 16384 - 8, 16},
        {"size 16385", 1024, 16384 - 8 + 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes const          data(c.bytes, 0x5A);
        byte_t               reserved[64];
        Writer               w(reserved, sizeof(reserved), ov::Allocator::BASE_NAME_DEFAULT,
                               RecordSet::CHECK_NONE, RecordSet::VER2);
        size_t               done = 0;
        for (int i = 0; i < c.count; ++i) {
            // Shares the bytes out so that the last record takes exactly what is left. For 16376
            // bytes in 1024 records, the first 8 get 15 bytes and the others 16.
            size_t const n = (c.bytes - done) / size_t(c.count - i);
            w.append(data.data() + done, ssize_t(n));
            done += n;
        }
        Writer::GatherVector out;
        w.gather(out);
        Bytes const b = flatten(out);
        // 8 + 16376 is 16384, the largest size the short form can hold. With one byte more the
        // header becomes 16 bytes long, so the size jumps to 16393.
        EXPECT_EQ(w.size(), ssize_t(c.hsize + c.bytes));
        // Bit 3 of the first byte marks the short form.
        EXPECT_EQ((b[0] & 0x08) != 0, c.hsize == 8);
        Reader r(b.data(), b.size(), true);
        EXPECT_EQ(r.begin(), c.hsize);
        EXPECT_EQ(r.count(), c.count);
        EXPECT_EQ(r.size(), ssize_t(c.hsize + c.bytes));
    }
}

TEST(RecordSetTest, EmptyWriterGathersNothing)
{
    for (RecordSet::Version ver : {RecordSet::VER1, RecordSet::VER2}) {
        Writer               w(nullptr, 0, ov::Allocator::BASE_NAME_DEFAULT,
                               RecordSet::CHECK_MMH128, ver);
        Writer::GatherVector out;
        // With no records there is no header either: nothing is to be sent. A writer without a
        // first store is fine for this.
        EXPECT_EQ(w.gather(out), 0);
        EXPECT_EQ(out.size(), 0u);
    }
}

TEST(RecordSetTest, Ver2WriterRefusesMmh32)
{
    try {
        // The constructor throws, before any record can be appended.
        Writer w(nullptr, 0, ov::Allocator::BASE_NAME_DEFAULT, RecordSet::CHECK_MMH32,
                 RecordSet::VER2);
        FAIL() << "VER2 writer with CHECK_MMH32";
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EINVAL);
    }
}

// ------------------------------------------------------------------ pieces, no copies

TEST(RecordSetTest, StoredRecordsShareAPieceReferencedBytesStandAlone)
{
    byte_t reserved[256];
    Writer w(reserved, sizeof(reserved), ov::Allocator::BASE_NAME_DEFAULT,
             RecordSet::CHECK_MMH128, RecordSet::VER2);
    std::string const a = "stored-a", b = "stored-b", c = "referenced", d = "stored-d";
    // append() returns where the bytes lie and how many they are, which lets the test follow each
    // record in memory.
    auto const ra = w.append(a.data(), ssize_t(a.size()));
    auto const rb = w.append(b.data(), ssize_t(b.size()));
    EXPECT_EQ(rb.first, ra.first + a.size()); // adjacent in the reserved room
    // Passing false leaves the bytes where they are, so the caller's string must stay alive and
    // unchanged until the gathered pieces have been used.
    auto const rc = w.append(c.data(), ssize_t(c.size()), false);
    EXPECT_EQ(rc.first, reinterpret_cast<const byte_t*>(c.data())); // not copied
    // This record follows "stored-b" in memory, but the referenced bytes come between them in the
    // set. Joining the two stored pieces would put the records in the wrong order.
    auto const rd = w.append(d.data(), ssize_t(d.size()));
    EXPECT_EQ(rd.first, rb.first + b.size()); // adjacent memory, yet a new piece
    // A record made of two appended pieces.
    w.append("x", 1, true, true);
    // The last flag tells whether a new record starts. With false, "yz" continues the record begun
    // by "x", so the count is 5 and not 6.
    w.append("yz", 2, true, false);
    EXPECT_EQ(w.count(), 5);
    EXPECT_EQ(w.allocator().count(), 1u); // all of it in the reserved room

    Writer::GatherVector out;
    ssize_t const        n = w.gather(out);
    // The pieces are the header with the first two records, the referenced bytes, and the fourth
    // record together with the "xyz" one.
    ASSERT_EQ(out.size(), 3u);
    // The records start at 24 + 16 = 40; the checksum takes the 16 bytes before them and the short
    // header the 8 before that, which gives 16.
    EXPECT_EQ(out[0].ptr, reserved + 16); // short header at the end of the 24-byte room
    EXPECT_EQ(out[1].ptr, c.data());
    EXPECT_EQ(out[1].size, ssize_t(c.size()));
    EXPECT_EQ(out[2].ptr, rd.first);
    // Three pieces fit into the vector's own storage, so no heap block was needed for the list.
    EXPECT_FALSE(out.in_heap());

    Bytes const all = flatten(out);
    EXPECT_EQ(ssize_t(all.size()), n);
    Reader r(all.data(), all.size(), true);
    EXPECT_EQ(r.count(), 5);
    // These records carry no length byte, so next() would misread them. The test compares the
    // whole body between the first record and the end instead.
    std::string const body(all.begin() + r.begin(), all.begin() + r.size());
    EXPECT_EQ(body, a + b + c + d + "xyz");
}

TEST(RecordSetTest, RecordsAppendedAsObjectsExtendTheirPiece)
{
    byte_t            reserved[256];
    Writer            w(reserved, sizeof(reserved), ov::Allocator::BASE_NAME_DEFAULT,
                        RecordSet::CHECK_MMH64, RecordSet::VER1);
    std::string const ref = "referenced";
    // Because the first record is referenced, the header has no stored record to share a piece
    // with and stands alone.
    w.append(ref.data(), ssize_t(ref.size()), false);
    auto const a = w.append(LenRec("first"));
    auto const b = w.append(LenRec("second"));
    // Objects are serialized one after another into the store, so the second starts where the
    // first ends and the two can leave as one piece.
    EXPECT_EQ(b.first, a.first + a.second);
    Writer::GatherVector out;
    w.gather(out);
    ASSERT_EQ(out.size(), 3u); // header, the referenced bytes, both records together
    EXPECT_EQ(out[2].ptr, a.first);
    EXPECT_EQ(out[2].size, ssize_t(a.second + b.second));
}

TEST(RecordSetTest, LargeSetSpillsToHeapAndFilePages)
{
    orv_testing::TempDir const dir;
    // The allocator prints this object to get the base name for its files, so the pages land in
    // the temporary directory.
    class Name : public ov::Allocator::BaseName {
    public:
        explicit Name(const std::string& p) : p_(p) {}
        void print(std::ostream& os) const override { os << p_; }

    private:
        std::string p_;
    } const name(dir.file("rs"));

    size_t const rec_len = 64 * 1024 - 1;
    int const    count   = 80; // 5 MiB: past the 4 MiB heap budget
    Bytes        data(rec_len);
    for (size_t i = 0; i < rec_len; ++i) data[i] = byte_t(i * 13);

    byte_t               reserved[512];
    Writer               w(reserved, sizeof(reserved), name, RecordSet::CHECK_MMH128,
                           RecordSet::VER2);
    Writer::GatherVector out;
    for (int i = 0; i < count; ++i) {
        // The records differ in their first byte, which is their index. The buffer can be reused
        // right after the call because append() copies by default.
        data[0] = byte_t(i);
        w.append(data.data(), ssize_t(rec_len));
    }
    // More than two pages means that the reserved room and further pages are in use, and the next
    // check shows that file pages are among them.
    EXPECT_GT(w.allocator().count(), 2u);
    EXPECT_TRUE(w.allocator().file_phase());
    ssize_t const n = w.gather(out);
    Bytes const   all = flatten(out);
    ASSERT_EQ(ssize_t(all.size()), n);

    Reader r(all.data(), all.size(), true);
    EXPECT_EQ(r.count(), count);
    // The size is above 5 million and takes 4 ULEB128 bytes. With one byte for the version, one
    // for the count and 4 for the hash that is 10, rounded up to 16; the checksum adds another 16.
    EXPECT_EQ(r.begin(), 16 + 16); // long VER2 header
    for (int i = 0; i < count; ++i) {
        // The records are raw bytes without a length, so they are found by offset: each starts
        // rec_len after the one before.
        EXPECT_EQ(all[size_t(r.begin()) + size_t(i) * rec_len], byte_t(i));
    }
}

// ------------------------------------------------------------------ damaged input

TEST(RecordSetTest, ChangedHeaderBytesAreAlwaysRefused)
{
    struct Kind {
        RecordSet::Version   ver;
        RecordSet::CheckType ct;
        int                  count;
        size_t               len;
    };
    // Short VER2, long VER2 (with zero padding in the header), VER1.
    const Kind kinds[] = {{RecordSet::VER2, RecordSet::CHECK_MMH128, 3, 5},
                          {RecordSet::VER2, RecordSet::CHECK_MMH64, 1100, 0},
                          {RecordSet::VER1, RecordSet::CHECK_NONE, 200, 1}};
    for (const Kind& k : kinds) {
        Bytes const  good = build(k.ver, k.ct, k.count, k.len);
        Reader const r(good.data(), good.size(), true);
        // begin() minus the checksum size is the length of the header alone, so the loop changes
        // each header byte and leaves out the checksum.
        for (int pos = 0; pos < r.begin() - RecordSet::check_size(k.ct); ++pos) {
            for (int bit = 0; bit < 8; ++bit) {
                SCOPED_TRACE(testing::Message() << "version " << k.ver << " byte " << pos
                                                << " bit " << bit);
                Bytes bad = good;
                // One bit at a time: for instance 0x2B with bit 5 flipped becomes 0x0B, whose high
                // half is 0, and this is the exception handled below.
                bad[size_t(pos)] ^= byte_t(1 << bit);
                // Byte 0 below 0x10 announces a set of version EMPTY, which is
                // accepted and read as no records at all.
                if (pos == 0 && bad[0] < 0x10) {
                    Reader const empty(bad.data(), bad.size(), true);
                    EXPECT_EQ(empty.count(), 0);
                    continue;
                }
                // The checksum is not checked here, so the refusal must come from the header tests
                // by themselves.
                EXPECT_NE(verdict(bad, false).first, 0);
            }
        }
    }
}

TEST(RecordSetTest, DamagedSetVerdicts)
{
    // VER2, CHECK_MMH128, 2 records of 1 + 4 bytes: short header 8, checksum 16,
    // records 10, size 34, padded to 40.
    Bytes const good = build(RecordSet::VER2, RecordSet::CHECK_MMH128, 2, 4);
    ASSERT_EQ(good.size(), 40u);
    Reader const r(good.data(), good.size(), true);
    ASSERT_EQ(r.size(), 34);
    ASSERT_EQ(r.begin(), 24);

    // Works on a copy, so that each case starts from the intact set and differs in a single bit.
    auto flip = [&good](size_t pos) {
        Bytes b = good;
        b[pos] ^= 0x01;
        return b;
    };
    struct Case {
        const char* what;
        Bytes       bytes;
        bool        check_now;
        int         err;      // 0: accepted
        std::string message;  // beginning of the message
    };
    // The header is tested even when the checksum is not, while damage to checksum, records or
    // padding passes unless it is asked for. In the size case, the flipped bit is bit 24 of the
    // word, which is worth 64 in the size field, so 34 becomes 98. That is reported as too large
    // for the buffer before the hash is compared.
    std::vector<Case> const cases = {
        {"intact", good, true, 0, ""},
        {"header hash byte", flip(5), false, EPROTO, "RecordSet header CRC mismatch: \ncomputed: 0x"},
        {"count field", flip(1), false, EPROTO, "RecordSet header CRC mismatch: "},
        {"size field", flip(3), false, EPROTO, "RecordSet size 98 exceeds buffer size 40"},
        {"checksum byte", flip(9), true, EINVAL, "RecordSet checksum does not match:\ncomputed: "},
        {"checksum byte, not checked", flip(9), false, 0, ""},
        {"record byte", flip(27), true, EINVAL, "RecordSet checksum does not match:\ncomputed: "},
        {"record byte, not checked", flip(27), false, 0, ""},
        {"padding byte", flip(38), true, EINVAL, "RecordSet checksum does not match:"},
        {"padding byte, not checked", flip(38), false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto const v = verdict(c.bytes, c.check_now);
        EXPECT_EQ(v.first, c.err) << v.second;
        EXPECT_TRUE(starts_with(v.second, c.message)) << v.second;
    }

    // Unchecked init, then an explicit checksum() reports the damage.
    Bytes const  bad = flip(30);
    // The constructor accepts the damaged record because checking was turned off, so the caller
    // has to run checksum() before relying on the bytes.
    Reader const late(bad.data(), bad.size(), false);
    EXPECT_THROW(late.checksum(), ov::Exception);
}

TEST(RecordSetTest, ChecksumMismatchMessageShowsBothDigests)
{
    Bytes good = build(RecordSet::VER1, RecordSet::CHECK_MMH32, 1, 3);
    ASSERT_EQ(good.size(), 1 + 1 + 1 + 4 + 4 + 4u);
    Bytes bad = good;
    // Changes the last byte of the record, so the header still passes and just the checksum
    // disagrees.
    bad[size_t(bad.size() - 1)] ^= 0xFF;
    Reader const r(bad.data(), bad.size(), false);
    try {
        r.checksum();
        FAIL();
    } catch (const ov::Exception& e) {
        byte_t   digest[16];
        ov::MMH3 h;
        // Repeats the computation by hand: the 4 record bytes from offset 11, then the 7 header
        // bytes. The 4 stored checksum bytes at offset 7 are skipped.
        h.append(bad.data() + 11, 4);
        h.append(bad.data(), 7);
        h.gather16(digest);
        std::ostringstream want;
        // The digest has 16 bytes, but the 32-bit check type stores and reports the first 4.
        want << "RecordSet checksum does not match:\ncomputed: " << ov::Hexdump(digest, 4)
             << "\nfound:    " << ov::Hexdump(bad.data() + 7, 4) << ": 22 (";
        EXPECT_TRUE(starts_with(e.what(), want.str())) << e.what() << "\nwant " << want.str();
    }
}

// Headers made by hand, with a correct header hash, describing impossible sets.
Bytes short_header(uint32_t byte0, uint32_t count, uint32_t size, size_t total)
{
    // The count takes 10 bits from bit 8 and the size the 14 above them, both stored less one,
    // which is where the limits 1024 and 16384 come from. Neither may be passed as 0, or the
    // subtraction would wrap and spill over the other fields.
    uint32_t const word = byte0 | ((count - 1) << 8) | ((size - 1) << 18);
    Bytes          b(total, 0);
    for (int i = 0; i < 4; ++i) b[size_t(i)] = byte_t(word >> (8 * i));
    uint32_t const hash = ov_mmh32(b.data(), 4);
    for (int i = 0; i < 4; ++i) b[size_t(4 + i)] = byte_t(hash >> (8 * i));
    return b;
}

Bytes long_header(byte_t byte0, uint64_t size, uint64_t count, int align, size_t total)
{
    Bytes b;
    b.push_back(byte0);
    // Writes both numbers as ULEB128: seven bits per byte, lowest first, with the top bit set
    // while more follow. 300 becomes 0xAC 0x02, since 300 & 0x7F is 44 and 300 >> 7 is 2. The do
    // loop still writes one byte for 0.
    for (uint64_t v : {size, count}) {
        do {
            byte_t c = byte_t(v & 0x7F);
            v >>= 7;
            if (v) c |= 0x80;
            b.push_back(c);
        } while (v);
    }
    size_t hsize = b.size() + 4;
    // Rounds the header length, hash included, up to the alignment. The zeros go before the hash:
    // three field bytes plus 4 make 7, so with an alignment of 8 one zero is inserted.
    hsize        = (hsize + size_t(align) - 1) / size_t(align) * size_t(align);
    b.resize(hsize - 4, 0);
    // Hashes the padding along with the fields, so nonzero padding counts as damage.
    uint32_t const hash = ov_mmh32(b.data(), b.size());
    for (int i = 0; i < 4; ++i) b.push_back(byte_t(hash >> (8 * i)));
    // Extends the buffer but never cuts it; a total of 0 returns the bare header.
    if (b.size() < total) b.resize(total, 0);
    return b;
}

TEST(RecordSetTest, BuffersThatDoNotHoldWhatTheyDeclareAreRefused)
{
    Bytes const good = build(RecordSet::VER2, RecordSet::CHECK_MMH128, 2, 4); // 34 / 40
    Bytes const v1   = build(RecordSet::VER1, RecordSet::CHECK_MMH64, 1, 3);   // 7+8+4 = 19

    struct Case {
        const char* what;
        Bytes       bytes;
        size_t      len; // bytes offered to the reader
        int         err;
        std::string message;
    };
    // The declared size is compared with the buffer before the hash is read, so a cut set reports
    // its size and not a bad hash. A size of 34 fits 34 bytes, yet the set is refused because the
    // padded 40 do not. With bit 63 set, a size handled as a signed number would look negative and
    // slip under the limit.
    std::vector<Case> const cases = {
        // A cut header is judged by the size it declares as long as that can be read.
        {"short header cut", good, 5, EPROTO,
         "RecordSet size 34 exceeds buffer size 5\nfirst 4 bytes: "},
        {"short header, one byte", good, 1, EPROTO,
         "RecordSet header of 8 bytes exceeds buffer size 1"},
        {"short header, three bytes", good, 3, EPROTO,
         "RecordSet header of 8 bytes exceeds buffer size 3"},
        {"short header cut before its hash, size fits", short_header(0x28, 1, 5, 8), 6, EPROTO,
         "Corrupted RecordSet header: size 5 is less than header and checksum size 8"},
        {"long header cut before its hash", v1, 5, EPROTO,
         "RecordSet size 19 exceeds buffer size 5\nfirst 4 bytes: "},
        {"long header cut inside the size", long_header(0x12, 300, 1, 1, 0), 2, EINVAL,
         "read value is not uleb128 representation"},
        {"truncated set", good, 30, EPROTO,
         "RecordSet size 34 exceeds buffer size 30\nfirst 4 bytes: "},
        {"long header beyond a 3-byte buffer", long_header(0x10, 100, 1, 1, 0), 3, EPROTO,
         "RecordSet size 100 exceeds buffer size 3"},
        {"long header cut before its hash, size fits", long_header(0x10, 4, 1, 1, 7), 5,
         EPROTO, "Corrupted RecordSet header: size 4 is less than header and checksum size 7"},
        {"count above size in a cut header", long_header(0x10, 2, 3, 1, 7), 4, EPROTO,
         "Corrupted RecordSet header: count 3 exceeds size 2"},
        {"padding missing", good, 34, EPROTO, "RecordSet padded size 40 exceeds buffer size 34"},
        {"count above size", short_header(0x2B, 20, 10, 40), 40, EPROTO,
         "Corrupted RecordSet header: count 20 exceeds size 10"},
        {"size below header and checksum", short_header(0x2B, 1, 20, 40), 40, EPROTO,
         "Corrupted RecordSet header: size 20 is less than header and checksum size 24"},
        {"size below header", long_header(0x10, 3, 1, 1, 16), 16, EPROTO,
         "Corrupted RecordSet header: size 3 is less than header and checksum size 7"},
        {"size with bit 63", long_header(0x10, uint64_t(1) << 63, 1, 1, 32), 32, EPROTO,
         "RecordSet size 9223372036854775808 exceeds buffer size 32"},
        {"version 3", Bytes{0x30, 0, 0, 0}, 4, EPROTO, "Unsupported RecordSet version: 3"},
        {"check type 1 in VER2", short_header(0x29, 1, 8, 8), 8, EPROTO,
         "Unsupported RecordSet checksum type: 1"},
        {"check type 5", Bytes{0x15, 0, 0, 0}, 4, EPROTO, "Unsupported RecordSet checksum type: 5"},
        {"count wider than 32 bits", long_header(0x10, 20, uint64_t(1) << 33, 1, 20), 20,
         EOVERFLOW, "read value not representable with avail bits: 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.len, c.bytes.size());
        // The reader gets exactly len bytes: anything it touched beyond would show up
        // in the sanitizer builds.
        Bytes const exact(c.bytes.begin(), c.bytes.begin() + long(c.len));
        auto const  v = verdict(exact, true, exact.size());
        EXPECT_EQ(v.first, c.err) << v.second;
        EXPECT_TRUE(starts_with(v.second, c.message)) << v.second;
    }
}

TEST(RecordSetTest, TruncationMessageDumpsTheFirstBytes)
{
    Bytes const  good = build(RecordSet::VER2, RecordSet::CHECK_MMH128, 2, 4);
    Bytes const  cut(good.begin(), good.begin() + 30);
    auto const   v = verdict(cut);
    std::ostringstream want;
    // The dump shows the bytes at the start of the buffer, which the cut left unchanged, so it can
    // be built from the intact set. 71 is EPROTO on Linux.
    want << "RecordSet size 34 exceeds buffer size 30\nfirst 4 bytes: "
         << ov::Hexdump(good.data(), 4, false) << ": 71 (";
    EXPECT_TRUE(starts_with(v.second, want.str())) << v.second;
}

TEST(RecordSetTest, RecordRunningPastTheSetIsEFAULT)
{
    Bytes b = build(RecordSet::VER1, RecordSet::CHECK_NONE, 2, 3); // header 7, records 8
    ASSERT_EQ(b.size(), 15u);
    // The header is 7 bytes and the first record 4, so offset 11 holds the second record's length
    // byte. The record now claims 1 + 200 bytes where 4 remain.
    b[11] = 200; // second record claims 200 bytes
    // Building the reader succeeds: the header is intact and this check type stores no checksum.
    // The bad length can therefore be found no earlier than in next(), after the first record has
    // been read normally.
    Reader r(b.data(), b.size(), true);
    EXPECT_EQ(r.next().payload(), rec_payload(0, 3));
    try {
        r.next();
        FAIL();
    } catch (const ov::Exception& e) {
        EXPECT_EQ(e.get_errno(), EFAULT);
        EXPECT_TRUE(starts_with(
            e.what(), "Corrupted record set: record extends 11 beyond set boundary 15: 14 ("))
            << e.what();
    }
}

TEST(RecordSetTest, EmptyVersionAndNoBuffer)
{
    // The high half of the first byte is 0, the empty version. The rest is ignored, including the
    // low half, which would otherwise name a check type.
    Bytes const b = {0x0F, 0xFF, 0xFF};
    Reader      r(b.data(), b.size(), true);
    EXPECT_EQ(r.version(), RecordSet::EMPTY);
    EXPECT_EQ(r.check_type(), RecordSet::CHECK_NONE);
    EXPECT_EQ(r.begin(), 0);
    EXPECT_EQ(r.count(), 0);
    EXPECT_EQ(r.size(), 0);
    EXPECT_EQ(r.get_checksum(), 0u);
    EXPECT_THROW(r.next(), ov::Exception);

    // A null buffer of length 0 is accepted and reads like an empty set, as does a reader built
    // without arguments.
    Reader none(nullptr, 0, true);
    EXPECT_EQ(none.version(), RecordSet::EMPTY);
    Reader def;
    EXPECT_EQ(def.serial_size(), 0);

    // Rebinding a reader to another set.
    Bytes const set = build(RecordSet::VER2, RecordSet::CHECK_NONE, 1, 1);
    // init() replaces the earlier state, including the reading position, so the first record of
    // the new set comes next.
    r.init(set.data(), set.size(), true);
    EXPECT_EQ(r.count(), 1);
    EXPECT_EQ(r.next().payload(), rec_payload(0, 1));
}

TEST(RecordSetTest, StoredChecksumAsNumber)
{
    struct Case {
        RecordSet::Version   ver;
        RecordSet::CheckType ct;
    };
    for (const Case& c : {Case{RecordSet::VER2, RecordSet::CHECK_MMH128},
                          Case{RecordSet::VER2, RecordSet::CHECK_MMH64},
                          Case{RecordSet::VER1, RecordSet::CHECK_MMH32},
                          Case{RecordSet::VER1, RecordSet::CHECK_NONE}}) {
        Bytes const  b = build(c.ver, c.ct, 2, 7);
        Reader const r(b.data(), b.size(), true);
        int const    csize  = RecordSet::check_size(c.ct);
        uint64_t     expect = 0;
        // Puts the number together from the highest byte down, as it is stored lowest byte first.
        // At most 8 bytes count, so the 128-bit type gives its first half, and without a checksum
        // the loop does not run and 0 is expected.
        for (int i = std::min(csize, 8) - 1; i >= 0; --i) {
            // The checksum ends where the records begin, so it starts csize bytes before begin().
            expect = expect << 8 | b[size_t(r.begin() - csize + i)];
        }
        EXPECT_EQ(r.get_checksum(), expect);
    }
}

TEST(RecordSetTest, RecordBytesThroughBufferForm)
{
    Bytes const  b = build(RecordSet::VER2, RecordSet::CHECK_MMH64, 3, 2);
    Reader const r(b.data(), b.size(), true);
    for (int i = 0; i < 3; ++i) {
        ov_buf rec;
        // This form hands out a pointer into the set instead of building a record. It also moves
        // on to the next record although the reader is const, so a const reader still has a
        // reading position that changes.
        r.next(rec);
        // A length byte plus 2 payload bytes make 3 per record, so the records lie at 0, 3 and 6
        // from the first.
        EXPECT_EQ(rec.ptr, b.data() + r.begin() + 3 * i);
        EXPECT_EQ(rec.size, 3);
    }
}

} // namespace
