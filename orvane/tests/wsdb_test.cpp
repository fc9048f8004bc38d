// Local transaction registry: handles per transaction id, per thread for the undefined id
// and per connection, their references, the printed form, shutdown, and concurrent use.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "sim_time.hpp"
#include "ov_log.h"
#include "pfs_test_callback.hpp"
#include "support/trx_test_util.hpp"
#include "trx_handle.hpp"
#include "wsdb.hpp"

namespace {

using orvane::TrxHandle;
using orvane::Wsdb;
using trx_test::HandlePtr;

constexpr std::chrono::milliseconds SHORT_WAIT(2);

const TrxHandle::Params& params()
{
    static const TrxHandle::Params p(".", 4, orvane::KeySet::FLAT16A);
    return p;
}

xelt_uuid_t const SOURCE = trx_test::uuid(0x3C);

TEST(Wsdb, TransactionHandlesAreSharedAndCounted)
{
    Wsdb db(SHORT_WAIT);
    EXPECT_EQ(db.get_trx(params(), SOURCE, 10, false), nullptr);
    EXPECT_EQ(db.trx_map_size(), 0u); // a lookup lists nothing

    TrxHandle* const a = db.get_trx(params(), SOURCE, 10, true);
    TrxHandle* const b = db.get_trx(params(), SOURCE, 10, true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcnt(), 3); // the registry's and two callers'
    EXPECT_TRUE(a->is_local());
    EXPECT_EQ(a->trx_id(), 10u);
    EXPECT_EQ(a->conn_id(), XELT_CONN_ID_UNDEFINED);
    EXPECT_EQ(a->source_id().data[0], 0x3C);
    EXPECT_EQ(db.trx_map_size(), 1u);

    TrxHandle* const c = db.get_trx(params(), SOURCE, 10, false);
    EXPECT_EQ(c, a);
    EXPECT_EQ(a->refcnt(), 4);

    db.discard_trx(10);
    EXPECT_EQ(a->refcnt(), 3);
    EXPECT_EQ(db.trx_map_size(), 0u);
    EXPECT_EQ(db.get_trx(params(), SOURCE, 10, false), nullptr);
    db.discard_trx(10); // not listed: nothing
    db.discard_trx(11);
    EXPECT_EQ(a->refcnt(), 3);
    a->unref();
    b->unref();
    c->unref();
}

TEST(Wsdb, UndefinedIdIsKeyedByThread)
{
    Wsdb       db(SHORT_WAIT);
    TrxHandle* mine  = db.get_trx(params(), SOURCE, XELT_TRX_ID_UNDEFINED, true);
    TrxHandle* other = nullptr;

    // The other thread stays alive meanwhile: a finished thread's identifier may be
    // handed to the next one.
    std::promise<void> created, checked;
    std::thread        owner([&] {
        other = db.get_trx(params(), SOURCE, XELT_TRX_ID_UNDEFINED, true);
        created.set_value();
        checked.get_future().wait();
        db.discard_trx(XELT_TRX_ID_UNDEFINED);
    });
    created.get_future().wait();
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(mine, other);
    EXPECT_EQ(db.get_trx(params(), SOURCE, XELT_TRX_ID_UNDEFINED, false), mine);
    EXPECT_EQ(db.trx_map_size(), 0u); // the thread map is not the transaction map

    // A third thread has nothing to discard.
    std::thread([&] { db.discard_trx(XELT_TRX_ID_UNDEFINED); }).join();
    EXPECT_EQ(mine->refcnt(), 3);
    EXPECT_EQ(other->refcnt(), 2);
    checked.set_value();
    owner.join();
    EXPECT_EQ(other->refcnt(), 1);
    other->unref();

    db.discard_trx(XELT_TRX_ID_UNDEFINED);
    EXPECT_EQ(mine->refcnt(), 2);
    EXPECT_EQ(db.get_trx(params(), SOURCE, XELT_TRX_ID_UNDEFINED, false), nullptr);
    mine->unref();
    mine->unref();
}

TEST(Wsdb, ConnectionQueryHandles)
{
    Wsdb db(SHORT_WAIT);
    EXPECT_EQ(db.get_conn_query(params(), SOURCE, 4, false), nullptr);
    EXPECT_EQ(db.conn_map_size(), 0u);

    TrxHandle* const q = db.get_conn_query(params(), SOURCE, 4, true);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->conn_id(), 4u);
    EXPECT_EQ(q->trx_id(), XELT_TRX_ID_UNDEFINED);
    EXPECT_EQ(q->refcnt(), 1); // the registry's alone
    EXPECT_EQ(db.get_conn_query(params(), SOURCE, 4, true), q);
    EXPECT_EQ(db.get_conn_query(params(), SOURCE, 4, false), q);
    EXPECT_EQ(q->refcnt(), 1);
    EXPECT_EQ(db.conn_map_size(), 1u);

