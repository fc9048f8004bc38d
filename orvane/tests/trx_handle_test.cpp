// Transaction handle: pools and references, building and applying write sets of both
// formats, the old envelope, positions, flags and the printed form.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apply_exception.hpp"
#include "log_capture.hpp"
#include "ov_abort.h"
#include "ov_serialize.hpp"
#include "ov_uuid.hpp"
#include "support/trx_test_util.hpp"
#include "support/ws_test_util.hpp"
#include "trx_handle.hpp"

// Heap allocations while `counting` is set (this file replaces the allocators).
#include "heap_counter.hpp"
using orv_testing::allocations;
using orv_testing::counting;

namespace {

using orvane::TrxHandle;
using trx_test::Env;
using trx_test::HandlePtr;
using ws_test::Bytes;
using ws_test::expect_error;

// The tests see a pool's counters only through its printed form and search it for fragments such
// as "in use: 0,", so a change to the pool's output operator has to be followed here.
std::string pool_stats(const TrxHandle::LocalPool& pool)
{
    std::ostringstream os;
    os << pool;
    return os.str();
}

// Records what the apply and unordered callbacks receive.
struct Sink {
    std::vector<std::string> bufs;
    std::vector<uint32_t>    flags;
    // Borrowed: the address the callback was given, kept so that a test can compare it. It dangles
    // once the caller's metadata is gone, for instance after a call that passes a temporary.
    const xelt_trx_meta_t*   meta = nullptr;
    // Counted from 0. The default is the largest size_t, an index no test reaches, so a plain Sink
    // accepts every call.
    size_t                   fail_at = size_t(-1); // call index that fails

