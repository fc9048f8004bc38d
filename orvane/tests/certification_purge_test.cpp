// Certification's commit tracking and purge: the triggers, the safe-to-discard seqno,
// cache releases through the service thread, the initial position, parameters,
// statistics and tear-down.

#include "certification.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_pfs.hpp"
#include "pfs_test_callback.hpp"
#include "support/cert_test_util.hpp"

using cert_test::Harness;
using cert_test::KeyDesc;
using cert_test::TrxDesc;
using cert_test::ex;
using cert_test::sh;
using orvane::Certification;
using orvane::CertificationInspector;
using orvane::TrxHandle;
using trx_test::HandlePtr;

namespace {

// The defaults matter to the outcome: a write set from source 1 that meets a key of source 1
// passes and depends on it, while tests that want a conflict pass source 2. Version 4 fits a
// certification that runs version 4.
TrxDesc desc(xelt_seqno_t seqno, xelt_seqno_t last_seen, std::vector<KeyDesc> keys,
             uint8_t source = 1, int version = 4)
{
    TrxDesc s;
    s.version   = version;
    s.source    = source;
    s.seqno     = seqno;
    s.last_seen = last_seen;
    s.keys      = std::move(keys);
    return s;
}

// The names differ in their number, prefix0 up to prefix(n-1), so n keys add n to the key count,
// with no repeats.
std::vector<KeyDesc> many_keys(const std::string& prefix, int n)
{
    std::vector<KeyDesc> v;
    for (int i = 0; i < n; ++i) v.push_back(ex(prefix + std::to_string(i)));
    return v;
}

// ------------------------------------------------------------------------- triggers

TEST(CertificationPurge, TransactionCountTrigger)
{
    Harness h;
    auto    cert = h.cert();
    CertificationInspector insp(*cert);
    std::vector<HandlePtr> trxs;

    // Each transaction is committed before the next is appended, so just one is pending at a time.
    // Commits 1 to 127 stay below the trigger and return -1; the 128th returns its own last-seen
    // seqno, 128 - 1 = 127.
    for (xelt_seqno_t s = 1; s <= 128; ++s) {
        trxs.push_back(h.make(desc(s, s - 1, {ex("k" + std::to_string(s))})));
        ASSERT_EQ(Certification::TEST_OK, cert->append_trx(trxs.back().get()));
        xelt_seqno_t const ret = cert->set_trx_committed(trxs.back().get());
        if (s < 128) {
            ASSERT_EQ(-1, ret) << s;
        } else {
            EXPECT_EQ(127, ret) << "the last-seen seqno of the only one pending";
        }
    }
    // Asking for a purge sets all three counters back to zero at once. Nothing has been purged
    // here, so they measure the work since the last request, not what the index still holds.
    EXPECT_EQ(0u, insp.trx_count());
    EXPECT_EQ(0u, insp.key_count());
    EXPECT_EQ(0u, insp.byte_count());
}

TEST(CertificationPurge, KeyCountTrigger)
{
    Harness h;
    auto    cert = h.cert();
    CertificationInspector insp(*cert);

    // The counts are chosen to stop exactly at the limit: 512 + 512 = 1024 does not trigger, and
    // the single key of c makes it 1025. Three transactions are far from the count of 128, so the
    // keys alone decide.
    HandlePtr a = h.make(desc(1, 0, many_keys("a", 512)));
    HandlePtr b = h.make(desc(2, 0, many_keys("b", 512)));
    HandlePtr c = h.make(desc(3, 2, many_keys("c", 1)));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(b.get()));
    EXPECT_EQ(1024u, insp.key_count());
    EXPECT_EQ(-1, cert->set_trx_committed(a.get())) << "1024 keys are not more than 1024";
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(c.get()));
    // With b gone, c is the oldest pending. Its last-seen seqno is 2, and the answer is one less,
    // 1, because c still needs what follows that.
    EXPECT_EQ(1, cert->set_trx_committed(b.get()));
    EXPECT_EQ(0u, insp.key_count());
    EXPECT_EQ(0u, insp.trx_count());
}

