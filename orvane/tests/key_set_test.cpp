// Key sets: record encoding against an independent hash computation, golden bytes per
// version, which keys are stored or dropped as covered, annotations and their limits,
// and the reader's verdict on short, undefined and damaged records.

#include "key_set.hpp"

#include "ov_exception.hpp"
#include "ov_hash.hpp"
#include "support/ws_test_util.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane;
using ws_test::Bytes;
using ws_test::expect_error;
using ws_test::hex;
using ws_test::Key;

// Builds key sets with a writer, gathers them into one buffer, reads the records back and compares
// them with bytes computed separately from the format. Writer and records() form the write and
// read halves of that path, and expected_record() is the model both are held to. The writer keeps
// state between append() calls, so the result of a call depends on the keys appended before it,
// and the order of steps in a test matters. The reading tests hand altered or shortened bytes to
// KeySetIn or directly to KeyPart and check the error code and message.
typedef ov::RecordSetOutBase::GatherVector GatherVector;

// Holds one output set with no buffer supplied by the caller. The write set version is separate
// from the key set version: the first decides how a key type becomes a prefix, the second how a
// record is laid out.
struct Writer {
    Writer(KeySet::Version v, int ws_ver, ov::RecordSet::Version rsv = ov::RecordSet::VER2)
        : ks(nullptr, 0, ov::Allocator::BASE_NAME_DEFAULT, v, rsv, ws_ver)
    {}
    Bytes gather()
    {
        // The set comes out as a list of pieces; joining them gives one contiguous buffer that can
        // be compared with golden bytes or opened by KeySetIn.
        GatherVector out;
        ks.gather(out);
        return ws_test::flatten(out);
    }
    KeySetOut ks;
};

std::vector<Bytes> records(const Bytes& set, KeySet::Version v)
{
    KeySetIn           in(v, set.data(), set.size(), true);
    std::vector<Bytes> ret;
    for (int i = 0; i < in.count(); ++i) {
        KeySet::KeyPart const kp = in.next();
        // Each record is copied out because callers pass the temporary result of gather(), which
        // is gone once this call's statement ends. Records keep their stored order, so tests can
        // address them by index.
        ret.emplace_back(kp.ptr(), kp.ptr() + kp.serial_size());
    }
    return ret;
}

// The record of parts[0..upto] computed from the format's definition alone.
Bytes expected_record(const std::vector<std::string>& parts, size_t upto, int ver, int prefix,
                      size_t align)
{
    // Every part enters the hash behind its full length as four bytes, low byte first. Without the
    // lengths, AB/C and A/BC would give the same hash input. The hash takes whole parts, even
    // where the annotation below keeps only 255 bytes.
    std::string hashed;
    for (size_t j = 0; j <= upto; ++j) {
        uint32_t const len = uint32_t(parts[j].size());
        for (int b = 0; b < 4; ++b) hashed.push_back(char((len >> (8 * b)) & 0xFF));
        hashed += parts[j];
    }
    uint8_t d[16];
    ov_mmh128(hashed.data(), hashed.size(), d);
    // Versions 1 and 2 keep the first 8 bytes of the digest, versions 3 and 4 all 16.
    size_t const hsize = ver <= 2 ? 8 : 16;
    Bytes        rec(d, d + hsize);
    // The first byte gives up its low five bits: bits 0 and 1 hold the prefix, bits 2 to 4 the
    // version, and only the top three still belong to the hash. Version 4 with prefix 2 puts 0x12
    // in the low bits.
    rec[0] = uint8_t((d[0] & 0xE0) | (ver << 2) | prefix);
    if (ver == 2 || ver == 4) {
        // The annotation size counts its own two bytes and the zero fill. For db/tbl it is 2 + 3 +
        // 4 = 9, rounded up to 16 with alignment 8. The writer's 4080-byte limit is not modelled,
        // so this function suits only keys that stay below it.
        size_t total = 2;
        for (size_t j = 0; j <= upto; ++j) total += 1 + std::min<size_t>(parts[j].size(), 255);
        size_t const annt = (total + align - 1) / align * align;
        rec.push_back(uint8_t(annt & 0xFF));
        rec.push_back(uint8_t(annt >> 8));
        for (size_t j = 0; j <= upto; ++j) {
            size_t const n = std::min<size_t>(parts[j].size(), 255);
            rec.push_back(uint8_t(n));
            rec.insert(rec.end(), parts[j].begin(), parts[j].begin() + long(n));
        }
        // The resize adds the fill as zero bytes, so the record ends exactly where its size field
        // says.
        rec.resize(hsize + annt, 0);
    }
    return rec;
}

