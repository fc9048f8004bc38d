// Certification of write sets of versions 3 and 4: the conflict rules, the dependency,
// the checks before the key test, preordered write sets, the length check and the
// determinism of verdicts across instances.

#include "certification.hpp"

#include <gtest/gtest.h>

#include "test_seed.hpp"

#include <cerrno>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "support/cert_test_util.hpp"

using cert_test::Harness;
using cert_test::KeyDesc;
using cert_test::TrxDesc;
using cert_test::ex;
using cert_test::sh;
using cert_test::ss;
using orvane::Certification;
using orvane::CertificationInspector;
using orvane::TrxHandle;
using trx_test::HandlePtr;

namespace {

// Builds the description that Harness::make() turns into a handle. Fields not set here, such as
// trx_id and preordered, keep their TrxDesc defaults; the preordered test sets them by hand.
TrxDesc desc(int version, uint8_t source, xelt_seqno_t seqno, xelt_seqno_t last_seen,
             std::vector<KeyDesc> keys, uint32_t flags = 0)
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

// Stands in the slot arrays for a slot that holds no reference.
const int64_t NONE = CertificationInspector::NONE;

// ------------------------------------------------------------------- conflict matrix

enum Outcome { NOTHING, DEPENDS, CONFLICT };
// Which of the two write sets of a combination carries F_ISOLATION: neither, the stored one or the
// tested one.
enum Isolation { TOI_NONE, TOI_EARLIER, TOI_LATER };

// A key as the later write set brings it. Slot and log name belong to the row because they depend
// on the version as well as on the type.
struct TestedKey {
    const char*     name;
    int             version;
    xelt_key_type_t type;
    int             slot;     // where a passing test stores it
    const char*     log_name; // its type in a conflict line
};
// The row order is that of kOtherUnseen. A semi key from a version 3 write set counts as
// exclusive: it lands in slot 2 and is logged as EX, while the same type in version 4 uses slot 1
// and SS.
const TestedKey kTested[] = {
    {"SH", 4, XELT_KEY_SHARED, 0, "SH"},
    {"SS v4", 4, XELT_KEY_SEMI, 1, "SS"},
    {"SS v3", 3, XELT_KEY_SEMI, 2, "EX"},
    {"EX", 4, XELT_KEY_EXCLUSIVE, 2, "EX"},
};

// The reference the earlier write set leaves behind. That write set is version 4 in each
// combination, so the type alone decides the slot.
struct StoredRef {
    const char*     name;
    xelt_key_type_t type;
    int             slot;
};
// The column order is that of kOtherUnseen; the test also relies on EX being index 2 when it works
// out the effect of an isolated earlier write set.
const StoredRef kStored[] = {
    {"SH", XELT_KEY_SHARED, 0},
    {"SS", XELT_KEY_SEMI, 1},
    {"EX", XELT_KEY_EXCLUSIVE, 2},
};

// Earlier write set from another node, not seen, neither an isolated action: rows the
// tested key, columns the stored reference.
const Outcome kOtherUnseen[4][3] = {
    {NOTHING, NOTHING, CONFLICT},
    {NOTHING, NOTHING, CONFLICT},
    {DEPENDS, CONFLICT, CONFLICT},
    {DEPENDS, CONFLICT, CONFLICT},
};

// Runs 4 tested keys, 3 stored references, 2 sources, 2 seen states and 3 isolation states, 144
// combinations. The expected outcome is derived from kOtherUnseen, then checked against verdict,
// dependency, range, index and log.
TEST(CertificationConflict, Matrix)
{
    Harness                h;
    orv_testing::LogCapture cap;

    for (int b = 0; b < 4; ++b) {
        for (int a = 0; a < 3; ++a) {
            for (bool const same : {false, true}) {
                for (bool const seen : {false, true}) {
                    for (Isolation const toi : {TOI_NONE, TOI_EARLIER, TOI_LATER}) {
                        const TestedKey& tk = kTested[b];
                        const StoredRef& sr = kStored[a];
                        std::ostringstream what;
                        what << tk.name << " after " << sr.name << (same ? " same" : " other")
                             << " source" << (seen ? " seen" : " unseen") << " toi " << toi;
                        SCOPED_TRACE(what.str());

                        Outcome out = kOtherUnseen[b][a];
                        // A conflict softens to a dependency if the earlier write set was seen or
                        // comes from the same source. The same source does not help against an
                        // isolated exclusive reference: EX after EX, same source, unseen, stays a
                        // conflict with TOI_EARLIER, while EX after SS becomes a dependency.
                        if (out == CONFLICT) {
                            bool const toi_ex = (toi == TOI_EARLIER && a == 2);
                            if (seen || (same && !toi_ex)) out = DEPENDS;
                        }
                        // Must come last, since it overrides whatever the matrix and the softening
                        // gave. NOTHING here means no conflict; the dependency is set apart below,
                        // as 2.
                        if (toi == TOI_LATER) out = NOTHING; // never fails, waits for all

                        // A new instance for each combination, so that seqnos can start at 1 again
                        // and no slot is left from the one before. Certification version 4 takes
                        // the version 3 rows too.
                        std::unique_ptr<Certification> cert = h.cert(4, 0);
                        CertificationInspector         insp(*cert);
                        cert->param_set(Certification::PARAM_LOG_CONFLICTS, "yes");

                        HandlePtr earlier = h.make(desc(4, 1, 1, 0, {KeyDesc{{"k"}, sr.type}},
                                                        toi == TOI_EARLIER ? uint32_t(TrxHandle::F_ISOLATION) : 0u));
                        // The filler sits between the two so that the dependencies can be told
                        // apart: waiting for the key's holder gives 1, waiting for everything
                        // before gives 2. Without it both would be 1.
                        HandlePtr filler  = h.make(desc(4, 3, 2, 1, {ex("other")}));
                        // Last seen 1 covers the earlier write set at seqno 1, last seen 0 does
                        // not. Source 2 is used by neither of the stored write sets.
                        HandlePtr later   = h.make(desc(tk.version, same ? 1 : 2, 3, seen ? 1 : 0,
                                                        {KeyDesc{{"k"}, tk.type}},
                                                        toi == TOI_LATER ? uint32_t(TrxHandle::F_ISOLATION) : 0u));
                        ASSERT_EQ(Certification::TEST_OK, cert->append_trx(earlier.get()));
                        ASSERT_EQ(Certification::TEST_OK, cert->append_trx(filler.get()));

                        auto const before = insp.ng_index();
                        // The capture outlives the combination, so older lines must go before
                        // conflict lines are counted.
                        cap.clear();
                        Certification::TestResult const res = cert->append_trx(later.get());

                        // Isolated: 3 - 1 = 2, all that came before. Nothing found: the lowest
                        // seqno in the map less one, 1 - 1 = 0. Dependency: the earlier write set,
                        // 1. Conflict: -1.
                        int64_t const want_dep = toi == TOI_LATER ? 2
                                                 : out == NOTHING ? 0
                                                 : out == DEPENDS ? 1
                                                                  : -1;
                        EXPECT_EQ(out == CONFLICT ? Certification::TEST_FAILED : Certification::TEST_OK, res);
                        EXPECT_EQ(want_dep, later->depends_seqno());
                        // Holds after a failed test too: certified means that the verdict is
                        // there, not that it was a pass.
                        EXPECT_TRUE(later->is_certified());
                        // The range in the write set header is the distance from the seqno back to
                        // the dependency: 3, 2 or 1 for dependencies 0, 1 and 2, and 0 for a
                        // failure.
                        EXPECT_EQ(out == CONFLICT ? 0 : 3 - want_dep, later->write_set_in().pa_range());

                        if (out == CONFLICT) {
                            EXPECT_EQ(before, insp.ng_index());
                            // Tested type first, stored type second: a version 3 semi key against
                            // a stored semi one must start with "EX-SS trx conflict for key ".
                            std::string const head = std::string(tk.log_name) + "-" +
                                                     sr.name + " trx conflict for key ";
                            size_t n = 0;
                            for (const auto& l : cap.lines()) {
                                if (l.second.find("trx conflict") != std::string::npos) {
                                    ++n;
                                    EXPECT_EQ(OV_LOG_INFO, l.first);
                                    // Position 0, not just a match somewhere: the line has to
                                    // begin with the pair of types.
                                    EXPECT_EQ(0u, l.second.find(head)) << l.second;
                                    EXPECT_NE(std::string::npos, l.second.find(" <---> "));
                                }
                            }
                            EXPECT_EQ(1u, n);
                        } else {
                            // The tested seqno is written second because both may share a slot. EX
                            // after EX, seen, leaves 3 in slot 2 and the 1 is gone; SH after SS
                            // keeps both, 3 in slot 0 and 1 in slot 1.
                            std::array<int64_t, 3> want{{NONE, NONE, NONE}};
                            want[size_t(sr.slot)] = 1;
                            want[size_t(tk.slot)] = 3;
                            EXPECT_EQ(want, insp.slots(*later, 0));
                            EXPECT_FALSE(cap.contains("trx conflict"));
                        }
                        // The entries of "k" and "other", whatever the verdict: a pass reuses the
                        // entry of "k" and a conflict adds none.
                        EXPECT_EQ(2u, insp.ng_index().size());
                    }
                }
            }
        }
    }
}

// Without "cert.log_conflicts" a conflict is silent.
TEST(CertificationConflict, SilentByDefault)
{
    Harness h;
    auto    cert = h.cert();
    HandlePtr a  = h.make(desc(4, 1, 1, 0, {ex("k")}));
    // Another source with last seen 0, so the conflict is certain; the failure asserted below
    // keeps the missing log line from passing for the wrong reason.
    HandlePtr b  = h.make(desc(4, 2, 2, 0, {ex("k")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    orv_testing::LogCapture cap;
    EXPECT_EQ(Certification::TEST_FAILED, cert->append_trx(b.get()));
    EXPECT_FALSE(cap.contains("trx conflict"));
}

// Several keys: the first conflicting one fails the test, and the keys that passed
// before it are taken back with the new entries of this test; entries that had
// references keep them.
TEST(CertificationConflict, FailureTakesBackNewEntriesOnly)
{
    Harness h;
    auto    cert = h.cert();
    CertificationInspector insp(*cert);

    HandlePtr a = h.make(desc(4, 1, 1, 0, {sh("x"), ex("k")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    auto const before = insp.ng_index();
    size_t const keys = insp.key_count();

    // "new1" has no entry yet, "x" passes as shared after shared, and "k" conflicts with the
    // unseen seqno 1. "new2" stands behind the conflict and must not show up in the index either.
    HandlePtr b = h.make(desc(4, 2, 2, 0, {ex("new1"), sh("x"), ex("k"), ex("new2")}));
    EXPECT_EQ(Certification::TEST_FAILED, cert->append_trx(b.get()));
    // Equality with the old index covers both halves: "new1" is gone, and the shared slot of "x"
    // names 1 again, not 2.
    EXPECT_EQ(before, insp.ng_index());
    EXPECT_EQ(keys, insp.key_count());
    EXPECT_EQ(-1, b->depends_seqno());
    // In the map all the same, without keys.
    EXPECT_EQ((std::vector<xelt_seqno_t>{1, 2}), insp.trx_map());
    EXPECT_FALSE(insp.keys_stored(2));
}

// test() without storing: only the tested bytes are counted, pass or fail.
TEST(CertificationConflict, TestWithoutStoringChangesOnlyBytes)
{
    Harness h;
    auto    cert = h.cert();
    CertificationInspector insp(*cert);

    HandlePtr a = h.make(desc(4, 1, 1, 0, {ex("k")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    auto const   index = insp.ng_index();
    size_t const bytes = insp.byte_count();

    // Both carry seqno 2, which is possible because neither enters the map. Last seen is the one
    // input that differs: 1 covers the holder of "k", 0 does not.
    HandlePtr pass = h.make(desc(4, 2, 2, 1, {ex("k"), ex("n")}));
    HandlePtr fail = h.make(desc(4, 2, 2, 0, {ex("k"), ex("n")}));
    // The false asks for a test without storing. The verdict and the dependency are still written
    // to the handle.
    EXPECT_EQ(Certification::TEST_OK, cert->test(pass.get(), false));
    EXPECT_EQ(1, pass->depends_seqno());
    EXPECT_EQ(Certification::TEST_FAILED, cert->test(fail.get(), false));
    EXPECT_EQ(-1, fail->depends_seqno());

    EXPECT_EQ(index, insp.ng_index());
    EXPECT_EQ(bytes + pass->size() + fail->size(), insp.byte_count());
    EXPECT_EQ(1u, insp.key_count());
    EXPECT_EQ(1u, insp.trx_count());
    EXPECT_EQ(std::vector<xelt_seqno_t>{1}, insp.trx_map());
    // test() alone does not mark the write set as certified, unlike append_trx(), which does so
    // even when the test fails.
    EXPECT_FALSE(pass->is_certified());
}

// A write set that stores a key part in two slots is named by both; a later one from
// the same node moves the key view to its own buffer, so purging the first leaves a
// valid entry.
TEST(CertificationConflict, SlotsTakenOverSurviveThePurgeOfTheEarlier)
{
    Harness h;
    auto    cert = h.cert();
    CertificationInspector insp(*cert);

    HandlePtr a = h.make(desc(4, 1, 1, 0, {sh("k")}));
    // Same source and same type, so this one replaces seqno 1 in the shared slot instead of
    // standing beside it.
    HandlePtr b = h.make(desc(4, 1, 2, 1, {sh("k")}));
    HandlePtr c = h.make(desc(4, 2, 3, 2, {ex("k")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(b.get()));
    EXPECT_EQ(0, b->depends_seqno()) << "shared after shared: nothing";
    EXPECT_EQ((std::array<int64_t, 3>{{2, NONE, NONE}}), insp.slots(*b, 0));

    // Both are committed before the purge, so no open write set holds it back. The purge then
    // takes seqno 1 and leaves 2 in the map.
    for (HandlePtr* t : {&a, &b}) (void)cert->set_trx_committed(t->get());
    EXPECT_EQ(1, cert->purge_trxs_upto(1, false));
    EXPECT_EQ(std::vector<xelt_seqno_t>{2}, insp.trx_map());
    // The buffer of the purged write set is spoiled on purpose: the lookup that follows can
    // succeed only if the entry of "k" reads its key bytes from the second write set.
    h.scribble(*a);
    EXPECT_EQ((std::array<int64_t, 3>{{2, NONE, NONE}}), insp.slots(*b, 0));

    // Last seen is 2, yet the shared reference still yields a dependency. The exclusive seqno goes
    // to slot 2 and the shared 2 stays in slot 0.
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(c.get()));
    EXPECT_EQ(2, c->depends_seqno()) << "exclusive after shared: always a dependency";
    EXPECT_EQ((std::array<int64_t, 3>{{2, NONE, 3}}), insp.slots(*c, 0));
}

// ------------------------------------------------------------------------ dependency

TEST(CertificationDependency, InitialDependencyAndPaUnsafe)
{
    Harness h;
    auto    cert = h.cert();

    // Empty map: everything before it.
    HandlePtr a = h.make(desc(4, 1, 1, 0, {ex("a")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    EXPECT_EQ(0, a->depends_seqno());

    // Unrelated keys: the lowest seqno in the map less one.
    HandlePtr b = h.make(desc(4, 2, 2, 1, {ex("b")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(b.get()));
    EXPECT_EQ(0, b->depends_seqno());

    // Parallel-unsafe: waits for everything before it ...
    HandlePtr c = h.make(desc(4, 2, 3, 1, {ex("c")}, TrxHandle::F_PA_UNSAFE));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(c.get()));
    EXPECT_EQ(2, c->depends_seqno());

    // ... and every later passing write set waits for it.
    HandlePtr d = h.make(desc(4, 1, 4, 1, {ex("d")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(d.get()));
    EXPECT_EQ(3, d->depends_seqno());
    HandlePtr e = h.make(desc(4, 1, 5, 1, {}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(e.get()));
    EXPECT_EQ(3, e->depends_seqno()) << "no keys at all: passes, still after the unsafe one";

    // A failing parallel-unsafe write set does not become the barrier.
    HandlePtr f = h.make(desc(4, 2, 6, 1, {ex("d")}, TrxHandle::F_PA_UNSAFE));
    EXPECT_EQ(Certification::TEST_FAILED, cert->append_trx(f.get()));
    // The barrier is still 3. Had the failed write set taken its place, this dependency would be
    // 6.
    HandlePtr g = h.make(desc(4, 1, 7, 1, {ex("g")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(g.get()));
    EXPECT_EQ(3, g->depends_seqno());
}

// With the option off, last seen is a lower bound for the dependency, even when no key matches;
// with it on, unrelated write sets may go back to the start of the map.
TEST(CertificationDependency, OptimisticPaOffWaitsForLastSeen)
{
    Harness h;
    // Set before the instance is made, because the constructor reads its parameters from the
    // configuration.
    h.conf().set(Certification::PARAM_OPTIMISTIC_PA, "no");
    auto cert = h.cert();

    HandlePtr a = h.make(desc(4, 1, 1, 0, {ex("a")}));
    HandlePtr b = h.make(desc(4, 1, 2, 1, {ex("b")}));
    HandlePtr c = h.make(desc(4, 2, 3, 2, {ex("c")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(b.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(c.get()));
    EXPECT_EQ(1, b->depends_seqno());
    EXPECT_EQ(2, c->depends_seqno());

    // The option can be switched on a live instance. The next write set has last seen 3, but
    // depends on 1 - 1 = 0 again.
    cert->param_set(Certification::PARAM_OPTIMISTIC_PA, "yes");
    HandlePtr d = h.make(desc(4, 2, 4, 3, {ex("d")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(d.get()));
    EXPECT_EQ(0, d->depends_seqno());
}

TEST(CertificationDependency, PaRangeIsCapped)
{
    Harness h;
    auto    cert = h.cert();
    HandlePtr a  = h.make(desc(4, 1, 1, 0, {ex("a")}));
    // The jump to seqno 70000 gives a distance of 70000 with just two write sets. Last seen 69999
    // keeps the certification interval at 1, so the length limit plays no part.
    HandlePtr b  = h.make(desc(4, 1, 70000, 69999, {ex("b")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(b.get()));
    EXPECT_EQ(0, b->depends_seqno());
    // The header field has 16 bits, so the distance is capped at 65535 instead of wrapping to
    // 4464. The handle keeps the exact dependency, 0.
    EXPECT_EQ(65535, b->write_set_in().pa_range());
    EXPECT_EQ(70000, b->write_set_in().seqno());
}

// ------------------------------------------------------------- checks before the keys

TEST(CertificationChecks, ProtocolVersions)
{
    struct Case {
        int  cert_version;
        int  trx_version;
        bool pass;
    };
    // Certification version 4 accepts write sets of versions 3 and 4; in the other rows a write
    // set passes just with the version of the certification. With -1 the version 4 write set is
    // refused.
    const Case cases[] = {
        {4, 4, true}, {4, 3, true}, {4, 2, false}, {3, 3, true}, {3, 4, false},
        {2, 2, true}, {2, 1, false}, {2, 3, false}, {1, 1, true}, {-1, 4, false},
    };
    Harness h;
    for (const Case& c : cases) {
        SCOPED_TRACE("certification " + std::to_string(c.cert_version) + ", trx " +
                     std::to_string(c.trx_version));
        // Each case starts from an empty instance at position 0, so seqno 1 is free and its
        // dependency is 0 on a pass.
        auto cert = h.cert(c.cert_version, 0);
        HandlePtr t = h.make(desc(c.trx_version, 1, 1, 0, {ex("k")}));
        orv_testing::LogCapture cap;
        EXPECT_EQ(c.pass ? Certification::TEST_OK : Certification::TEST_FAILED,
                  cert->append_trx(t.get()));
        EXPECT_EQ(c.pass ? 0 : -1, t->depends_seqno());
        std::string const line = "trx protocol version: " + std::to_string(c.trx_version) +
                                 " does not match certification protocol version: " +
                                 std::to_string(c.cert_version);
        EXPECT_EQ(c.pass ? 0u : 1u, cap.count(OV_LOG_WARN, line));
        // A refused write set was never looked at: no bytes counted.
        if (!c.pass) {
            EXPECT_EQ(0u, CertificationInspector(*cert).byte_count());
        }
    }
}

TEST(CertificationChecks, CertificationInterval)
{
    Harness h;
    h.conf().set("cert.max_length", "10");
    auto cert = h.cert(4, 5);
    EXPECT_EQ(10, CertificationInspector(*cert).max_length());

    orv_testing::LogCapture cap;
    // The interval is seqno less last seen: 16 - 6 = 10 is just allowed, 17 - 6 = 11 is one too
    // many. The third has 18 - 4 = 14 and also lies below the initial position 5.
    HandlePtr at_limit = h.make(desc(4, 1, 16, 6, {ex("a")}));
    HandlePtr over     = h.make(desc(4, 1, 17, 6, {ex("b")}));
    HandlePtr below    = h.make(desc(4, 1, 18, 4, {ex("c")}));
    EXPECT_EQ(Certification::TEST_OK, cert->append_trx(at_limit.get()));
    EXPECT_EQ(Certification::TEST_FAILED, cert->append_trx(over.get()));
    EXPECT_EQ(1u, cap.count(OV_LOG_WARN, "exceeds the limit of 10"));
    EXPECT_TRUE(cap.contains("certification interval for trx source: "));

    // Below the initial position: refused whatever the interval; the old index is
    // empty, so no warning about it.
    cap.clear();
    EXPECT_EQ(Certification::TEST_FAILED, cert->append_trx(below.get()));
    EXPECT_EQ(0u, cap.count(OV_LOG_WARN, "last seen seqno below limit"));
    EXPECT_EQ(1u, cap.count(OV_LOG_WARN, "exceeds the limit of 10"));
}

TEST(CertificationChecks, ConfigurationAtConstruction)
{
    Harness h;
    {
        // A configuration without the certification parameters: a missing one is an error, not a
        // silent default.
        ov::Config bare;
        EXPECT_THROW({ Certification c(bare, h.thd(), h.cache()); }, ov::NotFound);
    }
    // A value that is no number must stop the construction too.
    h.conf().set("cert.length_check", "x7");
    EXPECT_THROW({ Certification c(h.conf(), h.thd(), h.cache()); }, ov::Exception);
}

TEST(CertificationChecks, DuplicateSeqnoIsFatal)
{
    Harness h;
    auto    cert = h.cert();
    CertificationInspector insp(*cert);
    HandlePtr a  = h.make(desc(4, 1, 1, 0, {ex("a")}));
    // Different source and key, same seqno. No key conflict can hide the clash in the map.
    HandlePtr a2 = h.make(desc(4, 2, 1, 0, {ex("b")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    auto const index = insp.ng_index();

    ws_test::expect_error([&] { (void)cert->append_trx(a2.get()); }, ENOTRECOVERABLE,
                          "duplicate trx entry source: ");
    // The refused handle is held by the test alone, while the stored one has a second reference
    // from the certification.
    EXPECT_EQ(1, a2->refcnt());
    EXPECT_EQ(2, a->refcnt());
    EXPECT_EQ(index, insp.ng_index());
    EXPECT_EQ(std::vector<xelt_seqno_t>{1}, insp.trx_map());
}

// A key part with the prefix that is never written: the reader's error reaches the
// caller and the key parts stored before it are taken back.
TEST(CertificationChecks, BadKeyPrefixLeavesNothingBehind)
{
    Harness h;
    auto    cert = h.cert();
    CertificationInspector insp(*cert);
    HandlePtr a = h.make(desc(4, 1, 1, 0, {ex("a")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    auto const index = insp.ng_index();

    // Three keys with different fates: "new" has no entry, "a" has one from seqno 1, and "bad" is
    // the one to be damaged.
    HandlePtr b = h.make(desc(4, 1, 2, 1, {ex("new"), ex("a"), ex("bad")}));
    const orvane::KeySetIn& ks = b->write_set_in().keyset();
    ks.rewind();
    orvane::KeySet::KeyPart last;
    // The reader only goes forward, so count() steps after the rewind end on the last key part,
    // that of "bad".
    for (int i = 0; i < ks.count(); ++i) last = ks.next();
    // Sets the two lowest bits of the first byte, so the prefix reads as 3, the number in the
    // expected message.
    const_cast<ov::byte_t*>(last.ptr())[0] |= 0x03;

    ws_test::expect_error([&] { (void)cert->append_trx(b.get()); }, EPROTO,
                          "Unsupported key prefix: 3");
    // The entry of "a" has to name seqno 1 again, besides "new" being gone.
    EXPECT_EQ(index, insp.ng_index());
    EXPECT_EQ(1, b->refcnt());
    EXPECT_EQ(-1, b->depends_seqno());
    EXPECT_EQ(std::vector<xelt_seqno_t>{1}, insp.trx_map());
    // The position has moved on to 2 although the write set is not in the map.
    EXPECT_EQ(2, cert->position());
}

// ------------------------------------------------------------------------ preordered

TEST(CertificationPreordered, DependencyFromTheStream)
{
    Harness h;
    auto    cert = h.cert(4, 10);

    // Last seen -1 lies below the initial position 10 and would fail an ordinary write set;
    // preordered ones pass all the same.
    TrxDesc s1 = desc(4, 7, 11, -1, {ex("k")});
    s1.trx_id     = 5;
    // Zero is a value like any other here and marks the write set as preordered, as the assertion
    // below checks.
    s1.preordered = 0;
    TrxDesc s2 = s1;
    s2.seqno      = 12;
    // The id before is 5, so 7 leaves out 6, and that makes the gap.
    s2.trx_id     = 7;
    s2.preordered = 1;
    HandlePtr p1 = h.make(s1);
    HandlePtr p2 = h.make(s2);
    ASSERT_TRUE(p1->preordered());
    // Read before the append, because for ordinary write sets certification sets this field
    // itself.
    uint16_t const range2 = p2->write_set_in().pa_range();

    orv_testing::LogCapture cap;
    EXPECT_EQ(Certification::TEST_OK, cert->append_trx(p1.get()));
    EXPECT_EQ(0u, cap.count(OV_LOG_WARN, "Gap in preordered stream"));
    EXPECT_EQ(Certification::TEST_OK, cert->append_trx(p2.get()));
    // Counted from the previous write set of the stream, seqno 11, with the range the write set
    // brought along: a range of 1 gives 11, a range of 2 gives 10.
    EXPECT_EQ(11 - range2 + 1, p2->depends_seqno());
    EXPECT_EQ(1u, cap.count(OV_LOG_WARN,
                              "Gap in preordered stream: source_id '07070707-0707-0707-0707-"
                              "070707070707', trx_id 7, previous id 5"));
    EXPECT_TRUE(CertificationInspector(*cert).ng_index().empty()) << "no index for these";
}

// ------------------------------------------------------------------------ length check

TEST(CertificationLength, TrimAtCheckedSeqnos)
{
    Harness h;
    h.conf().set("cert.max_length", "4");
    // Used as a bit mask on the seqno: 4, 8 and 12 give 0 and are checked, the ones between are
    // not.
    h.conf().set("cert.length_check", "3");
    auto cert = h.cert();
    CertificationInspector insp(*cert);

    std::vector<HandlePtr> trxs;
    auto append = [&](xelt_seqno_t s) {
        // Each write set has a key of its own and has seen its predecessor, so none fails and only
        // the length matters. The handle for seqno s is trxs[s - 1].
        trxs.push_back(h.make(desc(4, 1, s, s - 1, {ex("k" + std::to_string(s))})));
        ASSERT_EQ(Certification::TEST_OK, cert->append_trx(trxs.back().get()));
    };

    orv_testing::LogCapture cap;
    // At 4 the map holds 3, within the limit. At 8 it holds 7, over 4, so a trim at 8 - 4 = 4 is
    // tried.
    for (xelt_seqno_t s = 1; s <= 8; ++s) append(s);
    // At 8 the map held 7: nothing is committed, so the trim stops at -1.
    EXPECT_EQ(1u, cap.count(OV_LOG_WARN,
                              "Attempt to trim certification index at 4, above safe-to-discard: -1"));
    EXPECT_EQ(8u, insp.trx_map().size());

    for (auto& t : trxs) (void)cert->set_trx_committed(t.get());
    // Seqnos 1 to 8 could be dropped by now, but 9, 10 and 11 do not trigger a check.
    for (xelt_seqno_t s = 9; s <= 11; ++s) append(s);
    EXPECT_EQ(11u, insp.trx_map().size()) << "only seqnos masked to 0 are checked";
    // Indexes 8 to 10 are seqnos 9 to 11.
    for (size_t i = 8; i < 11; ++i) (void)cert->set_trx_committed(trxs[i].get());

    cap.clear();
    // The check at 12 finds 11 entries and trims at 12 - 4 = 8. With all of these committed it
    // goes through without a warning.
    append(12);
    EXPECT_FALSE(cap.contains("Attempt to trim"));
    EXPECT_EQ((std::vector<xelt_seqno_t>{9, 10, 11, 12}), insp.trx_map());
}

// ------------------------------------------------------------------------- determinism

struct StreamResult {
    // Verdicts and dependencies have one element per write set, at its index in the stream. Purges
    // has one per purge point, so its length depends on the run.
    std::vector<int>          verdicts;
    std::vector<xelt_seqno_t> depends;
    std::vector<xelt_seqno_t> purges;
};

// A scripted multi-node stream: random sources, keys, key types, last-seen seqnos,
// isolated and parallel-unsafe write sets; commits lag behind, each purge point
// returned is purged at once, as the group's commit cut would be.
std::vector<TrxDesc> make_stream(uint64_t seed, int cert_version, int n)
{
    // The standard fixes the output of this generator, and plain modulo is used instead of the
    // library's distributions, so a seed gives the same stream everywhere.
    std::mt19937_64      rng(seed);
    std::vector<TrxDesc> v;
    for (int i = 1; i <= n; ++i) {
        TrxDesc s;
        // Under version 4 about a quarter are version 3, which mixes both readings of a semi key.
        // Other versions draw no number here, so one seed gives different streams for different
        // versions.
        s.version   = cert_version == 4 ? (rng() % 4 == 0 ? 3 : 4) : cert_version;
        s.source    = uint8_t(1 + rng() % 4);
        s.seqno     = i;
        // Between 1 and 8 behind the seqno, never below 0: for i = 5 the result is 0 to 4. The
        // distance leaves recent write sets unseen, which conflicts need.
        s.last_seen = std::max<xelt_seqno_t>(0, i - 1 - xelt_seqno_t(rng() % 8));
        s.trx_id    = xelt_trx_id_t(i);
        if (rng() % 50 == 0) s.flags |= TrxHandle::F_ISOLATION;
        if (rng() % 40 == 0) s.flags |= TrxHandle::F_PA_UNSAFE;
        int const nkeys = int(rng() % 4);
        for (int k = 0; k < nkeys; ++k) {
            KeyDesc key;
            key.type = xelt_key_type_t(rng() % 3);
            // Three first parts and thirty second parts, so that keys repeat often. About a
            // quarter of the keys stop after the first part.
            key.parts.push_back("t" + std::to_string(rng() % 3));
            if (rng() % 4 != 0) key.parts.push_back("r" + std::to_string(rng() % 30));
            s.keys.push_back(key);
        }
        v.push_back(s);
    }
    return v;
}

// The parameter is the certification version.
class CertificationDeterminism : public ::testing::TestWithParam<int> {};

TEST_P(CertificationDeterminism, SameStreamSameVerdicts)
{
    int const      version = GetParam();
    orv_testing::TestSeed const seed;
    std::vector<TrxDesc> const stream = make_stream(seed, version, 1500);

    Harness h;
    std::unique_ptr<Certification> certs[2] = {h.cert(version, 0), h.cert(version, 0)};
    // Each instance gets handles of its own, since append_trx() writes the dependency and the
    // certified mark into the handle.
    std::vector<HandlePtr>         handles[2];
    StreamResult                   res[2];
    int const                      lag = 3;

    for (size_t i = 0; i < stream.size(); ++i) {
        for (int c = 0; c < 2; ++c) {
            handles[c].push_back(h.make(stream[i]));
            TrxHandle* const t = handles[c].back().get();
            Certification::TestResult const r = certs[c]->append_trx(t);
            res[c].verdicts.push_back(r);
            res[c].depends.push_back(t->depends_seqno());
            std::vector<TrxHandle*> commit;
            // A failed write set has nothing to apply and is committed at once.
            if (r == Certification::TEST_FAILED) commit.push_back(t);
            // A passing one is committed three steps later: at i = 3 it is index 0. The check of
            // the old verdict keeps a failed one from being committed twice, and the first
            // condition keeps i - lag from going below 0.
            if (i >= size_t(lag) && res[c].verdicts[i - lag] == Certification::TEST_OK) {
                commit.push_back(handles[c][i - lag].get());
            }
            for (TrxHandle* const done : commit) {
                xelt_seqno_t const p = certs[c]->set_trx_committed(done);
                // -1 means that this commit gave no purge point.
                if (p != -1) res[c].purges.push_back(certs[c]->purge_trxs_upto(p, true));
            }
        }
        // Compared inside the loop, so the run stops at the first write set where the instances
        // part.
        ASSERT_EQ(res[0].verdicts.back(), res[1].verdicts.back()) << "write set " << i + 1;
        ASSERT_EQ(res[0].depends.back(), res[1].depends.back()) << "write set " << i + 1;
    }
    EXPECT_EQ(res[0].purges, res[1].purges);
    // The last passing write sets are never committed, so the final states are compared with
    // entries still in them.
    EXPECT_EQ(CertificationInspector(*certs[0]).trx_map(), CertificationInspector(*certs[1]).trx_map());
    EXPECT_EQ(CertificationInspector(*certs[0]).ng_index(), CertificationInspector(*certs[1]).ng_index());
    EXPECT_EQ(CertificationInspector(*certs[0]).os_index(), CertificationInspector(*certs[1]).os_index());

    // The stream exercised both outcomes and the purge.
    size_t failed = 0;
    for (int v : res[0].verdicts) failed += (v == Certification::TEST_FAILED);
    EXPECT_GT(failed, 0u);
    EXPECT_LT(failed, stream.size());
    EXPECT_FALSE(res[0].purges.empty());
}

// 4 runs the mixed stream of versions 3 and 4 through the new index, 2 runs the old key format.
INSTANTIATE_TEST_SUITE_P(Versions, CertificationDeterminism, ::testing::Values(4, 2));

} // namespace