    static xelt_cb_status_t apply(void* ctx, const void* data, size_t size, uint32_t flags,
                                  const xelt_trx_meta_t* meta)
    {
        Sink* const s = static_cast<Sink*>(ctx);
        s->bufs.emplace_back(static_cast<const char*>(data), size);
        s->flags.push_back(flags);
        s->meta = meta;
        // This call's buffer is already stored, so its index is size() - 1: with fail_at = 0 the
        // first call gives 1 - 1 = 0 and fails. A failing call therefore still leaves its buffer
        // in bufs, and the tests count on that to tell how many calls were made.
        return s->bufs.size() - 1 == s->fail_at ? XELT_CB_FAILURE : XELT_CB_SUCCESS;
    }
    static xelt_cb_status_t unordered(void* ctx, const void* data, size_t size)
    {
        static_cast<Sink*>(ctx)->bufs.emplace_back(static_cast<const char*>(data), size);
        return XELT_CB_FAILURE; // ignored
    }
};

// Runs each row through three conversions: interface to handle, handle back to interface, and
// write-set header to handle. The four interface bits are adjacent (0xF) while the handle's four
// are not (0xC3), so a conversion has to move bits and cannot just mask them.
TEST(TrxHandleFlags, ConversionsBothWays)
{
    struct Case {
        uint32_t xelt;     // provider interface bits in
        uint32_t trx;      // handle flags
        uint32_t xelt_out; // back to the interface
    };
    const Case cases[] = {
        {0, 0, 0},
        {XELT_FLAG_COMMIT, TrxHandle::F_COMMIT, 1},
        {XELT_FLAG_ROLLBACK, TrxHandle::F_ROLLBACK, 2},
        {XELT_FLAG_ISOLATION, TrxHandle::F_ISOLATION, 4},
        {XELT_FLAG_PA_UNSAFE, TrxHandle::F_PA_UNSAFE, 8},
        {0xF, 0xC3, 0xF},
        {0xFFFFFFF0, 0, 0}, // unknown bits are dropped
        {0xFFFFFFFF, 0xC3, 0xF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrxHandle::xelt_flags_to_trx_flags(c.xelt), c.trx) << c.xelt;
        EXPECT_EQ(TrxHandle::trx_flags_to_xelt_flags(c.trx), c.xelt_out) << c.xelt;
        // The header's flag field has 16 bits and uses the interface's numbering, so the same
        // inputs serve after a cut: 0xFFFFFFF0 becomes 0xFFF0 and must still give 0, 0xFFFFFFFF
        // becomes 0xFFFF and must give 0xC3.
        EXPECT_EQ(TrxHandle::wsng_flags_to_trx_flags(uint16_t(c.xelt)), c.trx & 0xFF) << c.xelt;
    }
    // Handle-only flags never reach the server.
    EXPECT_EQ(TrxHandle::trx_flags_to_xelt_flags(TrxHandle::F_OOC | TrxHandle::F_MAC_HEADER |
                                                 TrxHandle::F_MAC_PAYLOAD |
                                                 TrxHandle::F_ANNOTATION |
                                                 TrxHandle::F_PREORDERED),
              0u);
}

TEST(TrxHandleCreate, LocalAndReceivedStartInTheirInitialState)
{
    Env env;
    EXPECT_EQ(TrxHandle::LOCAL_STORAGE_SIZE() % ov_page_size(), 0u);
    // One page if a page has at least 8192 bytes, otherwise as many whole pages as make up 8192:
    // 4096-byte pages give 2 * 4096 = 8192, 16384-byte pages give 16384.
    EXPECT_EQ(TrxHandle::LOCAL_STORAGE_SIZE(),
              ov_page_size() >= 8192 ? ov_page_size() : 8192 / ov_page_size() * ov_page_size());

    for (int ver : {2, 3, 4}) {
        HandlePtr l = env.local(ver, 77, XELT_CONN_ID_UNDEFINED, 0x42);
        EXPECT_TRUE(l->is_local());
        EXPECT_EQ(l->version(), ver);
        // Version 2 is the old envelope format and has no writer; versions 3 and 4 build their
        // write set through a WriteSetOut. The same split decides which accessors the other tests
        // may use on a local handle.
        EXPECT_EQ(l->new_version(), ver >= 3);
        EXPECT_EQ(l->has_write_set_out(), ver >= 3);
        // The last of the 16 UUID bytes, so a copy that stops short is noticed.
        EXPECT_EQ(l->source_id().data[15], 0x42);
        EXPECT_EQ(l->trx_id(), 77u);
        EXPECT_EQ(l->conn_id(), XELT_CONN_ID_UNDEFINED);
        // The bound is 1.5e18 ns, more than 47 years, which fits in 64 bits. A clock that counts
        // from system start stays far below it.
        EXPECT_GT(l->timestamp(), 1500000000LL * 1000000000LL); // wall clock, not monotonic
        EXPECT_EQ(l->refcnt(), 1);
        EXPECT_EQ(l->state(), TrxHandle::S_EXECUTING);
        EXPECT_EQ(l->write_set().version(), ver);
    }

    // A received handle gets no parameters: version, ids and positions stay undefined until
    // unserialize() and set_received() fill them.
    HandlePtr r = env.received();
    EXPECT_FALSE(r->is_local());
    EXPECT_FALSE(r->has_write_set_out());
    EXPECT_EQ(r->version(), -1);
    EXPECT_EQ(r->trx_id(), XELT_TRX_ID_UNDEFINED);
    EXPECT_EQ(r->conn_id(), XELT_CONN_ID_UNDEFINED);
    EXPECT_EQ(r->timestamp(), 0);
    EXPECT_EQ(r->refcnt(), 1);
    for (xelt_seqno_t s : {r->local_seqno(), r->global_seqno(), r->last_seen_seqno(),
                           r->depends_seqno()}) {
        EXPECT_EQ(s, -1);
    }
    EXPECT_EQ(r->vexa_handle(), -1);
    EXPECT_EQ(r->action(), nullptr);
    EXPECT_TRUE(r->write_set_collection().empty());
    EXPECT_FALSE(r->is_certified() || r->is_committed() || r->is_interim_committed() ||
                 r->exit_loop());
}

TEST(TrxHandleCreate, RefusedParametersLeaveNothingAllocated)
{
    Env env;
    // Building the Params objects does not check them. Both are refused only by New(), which is
    // why they can be set up outside expect_error.
    const TrxHandle::Params bad_version(".", 5, orvane::KeySet::FLAT16A);
    const TrxHandle::Params empty_keys(".", 4, orvane::KeySet::EMPTY);
    xelt_uuid_t const       src = trx_test::uuid(1);
    expect_error([&] { (void)TrxHandle::New(env.local_pool, bad_version, src, 1, 1); }, EPROTO,
                 "Unrecognized writeset version: 5");
    expect_error([&] { (void)TrxHandle::New(env.local_pool, empty_keys, src, 1, 1); }, EINVAL,
                 "Unsupported KeySet version");
    // The failed calls went through this pool, so a block that New() did not give back when it
    // threw would still be counted as in use.
    EXPECT_NE(pool_stats(env.local_pool).find("in use: 0,"), std::string::npos)
        << pool_stats(env.local_pool);

    // Blocks too small for a handle are refused before anything is built in them.
    TrxHandle::SlavePool tiny(16, 1, "tiny");
    expect_error([&] { (void)TrxHandle::New(tiny); }, EINVAL, "cannot hold a transaction handle");
}

TEST(TrxHandleRefs, LastUnrefInAnyThreadReturnsTheBlock)
{
    Env        env;
    // A raw pointer, because this test drops each reference by hand; a HandlePtr would call
    // unref() once more at the end of the scope. New() hands out the first reference and the two
    // ref() calls make three.
    TrxHandle* trx   = TrxHandle::New(env.local_pool, env.v4, trx_test::uuid(1), 1, 1);
    // Kept for the comparison at the end. By then the handle has been released and trx may no
    // longer be used, only its old address compared.
    void* const addr = trx;
    trx->ref();
    trx->ref();
    EXPECT_EQ(trx->refcnt(), 3);
    trx->unref();
    EXPECT_EQ(trx->refcnt(), 2);

    // Two threads race to drop the last two references: exactly one releases it.
    std::thread a([trx] { trx->unref(); });
    std::thread b([trx] { trx->unref(); });
    // Both threads must be finished before the pool is read, otherwise the last unref() could
    // still be under way.
    a.join();
    b.join();
    EXPECT_NE(pool_stats(env.local_pool).find("in use: 0, in pool: 1"), std::string::npos)
        << pool_stats(env.local_pool);

    // The block is reused.
    HandlePtr again(TrxHandle::New(env.local_pool, env.v4, trx_test::uuid(1), 1, 2));
    EXPECT_EQ(static_cast<void*>(again.get()), addr);
}

// Counts heap allocations over the whole life of a local handle, from New() to the last unref(),
// and expects no more than its mutex needs. Keys, data and gather list have to fit into the pooled
// block and the objects on the stack. Version 2 is left out because it has no writer to gather
// from.
TEST(TrxHandleLocal, SmallWriteSetNeedsNoHeapAllocation)
{
    Env env;
    for (int ver : {3, 4}) {
        // A block taken from an empty pool would come from the heap and spoil the count, so one
        // handle is made and dropped before counting begins.
        env.local(ver).reset(); // the next block is a pooled one

        // The server's instrumentation callback may allocate for the handle's mutex.
        allocations = 0;
        // A mutex with the handle's own instrumentation tag is built alone, to learn how many
        // allocations belong to it. That number is the allowance in the final comparison, whatever
        // the callback does.
        counting    = true;
        {
            ov::MutexWithPFS m(XELT_PFS_INSTR_TAG_TRX_HANDLE_MUTEX);
        }
        counting                = false;
        long const mutex_allocs = allocations;
        // The counter sees what it must see.
        allocations = 0;
        counting    = true;
        {
            std::vector<char> v(100);
            // The buffer escapes, so no compiler may elide the allocation.
            asm volatile("" : : "r"(v.data()) : "memory");
        }
        counting = false;
        // ASSERT, not EXPECT: if the counter missed this one vector, a count of zero further down
        // would prove nothing.
        ASSERT_EQ(allocations, 1);

        // Keys and row hold heap memory of their own, so they are built before counting is
        // switched on.
        ws_test::Key const keys[] = {{"db", "t1", "1"}, {"db", "t1", "2"}, {"db", "t2", "3"}};
        std::string const  row(200, 'r');
        allocations = 0;
        // The inner scope ends while counting is still on, so releasing the handle falls into the
        // measured part too. One piece of data is copied and the other only referenced, which
        // covers both ways of appending.
        counting    = true;
        {
            HandlePtr trx = env.local(ver);
            for (const ws_test::Key& k : keys) trx->append_key(k.data(ver, XELT_KEY_EXCLUSIVE));
            trx->append_data(row.data(), row.size(), XELT_DATA_ORDERED, true);
            trx->append_data(row.data(), row.size(), XELT_DATA_ORDERED, false);
            trx->set_flags(TrxHandle::F_COMMIT);
            orvane::WriteSetOut::GatherVector out;
            trx->write_set_out().gather(trx->source_id(), trx->conn_id(), trx->trx_id(), out);
            trx->set_last_seen_seqno(3);
        }
        counting = false;
        EXPECT_EQ(allocations, mutex_allocs) << "version " << ver;
    }
}

TEST(TrxHandleLocal, KeyOfAnotherVersionIsRefused)
{
    Env                env;
    ws_test::Key const k{"a"};
    for (int ver : {2, 3, 4}) {
        HandlePtr trx     = env.local(ver);
        // A neighbouring version that does exist: 2 is tried with a version 3 key, 3 with 4, and 4
        // with 3. The refusal is thus about the mismatch and not about an unknown version.
        int const other   = ver == 4 ? 3 : ver + 1;
        std::string const text = "key version '" + std::to_string(other) +
                                 "' does not match to trx version' " + std::to_string(ver) + "'";
        expect_error([&] { trx->append_key(k.data(other, XELT_KEY_EXCLUSIVE)); }, EINVAL, text);
        // The refused key must leave no trace. Version 2 collects keys in write_set(), the newer
        // versions in the writer's key set, so each is checked where its keys would be.
        if (ver == 2) {
            EXPECT_TRUE(trx->write_set().empty());
        } else {
            EXPECT_EQ(trx->write_set_out().keyset().count(), 0);
        }
    }
}

TEST(TrxHandleLocal, OnlyOrderedDataIsKept)
{
    Env         env;
    HandlePtr   v2 = env.local(2);
    HandlePtr   v4 = env.local(4);
    std::string d  = "xyz";
    // All three calls append the same 3 bytes, so the totals show what was kept: 3 bytes and one
    // record for the ordered call, where keeping all of them would give 9 bytes.
    for (xelt_data_type_t t : {XELT_DATA_UNORDERED, XELT_DATA_ANNOTATION, XELT_DATA_ORDERED}) {
        v2->append_data(d.data(), d.size(), t, true);
        v4->append_data(d.data(), d.size(), t, true);
    }
    EXPECT_EQ(v2->write_set().get_data().size(), 3u);
    EXPECT_EQ(v4->write_set_out().dataset().count(), 1);
    EXPECT_EQ(v4->write_set_out().unrdset().count(), 0);
    EXPECT_EQ(v4->write_set_out().anntset(), nullptr);
}

TEST(TrxHandleLocal, FlagsAndLastSeenReachTheWriterHeader)
{
    Env       env;
    HandlePtr trx = env.local(4);
    // Three of these flags have a place in the write-set header and F_PREORDERED has none: flags()
    // returns all four, while the header checked below holds only 2 | 4 | 8 = 14.
    trx->set_flags(TrxHandle::F_ROLLBACK | TrxHandle::F_ISOLATION | TrxHandle::F_PA_UNSAFE |
                   TrxHandle::F_PREORDERED);
    EXPECT_EQ(trx->flags(), uint32_t(TrxHandle::F_ROLLBACK | TrxHandle::F_ISOLATION |
                                     TrxHandle::F_PA_UNSAFE | TrxHandle::F_PREORDERED));
    orvane::WriteSetOut::GatherVector out;
    trx->write_set_out().gather(trx->source_id(), trx->conn_id(), trx->trx_id(), out);
    trx->set_last_seen_seqno(1234);
    EXPECT_EQ(trx->last_seen_seqno(), 1234);
    EXPECT_EQ(trx->write_set_out().header().flags(), 2 | 4 | 8);
    EXPECT_EQ(trx->write_set_out().header().last_seen(), 1234);

    // Without a writer only the handle's fields change.
    trx->release_write_set_out();
    EXPECT_FALSE(trx->has_write_set_out());
    trx->release_write_set_out(); // again: nothing
    // set_flags() replaces the whole set and does not add to it: the four flags from above are
    // gone and only F_COMMIT is left.
    trx->set_flags(TrxHandle::F_COMMIT);
    trx->set_last_seen_seqno(5);
    EXPECT_EQ(trx->flags(), uint32_t(TrxHandle::F_COMMIT));
    EXPECT_EQ(trx->last_seen_seqno(), 5);
    ws_test::Key const k{"a"};
    expect_error([&] { trx->append_key(k.data(4, XELT_KEY_EXCLUSIVE)); }, EPERM,
                 "no write-set writer");
}

TEST(TrxHandleState, MovesThroughTheTable)
{
    Env       env;
    HandlePtr trx = env.received();
    // The handle starts in S_EXECUTING, and each entry is a legal move from the one before it. The
    // order matters, because a move the table does not allow aborts the whole test program and
    // does not just fail this test.
    for (TrxHandle::State s : {TrxHandle::S_REPLICATING, TrxHandle::S_CERTIFYING,
                               TrxHandle::S_APPLYING, TrxHandle::S_COMMITTING}) {
        trx->shift_to(s);
        EXPECT_EQ(trx->state(), s);
    }
    trx->set_state(TrxHandle::S_COMMITTED);
    EXPECT_EQ(trx->state(), TrxHandle::S_COMMITTED);
}

TEST(TrxHandleStateDeathTest, IllegalMoveStopsTheProcess)
{
    // In this style gtest starts the test program anew for the death test and does not go on in a
    // plain fork, which is unreliable in a process that has used threads. The handle is built
    // inside the statement, so it lives in the child that dies.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Env       env;
            HandlePtr trx = env.local(4);
            trx->shift_to(TrxHandle::S_COMMITTED);
        },
        ::testing::KilledBySignal(SIGABRT), "FSM: no such a transition EXECUTING -> COMMITTED");
}