    // A caller's own reference keeps the handle past the discard.
    q->ref();
    db.discard_conn_query(4);
    EXPECT_EQ(db.conn_map_size(), 0u);
    EXPECT_EQ(q->refcnt(), 1);
    EXPECT_EQ(q->conn_id(), 4u);
    q->unref();

    db.discard_conn_query(4); // gone: nothing
    db.discard_conn_query(5);
    EXPECT_NE(db.get_conn_query(params(), SOURCE, 4, true), nullptr); // a fresh one
    db.discard_conn_query(4);
}

TEST(Wsdb, CreationErrorsPassThroughAndListNothing)
{
    Wsdb                    db(SHORT_WAIT);
    const TrxHandle::Params bad(".", 9, orvane::KeySet::FLAT16A);
    EXPECT_THROW((void)db.get_trx(bad, SOURCE, 1, true), ov::Exception);
    EXPECT_THROW((void)db.get_trx(bad, SOURCE, XELT_TRX_ID_UNDEFINED, true), ov::Exception);
    EXPECT_THROW((void)db.get_conn_query(bad, SOURCE, 2, true), ov::Exception);
    EXPECT_EQ(db.trx_map_size(), 0u);
    EXPECT_EQ(db.conn_map_size(), 0u);
    EXPECT_EQ(db.get_trx(params(), SOURCE, XELT_TRX_ID_UNDEFINED, false), nullptr);
}

// The server tells the registry's and the handles' mutexes apart by their tags.
TEST(Wsdb, MutexesCarryTheirInstrumentationTags)
{
    std::vector<orv_testing::PfsCall> calls;
    {
        orv_testing::PfsRecorder rec;
        {
            Wsdb      db(SHORT_WAIT);
            HandlePtr trx(db.get_trx(params(), SOURCE, 1, true));
            {
                orvane::TrxHandleLock lock(*trx);
            }
            db.discard_trx(1);
        }
        calls = rec.calls();
    }
    auto tags = [&](xelt_pfs_instr_ops_t op) {
        std::vector<int> t;
        for (const orv_testing::PfsCall& c : calls) {
            if (c.type == XELT_PFS_INSTR_TYPE_MUTEX && c.op == op) t.push_back(int(c.tag));
        }
        return t;
    };
    // The pool, the transaction maps, the connection map, then the handle.
    EXPECT_EQ(tags(XELT_PFS_INSTR_OPS_INIT), (std::vector<int>{22, 14, 15, 13}));
    std::vector<int> destroyed = tags(XELT_PFS_INSTR_OPS_DESTROY);
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (std::vector<int>{13, 14, 15, 22}));
    std::vector<int> const locked = tags(XELT_PFS_INSTR_OPS_LOCK);
    EXPECT_EQ(std::count(locked.begin(), locked.end(), 13), 1); // the handle lock alone
    EXPECT_GE(std::count(locked.begin(), locked.end(), 14), 2);  // lookup and discard
}

TEST(Wsdb, Print)
{
    Wsdb               db(SHORT_WAIT);
    std::ostringstream empty;
    db.print(empty);
    EXPECT_EQ(empty.str(), "trx map:\nconn query map:\n\n");

    HandlePtr trx(db.get_trx(params(), SOURCE, 18446744073709551614ULL, true));
    (void)db.get_conn_query(params(), SOURCE, 6, true);
    std::ostringstream handle;
    handle << *trx;
    std::ostringstream os;
    db.print(os);
    EXPECT_EQ(os.str(), "trx map:\n18446744073709551614 " + handle.str() +
                            "\nconn query map:\n6 \n");
    db.discard_trx(18446744073709551614ULL);
    db.discard_conn_query(6);
}

