// The status variables' fixed table, state texts, transfer progress and the packing
// of one self-contained block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "stats_vars.hpp"

namespace st = orvane::stats;

namespace {

TEST(StatsTable, FixedNamesTypesAndInitialValues)
{
    const auto& t = st::table();
    // The 56 entries include the closing one, which sits at index MAX and is marked by its null
    // name.
    ASSERT_EQ(56u, t.size());
    EXPECT_EQ(nullptr, t[st::MAX].name);
    struct Case {
        st::Index       i;
        const char*     name;
        xelt_var_type_t type;
    } const cases[] = {
        {st::LOCAL_STATE_UUID, "local_state_uuid", XELT_VAR_STRING},
        {st::LAST_APPLIED, "last_applied", XELT_VAR_INT64},
        {st::LOCAL_SEND_QUEUE_AVG, "local_send_queue_avg", XELT_VAR_DOUBLE},
        {st::FC_INTERVAL, "flow_control_interval", XELT_VAR_STRING},
        {st::COMMIT_WINDOW, "commit_window", XELT_VAR_DOUBLE},
        {st::LOCAL_STATE_COMMENT, "local_state_comment", XELT_VAR_STRING},
        {st::TROVEL_POOL_SIZE, "trovel_pool_size", XELT_VAR_INT64},
        {st::OPEN_CONNECTIONS, "open_connections", XELT_VAR_INT64},
        {st::INCOMING_ADDRESSES, "incoming_addresses", XELT_VAR_STRING},
    };
    // The enum value is used directly as the position in the table, so inserting or moving an
    // entry on one side alone shifts the names and fails here.
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, t[c.i].name);
        EXPECT_EQ(c.type, t[c.i].type) << c.name;
    }
    // Stops before the closing entry. Integer entries must start at 0, except the two seqno
    // entries picked out below, which start at -1.
    for (size_t i = 0; i < st::MAX; ++i) {
        if (t[i].type != XELT_VAR_INT64) continue;
        bool const minus_one = i == st::LAST_APPLIED || i == st::LAST_COMMITTED;
        EXPECT_EQ(minus_one ? -1 : 0, t[i].value._int64) << t[i].name;
    }
}

TEST(StatsTable, StateTexts)
{
    // The code is a separate numbering from the state: 7 maps to 2, 5 to 3 and 6 to 4. States 2
    // and 3 keep code 0 although their text already says Joining, and in state 4 the second
    // argument changes only the text.
    struct Case {
        int         state, sst;
        int64_t     code;
        const char* text;
    } const cases[] = {
        {0, 0, 0, "Destroyed"},
        {1, 0, 0, "Initialized"},
        {3, 3, 0, "Joining: State Transfer request failed"},
        {2, 5, 0, "Joining: State Transfer failed"},
        {4, 1, 1, "Joining: receiving State Transfer"},
        {4, 2, 1, "Joining"},
        {5, 0, 3, "Joined"},
        {6, 0, 4, "Synced"},
        {7, 0, 2, "Donor/Desynced"},
    };
    for (const Case& c : cases) {
        auto const s = st::state2stats(c.state, c.sst);
        EXPECT_EQ(c.code, s.first) << c.text;
        EXPECT_STREQ(c.text, s.second);
    }
}

TEST(StatsTable, TransferProgress)
{
    // The middle argument is the next seqno expected, so the text shows one less. With 100, 151,
    // 200, 51 of 101 seqnos are in, about 50.5 percent, printed as 50. A range whose first lies
    // above its last counts as complete, and a position past the end is capped at 100 percent
    // while the seqno is still printed as it is.
    struct Case {
        int64_t     first, cur, last;
        const char* text;
    } const cases[] = {
        {100, 151, 200, "50% complete, received seqno 150 of 100-200"},
        {200, 201, 200, "100% complete, received seqno 200 of 200-200"},
        {300, 10, 200, "100% complete, received seqno 9 of 300-200"},
        {100, 100, 200, "0% complete, received seqno 99 of 100-200"},
        {100, 500, 200, "100% complete, received seqno 499 of 100-200"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, st::ist_progress(c.first, c.cur, c.last));
}

TEST(StatsPack, OneBlockThatOwnsEveryText)
{
    // A copy of the table, whose string entries borrow the buffers of the two local strings below;
    // those must stay alive until the last pack() call.
    std::vector<xelt_stats_var> vars = st::table();
    std::string                 uuid = "6b1e3f0a-0000-0000-0000-000000000001";
    std::string                 incoming = "127.0.0.1:3306,127.0.0.1:3307";
    vars[st::LOCAL_STATE_UUID].value._string   = uuid.c_str();
    vars[st::INCOMING_ADDRESSES].value._string = incoming.c_str();
    vars[st::LOCAL_COMMITS].value._int64       = 42;

    for (size_t k : {0u, 2u}) {
        std::vector<std::pair<std::string, std::string>> extra;
        for (size_t i = 0; i < k; ++i) extra.emplace_back("key" + std::to_string(i), "v");
        size_t                size  = 0;
        xelt_stats_var* const block = st::pack(vars, extra, &std::malloc, &size);
        ASSERT_NE(nullptr, block);
        // The 56 already counts the closing record, so with k = 2 there are 58 records, the extra
        // ones start at MAX and the closing one is at index 57.
        size_t const n     = 56 + k;
        // Texts must lie between the end of the record array and the end of the reported size.
        const char*  lo    = reinterpret_cast<const char*>(block + n);
        const char*  hi    = reinterpret_cast<const char*>(block) + size;
        auto         owned = [&](const char* p) { return p >= lo && p < hi; };
        for (size_t i = 0; i + 1 < n; ++i) {
            ASSERT_NE(nullptr, block[i].name) << i;
            // Only the extra names come from the caller's strings and have to be copied; for the
            // fixed names it is enough that they are set.
            if (i >= st::MAX) {
                EXPECT_TRUE(owned(block[i].name)) << i;
            }
            // A null pointer falls outside the range too, so every string entry needs a text
            // inside the block.
            if (block[i].type == XELT_VAR_STRING) {
                EXPECT_TRUE(owned(block[i].value._string)) << block[i].name;
            }
        }
        for (size_t i = 0; i < k; ++i) {
            EXPECT_EQ("key" + std::to_string(i), block[st::MAX + i].name);
            EXPECT_STREQ("v", block[st::MAX + i].value._string);
        }
        // Compares the whole record byte by byte, not just the name.
        const xelt_stats_var zero{};
        EXPECT_EQ(0, std::memcmp(&zero, &block[n - 1], sizeof(zero))) << "closing record";
        EXPECT_EQ(42, block[st::LOCAL_COMMITS].value._int64);
        // What the caller's texts become later does not reach the block.
        uuid.assign(uuid.size(), 'x');
        EXPECT_STREQ("6b1e3f0a-0000-0000-0000-000000000001",
                     block[st::LOCAL_STATE_UUID].value._string);
        EXPECT_EQ(incoming, block[st::INCOMING_ADDRESSES].value._string);
        // The next round packs through the pointer stored in vars before the loop, so the text
        // must be put back or that round would find a run of x.
        uuid = "6b1e3f0a-0000-0000-0000-000000000001";
        std::free(block);
    }
    // When the allocator fails, pack() returns null but still reports the size it asked for, which
    // exceeds the bare records because texts are included.
    size_t size = 0;
    EXPECT_EQ(nullptr, st::pack(vars, {}, [](size_t) -> void* { return nullptr; }, &size));
    EXPECT_GT(size, 56 * sizeof(xelt_stats_var));
}

} // namespace