TEST(TrxHandlePositions, SettersAndReceivedPositions)
{
    Env       env;
    HandlePtr trx = env.received();
    // Only the address is used: set_received() stores the pointer, and the variable must outlive
    // the checks on it.
    int const action = 0;

    trx->set_received(&action, 3, 10);
    EXPECT_EQ(trx->action(), &action);
    EXPECT_EQ(trx->local_seqno(), 3);
    EXPECT_EQ(trx->global_seqno(), 10);
    EXPECT_EQ(trx->last_seen_seqno(), -1); // not preordered: untouched

    // A preordered write set takes its last seen position from its place in the order, global
    // seqno - 1: 20 gives 19. The flag has to be set before set_received(), as the first call
    // above shows.
    trx->set_flags(TrxHandle::F_PREORDERED);
    trx->set_received(&action, 4, 20);
    EXPECT_EQ(trx->last_seen_seqno(), 19);

    trx->set_exit_loop(true);
    trx->set_exit_loop(false); // once asked to exit, the loop stays asked
    EXPECT_TRUE(trx->exit_loop());

    trx->set_conn_id(8);
    trx->set_vexa_handle(12);
    trx->set_depends_seqno(15);
    trx->mark_interim_committed(true);
    trx->mark_committed();
    EXPECT_EQ(trx->conn_id(), 8u);
    EXPECT_EQ(trx->vexa_handle(), 12);
    EXPECT_EQ(trx->depends_seqno(), 15);
    EXPECT_TRUE(trx->is_interim_committed() && trx->is_committed());
}