// Failing and non-storing tests count their bytes and nothing else.
TEST(CertificationPurge, ByteCountTrigger)
{
    Harness h;
    auto    cert = h.cert();
    CertificationInspector insp(*cert);

    HandlePtr a = h.make(desc(1, 0, {ex("k")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    // Another source writes the same key without having seen seqno 1 (its last-seen is 0), which
    // is a conflict.
    HandlePtr fail = h.make(desc(2, 0, {ex("k")}, 2));
    ASSERT_EQ(Certification::TEST_FAILED, cert->append_trx(fail.get()));
    EXPECT_EQ(1u, insp.key_count());
    EXPECT_EQ(1u, insp.trx_count());
    EXPECT_EQ(a->size() + fail->size(), insp.byte_count());
    // The commit of a failed write set asks for no purge here; the byte total checked above stays
    // in place for the loop below.
    EXPECT_EQ(-1, cert->set_trx_committed(fail.get()));

    TrxDesc big = desc(3, 2, {ex("big")});
    big.data_size = 1 << 20;
    HandlePtr large = h.make(big);
    size_t    bytes = insp.byte_count();
    while (bytes <= Certification::BYTES_THRESHOLD) {
        // Passing false tests without storing, so the same handle can be certified again and
        // again. Each round adds its size to the byte count, which reaches the threshold without
        // that much memory being held.
        ASSERT_EQ(Certification::TEST_OK, cert->test(large.get(), false));
        bytes += large->size();
        ASSERT_EQ(bytes, insp.byte_count());
    }
    EXPECT_EQ(1u, insp.trx_count());
    // The commit of a leaves nothing pending, so its own last-seen seqno 0 comes back. Had the
    // non-storing tests of large been tracked as pending, their last-seen 2 would have given 2 - 1
    // = 1.
    EXPECT_EQ(0, cert->set_trx_committed(a.get()));
    EXPECT_EQ(0u, insp.byte_count());
}

// While the cache holds more page files than it may keep, every commit asks for a purge
// and the counters go on counting.
TEST(CertificationPurge, CachePageLimits)
{
    // Either limit is tried alone, with values that two pages of this test respect and a third one
    // exceeds.
    const std::pair<const char*, const char*> limits[] = {
        {"trovel.keep_pages_count", "2"},
        {"trovel.keep_pages_size", "150000"},
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.first);
        // A ring of 1K cannot take a buffer of 40000 bytes, so each allocation below has to go to
        // a page file.
        Harness h({{"trovel.size", "1K"}, {limit.first, limit.second}});
        auto    cert = h.cert();
        CertificationInspector  insp(*cert);
        trovel::TrovelInspector cache(h.cache());

        std::vector<HandlePtr> trxs;
        // The lambda returns a value, so it must use EXPECT: a gtest ASSERT returns without one
        // and would not compile here.
        auto commit_next = [&](xelt_seqno_t s) {
            trxs.push_back(h.make(desc(s, s - 1, {ex("k" + std::to_string(s))})));
            EXPECT_EQ(Certification::TEST_OK, cert->append_trx(trxs.back().get()));
            return cert->set_trx_committed(trxs.back().get());
        };

        std::vector<void*> held;
        for (int i = 0; i < 2; ++i) held.push_back(h.cache().malloc(40000));
        ASSERT_EQ(2u, cache.ps().total_pages());
        EXPECT_EQ(-1, commit_next(1)) << "at the limit, not above it";

        held.push_back(h.cache().malloc(40000));
        ASSERT_EQ(3u, cache.ps().total_pages());
        // The third page puts the cache above its limit, so each commit returns the last-seen
        // seqno of the only one pending: 1, 2 and 3 for seqnos 2, 3 and 4.
        for (xelt_seqno_t s = 2; s <= 4; ++s) EXPECT_EQ(s - 1, commit_next(s));
        // The count includes seqno 1, committed before the limit was passed. Unlike the count, key
        // and byte triggers, a request made for the cache's sake does not reset the counters.
        EXPECT_EQ(4u, insp.trx_count());
        EXPECT_EQ(4u, insp.key_count());

        for (void* p : held) h.cache().free(p);
    }
}

// ------------------------------------------------------------------ safe to discard

TEST(CertificationPurge, SafeToDiscardFollowsTheOldestPending)
{
    Harness h;
    auto    cert = h.cert(4, 40);
    CertificationInspector insp(*cert);

    HandlePtr t1 = h.make(desc(46, 41, {ex("a")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t1.get()));
    // While something is pending, the value is the smallest pending last-seen seqno less one: 41 -
    // 1 = 40.
    EXPECT_EQ(40, insp.safe_to_discard());
    (void)cert->set_trx_committed(t1.get());
    EXPECT_EQ(41, insp.safe_to_discard()) << "the last-seen seqno itself, not one less";
    // The request for 1000 is cut down to 41, and the return value tells the caller how far the
    // purge really went.
    EXPECT_EQ(41, cert->purge_trxs_upto(1000, false));
    EXPECT_EQ(41, insp.safe_to_discard());

    HandlePtr t2 = h.make(desc(47, 41, {ex("b")}));
    HandlePtr t3 = h.make(desc(48, 45, {ex("c")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t2.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t3.get()));
    // The value can go down again: t2 was certified with last-seen 41, so it falls from 41 to 40.
    // Callers must not take it as growing steadily.
    EXPECT_EQ(40, insp.safe_to_discard());
    (void)cert->set_trx_committed(t2.get());
    // Now t3 alone is pending, so 45 - 1 = 44; once it commits as well, the value is 45 itself.
    EXPECT_EQ(44, insp.safe_to_discard());
    (void)cert->set_trx_committed(t3.get());
    EXPECT_EQ(45, insp.safe_to_discard());
}

// One transaction left uncommitted in the middle holds the purge back, even for committed ones
// next to it. The clamp is checked on the map, the index, the reference counts and, at last, the
// cache.
TEST(CertificationPurge, PurgeIsClampedAndReleasesTheCache)
{
    Harness h;
    auto    cert = h.cert();
    CertificationInspector  insp(*cert);
    trovel::TrovelInspector cache(h.cache());

    std::vector<HandlePtr> trxs;
    for (xelt_seqno_t s = 1; s <= 95; ++s) {
        trxs.push_back(h.make(desc(s, s - 1, {ex("k" + std::to_string(s % 7)), sh("t")}), true));
        ASSERT_EQ(Certification::TEST_OK, cert->append_trx(trxs.back().get()));
    }
    // Seqno 91 stays pending with last-seen 90, so safe-to-discard is 90 - 1 = 89 although all the
    // others have committed.
    for (auto& t : trxs) {
        if (t->global_seqno() != 91) (void)cert->set_trx_committed(t.get());
    }

    orv_testing::LogCapture cap;
    EXPECT_EQ(89, cert->purge_trxs_upto(100, true));
    // Seqno 90 is committed but lies above the clamp, so it stays too, as do 92 to 95.
    EXPECT_EQ((std::vector<xelt_seqno_t>{90, 91, 92, 93, 94, 95}), insp.trx_map());
    // Because the clamp stops short of 91, the purge never meets an uncommitted transaction and
    // has nothing to warn about.
    EXPECT_FALSE(cap.contains("trx not committed"));
    EXPECT_FALSE(cap.contains("Missing key"));
    // The transactions left hold the index alone: six row keys and the shared table key.
    EXPECT_EQ(7u, insp.ng_index().size());
    // Index i holds seqno i + 1, so these are seqnos 1 to 89. The purge has dropped
    // certification's own reference and only the test's is left.
    for (size_t i = 0; i < 89; ++i) EXPECT_EQ(1, trxs[i]->refcnt());

    // The release is carried out by the service thread. Without this flush the next check could
    // run before it.
    h.thd().flush();
    EXPECT_EQ(89, cache.seqno_released());
}

// A failed transaction leaves the map without touching the index; the explicit record
// of stored keys (not the dependency) decides, so a passing write set with dependency
// -1 has its keys removed as well.
TEST(CertificationPurge, KeysOfPurgedTransactions)
{
    Harness h;
    // Starting at position -1 makes seqno 0 the first one, and its dependency can then be -1, the
    // value that must not be mistaken for "no keys stored".
    auto    cert = h.cert(4, -1);
    CertificationInspector insp(*cert);

    HandlePtr first = h.make(desc(0, -1, {ex("first")}));
    HandlePtr a     = h.make(desc(1, 0, {ex("k")}));
    // The conflict is on "k", which source 1 wrote at seqno 1. The key "other" is free, yet it
    // must not enter the index either, since the whole write set failed.
    HandlePtr fail  = h.make(desc(2, 0, {ex("k"), ex("other")}, 2));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(first.get()));
    EXPECT_EQ(-1, first->depends_seqno());
    EXPECT_TRUE(insp.keys_stored(0));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(a.get()));
    ASSERT_EQ(Certification::TEST_FAILED, cert->append_trx(fail.get()));
    EXPECT_FALSE(insp.keys_stored(2));
    for (TrxHandle* t : {first.get(), a.get(), fail.get()}) (void)cert->set_trx_committed(t);

    // Taken before the purge, to show that removing seqno 0 leaves the entry of "k" as it was.
    auto const k_entry = insp.slots(*a, 0);
    orv_testing::LogCapture cap;
    EXPECT_EQ(0, cert->purge_trxs_upto(0, false));
    EXPECT_EQ(1u, insp.ng_index().size()) << "the entry of seqno 0 went with it";
    // The failed seqno 2 has its place in the map like a passing one; it just has no keys to
    // remove.
    EXPECT_EQ((std::vector<xelt_seqno_t>{1, 2}), insp.trx_map());

    EXPECT_EQ(k_entry, insp.slots(*a, 0));

    // The failed one is never read again: its buffer may be gone by then.
    HandlePtr b = h.make(desc(3, 2, {ex("x")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(b.get()));
    (void)cert->set_trx_committed(b.get());
    // The buffer is overwritten before the purge that covers seqno 2. If the purge went by the
    // keys in that write set, it would now work on garbage.
    h.scribble(*fail);
    EXPECT_EQ(2, cert->purge_trxs_upto(5, false)) << "clamped to safe-to-discard";
    EXPECT_EQ(std::vector<xelt_seqno_t>{3}, insp.trx_map());
    // The key "x" is held by seqno 3 in the last slot alone, so purging 1 and 2 did not disturb
    // it.
    EXPECT_EQ((std::array<int64_t, 3>{{CertificationInspector::NONE, CertificationInspector::NONE, 3}}),
              insp.slots(*b, 0));
    EXPECT_EQ(1u, insp.ng_index().size());
    EXPECT_FALSE(cap.contains("Missing key"));
}

// ------------------------------------------------------------ commit tracking faults

TEST(CertificationCommit, SecondCommitOfOneHandleIsIgnored)
{
    Harness h;
    auto    cert = h.cert();
    CertificationInspector insp(*cert);

    HandlePtr t1 = h.make(desc(1, 0, {ex("a")}));
    HandlePtr t2 = h.make(desc(2, 0, {ex("b")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t1.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t2.get()));
    // The set keeps last-seen seqnos, not handles, and may hold equal ones. Both transactions have
    // 0 here, so a second erase for t1 would silently take away the element of t2.
    EXPECT_EQ((std::vector<xelt_seqno_t>{0, 0}), insp.deps());

    orv_testing::LogCapture cap;
    (void)cert->set_trx_committed(t1.get());
    (void)cert->set_trx_committed(t1.get());
    EXPECT_EQ(1u, cap.count(OV_LOG_WARN, "trx committed twice"));
    EXPECT_EQ(std::vector<xelt_seqno_t>{0}, insp.deps()) << "t2's element stays";
    // The remaining element 0 gives 0 - 1 = -1. If the repeated commit had removed it, nothing
    // would be pending and the purge could run ahead of t2.
    EXPECT_EQ(-1, insp.safe_to_discard());

    // A certified handle this certification never saw: nothing to erase.
    HandlePtr stranger = h.make(desc(9, 5, {ex("z")}));
    // Marking the handle by hand skips append_trx, so its last-seen seqno 5 was never put in the
    // set.
    stranger->mark_certified();
    (void)cert->set_trx_committed(stranger.get());
    EXPECT_EQ(1u, cap.count(OV_LOG_WARN, "not found in deps set"));
    EXPECT_EQ(std::vector<xelt_seqno_t>{0}, insp.deps());
    // The missing element brings a warning only; the handle still ends up committed.
    EXPECT_TRUE(stranger->is_committed());
}

// The handle checked at every release of certification's mutex (while it is still
// held), and how often it was found not yet committed there.
std::atomic<const TrxHandle*> g_watched(nullptr);
// The callback is a plain function pointer and cannot carry state, so both values are global. They
// are atomic because other threads of the harness may unlock mutexes too.
std::atomic<int>              g_released_uncommitted(0);

void watching_callback(xelt_pfs_instr_type_t type, xelt_pfs_instr_ops_t op,
                       xelt_pfs_instr_tag_t tag, void** value, void** mutex_value,
                       const void* deadline)
{
    if (type == XELT_PFS_INSTR_TYPE_MUTEX && op == XELT_PFS_INSTR_OPS_UNLOCK &&
        tag == XELT_PFS_INSTR_TAG_CERT_MUTEX) {
        // The pointer is loaded once, so the null check and the use see the same handle even if
        // the test clears it meanwhile.
        const TrxHandle* const t = g_watched.load();
        if (t != nullptr && !t->is_committed()) ++g_released_uncommitted;
    }
    // Every event is passed on, so the regular test callback sees locks and unlocks in full and
    // its bookkeeping stays balanced.
    orv_testing::pfs_test_callback(type, op, tag, value, mutex_value, deadline);
}

// Once its element has left the deps set, a purge in another thread may reach the
// handle: it must already be marked committed when the mutex is released.
TEST(CertificationCommit, MarkedCommittedBeforeTheMutexIsReleased)
{
    // Declared before the harness and therefore destroyed after it: the watching callback stays
    // installed until certification is gone, and is replaced even if an ASSERT leaves the test
    // early.
    struct Restore {
        ~Restore() { orv_testing::install_pfs_test_callback(); }
    } restore;
    ov_conf_set_pfs_instr_callback(&watching_callback);

    Harness h;
    auto    cert = h.cert();
    HandlePtr t  = h.make(desc(1, 0, {ex("a")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t.get()));

    g_released_uncommitted = 0;
    // Watching starts after append_trx, because a mutex release there would rightly find the
    // handle uncommitted and be counted.
    g_watched              = t.get();
    (void)cert->set_trx_committed(t.get());
    // The handle t is destroyed before cert, whose tear-down may still release the mutex, so the
    // callback must not keep the pointer.
    g_watched = nullptr;
    EXPECT_TRUE(t->is_committed());
    EXPECT_EQ(0, g_released_uncommitted.load());
}

// ---------------------------------------------------------------- initial position

TEST(CertificationPosition, AssignInitialPosition)
{
    struct Case {
        const char*  name;
        xelt_seqno_t seqno;
        bool         backwards;
    };
    // Three write sets bring the position to 3 first, so 10, 3 and 1 lie ahead of it, on it and
    // behind it.
    const Case cases[] = {
        {"forward", 10, false},
        {"same", 3, false},
        {"backwards", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto    cert = h.cert();
        CertificationInspector insp(*cert);

        std::vector<HandlePtr> trxs;
        for (xelt_seqno_t s = 1; s <= 3; ++s) {
            // All three have last-seen 0, and the first is committed below, which leaves two equal
            // elements in the deps set.
            trxs.push_back(h.make(desc(s, 0, {ex("k" + std::to_string(s)), sh("t")})));
            ASSERT_EQ(Certification::TEST_OK, cert->append_trx(trxs.back().get()));
        }
        (void)cert->set_trx_committed(trxs[0].get());

        orv_testing::LogCapture cap;
        cert->assign_initial_position(c.seqno, 3);
        EXPECT_TRUE(insp.ng_index().empty());
        EXPECT_TRUE(insp.trx_map().empty());
        // Whichever way the position moves, the map gives up its references, also those of
        // uncommitted transactions.
        for (auto& t : trxs) EXPECT_EQ(1, t->refcnt());
        EXPECT_EQ(c.seqno, cert->position());
        EXPECT_EQ(c.backwards ? 1u : 0u,
                  cap.count(OV_LOG_WARN,
                              "moving position backwards: 3 -> " + std::to_string(c.seqno)));
        // Purged one by one unless moving back: the two uncommitted ones are named.
        EXPECT_EQ(c.backwards ? 0u : 2u,
                  cap.count(OV_LOG_WARN, "trx not committed in purge and discard"));
        EXPECT_EQ(1u, cap.count(OV_LOG_INFO,
                                  "Assign initial position for certification: " +
                                      std::to_string(c.seqno) + ", protocol version: 3"));
        // Pending commits stay tracked.
        EXPECT_EQ((std::vector<xelt_seqno_t>{0, 0}), insp.deps());

        // The new version applies; the first write sets depend on the position.
        HandlePtr v4 = h.make(desc(c.seqno + 1, c.seqno, {ex("k1")}));
        // Certification now runs version 3, so a version 4 write set fails for its version; the
        // emptied index holds no key to conflict with.
        EXPECT_EQ(Certification::TEST_FAILED, cert->append_trx(v4.get()));
        // The seqno is two past the position because the failed v4 used up the first one. Source 2
        // may write "k1", once written by source 1, since that entry is gone. In the forward case
        // v3 has seqno 12 and depends on 10.
        HandlePtr v3 = h.make(desc(c.seqno + 2, c.seqno, {ex("k1")}, 2, 3));
        EXPECT_EQ(Certification::TEST_OK, cert->append_trx(v3.get()));
        EXPECT_EQ(c.seqno, v3->depends_seqno());
    }
}

// A version that is refused must be refused before anything changes, hence the check that the
// position is still 5. The value -1 is no error: it sets the position and leaves certification
// without a version, so that every write set fails until one is assigned.
TEST(CertificationPosition, Versions)
{
    Harness h;
    auto    cert = h.cert(4, 5);
    for (int v : {0, 5, -2}) {
        ws_test::expect_error([&] { cert->assign_initial_position(100, v); }, ENOTRECOVERABLE,
                              "certification/trx version " + std::to_string(v) + " not supported");
        EXPECT_EQ(5, cert->position());
    }
    cert->assign_initial_position(7, -1);
    EXPECT_EQ(7, cert->position());
    HandlePtr t = h.make(desc(8, 7, {ex("k")}));
    EXPECT_EQ(Certification::TEST_FAILED, cert->append_trx(t.get())) << "no version yet";
}

// A lookup finds only what is in the map: seqno 1 has been purged and 3 was never appended, so
// both give null.
TEST(CertificationPosition, GetTrx)
{
    Harness h;
    auto    cert = h.cert();
    HandlePtr t1 = h.make(desc(1, 0, {ex("a")}));
    HandlePtr t2 = h.make(desc(2, 1, {ex("b")}));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t1.get()));
    ASSERT_EQ(Certification::TEST_OK, cert->append_trx(t2.get()));
    for (auto* t : {t1.get(), t2.get()}) (void)cert->set_trx_committed(t);
    EXPECT_EQ(1, cert->purge_trxs_upto(1, false));

    EXPECT_EQ(nullptr, cert->get_trx(1));
    EXPECT_EQ(nullptr, cert->get_trx(3));
    TrxHandle* const got = cert->get_trx(2);
    ASSERT_EQ(t2.get(), got);
    // Three references: the test's handle, the map's, and the one get_trx() took for its caller,
    // who has to give it back with unref().
    EXPECT_EQ(3, t2->refcnt());
    got->unref();
}

// ----------------------------------------------------------------------- parameters

TEST(CertificationParams, Registration)
{
    ov::Config conf;
    // Added before the registration, which must fill in defaults only where the key is missing.
    conf.add("cert.optimistic_pa", "no");
    Certification::register_params(conf);
    EXPECT_EQ("no", conf.get("cert.log_conflicts"));
    EXPECT_EQ("no", conf.get("cert.optimistic_pa")) << "an existing key keeps its value";
    EXPECT_TRUE(conf.has("cert.max_length"));
    // This key is registered so that it is known, but has no value until somebody sets one; has()
    // and is_set() tell the two apart.
    EXPECT_FALSE(conf.is_set("cert.max_length"));
    EXPECT_FALSE(conf.is_set("cert.length_check"));
}

// The rows run in order against one certification, so each starts from what the earlier ones left.
// A row that repeats the current setting in other words, "on" after "yes", changes the registry
// text but logs nothing, and the refused "maybe" leaves "on" standing.
TEST(CertificationParams, RunTimeChanges)
{
    struct Case {
        const char* key;
        const char* value;
        int         error;    // 0: taken; -1: ov::NotFound; else errno
        const char* info;     // INFO line expected, or null
        const char* registry; // the key's text afterwards, or null for "not ours"
    };
    const Case cases[] = {
        {"cert.log_conflicts", "yes", 0, "Enabled logging of certification conflicts.", "yes"},
        {"cert.log_conflicts", "on", 0, nullptr, "on"},
        {"cert.log_conflicts", "maybe", EINVAL, nullptr, "on"},
        {"cert.optimistic_pa", "no", 0, "Disabled \"optimistic\" parallel applying.", "no"},
        {"cert.optimistic_pa", "1", 0, "Enabled \"optimistic\" parallel applying.", "1"},
        {"cert.max_length", "1", -1, nullptr, nullptr},
        {"cert.length_check", "1", -1, nullptr, nullptr},
        {"trovel.size", "1M", -1, nullptr, nullptr},
    };
    Harness h;
    auto    cert = h.cert();
    CertificationInspector insp(*cert);

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Both switches are saved before the call, so a refused change can be shown to have
        // touched neither.
        bool const lc = insp.log_conflicts();
        bool const op = insp.optimistic_pa();
        orv_testing::LogCapture cap;
        if (c.error == 0) {
            cert->param_set(c.key, c.value);
        } else if (c.error < 0) {
            // NotFound says that the key is not one to change here at run time, which holds for
            // cert.max_length even though it is a registered parameter.
            EXPECT_THROW(cert->param_set(c.key, c.value), ov::NotFound);
        } else {
            ws_test::expect_error([&] { cert->param_set(c.key, c.value); }, c.error,
                                  std::string("Bad value '") + c.value +
                                      "' for boolean parameter '" + c.key + "'");
        }
        if (c.info) {
            EXPECT_EQ(1u, cap.count(OV_LOG_INFO, c.info));
        } else {
            EXPECT_TRUE(cap.lines().empty());
        }
        if (c.registry) {
            EXPECT_EQ(c.registry, h.conf().get(c.key));
        }
        if (c.error != 0) {
            EXPECT_EQ(lc, insp.log_conflicts());
            EXPECT_EQ(op, insp.optimistic_pa());
        }
    }
    EXPECT_TRUE(insp.log_conflicts());
    EXPECT_TRUE(insp.optimistic_pa());
    // The refused attempt to set cert.max_length to 1 has left the length alone.
    EXPECT_EQ(16384, insp.max_length());
}

// Parameters, statistics and lookups run beside certification in other threads.
TEST(CertificationParams, ConcurrentReaders)
{
    Harness h;
    auto    cert = h.cert();
    std::atomic<bool> stop(false);
    std::thread       other([&] {
        int i = 0;
        while (!stop.load()) {
            // The switch flips on each round, so certification meets both settings while it runs.
            cert->param_set(Certification::PARAM_OPTIMISTIC_PA, (++i % 2) ? "no" : "yes");
            double a, b;
            size_t s;
            cert->stats_get(a, b, s);
            EXPECT_GT(cert->bucket_count(), 0u);
            TrxHandle* const t = cert->get_trx(cert->position());
            // The newest transaction may be purged by the main thread at any moment. The reference
            // taken by get_trx() keeps the handle valid until this unref().
            if (t) t->unref();
        }
    });
    std::vector<HandlePtr> trxs;
    for (xelt_seqno_t s = 1; s <= 300; ++s) {
        trxs.push_back(h.make(desc(s, s - 1, {ex("k" + std::to_string(s % 13))})));
        ASSERT_EQ(Certification::TEST_OK, cert->append_trx(trxs.back().get()));
        xelt_seqno_t const p = cert->set_trx_committed(trxs.back().get());
        // A return of -1 means no purge is due. The transaction count alone asks for one at
        // commits 128 and 256, so purges really do run beside the reader.
        if (p >= 0) cert->purge_trxs_upto(p, true);
    }
    stop = true;
    // The thread uses cert and must have ended before cert is destroyed.
    other.join();
}

// ----------------------------------------------------------------------- statistics

TEST(CertificationStats, AveragesAndReset)
{
    Harness h;
    auto    cert = h.cert();

    HandlePtr a = h.make(desc(1, 0, {ex("a")}));
    HandlePtr b = h.make(desc(2, 0, {ex("a"), ex("b")}));       // depends on 1
    HandlePtr c = h.make(desc(3, 0, {ex("a")}, 2));             // fails
    HandlePtr d = h.make(desc(4, 1, {ex("c")}));                // depends on 0
    for (auto* t : {a.get(), b.get(), c.get(), d.get()}) (void)cert->append_trx(t);

    // The outputs start at -1, a value no average here can have, so one left unwritten would show.
    double interval = -1, dist = -1;
    size_t index = 0;
    cert->stats_get(interval, dist, index);
    // Passing: (1-0-1) + (2-0-1) + (4-1-1) = 3; distances 1 + 1 + 4 = 6; over 3.
    EXPECT_DOUBLE_EQ(1.0, interval);
    // The distance is the seqno less the dependency: 1 - 0, 2 - 1 and 4 - 0. The failed seqno 3 is
    // in neither average.
    EXPECT_DOUBLE_EQ(2.0, dist);
    // Three different keys are stored, "a", "b" and "c"; "a" counts once although two passing
    // write sets have it.
    EXPECT_EQ(3u, index);
    EXPECT_GT(cert->bucket_count(), 0u);

    cert->stats_reset();
    cert->stats_get(interval, dist, index);
    // With no samples since the reset the averages are zero, not a division by zero. The reported
    // index size is cleared as well, although nothing was purged.
    EXPECT_EQ(0.0, interval);
    EXPECT_EQ(0.0, dist);
    EXPECT_EQ(0u, index);
}

// ----------------------------------------------------------------------- tear-down

TEST(CertificationTearDown, ReleasesTheCacheUpToThePosition)
{
    Harness h;
    trovel::TrovelInspector cache(h.cache());
    // Declared outside the inner scope, so the handles outlive certification and their reference
    // counts can be read afterwards.
    std::vector<HandlePtr>  trxs;
    {
        auto cert = h.cert();
        for (xelt_seqno_t s = 1; s <= 5; ++s) {
            trxs.push_back(h.make(desc(s, s - 1, {ex("k")}), true));
            ASSERT_EQ(Certification::TEST_OK, cert->append_trx(trxs.back().get()));
        }
        (void)cert->set_trx_committed(trxs[0].get());
    }
    // The destructor waited for the service thread.
    EXPECT_EQ(5, cache.seqno_released());
    // Only seqno 1 was committed, yet tear-down let go of all five: pending commits hold back a
    // purge, but not the destructor.
    for (auto& t : trxs) EXPECT_EQ(1, t->refcnt());
}

} // namespace