TEST(KeySetNames, VersionsAndTypes)
{
    struct Case {
        const char*     name;
        KeySet::Version ver;
    } const good[] = {{"flat16a", KeySet::FLAT16A}, {"EMPTY", KeySet::EMPTY},
                      {"Flat8", KeySet::FLAT8},     {"FLAT8A", KeySet::FLAT8A},
                      {"fLaT16", KeySet::FLAT16},   {"FLAT16A", KeySet::FLAT16A}};
    // Letter case is ignored, but the whole name has to match: the failing list below includes a
    // known name with one trailing blank.
    for (const Case& c : good) {
        EXPECT_EQ(c.ver, KeySet::version(std::string(c.name))) << c.name;
    }
    for (const char* bad : {"FLAT32", "", "flat16a ", "FLAT"}) {
        expect_error([&] { KeySet::version(std::string(bad)); }, EINVAL,
                     std::string("Unsupported KeySet version: ") + bad);
    }
    expect_error([] { KeySet::version(5); }, EINVAL, "Unsupported KeySet version: 5");
    EXPECT_EQ(KeySet::FLAT8A, KeySet::version(2));
    EXPECT_STREQ("FLAT16A", KeySet::version_name(KeySet::FLAT16A));

    EXPECT_STREQ("SH", KeySet::type(XELT_KEY_SHARED));
    EXPECT_STREQ("SS", KeySet::type(XELT_KEY_SEMI));
    EXPECT_STREQ("EX", KeySet::type(XELT_KEY_EXCLUSIVE));
}

Bytes flat8_record(int prefix)
{
    Bytes r(8, 0xAB);
    // Setting hash bits in the first byte shows that decoding masks them off: prefix 2 gives 0xA0
    // | 0x04 | 2 = 0xA6 and still has to read as 2.
    r[0] = uint8_t(0xA0 | (KeySet::FLAT8 << 2) | prefix);
    return r;
}

TEST(KeySetPrefix, EncodeAndDecodeTable)
{
    // Write set version 3 has one prefix for everything stronger than shared, so a semi key is
    // written as 1 and comes back exclusive. Version 4 gives each of the three types its own
    // prefix. The record does not carry the write set version, so the reader must be told it:
    // prefix 1 means exclusive under 3 and semi under 4.
    struct Case {
        xelt_key_type_t type;
        int             ws_ver;
        int             prefix;
        xelt_key_type_t read_back;
    } const cases[] = {
        {XELT_KEY_SHARED, 3, 0, XELT_KEY_SHARED},    {XELT_KEY_SEMI, 3, 1, XELT_KEY_EXCLUSIVE},
        {XELT_KEY_EXCLUSIVE, 3, 1, XELT_KEY_EXCLUSIVE}, {XELT_KEY_SHARED, 4, 0, XELT_KEY_SHARED},
        {XELT_KEY_SEMI, 4, 1, XELT_KEY_SEMI},        {XELT_KEY_EXCLUSIVE, 4, 2, XELT_KEY_EXCLUSIVE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.prefix, KeySet::KeyPart::prefix(c.type, c.ws_ver));
        Bytes const           rec = flat8_record(c.prefix);
        KeySet::KeyPart const kp(rec.data(), rec.size());
        EXPECT_EQ(c.read_back, kp.xelt_type(c.ws_ver)) << c.type << " " << c.ws_ver;
    }
    // Prefix 2 reads as exclusive below version 4 too.
    Bytes const two = flat8_record(2);
    EXPECT_EQ(XELT_KEY_EXCLUSIVE, KeySet::KeyPart(two.data(), two.size()).xelt_type(3));

    // Two bits can hold 3, but no key type is written with it, so decoding throws and does not
    // pick a type.
    Bytes const three = flat8_record(3);
    expect_error([&] { KeySet::KeyPart(three.data(), three.size()).xelt_type(4); }, EPROTO,
                 "Unsupported key prefix: 3");

    // The encoder refuses a write set version above or below its range as well as an unknown key
    // type. The message names both numbers, since either can be the cause.
    expect_error([] { KeySet::KeyPart::prefix(XELT_KEY_EXCLUSIVE, 5); }, EINVAL,
                 "Internal program error: xelt key type: 2, writeset version: 5");
    expect_error([] { KeySet::KeyPart::prefix(XELT_KEY_SHARED, -1); }, EINVAL,
                 "writeset version: -1");
    expect_error([] { KeySet::KeyPart::prefix(xelt_key_type_t(3), 4); }, EINVAL,
                 "xelt key type: 3, writeset version: 4");
}