TEST(Wsdb, ShutdownWaitsOnlyForListedHandles)
{
    ov_conf_debug_on();
    {
        orv_testing::LogCapture cap;
        {
            Wsdb db(std::chrono::milliseconds(10000)); // a wait would fail the test's time
        }
        int debug = 0;
        for (const auto& l : cap.lines()) {
            if (l.first == OV_LOG_DEBUG) ++debug;
            EXPECT_EQ(l.second.find("giving timeslice"), std::string::npos);
        }
        EXPECT_TRUE(cap.contains("wsdb trx map usage 0 conn query map usage 0"));
        EXPECT_TRUE(cap.contains("MemPool(LocalTrxHandle)"));
        EXPECT_GE(debug, 2);
    }
    ov_conf_debug_off();

    // Nobody discards: five rounds of the default second (through the process-wide
    // sleeper, recorded instead of slept), then the registry's references go.
    orv_testing::LogCapture     cap;
    orv_testing::SleepRecorder  sleeper;
    TrxHandle*                  kept;
    {
        Wsdb db;
        db.get_trx(params(), SOURCE, 1, true)->unref(); // only the registry's is left
        (void)db.get_conn_query(params(), SOURCE, 2, true);
        kept = db.get_trx(params(), SOURCE, 3, true);
    }
    int rounds = 0;
    for (const auto& l : cap.lines()) {
        if (l.second.find("giving timeslice for connection/transaction handle to get released") !=
            std::string::npos) {
            EXPECT_EQ(l.first, OV_LOG_INFO);
            ++rounds;
        }
    }
    EXPECT_EQ(rounds, 5);
    EXPECT_EQ(sleeper.pauses(), std::vector<ov::datetime::Period>(5, ov::datetime::Period("PT1S")));
    EXPECT_TRUE(cap.contains("local transaction handle(s) outlive the registry"));

    // The handle a caller still holds outlives the registry, and so does its pool.
    EXPECT_EQ(kept->refcnt(), 1);
    ws_test::Key const k{"a", "b"};
    std::string const  data = "payload";
    kept->append_key(k.data(4, XELT_KEY_EXCLUSIVE));
    kept->append_data(data.data(), data.size(), XELT_DATA_ORDERED, true);
    kept->unref(); // frees the pool with the last block
}

TEST(Wsdb, ShutdownStopsWaitingOnceTheMapsAreEmpty)
{
    orv_testing::LogCapture cap;
    {
        Wsdb db(SHORT_WAIT);
        db.get_trx(params(), SOURCE, 1, true)->unref();
        (void)db.get_conn_query(params(), SOURCE, 2, true);
        db.discard_trx(1);
        db.discard_conn_query(2);
    }
    EXPECT_FALSE(cap.contains("giving timeslice"));
    EXPECT_FALSE(cap.contains("outlive the registry"));
}

// Many threads create, look up, share and discard handles at once.  A lookup in one
// thread must never see a handle that a discard in another has released: the
// reference is taken before the registry's mutex is let go.
TEST(WsdbConcurrency, CreateLookupDiscard)
{
    Wsdb                   db(SHORT_WAIT);
    constexpr int          THREADS = 8;
    constexpr int          ROUNDS  = 300;
    constexpr xelt_trx_id_t SHARED = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            ws_test::Key const k{"row", std::to_string(t)};
            for (int i = 0; i < ROUNDS; ++i) {
                // Its own transaction, by id and by thread.
                xelt_trx_id_t const id = xelt_trx_id_t(t) * ROUNDS + xelt_trx_id_t(i);
                HandlePtr own(db.get_trx(params(), SOURCE, id, true));
                {
                    orvane::TrxHandleLock lock(*own);
                    own->append_key(k.data(4, XELT_KEY_EXCLUSIVE));
                }
                HandlePtr anon(db.get_trx(params(), SOURCE, XELT_TRX_ID_UNDEFINED, true));

                // A transaction every thread creates, looks up and discards.
                if (i % 2 == 0) {
                    HandlePtr             shared(db.get_trx(params(), SOURCE, SHARED, true));
                    orvane::TrxHandleLock lock(*shared);
                    EXPECT_EQ(shared->trx_id(), SHARED);
                } else if (TrxHandle* s = db.get_trx(params(), SOURCE, SHARED, false)) {
                    {
                        orvane::TrxHandleLock lock(*s);
                        EXPECT_EQ(s->trx_id(), SHARED);
                    }
                    s->unref();
                }
                if (i % 3 == 0) db.discard_trx(SHARED);

                // A connection's query handle.
                xelt_conn_id_t const conn = xelt_conn_id_t(t);
                TrxHandle* const     q    = db.get_conn_query(params(), SOURCE, conn, true);
                EXPECT_EQ(q->conn_id(), conn);
                if (i % 4 == 0) db.discard_conn_query(conn);

                db.discard_trx(id);
                db.discard_trx(XELT_TRX_ID_UNDEFINED);
                (void)db.trx_map_size();
                (void)db.conn_map_size();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(db.get_trx(params(), SOURCE, 0, false), nullptr);
    EXPECT_LE(db.trx_map_size(), 1u); // at most the shared one
    EXPECT_LE(db.conn_map_size(), size_t(THREADS));
    db.discard_trx(SHARED);
    for (int t = 0; t < THREADS; ++t) db.discard_conn_query(xelt_conn_id_t(t));
    EXPECT_EQ(db.trx_map_size(), 0u);
    EXPECT_EQ(db.conn_map_size(), 0u);
}

} // namespace