// The header of a received write set after certification, and what a later reader of
// the same buffer (incremental transfer) takes from it.
TEST(TrxHandlePositions, MarkCertifiedWritesSeqnoAndRangeIntoTheBuffer)
{
    struct Case {
        xelt_seqno_t global;
        xelt_seqno_t depends;
        uint16_t     pa_range;
        xelt_seqno_t depends_back; // set_received_from_ws on the certified buffer
    };
    // The range is global - depends in 16 bits, and the reader computes global - range. 20 - 15 =
    // 5 comes back as 15. 100000 - 10 = 99990 does not fit, so 65535 is stored and 100000 - 65535
    // = 34465 comes back: a later dependency than the real one, so never a looser one. With
    // depends at -1 the range is 0 and the reader gets the write set's own seqno.
    const Case cases[] = {
        {10, -1, 0, 10},            // no dependency
        {20, 15, 5, 15},
        {100000, 10, 65535, 34465}, // more than 65535 back: capped
    };
    for (const Case& c : cases) {
        Env       env;
        // Not const, and alive as long as both handles: mark_certified() writes through the first
        // handle into these bytes, and the second handle reads them.
        Bytes     ws  = env.ws_ng(4, {"d"});
        HandlePtr trx = env.received();
        trx->unserialize(ws.data(), ws.size(), 0);
        // The global seqno and the dependency must both be set before mark_certified(), which
        // derives the stored range from them.
        trx->set_received(nullptr, 1, c.global);
        trx->set_depends_seqno(c.depends);
        trx->mark_certified();
        EXPECT_TRUE(trx->is_certified());
        // The range is 2 bytes at offset 6 and the seqno 8 bytes at offset 8 of the header, both
        // little-endian.
        EXPECT_EQ(ov::load_le<uint16_t>(ws.data() + 6), c.pa_range) << c.global;
        EXPECT_EQ(int64_t(ov::load_le64(ws.data() + 8)), c.global);

        HandlePtr again = env.received(); // the header checksum was kept valid
        again->unserialize(ws.data(), ws.size(), 0);
        again->set_received_from_ws();
        EXPECT_EQ(again->global_seqno(), c.global);
        // Positions read from the buffer include neither a local seqno nor a group action, so both
        // keep their undefined values.
        EXPECT_EQ(again->local_seqno(), -1);
        EXPECT_EQ(again->action(), nullptr);
        EXPECT_EQ(again->depends_seqno(), c.depends_back);
        // A range other than 0 makes the reader treat the write set as preordered, and last seen
        // then follows the rule global - 1: 20 gives 19. With range 0 it is read straight from the
        // header, where the seqno now stands: 10 gives 10.
        EXPECT_EQ(again->preordered(), c.pa_range != 0);
        // The seqno replaced last seen in the header.
        EXPECT_EQ(again->last_seen_seqno(), c.pa_range != 0 ? c.global - 1 : c.global);
    }
}