// Golden bytes of the gathered set for key db/tbl/pk (exclusive, write set version 4).
TEST(KeySetOut, RecordsAndGoldenBytesPerVersion)
{
    struct Case {
        KeySet::Version ver;
        const char*     golden;
    } const cases[] = {
        {KeySet::FLAT8,
         "2b02bc006821a538eb68943c5db875b1e2ffab2b0de9fa00042db7673126a303"
         "e4fa0364932ea3dcc6c15eabc6034c4f"},
        {KeySet::FLAT8A,
         "2b025c011bd3743183bc3ff7d3f624a161ecaa616c5d013f082db7673126a303"
         "0800026462000000e8fa0364932ea3dc10000264620374626c00000000000000"
         "cac15eabc6034c4f10000264620374626c02706b00000000"},
        {KeySet::FLAT16,
         "2b021c0196fe62cd5f78512ce692b9504c9b5f26265afbf30c2db7673126a303"
         "bff65a26d5a8ab12ecfa0364932ea3dcd1c28cc1eba666b0cec15eabc6034c4f"
         "127eb860e41d2f09"},
        {KeySet::FLAT16A,
         "2b02bc015b1228c00159358ed4e85aeee8d32eaca75cd143102db7673126a303"
         "bff65a26d5a8ab120800026462000000f0fa0364932ea3dcd1c28cc1eba666b0"
         "10000264620374626c00000000000000d2c15eabc6034c4f127eb860e41d2f09"
         "10000264620374626c02706b00000000"},
    };
    Key const key{"db", "tbl", "pk"};
    for (const Case& c : cases) {
        Writer w(c.ver, 4);
        size_t const added = w.ks.append(key.data(4, XELT_KEY_EXCLUSIVE));
        Bytes const  set   = w.gather();

        std::vector<Bytes> const recs = records(set, c.ver);
        ASSERT_EQ(3u, recs.size()) << c.ver;
        size_t total = 0;
        for (size_t i = 0; i < 3; ++i) {
            // Only the last part carries the type of the key. The branches db and db/tbl are
            // written as shared, prefix 0, while pk gets the exclusive prefix 2 of write set
            // version 4.
            int const prefix = i == 2 ? 2 : 0;
            EXPECT_EQ(hex(expected_record(key.parts(), i, c.ver, prefix, 8)), hex(recs[i]))
                << "version " << c.ver << " record " << i;
            total += recs[i].size();
        }
        // append() returns the record bytes it added, without the header of the set.
        EXPECT_EQ(total, added);
        EXPECT_EQ(std::string(c.golden), hex(set)) << "version " << c.ver;
    }
}

