// Certification of old-format keys (protocol versions 1 and 2): every prefix of a key
// is tested and stored; a shorter prefix conflicts only with a full key.

#include "certification.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "support/cert_test_util.hpp"

using cert_test::Harness;
using cert_test::KeyDesc;
using cert_test::TrxDesc;
using orvane::Certification;
using orvane::CertificationInspector;
using orvane::TrxHandle;
using trx_test::HandlePtr;

namespace {

// Stands in an index entry for a reference that is not held.
const int64_t NONE = CertificationInspector::NONE;

// Takes the parts of one key, from the first to the last; an empty list makes a key with no parts.
KeyDesc ex(std::vector<std::string> parts) { return KeyDesc{std::move(parts), XELT_KEY_EXCLUSIVE}; }
KeyDesc sh(std::vector<std::string> parts) { return KeyDesc{std::move(parts), XELT_KEY_SHARED}; }

// Source, flags and version come last because most tests here need just seqnos and keys. The
// default is version 2 from source 1.
TrxDesc desc(xelt_seqno_t seqno, xelt_seqno_t last_seen, std::vector<KeyDesc> keys,
             uint8_t source = 1, uint32_t flags = 0, int version = 2)
{
    TrxDesc s;
    s.version   = version;
    s.source    = source;
    s.seqno     = seqno;
    s.last_seen = last_seen;
    s.keys      = std::move(keys);
    s.flags     = flags;
    return s;
}

// The parts block of a key, as the old index keeps it.
std::string parts(const std::vector<std::string>& p)
{
    std::string s;
    // One length byte, then the bytes of the part: "a", "b" becomes 1, 'a', 1, 'b', four bytes.
    // The length has to fit in that one byte.
    for (const std::string& part : p) s += char(part.size()) + part;
    return s;
}

// Finds the entry of one parts block by a linear search over the inspector's copy of the index.
CertificationInspector::OSEntry entry(const std::vector<CertificationInspector::OSEntry>& index,
                                      const std::string& key)
{
    for (const auto& e : index) {
        if (std::get<0>(e) == key) return e;
    }
    // No write set here has seqno -2, so a check for a seqno fails on an absent key instead of
    // reading past the index.
    return CertificationInspector::OSEntry("<none>", -2, -2, -2, -2);
}

TEST(CertificationOldKeys, EveryPrefixIsStored)
{
    Harness h;
    auto    cert = h.cert(2, 0);
    CertificationInspector insp(*cert);

    // The first entry below is shared by both keys, so it holds an exclusive and a shared
    // reference. Neither is full there, as both keys go on.
    HandlePtr t = h.make(desc(1, 0, {ex({"a", "b"}), sh({"c"})}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t.get()));
    // (parts, exclusive, exclusive full, shared, shared full)
    std::vector<CertificationInspector::OSEntry> const want = {
        {"", 1, NONE, 1, NONE},
        {parts({"a"}), 1, NONE, NONE, NONE},
        {parts({"a", "b"}), 1, 1, NONE, NONE},
        {parts({"c"}), NONE, NONE, 1, 1},
    };
    EXPECT_EQ(want, insp.os_index());
    EXPECT_EQ(2u, insp.key_count()) << "keys, not prefixes";
    EXPECT_TRUE(insp.ng_index().empty());
}

TEST(CertificationOldKeys, ConflictsAndDependencies)
{
    struct Case {
        const char*          name;
        int                  version;
        std::vector<KeyDesc> first;
        std::vector<KeyDesc> second;
        bool                 same_source;
        bool                 seen;
        uint32_t             first_flags;
        uint32_t             second_flags;
        bool                 pass;
        // 0 when nothing was found, 1 for a dependency on the first write set, -1 for a failure.
        xelt_seqno_t         depends; // of the second
    };
    uint32_t const TOI = TrxHandle::F_ISOLATION;
    // Siblings a/b and a/c meet at the prefix a, which is full for neither, so they pass. With a
    // on one side it is full there and the other's prefix runs into it, in both orders. A key with
    // no parts is full at the root and so meets any key. An isolated first write set has to be
    // seen; the same source is not enough.
    const Case cases[] = {
        {"a/b then a/c", 2, {ex({"a", "b"})}, {ex({"a", "c"})}, false, false, 0, 0, true, 0},
        {"a then a/b", 2, {ex({"a"})}, {ex({"a", "b"})}, false, false, 0, 0, false, -1},
        {"a/b then a", 2, {ex({"a", "b"})}, {ex({"a"})}, false, false, 0, 0, false, -1},
        {"a then b", 2, {ex({"a"})}, {ex({"b"})}, false, false, 0, 0, true, 0},
        {"no parts then a", 2, {ex({})}, {ex({"a"})}, false, false, 0, 0, false, -1},
        {"a then no parts", 2, {ex({"a"})}, {ex({})}, false, false, 0, 0, false, -1},
        {"same source", 2, {ex({"a", "b"})}, {ex({"a", "b"})}, true, false, 0, 0, true, 1},
        {"seen", 2, {ex({"a", "b"})}, {ex({"a", "b"})}, false, true, 0, 0, true, 1},
        {"exclusive after shared", 2, {sh({"a", "b"})}, {ex({"a", "b"})}, false, false, 0, 0, true, 1},
        {"shared after shared", 2, {sh({"a", "b"})}, {sh({"a", "b"})}, false, false, 0, 0, true, 0},
        {"shared after exclusive", 2, {ex({"a", "b"})}, {sh({"a", "b"})}, false, false, 0, 0, false, -1},
        {"after isolated, same source", 2, {ex({"a"})}, {ex({"a"})}, true, false, TOI, 0, false, -1},
        {"after isolated, seen", 2, {ex({"a"})}, {ex({"a"})}, true, true, TOI, 0, true, 1},
        {"isolated never fails", 2, {ex({"a"})}, {ex({"a"})}, false, false, 0, TOI, true, 1},
        {"version 1 conflict", 1, {ex({"a"})}, {ex({"a"})}, false, false, 0, 0, false, -1},
        {"version 1 siblings", 1, {ex({"a", "b"})}, {ex({"a", "c"})}, false, false, 0, 0, true, 0},
    };

    Harness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new instance for each case, in the version of its write sets, so seqnos 1 and 2 are
        // free again.
        auto cert = h.cert(c.version, 0);
        CertificationInspector insp(*cert);
        cert->param_set(Certification::PARAM_LOG_CONFLICTS, "yes");

        HandlePtr first  = h.make(desc(1, 0, c.first, 1, c.first_flags, c.version));
        // Last seen 1 covers the first write set and 0 does not; the source is varied apart from
        // that.
        HandlePtr second = h.make(desc(2, c.seen ? 1 : 0, c.second, c.same_source ? 1 : 2,
                                       c.second_flags, c.version));
        ASSERT_EQ(Certification::TEST_OK, cert->append_trx(first.get()));
        auto const before = insp.os_index();

        orv_testing::LogCapture cap;
        EXPECT_EQ(c.pass ? Certification::TEST_OK : Certification::TEST_FAILED,
                  cert->append_trx(second.get()));
        EXPECT_EQ(c.depends, second->depends_seqno());
        if (c.pass) {
            const KeyDesc&   k = c.second[0];
            auto const       e = entry(insp.os_index(), parts(k.parts));
            // Only the full-key fields are looked at: element 4 for shared, element 2 for
            // exclusive. Each case has a single key in its second write set.
            int64_t const    held =
                k.type == XELT_KEY_SHARED ? std::get<4>(e) : std::get<2>(e);
            EXPECT_EQ(2, held) << "the full key names the second";
            EXPECT_FALSE(cap.contains("trx conflict"));
        } else {
            EXPECT_EQ(before, insp.os_index());
            // The failed write set gives up the records it made for its prefixes, not just the
            // index references.
            EXPECT_TRUE(second->cert_keys().empty());
            EXPECT_EQ(1u, cap.count(OV_LOG_INFO, "trx conflict for key "));
            EXPECT_TRUE(cap.contains(" <--X--> source: "));
        }
    }
}