TEST(TrxHandleApply, NewFormatHandsTheDataSetToTheServer)
{
    Env   env;
    Bytes ws = env.ws_ng(3, {"hello", " ", "world"},
                         TrxHandle::F_COMMIT | TrxHandle::F_ISOLATION | TrxHandle::F_PA_UNSAFE);
    HandlePtr trx = env.received();
    trx->unserialize(ws.data(), ws.size(), 0);
    trx->set_received(nullptr, 1, 7);

    xelt_trx_meta_t meta{};
    meta.depends_on = 6;
    Sink                  sink;
    trx->apply(&sink, Sink::apply, meta);
    // The data set is one record: everything appended, back to back.
    EXPECT_EQ(sink.bufs, std::vector<std::string>{"hello world"});
    EXPECT_EQ(sink.flags, std::vector<uint32_t>{XELT_FLAG_COMMIT | XELT_FLAG_ISOLATION |
                                                XELT_FLAG_PA_UNSAFE});
    // Compared by address: the callback gets the caller's own metadata object and not a copy.
    EXPECT_EQ(sink.meta, &meta);

    // Applying again starts from the first record; a failure carries the status.
    Sink failing;
    // The data set is a single record, so call 0 is the only one that can fail.
    failing.fail_at = 0;
    try {
        trx->apply(&failing, Sink::apply, meta);
        FAIL() << "no exception";
    } catch (const orvane::ApplyException& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to apply app buffer: seqno: 7, status: 1");
        EXPECT_EQ(e.status(), XELT_CB_FAILURE);
    }
    EXPECT_EQ(failing.bufs.size(), 1u);

    // No data: nothing to call.
    Bytes     empty = env.ws_ng(4, {});
    HandlePtr none  = env.received();
    none->unserialize(empty.data(), empty.size(), 0);
    Sink idle;
    none->apply(&idle, Sink::apply, meta);
    EXPECT_TRUE(idle.bufs.empty());
}