// Each step appends one key and expects that many new records (FLAT16: 16 bytes each).
TEST(KeySetOut, StoresOnlyWhatIsNotCovered)
{
    // The records field counts what this one step adds, not the running total.
    struct Step {
        Key             key;
        xelt_key_type_t type;
        size_t          records;
    };
    const xelt_key_type_t SH = XELT_KEY_SHARED, SS = XELT_KEY_SEMI, EX = XELT_KEY_EXCLUSIVE;
    // A key adds a record for each leading part not yet covered. After A/B/C shared, A/B exclusive
    // adds one record: A is covered, but B was only shared. Once A is exclusive, nothing below it
    // is stored, so A/B adds none. Steps with an unrelated X in between make sure that an earlier
    // key is found even when it is not the previous one. A key without parts adds nothing.
    struct Case {
        const char*       name;
        int               ws_ver;
        std::vector<Step> steps;
    } const cases[] = {
        {"same key twice", 4, {{{"A", "B"}, EX, 2}, {{"A", "B"}, EX, 0}}},
        {"shorter shared after longer", 4, {{{"A", "B", "C"}, SH, 3}, {{"A", "B"}, SH, 0}}},
        {"shorter exclusive after longer",
         4,
         {{{"A", "B", "C"}, SH, 3},
          {{"A", "B"}, EX, 1},
          {{"X"}, SH, 1},
          {{"A", "B"}, EX, 0},
          {{"A", "B"}, SS, 0}}},
        {"branch under an exclusive key",
         4,
         {{{"A"}, EX, 1}, {{"A", "B"}, SH, 0}, {{"A", "B"}, EX, 0}}},
        {"siblings share branches",
         4,
         {{{"A", "B", "C"}, SH, 3},
          {{"A", "B", "D"}, SH, 1},
          {{"X", "Y"}, SH, 2},
          {{"A", "B", "E"}, SH, 1}}},
        {"weaker after stronger",
         4,
         {{{"A", "B"}, EX, 2}, {{"A", "B"}, SS, 0}, {{"A", "B"}, SH, 0}}},
        {"stronger after weaker",
         4,
         {{{"A", "B"}, SH, 2},
          {{"X"}, SH, 1},
          {{"A", "B"}, SS, 1},
          {{"A", "B"}, EX, 1},
          {{"A", "B"}, EX, 0}}},
        {"stronger after weaker, consecutive", 4, {{{"A", "B"}, SH, 2}, {{"A", "B"}, EX, 1}}},
        {"no parts", 4, {{{}, EX, 0}, {{"A"}, SH, 1}, {{}, SH, 0}}},
        {"version 3: semi is exclusive", 3, {{{"A", "B"}, SS, 2}, {{"A", "B"}, EX, 0}}},
        {"equal bytes, other lengths", 4, {{{"AB", "C"}, SH, 2}, {{"A", "BC"}, SH, 2}}},
    };
    for (const Case& c : cases) {
        // A fresh writer for each case keeps coverage from one case out of the next; within a case
        // the steps share it on purpose.
        Writer w(KeySet::FLAT16, c.ws_ver);
        size_t expected_total = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(s.records * 16, w.ks.append(s.key.data(c.ws_ver, s.type)))
                << c.name << ", step " << i;
            expected_total += s.records;
        }
        // The count covers superseded records too, since a stronger record is added beside the
        // weaker one and does not replace it.
        EXPECT_EQ(int(expected_total), w.ks.count()) << c.name;
    }
}

TEST(KeySetOut, OneExclusivePartPerWriteSetVersion)
{
    for (int ws_ver : {3, 4}) {
        Writer w(KeySet::FLAT8, ws_ver);
        Key const key{"k"};
        ASSERT_EQ(8u, w.ks.append(key.data(ws_ver, XELT_KEY_EXCLUSIVE)));
        Bytes const set = w.gather();
        KeySetIn    in(KeySet::FLAT8, set.data(), set.size(), true);
        KeySet::KeyPart const kp = in.next();
        // The stored prefix differs, 1 under version 3 and 2 under version 4, yet both read back
        // as exclusive when decoded with the version they were written for.
        EXPECT_EQ(ws_ver == 4 ? 2 : 1, kp.prefix());
        EXPECT_EQ(XELT_KEY_EXCLUSIVE, kp.xelt_type(ws_ver));
    }
}