// Keys a/b then a in one write set: the prefix a is recorded once, as a shorter prefix,
// and is not tested again as a full key.
TEST(CertificationOldKeys, PrefixRecordedOnce)
{
    Harness h;
    auto    cert = h.cert(2, 0);
    CertificationInspector insp(*cert);

    // Holds the prefix a without a full key there. A key a tested as full would conflict with it,
    // since the later write set has not seen seqno 1.
    HandlePtr t1 = h.make(desc(1, 0, {ex({"a", "z"})}, 1));
    HandlePtr t2 = h.make(desc(2, 0, {ex({"a", "b"}), ex({"a"})}, 2));
    HandlePtr t3 = h.make(desc(3, 0, {ex({"a", "c"})}, 3));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t1.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t2.get()));
    // The empty prefix, a and a/b; the second key adds no record.
    EXPECT_EQ(3u, t2->cert_keys().size());
    // The full field stays empty, and that is why a/c from the unseen third write set can pass
    // below.
    EXPECT_EQ(CertificationInspector::OSEntry(parts({"a"}), 2, NONE, NONE, NONE),
              entry(insp.os_index(), parts({"a"})));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t3.get()));
}

// Prefixes whose index entry carries other flags get records of their own; they go with
// the purge, and with the undo of a failed test.
TEST(CertificationOldKeys, RecordsOfTheirOwn)
{
    Harness h;
    auto    cert = h.cert(2, 0);
    CertificationInspector insp(*cert);

    HandlePtr t1 = h.make(desc(1, 0, {sh({"a", "b"})}, 1));
    // Has seen seqno 1, so it passes with a dependency. The entries were made by a shared key, so
    // its three prefixes, the empty one, a and a/b, each need a record of their own.
    HandlePtr t2 = h.make(desc(2, 1, {ex({"a", "b"})}, 2));
    // Has seen 1 but not 2, and therefore conflicts with the exclusive key of the second write
    // set.
    HandlePtr t3 = h.make(desc(3, 1, {ex({"a", "b"})}, 3));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t1.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t2.get()));
    EXPECT_EQ(1, t2->depends_seqno());
    EXPECT_EQ(3u, insp.own_records(*t2));
    EXPECT_EQ(3u, insp.os_index().size());

    auto const before = insp.os_index();
    ASSERT_EQ(Certification::TEST_FAILED, cert->append_trx(t3.get()));
    EXPECT_EQ(before, insp.os_index());
    EXPECT_TRUE(t3->cert_keys().empty());

    // The failed one is in the map too and has to be committed like the others.
    for (TrxHandle* t : {t1.get(), t2.get(), t3.get()}) (void)cert->set_trx_committed(t);
    orv_testing::LogCapture cap;
    EXPECT_EQ(1, cert->purge_trxs_upto(1, false));
    EXPECT_EQ(3u, insp.os_index().size()) << "t2 still names every prefix";
    // Element 3 is the shared reference: it went with seqno 1, while the entry itself stays for
    // seqno 2.
    EXPECT_EQ(NONE, std::get<3>(entry(insp.os_index(), "")));
    // The failed write set's buffer is spoiled: nothing in the index may still point into it.
    h.scribble(*t3);
    // Asked for 3, the purge stops at 1. It gets to 3 after a write set with last seen 3 has been
    // certified and committed, which is what the next one is for.
    EXPECT_EQ(1, cert->purge_trxs_upto(3, false));
    HandlePtr t4 = h.make(desc(4, 3, {ex({"q"})}, 1));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t4.get()));
    (void)cert->set_trx_committed(t4.get());
    EXPECT_EQ(3, cert->purge_trxs_upto(3, false));
    EXPECT_TRUE(t2->cert_keys().empty());
    // Both earlier keys are gone with their prefixes. What is left belongs to seqno 4: the empty
    // prefix and the full key q.
    EXPECT_EQ((std::vector<CertificationInspector::OSEntry>{{"", 4, NONE, NONE, NONE},
                                                            {parts({"q"}), 4, 4, NONE, NONE}}),
              insp.os_index());
    EXPECT_FALSE(cap.contains("Missing key"));
}