TEST(TrxHandleApply, OldFormatCallsOncePerDataSegment)
{
    Env                env;
    xelt_trx_meta_t    meta{};
    ws_test::Key const k{"t", "1"};

    // Two flushes leave two write sets behind one envelope.
    HandlePtr   local = env.local(2);
    std::string abc   = "abc";
    std::string def   = "def";
    // Arrives at the callback as interface flag 1 with every segment, not just with the last.
    local->set_flags(TrxHandle::F_COMMIT);
    local->append_key(k.data(2, XELT_KEY_EXCLUSIVE));
    local->append_data(abc.data(), abc.size(), XELT_DATA_ORDERED, false);
    // flush(0) moves the current write set into the collection whatever its size and leaves an
    // empty one for the next appends. The first flush also puts the envelope in front.
    local->flush(0);
    EXPECT_TRUE(local->write_set().empty());
    local->append_data(def.data(), def.size(), XELT_DATA_ORDERED, false);
    local->flush(0);
    // size() covers the envelope alone, although the collection by now also holds the two write
    // sets.
    EXPECT_EQ(local->size(), TrxHandle::ENV_FIXED_SIZE);

    Sink local_sink;
    local->apply(&local_sink, Sink::apply, meta);
    EXPECT_EQ(local_sink.bufs, (std::vector<std::string>{"abc", "def"}));
    EXPECT_EQ(local_sink.flags, (std::vector<uint32_t>{1, 1}));

    // The same bytes delivered to another node.
    const orvane::MappedBuffer& coll = local->write_set_collection();
    // A copy, so the receiving handle reads plain bytes as if they came from the group and not the
    // sender's buffer.
    Bytes const               wire(coll.begin(), coll.end());
    HandlePtr                 recv = env.received();
    recv->unserialize(wire.data(), wire.size(), 0);
    Sink sink;
    recv->apply(&sink, Sink::apply, meta);
    EXPECT_EQ(sink.bufs, local_sink.bufs);

    // The first failing call stops the loop.
    Sink failing;
    failing.fail_at = 0;
    EXPECT_THROW(recv->apply(&failing, Sink::apply, meta), orvane::ApplyException);
    EXPECT_EQ(failing.bufs.size(), 1u);

    // An envelope without a write set applies nothing; a data block that runs past the
    // buffer is refused.
    struct Case {
        Bytes body;
        int   err; // 0: nothing applied
    };
    // A write set starts with a 4-byte little-endian length for each of its two blocks. In the
    // second row the lengths are 0 and 5 but only 2 bytes follow; in the third, 3 bytes cannot
    // even hold the first length.
    const Case cases[] = {
        {Bytes(), 0},
        {ws_test::unhex("00000000" "05000000" "6162"), EMSGSIZE},
        {ws_test::unhex("000000"), EMSGSIZE},
    };
    for (const Case& c : cases) {
        Bytes const env_bytes = trx_test::envelope(1, 0, "", 0, c.body);
        HandlePtr   h         = env.received();
        // unserialize() reads the envelope and accepts all three bodies. The damage comes to light
        // only in apply(), which is why the try block starts there.
        h->unserialize(env_bytes.data(), env_bytes.size(), 0);
        Sink s;
        if (c.err == 0) {
            h->apply(&s, Sink::apply, meta);
        } else {
            try {
                h->apply(&s, Sink::apply, meta);
                ADD_FAILURE() << "malformed body applied";
            } catch (const ov::Exception& e) {
                EXPECT_EQ(e.get_errno(), c.err) << e.what();
            }
        }
        EXPECT_TRUE(s.bufs.empty());
    }
}

TEST(TrxHandleOldFormat, CollectionNotFlushedIsFatal)
{
    Env       env;
    HandlePtr trx = env.local(2);
    expect_error([&] { (void)trx->write_set_buffer(); }, ENOTRECOVERABLE,
                 "Write set buffer not populated");
    // Writes the envelope into the collection, after which write_set_buffer() can tell where the
    // write sets begin. None has been flushed, so the size is 0.
    trx->prepare_write_set_collection();
    EXPECT_EQ(trx->write_set_buffer().second, 0u);
    trx->clear();
    EXPECT_TRUE(trx->write_set_collection().empty());
}

TEST(TrxHandleOldFormat, EnvelopeRoundTripsAndNeedsItsWholeSize)
{
    Env env;
    // Parsed envelopes with every optional field, written back by serialize().
    struct Case {
        uint8_t     flags;
        std::string annotation;
    };
    // The fixed part is 52 bytes, an annotation adds a 4-byte length and its text, and a MAC flag
    // adds a 2-byte head. The rows are thus 52, 52 + 4 + 4 = 60, 52 + 2 = 54 and 52 + 4 + 0 + 2 =
    // 58 bytes long.
    const Case cases[] = {
        {0, ""},
        {TrxHandle::F_COMMIT | TrxHandle::F_ANNOTATION, "note"},
        {TrxHandle::F_MAC_HEADER, ""},
        {TrxHandle::F_ANNOTATION | TrxHandle::F_MAC_PAYLOAD | TrxHandle::F_ISOLATION, ""},
    };
    for (const Case& c : cases) {
        Bytes const in = trx_test::envelope(2, c.flags, c.annotation);
        HandlePtr   h  = env.received();
        h->unserialize(in.data(), in.size(), 0);
        // ASSERT, because the output buffers below are sized from the input and would mean nothing
        // if the two sizes differed.
        ASSERT_EQ(h->serial_size(), in.size()) << int(c.flags);

        Bytes out(in.size());
        EXPECT_EQ(h->serialize(out.data(), out.size(), 0), out.size());
        EXPECT_EQ(out, in) << int(c.flags);

        // One byte short: the last field does not fit.
        Bytes short_buf(in.size() - 1);
        try {
            h->serialize(short_buf.data(), short_buf.size(), 0);
            ADD_FAILURE() << "short buffer accepted";
        } catch (const ov::SerializationException& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::to_string(in.size()) + " > " + std::to_string(in.size() - 1));
        }
    }

    // Each field is checked before it is written: the error names where it ends.
    Bytes const in = trx_test::envelope(2, TrxHandle::F_ANNOTATION, "abc");
    HandlePtr   h  = env.received();
    h->unserialize(in.data(), in.size(), 0);
    // Fields end at 4, 20, 28, 36, 44 and 52, then come the annotation's length (56) and its 3
    // bytes (59). Most cuts give "end > buffer size", for example 20 + 8 = 28 against 27. The
    // source UUID is the exception: it compares its 16 bytes with what is left, 10 - 4 = 6.
    const std::pair<size_t, std::string> cuts[] = {
        {3, "4 > 3"}, {10, "16 > 6"}, {27, "28 > 27"}, {35, "36 > 35"},
        {43, "44 > 43"}, {51, "52 > 51"}, {58, "59 > 58"},
    };
    for (const auto& cut : cuts) {
        Bytes buf(cut.first);
        try {
            h->serialize(buf.data(), buf.size(), 0);
            ADD_FAILURE() << cut.first;
        } catch (const ov::Exception& e) {
            EXPECT_EQ(std::string(e.what()), cut.second);
            EXPECT_EQ(e.get_errno(), EMSGSIZE);
        }
    }
}