TEST(KeySetOut, ShorterKeyWithStrongerTypeIsFoundAgain)
{
    // After A/B/C, A/B exclusive re-adds B with the stronger prefix; the index then
    // finds that record for B, whatever key came in between.
    Writer w(KeySet::FLAT16, 4);
    Key const abc{"A", "B", "C"}, ab{"A", "B"}, x{"X"};
    w.ks.append(abc.data(4, XELT_KEY_SHARED));
    EXPECT_EQ(16u, w.ks.append(ab.data(4, XELT_KEY_EXCLUSIVE)));
    w.ks.append(x.data(4, XELT_KEY_SHARED));
    EXPECT_EQ(0u, w.ks.append(ab.data(4, XELT_KEY_EXCLUSIVE)));
    // The longer key adds nothing now: its parts are already stored, and the exclusive A/B also
    // covers whatever lies below it.
    EXPECT_EQ(0u, w.ks.append(abc.data(4, XELT_KEY_SHARED)));

    std::vector<Bytes> const recs = records(w.gather(), KeySet::FLAT16);
    // The stored order is A, B, C, exclusive B, X, which puts the two B records at index 1 and 3.
    ASSERT_EQ(5u, recs.size());
    // The weaker B stays in the set; the stronger one follows it.
    EXPECT_EQ(hex(expected_record(abc.parts(), 1, 3, 0, 8)), hex(recs[1]));
    EXPECT_EQ(hex(expected_record(abc.parts(), 1, 3, 2, 8)), hex(recs[3]));
}

TEST(KeySetOut, ManyKeysOverflowTheFirstSlots)
{
    Writer                   w(KeySet::FLAT16A, 4);
    std::vector<std::string> names;
    // All names are built before the first append. The keys are passed without copying, so the
    // strings must stay in place through both passes, and growing the vector later could move
    // them.
    for (int i = 0; i < 500; ++i) names.push_back("row" + std::to_string(i));
    for (int pass = 0; pass < 2; ++pass) {
        size_t total = 0;
        for (const std::string& n : names) {
            xelt_buf_t const part{n.data(), n.size()};
            // Never consecutive duplicates: the index alone must find them.
            total += w.ks.append(KeyData(4, &part, 1, XELT_KEY_EXCLUSIVE, false));
        }
        // The second pass repeats the same 500 keys in the same order, so a single failed lookup
        // would make its total non-zero.
        if (pass == 0) {
            EXPECT_GT(total, 0u);
        } else {
            EXPECT_EQ(0u, total);
        }
    }
    // Each name is a key of one part, so 500 names give 500 index entries and 500 records, and the
    // repeated pass changes neither number.
    EXPECT_EQ(500u, w.ks.indexed());
    EXPECT_EQ(500, w.ks.count());
}

TEST(KeySetOut, CopiedPartsDoNotReferToTheCaller)
{
    Writer w(KeySet::FLAT16A, 4);
    {
        std::unique_ptr<std::string> a(new std::string("branch")), b(new std::string("leaf1"));
        xelt_buf_t const parts[] = {{a->data(), a->size()}, {b->data(), b->size()}};
        // Both annotations round up to 16: "branch" needs 2 + 7 = 9 bytes, and adding "leaf1"
        // makes 15. Each record is then 16 hash bytes plus 16. The last argument of KeyData asks
        // for the copy this test depends on.
        EXPECT_EQ(2 * (16 + 16u), w.ks.append(KeyData(4, parts, 2, XELT_KEY_SHARED, true)));
    } // the caller's bytes are gone; the writer compares against its own copies
    Key const next{"branch", "leaf2"};
    // Only leaf2 is new. Recognising "branch" as already stored has to work after the strings of
    // the first key were freed.
    EXPECT_EQ(16 + 16u, w.ks.append(next.data(4, XELT_KEY_SHARED)));
}