TEST(CertificationOldKeys, BackwardsPositionDropsRecords)
{
    Harness h;
    auto    cert = h.cert(2, 0);
    CertificationInspector insp(*cert);

    HandlePtr t1 = h.make(desc(1, 0, {sh({"a", "b"})}, 1));
    HandlePtr t2 = h.make(desc(2, 1, {ex({"a", "b"}), ex({"c"})}, 2));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t1.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t2.get()));
    // A precondition: without own records the test would not show that they are dropped.
    ASSERT_GT(insp.own_records(*t2), 0u);

    // Back from position 2 to 1. This empties the index and releases the write sets, so the
    // handle's count falls to the test's own reference.
    cert->assign_initial_position(1, 2);
    EXPECT_TRUE(insp.os_index().empty());
    EXPECT_TRUE(t1->cert_keys().empty());
    EXPECT_TRUE(t2->cert_keys().empty());
    EXPECT_EQ(1, t2->refcnt());
}

TEST(CertificationOldKeys, LastSeenBelowLimitWarnsWithAnOldIndex)
{
    Harness h;
    auto    cert = h.cert(2, 0);
    HandlePtr t1 = h.make(desc(1, 0, {ex({"a"})}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t1.get()));
    // The position is 1 already, so this does not go backwards; it makes 1 the lower limit for
    // last seen.
    cert->assign_initial_position(1, 2);

    // Last seen 1 is equal to the limit and passes; 0 in the next one is below it.
    HandlePtr t2 = h.make(desc(2, 1, {ex({"b"})}));
    HandlePtr t3 = h.make(desc(3, 0, {ex({"c"})}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t2.get()));
    orv_testing::LogCapture cap;
    EXPECT_EQ(Certification::TEST_FAILED, cert->append_trx(t3.get()));
    EXPECT_EQ(1u, cap.count(OV_LOG_WARN, "last seen seqno below limit for trx source: "));
}