TEST(TrxHandleOldFormat, LocalEnvelopeCarriesVersionFlagsAndFields)
{
    Env       env;
    HandlePtr trx = env.local(2, 0x0102, 0x0304, 0x77);
    trx->set_flags(TrxHandle::F_COMMIT | TrxHandle::F_PA_UNSAFE | TrxHandle::F_PREORDERED);
    trx->set_last_seen_seqno(99);
    trx->flush(0);
    // A reference, not a copy: the size check at the end of the test reads the same collection
    // after it has grown.
    const orvane::MappedBuffer& c = trx->write_set_collection();
    ASSERT_EQ(c.size(), TrxHandle::ENV_FIXED_SIZE + 8);
    // Byte 0 the low flag byte (F_PREORDERED is not carried), byte 3 the version.
    EXPECT_EQ(ws_test::hex(c.data(), 4), "81000002");
    EXPECT_EQ(c[TrxHandle::ENV_SOURCE_OFF], 0x77);
    // On the wire the connection id comes before the transaction id, while env.local() takes them
    // the other way round. The two values differ so that a swap would show.
    EXPECT_EQ(ov::load_le64(c.data() + TrxHandle::ENV_CONN_OFF), 0x0304u);
    EXPECT_EQ(ov::load_le64(c.data() + TrxHandle::ENV_TRX_OFF), 0x0102u);
    EXPECT_EQ(int64_t(ov::load_le64(c.data() + TrxHandle::ENV_LAST_SEEN_OFF)), 99);
    EXPECT_EQ(int64_t(ov::load_le64(c.data() + TrxHandle::ENV_TIMESTAMP_OFF)), trx->timestamp());
    // An empty write set: two zero lengths.
    EXPECT_EQ(ws_test::hex(c.data() + TrxHandle::ENV_FIXED_SIZE, 8), "0000000000000000");

    // A non-zero limit waits until the write set holds that much.
    std::string const row(100, 'x');
    // 100 bytes of data and the two 4-byte lengths make a write set of 108 bytes. A limit of 1000
    // leaves it where it is; a limit of exactly 108 is reached and flushes it.
    trx->append_data(row.data(), row.size(), XELT_DATA_ORDERED, true);
    trx->flush(1000);
    EXPECT_FALSE(trx->write_set().empty());
    trx->flush(108);
    EXPECT_TRUE(trx->write_set().empty());
    // The second write set is appended behind the first with no further envelope: 52 + 8 + 108 =
    // 168 bytes.
    EXPECT_EQ(c.size(), TrxHandle::ENV_FIXED_SIZE + 8 + 108);
}

TEST(TrxHandleReceived, UnorderedRecordsGoToTheServer)
{
    Env env;
    // Only other implementations send unordered data: write it with the writer itself.
    ws_test::Key const        k{"k"};
    std::string const         dir = ".";
    // The 3 is not the write-set version: a writer built with the same arguments in the print test
    // yields a write set that prints as version 4, and the key appended here is a version 4 key.
    orvane::WriteSetOut       wso(dir, 3, orvane::KeySet::FLAT8, nullptr, 0);
    std::string const         u = "unordered";
    wso.append_key(k.data(4, XELT_KEY_EXCLUSIVE));
    wso.append_unordered(u.data(), u.size(), false);
    orvane::WriteSetOut::GatherVector out;
    wso.gather(trx_test::uuid(3), 1, 2, out);
    // Last seen goes into the header after gather() and before flatten(), because flatten() copies
    // the bytes and a later change would not reach the copy.
    wso.set_last_seen(0);
    Bytes const ws = ws_test::flatten(out);

    HandlePtr trx = env.received();
    trx->unserialize(ws.data(), ws.size(), 0);
    Sink none;
    trx->unordered(&none, nullptr); // no callback: nothing read
    Sink sink;
    trx->unordered(&sink, Sink::unordered);
    EXPECT_EQ(sink.bufs, std::vector<std::string>{"unordered"});

    // Old format: nothing.
    Bytes const old = trx_test::envelope(2, 0);
    HandlePtr   o   = env.received();
    o->unserialize(old.data(), old.size(), 0);
    // The Sink from the call without a callback is used again, so the one check below covers both
    // cases.
    o->unordered(&none, Sink::unordered);
    EXPECT_TRUE(none.bufs.empty());
}