TEST(KeySetOut, AnnotationLimits)
{
    // A part longer than 255 bytes keeps 255.
    {
        std::string const long_part(300, 'x');
        Key const         key{long_part};
        Writer            w(KeySet::FLAT8A, 4);
        w.ks.append(key.data(4, XELT_KEY_SHARED));
        std::vector<Bytes> const recs = records(w.gather(), KeySet::FLAT8A);
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ(8u + 264, recs[0].size()); // 2 + 1 + 255 rounded up to 8
        // Offset 10 is the length byte of the part: 8 hash bytes, then the two-byte annotation
        // size. The text follows from offset 11.
        EXPECT_EQ(255, recs[0][10]);
        EXPECT_EQ(std::string(255, 'x'), std::string(recs[0].begin() + 11, recs[0].begin() + 266));
    }
    // Twenty parts of 255 bytes exceed the 4080-byte store: 15 whole parts, then 237
    // bytes of the 16th, nothing of the rest.
    {
        std::string const        part(255, 'p');
        std::vector<xelt_buf_t>  parts(20, xelt_buf_t{part.data(), part.size()});
        std::vector<ov::byte_t>  buf(4080, 0xEE);
        size_t const             annt =
            KeySet::KeyPart::store_annotation(parts.data(), 20, buf.data(), 4080, 8);
        ASSERT_EQ(4080u, annt);
        // The parts start after the two size bytes. Fifteen whole parts take 15 * 256 = 3840 bytes
        // and end at 3842; one length byte and 237 bytes of text then fill the store to exactly
        // 4080.
        size_t off = 2;
        for (int i = 0; i < 15; ++i) {
            EXPECT_EQ(255, buf[off]);
            off += 256;
        }
        EXPECT_EQ(237, buf[off]);
        EXPECT_EQ(4080u, off + 1 + 237);

        Writer w(KeySet::FLAT16A, 4);
        w.ks.append(KeyData(4, parts.data(), 20, XELT_KEY_SHARED, false));
        std::vector<Bytes> const recs = records(w.gather(), KeySet::FLAT16A);
        // The limit applies to the annotation alone: parts that no longer fit in it still get
        // their own records, so all twenty are stored.
        ASSERT_EQ(20u, recs.size());
        EXPECT_EQ(16u + 4080, recs.back().size());
    }
    // Record lengths follow the record set's alignment.
    for (ov::RecordSet::Version rsv : {ov::RecordSet::VER1, ov::RecordSet::VER2}) {
        Writer    w(KeySet::FLAT16A, 4, rsv);
        Key const key{"a", "bcd", "efghijk"};
        w.ks.append(key.data(4, XELT_KEY_SHARED));
        std::vector<Bytes> const recs = records(w.gather(), KeySet::FLAT16A);
        ASSERT_EQ(3u, recs.size());
        size_t const align = rsv == ov::RecordSet::VER2 ? 8 : 1;
        // The padding shows in the first record, whose annotation is 2 + 2 = 4 bytes unpadded and
        // 8 padded. The other two need 8 and 16 bytes, which are multiples of 8 already.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(hex(expected_record(key.parts(), i, 4, 0, align)), hex(recs[i]));
            if (align == 8) {
                EXPECT_EQ(0u, recs[i].size() % 8);
            }
        }
        if (align == 1) {
            EXPECT_EQ(16u + 2 + 2 + 4 + 8, recs[2].size());
        }
    }
}

TEST(KeySetOut, RefusedConfigurations)
{
    // EMPTY is a valid version name but not one a set can be written in, so the constructor itself
    // throws.
    expect_error(
        [] {
            KeySetOut ks(nullptr, 0, ov::Allocator::BASE_NAME_DEFAULT, KeySet::EMPTY,
                         ov::RecordSet::VER2, 4);
        },
        EINVAL, "Unsupported KeySet version: 0");
    // An unknown write set version passes construction and is refused when the first key needs a
    // prefix. The count of 0 afterwards shows that the failed append left no record behind.
    Writer    w(KeySet::FLAT16, 5);
    Key const key{"a"};
    expect_error([&] { w.ks.append(key.data(5, XELT_KEY_EXCLUSIVE)); }, EINVAL,
                 "Internal program error: xelt key type: 2, writeset version: 5");
    EXPECT_EQ(0, w.ks.count());
}

// A record of version ver over parts, as the writer builds it.
Bytes record_of(int ver, const std::vector<std::string>& parts)
{
    // The parts list must not be empty, because the index of the last part is its size minus one.
    return expected_record(parts, parts.size() - 1, ver, 0, 8);
}