// A parts block whose part length runs past it: the error reaches the caller and the
// prefixes stored before it are taken back.
TEST(CertificationOldKeys, MalformedKeyLeavesNothingBehind)
{
    Harness h;
    auto    cert = h.cert(2, 0);
    CertificationInspector insp(*cert);
    HandlePtr t1 = h.make(desc(1, 0, {ex({"x"})}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t1.get()));
    auto const before = insp.os_index();

    HandlePtr t2 = h.make(desc(2, 1, {ex({"n"}), ex({"a"})}));
    // Body: key block length (4); key "n": flags, length (2), 1, 'n'; key "a": the same.
    std::pair<const ov::byte_t*, size_t> const ws = t2->write_set_buffer();
    // Guards the layout worked out above: 4 + 5 bytes up to the second key, 3 for its flags and
    // length, so its part length is at 12 and 'a' at 13.
    ASSERT_EQ('a', ws.first[13]);
    // The part now claims 9 bytes: with its length byte that makes 10 in a block of 2, hence the
    // overflow by 8.
    const_cast<ov::byte_t*>(ws.first)[12] = 9;

    ws_test::expect_error([&] { (void)cert->append_trx(t2.get()); }, EINVAL,
                          "Keys buffer overflow by 8 bytes: 10/2");
    // The first key, "n", was well formed, so its prefixes too must leave no trace.
    EXPECT_EQ(before, insp.os_index());
    EXPECT_TRUE(t2->cert_keys().empty());
    EXPECT_EQ(1, t2->refcnt());
}

} // namespace