TEST(TrxHandleReceived, LargeWriteSetIsCheckedBeforeItsDataIsUsed)
{
    Env               env;
    // This piece alone is as long as the threshold, so the whole write set passes it whatever the
    // keys and headers add.
    std::string const big(orvane::WriteSetIn::SIZE_THRESHOLD, 'D');
    Bytes             ws = env.ws_ng(4, {"x", big});
    ASSERT_GE(ws.size(), size_t(orvane::WriteSetIn::SIZE_THRESHOLD));

    // Sizes need the parsed data sets, which the check thread fills.
    HandlePtr trx = env.received();
    trx->unserialize(ws.data(), ws.size(), 0);
    ov::Atomic<long long> kc, kb, db, ub;
    trx->update_stats(kc, kb, db, ub);
    EXPECT_EQ(kc(), trx->write_set_in().keyset().count());
    EXPECT_EQ(kb(), trx->write_set_in().keyset().size());
    EXPECT_EQ(db(), trx->write_set_in().dataset().size());
    EXPECT_GT(db(), (long long)big.size());
    EXPECT_EQ(ub(), 0);
    trx->verify_checksum();
    Sink sink;
    // The metadata is a temporary that is gone after this statement, so sink.meta must not be read
    // afterwards; only bufs is checked. The same holds for the refused call below.
    trx->apply(&sink, Sink::apply, xelt_trx_meta_t{});
    ASSERT_EQ(sink.bufs.size(), 1u);
    EXPECT_EQ(sink.bufs[0].size(), big.size() + 1);

    // A damaged payload is found by the thread; the data never reach the server.
    ws[ws.size() - 100] ^= 0x01;
    orv_testing::LogCapture cap;
    HandlePtr               bad = env.received();
    // The flipped bit lies 100 bytes before the end, in the payload and not in the header, so
    // unserialize() still succeeds and the error is left to the payload check.
    bad->unserialize(ws.data(), ws.size(), 0);
    expect_error([&] { bad->verify_checksum(); }, EINVAL, "Writeset checksum failed");
    Sink refused;
    // The failed check is not used up by verify_checksum(): apply() reports it again and makes no
    // call to the server.
    expect_error([&] { bad->apply(&refused, Sink::apply, xelt_trx_meta_t{}); }, EINVAL,
                 "Writeset checksum failed");
    EXPECT_TRUE(refused.bufs.empty());
    std::ostringstream os;
    os << *bad; // printing never waits for or throws about the payload
    EXPECT_NE(os.str().find("version: 4"), std::string::npos);
}

TEST(TrxHandlePrint, FieldsInOrderAndTheAnnotation)
{
    Env       env;
    HandlePtr trx = env.received();
    std::ostringstream os;
    os << *trx;
    EXPECT_EQ(os.str(), "source: 00000000-0000-0000-0000-000000000000 version: -1 local: 0 "
                        "state: EXECUTING flags: 0 conn_id: -1 trx_id: -1 seqnos (l: -1, g: "
                        "-1, s: -1, d: -1, ts: 0)");

    // A write set that carries an annotation prints it after the fields.
    std::string const   dir = ".";
    orvane::WriteSetOut wso(dir, 3, orvane::KeySet::FLAT8, nullptr, 0);
    std::string const   note = "query text";
    std::string const   data = "d";
    wso.append_data(data.data(), data.size(), false);
    // Written with the writer itself, because a local handle's append_data() drops annotations.
    wso.append_annotation(note.data(), note.size(), false);
    orvane::WriteSetOut::GatherVector out;
    wso.gather(trx_test::uuid(0x10), 4, 5, out);
    wso.set_last_seen(6);
    Bytes const ws = ws_test::flatten(out);

    HandlePtr annotated = env.received();
    annotated->unserialize(ws.data(), ws.size(), 0);
    annotated->set_received(nullptr, 1, 8);
    std::ostringstream a;
    a << *annotated;
    // The timestamp differs from run to run, so the text is compared in two parts, up to "ts: "
    // and from the closing bracket on. Last seen 6 comes from the header, while l: 1 and g: 8 come
    // from set_received().
    std::string const head = "source: 10101010-1010-1010-1010-101010101010 version: 4 local: 0 "
                             "state: EXECUTING flags: 0 conn_id: 4 trx_id: 5 seqnos (l: 1, g: "
                             "8, s: 6, d: -1, ts: ";
    std::string const tail = ")\nAnnotation:\nquery text\n";
    EXPECT_EQ(a.str().compare(0, head.size(), head), 0) << a.str();
    // Makes sure that at least one character of timestamp stands between the two parts. It also
    // keeps the subtraction in the next line from wrapping below zero.
    ASSERT_GT(a.str().size(), head.size() + tail.size());
    EXPECT_EQ(a.str().substr(a.str().size() - tail.size()), tail);
}

} // namespace