TEST(KeySetIn, ShortRecordsAreRefusedBeforeTheyAreRead)
{
    for (int ver = 1; ver <= 4; ++ver) {
        Bytes const  rec   = record_of(ver, {"abc", "defgh"});
        size_t const hsize = ver <= 2 ? 8 : 16;
        for (size_t n = 1; n < rec.size(); ++n) {
            // Exactly n bytes, so that any read past them is caught by the sanitizer.
            std::vector<ov::byte_t> const buf(rec.begin(), rec.begin() + long(n));
            // The expected length grows with what can be read so far: first the hash bytes, then
            // the annotation size field, then the whole record. In version 2 this record has 8 +
            // 16 = 24 bytes, so 5 bytes report 8, 9 bytes report 10 and 12 bytes report 24.
            size_t expected = hsize;
            if (n >= hsize && (ver == 2 || ver == 4)) {
                expected = n < hsize + 2 ? hsize + 2 : rec.size();
            }
            expect_error([&] { KeySet::KeyPart(buf.data(), buf.size()); }, EINVAL,
                         "Buffer too short: expected " + std::to_string(expected) + ", got " +
                             std::to_string(n));
        }
        KeySet::KeyPart const kp(rec.data(), rec.size());
        EXPECT_EQ(rec.size(), kp.serial_size());
        EXPECT_EQ(KeySet::Version(ver), kp.version());
    }
    // With no bytes at all not even the version can be read, so the message asks for 1 byte and
    // the null pointer is not followed.
    expect_error([] { KeySet::KeyPart(nullptr, 0); }, EINVAL,
                 "Buffer too short: expected 1, got 0");
}

TEST(KeySetIn, UndefinedVersionBitsAndAnnotationSizes)
{
    // Three version bits can hold 0 to 7, and only 1 to 4 are defined for a record. The 64-byte
    // buffer is long enough that the length cannot be the reason for the refusal.
    for (int ver : {0, 5, 6, 7}) {
        Bytes rec(64, 0);
        rec[0] = uint8_t(ver << 2);
        expect_error([&] { KeySet::KeyPart(rec.data(), rec.size()); }, EINVAL,
                     "Unsupported KeySet version: " + std::to_string(ver));
    }
    // The size field includes its own two bytes, so 0 and 1 cannot occur in a well-formed record.
    // It sits at bytes 8 and 9, right after the short hash.
    for (uint8_t annt : {0, 1}) {
        Bytes rec = record_of(2, {"a"});
        rec[8]    = annt;
        rec[9]    = 0;
        expect_error([&] { KeySet::KeyPart(rec.data(), rec.size()); }, EINVAL,
                     "annotation size " + std::to_string(annt));
    }
}

TEST(KeySetIn, RecordRunningPastTheSet)
{
    // A FLAT16A record claiming a 100-byte annotation in a set that holds 20 bytes.
    Bytes rec = record_of(4, {"abc"});
    rec.resize(20);
    rec[16] = 100;
    rec[17] = 0;
    // The generic record set takes the bytes as they are, which KeySetOut would not produce. Its
    // checksum is computed over the altered record, so the set opens normally and next() has to
    // notice that 16 + 100 = 116 bytes do not fit.
    ov::RecordSetOut<KeySet::KeyPart> rs(nullptr, 0, ov::Allocator::BASE_NAME_DEFAULT,
                                         ov::RecordSet::CHECK_MMH128, ov::RecordSet::VER2);
    rs.append(rec.data(), ssize_t(rec.size()), true, true);
    GatherVector out;
    rs.gather(out);
    Bytes const set = ws_test::flatten(out);
    KeySetIn    in(KeySet::FLAT16A, set.data(), set.size(), true);
    expect_error([&] { in.next(); }, EINVAL, "Buffer too short: expected 116, got ");
}

TEST(KeySetIn, EveryDamagedByteIsRefused)
{
    Writer    w(KeySet::FLAT16A, 4);
    Key const k1{"db", "t", "1"}, k2{"db", "t", "2"};
    w.ks.append(k1.data(4, XELT_KEY_EXCLUSIVE));
    w.ks.append(k2.data(4, XELT_KEY_EXCLUSIVE));
    Bytes const set = w.gather();
    // The unchanged set must read first, otherwise the refusals below would prove nothing about
    // the flipped bit.
    ASSERT_NO_THROW(records(set, KeySet::FLAT16A));

    size_t const hsize = 8; // short form: 4 bytes of size and count, 4 of hash
    for (size_t i = 0; i < set.size(); ++i) {
        Bytes bad = set;
        bad[i] ^= 0x01;
        // A flipped bit in the header is reported as a protocol error, while one anywhere after it
        // shows up as a checksum mismatch. Both come from the constructor, before any record is
        // handed out.
        if (i < hsize) {
            expect_error([&] { KeySetIn in(KeySet::FLAT16A, bad.data(), bad.size(), true); },
                         EPROTO, "RecordSet");
        } else {
            expect_error([&] { KeySetIn in(KeySet::FLAT16A, bad.data(), bad.size(), true); },
                         EINVAL, "RecordSet checksum does not match");
        }
    }
}

TEST(KeySetPrint, HexAndEscapedText)
{
    Key const key{"db", "t\nx", std::string("\x01\x02", 2)};
    Writer    w(KeySet::FLAT16A, 4);
    w.ks.append(key.data(4, XELT_KEY_EXCLUSIVE));
    std::vector<Bytes> const recs = records(w.gather(), KeySet::FLAT16A);
    ASSERT_EQ(3u, recs.size());

    std::ostringstream os;
    KeySet::KeyPart const kp(recs[2].data(), recs[2].size());
    os << kp;
    std::string const text = os.str();
    // 2 + 3 + 4 + 3 = 12 bytes, 4 zero bytes of fill: four empty parts at the end.
    std::string const h = hex(recs[2].data(), 16);
    // The hash prints in groups of four bytes, which is eight hex digits each, separated by
    // blanks.
    std::string const dump = h.substr(0, 8) + " " + h.substr(8, 8) + " " + h.substr(16, 8) + " " +
                             h.substr(24, 8);
    // A printable byte shows as the character and a dot, another byte as two hex digits, so the
    // middle part prints as "t.0ax.". Slashes separate the parts.
    EXPECT_EQ("(2,FLAT16A)" + dump + "=d.b./t.0ax./0102////", text);

    // A length byte claiming more than the annotation holds is cut at its end.
    Bytes rec(8, 0x55);
    rec[0] = uint8_t(KeySet::FLAT8A << 2);
    // Size 6 leaves four bytes after the size field: the length byte 200 and three bytes of text.
    // Printing stops after those three.
    rec.insert(rec.end(), {6, 0, 200, 'a', 'b', 'c'});
    std::ostringstream os2;
    os2 << KeySet::KeyPart(rec.data(), rec.size());
    EXPECT_EQ("(0,FLAT8A)08555555 55555555=616263", os2.str()); // a short last part: hex

    std::ostringstream os3;
    // A default key has no bytes behind it, so only the prefix and version are printed, with no
    // hash and no annotation.
    os3 << KeySet::KeyPart();
    EXPECT_EQ("(0,EMPTY)", os3.str());
}

TEST(KeySetMatch, HashBitsOnly)
{
    Bytes const a16 = record_of(3, {"x"});
    Bytes       a16_other_prefix = a16;
    // This changes only the prefix bits of the first byte, so the hash and the match must stay the
    // same.
    a16_other_prefix[0] |= 2;
    Bytes a16_low_bytes = a16;
    // Byte 12 lies beyond the 8 bytes a short record keeps, so the change is visible to a 16-byte
    // comparison and not to an 8-byte one.
    a16_low_bytes[12] ^= 1;
    Bytes a8(a16.begin(), a16.begin() + 8);
    // The short record is the same hash cut to 8 bytes; its version bits are set to 1 while the
    // three hash bits of the first byte are kept.
    a8[0] = uint8_t((a8[0] & 0xE0) | (1 << 2));

    KeySet::KeyPart const k16(a16.data(), a16.size()), p16(a16_other_prefix.data(), 16),
        l16(a16_low_bytes.data(), 16), k8(a8.data(), a8.size());
    EXPECT_TRUE(k16.matches(p16));
    EXPECT_EQ(k16.hash(), p16.hash());
    EXPECT_FALSE(k16.matches(l16));
    EXPECT_TRUE(k8.matches(l16)); // compared on the 8 bytes both keep
    EXPECT_TRUE(k16.matches(k8));

    // An empty key has no hash to compare, so matching throws and does not return false. The
    // message gives the two versions, 0 and 3.
    expect_error([&] { KeySet::KeyPart().matches(k16); }, EINVAL,
                 "Attempt to match against an empty key (0,3)");
}

} // namespace
