/*
 * Exercises a map from consecutive integer positions to pointers, in which null marks a position
 * without a value. Fixed cases show how inserts stretch the range, how gaps are filled with null
 * and how removals pull the ends back to the nearest value. A long random run then applies the
 * same operations to the map and to a simple model and compares the two. The rule behind nearly
 * all expectations is that a non-empty map has a value at both ends.
 */
#include "ov_deqmap.hpp"

#include <gtest/gtest.h>

#include "test_seed.hpp"

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The key is signed, so positions may be negative. The mapped type is a pointer because the map
// needs a null value to mark gaps.
typedef ov::DeqMap<int64_t, const void*> Map;

// Only the addresses matter, as distinct non-null values; the integers are not read.
int cells[16];
const void* const a = &cells[0];
const void* const b = &cells[1];
const void* const c = &cells[2];

// The positions in index order, null included.
std::vector<const void*> slots(const Map& m)
{
    return std::vector<const void*>(m.begin(), m.end());
}

TEST(DeqMap, FirstInsertPlacesTheRange)
{
    Map m(0);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(0, m.index_begin());
    EXPECT_EQ(0, m.index_end());
    // An empty map has a position but no contents, so the first insert moves the range to 5
    // instead of filling 0 to 4 with nulls.
    m.insert(5, a);
    EXPECT_EQ(5, m.index_begin());
    EXPECT_EQ(6, m.index_end());
    EXPECT_EQ(5, m.index_back());
    EXPECT_EQ(a, m.at(5));
    EXPECT_EQ(a, m.front());
    EXPECT_EQ(a, m.back());
}

TEST(DeqMap, GapsHoldNull)
{
    Map m(0);
    m.insert(5, a);
    m.insert(8, b);
    // The size counts positions, not values: 5 to 8 make four, two of them null.
    EXPECT_EQ(4u, m.size());
    EXPECT_EQ((std::vector<const void*>{a, nullptr, nullptr, b}), slots(m));
    // A gap is an error for at() but a valid position for find(), which returns end() only outside
    // the range. Callers of find() therefore have to check the value for null as well.
    EXPECT_THROW(m.at(6), ov::NotFound);
    EXPECT_NE(m.end(), m.find(6));
    EXPECT_EQ(nullptr, *m.find(6));
    EXPECT_EQ(6, m.index(m.find(6)));
    EXPECT_EQ(m.end(), m.find(9));
    EXPECT_EQ(m.end(), m.find(4));
    // upper_bound() skips nulls, so both the value at 5 and the gap at 6 lead to 8.
    EXPECT_EQ(8, m.upper_bound(5));
    EXPECT_EQ(8, m.upper_bound(6));

    // Below the range: nulls fill the gap up to the old first position.
    m.insert(3, c);
    EXPECT_EQ(3, m.index_begin());
    EXPECT_EQ((std::vector<const void*>{c, nullptr, a, nullptr, nullptr, b}), slots(m));
    // Right below and right above the range.
    m.insert(2, a);
    m.insert(9, a);
    EXPECT_EQ(2, m.index_begin());
    EXPECT_EQ(10, m.index_end());
    // Inside: fills a gap, and overwrites a value.
    m.insert(6, c);
    m.insert(8, c);
    EXPECT_EQ(c, m.at(6));
    EXPECT_EQ(c, m.at(8));
    EXPECT_EQ(c, m[8]);
}

TEST(DeqMap, UpperBound)
{
    Map m(0);
    m.insert(5, a);
    m.insert(8, b);
    m.insert(9, c);
    struct Case {
        int64_t i;
        int64_t expect;
    };
    // Below the range the answer is the first position. From the last value onward it is
    // index_end(), here 10, however far away i is.
    for (const Case& t : {Case{-100, 5}, Case{4, 5}, Case{5, 8}, Case{7, 8}, Case{8, 9},
                          Case{9, 10}, Case{10, 10}, Case{1000, 10}}) {
        EXPECT_EQ(t.expect, m.upper_bound(t.i)) << "i = " << t.i;
    }
    Map e(3);
    EXPECT_EQ(3, e.upper_bound(0));
    EXPECT_EQ(3, e.upper_bound(3));
}

TEST(DeqMap, PopDropsTheNullsThatBecomeAnEnd)
{
    Map m(0);
    m.insert(5, a);
    m.insert(8, b);
    // Removing 5 would leave the nulls at 6 and 7 in front, so they go as well and the range
    // starts at 8.
    m.pop_front();
    EXPECT_EQ(8, m.index_begin());
    EXPECT_EQ(9, m.index_end());
    EXPECT_EQ(1u, m.size());

    m.insert(5, a);
    m.pop_back();
    EXPECT_EQ(5, m.index_begin());
    EXPECT_EQ(6, m.index_end());
    m.pop_back();
    EXPECT_TRUE(m.empty());
    // Only the equality of the ends is checked, not the position where the emptied map stands.
    EXPECT_EQ(m.index_begin(), m.index_end());
}

TEST(DeqMap, EraseOnePosition)
{
    Map m(0);
    m.insert(5, a);
    m.insert(8, b);
    m.insert(9, c);
    m.erase(m.find(8)); // middle: only nulled
    // Position 8 stays as a null, because the value at 9 still holds the upper end.
    EXPECT_EQ((std::vector<const void*>{a, nullptr, nullptr, nullptr, c}), slots(m));
    EXPECT_EQ(9, m.upper_bound(5));
    m.erase(m.find(9)); // last: trailing nulls go with it
    EXPECT_EQ(5, m.index_begin());
    EXPECT_EQ(6, m.index_end());

    m.insert(8, b);
    m.erase(m.find(5)); // first: leading nulls go with it
    EXPECT_EQ(8, m.index_begin());
    EXPECT_EQ(9, m.index_end());
    // find() yields end() for a position outside the range, so erasing end() has to be harmless.
    // The same holds for the empty map below.
    m.erase(m.find(3)); // not there: nothing happens
    EXPECT_EQ(8, m.index_begin());
    m.erase(m.begin()); // the only one
    EXPECT_TRUE(m.empty());
    m.erase(m.find(8));
    EXPECT_TRUE(m.empty());
}

TEST(DeqMap, EraseRange)
{
    Map m(0);
    // Positions 12 and 14 are never inserted and start out as gaps.
    for (int64_t i : {10, 11, 13, 15, 16}) m.insert(i, a);

    // From the front up to, not including, 13.
    m.erase(m.begin(), m.find(13));
    EXPECT_EQ(13, m.index_begin());
    // Up to a null position: the range then starts at the next value.
    m.erase(m.begin(), m.find(14));
    EXPECT_EQ(15, m.index_begin());
    EXPECT_EQ(17, m.index_end());

    // Not from the front: values go, positions stay unless they reach the back.
    for (int64_t i : {10, 11, 12, 13, 14}) m.insert(i, b);
    m.erase(m.find(11), m.find(13));
    EXPECT_EQ(10, m.index_begin());
    EXPECT_THROW(m.at(11), ov::NotFound);
    EXPECT_THROW(m.at(12), ov::NotFound);
    EXPECT_EQ(b, m.at(13));
    // Erasing 13 to 16 exposes the nulls left at 11 and 12 by the previous call, and they are
    // trimmed too, which puts the end at 11.
    m.erase(m.find(13), m.end());
    EXPECT_EQ(10, m.index_begin());
    EXPECT_EQ(11, m.index_end());
    EXPECT_EQ(b, m.back());

    m.erase(m.begin(), m.end());
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.index_begin(), m.index_end());
}

TEST(DeqMap, NullInsertIsRefused)
{
    Map m(0);
    m.insert(5, a);
    try {
        // The check has to come before any growth: index 7 lies above the range, and a late
        // refusal would leave nulls at its end.
        m.insert(7, nullptr);
        FAIL() << "nothing thrown";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("Null value '0' with index 7 was passed to insert", e.what());
    }
    EXPECT_EQ(5, m.index_begin());
    EXPECT_EQ(6, m.index_end());
    // Refused over an existing value as well, since here it would put a null at both ends.
    EXPECT_THROW(m.insert(5, nullptr), std::invalid_argument);
    EXPECT_EQ(a, m.at(5));
}

TEST(DeqMap, ClearMovesBothEnds)
{
    Map m(0);
    m.insert(5, a);
    m.insert(8, b);
    // clear() takes the position where the empty map will stand, so both ends move to 42 and not
    // to zero.
    m.clear(42);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(42, m.index_begin());
    EXPECT_EQ(42, m.index_end());
    EXPECT_THROW(m.at(42), ov::NotFound);
    m.insert(42, c);
    EXPECT_EQ(42, m.index_begin());
    EXPECT_EQ(43, m.index_end());
}

TEST(DeqMap, NegativeIndices)
{
    Map m(-1);
    m.insert(-1, a);
    // The range grows downward to [-10, 0), and its eight gaps are skipped to reach -1.
    m.insert(-10, b);
    EXPECT_EQ(-10, m.index_begin());
    EXPECT_EQ(0, m.index_end());
    EXPECT_EQ(-1, m.upper_bound(-10));
}

// The reference: the set values in a std::map and the range ends beside it.
struct Model {
    // The ends are stored separately because an empty map still has a position, which vals could
    // not supply.
    int64_t                          begin;
    int64_t                          end;
    std::map<int64_t, const void*>   vals;

    void trim_front()
    {
        // After a removal at the front, the range of an emptied map collapses onto its end;
        // trim_back() collapses it onto its begin. The map must behave the same way, so the two
        // are not interchangeable.
        begin = vals.empty() ? end : vals.begin()->first;
    }
    void trim_back()
    {
        end = vals.empty() ? begin : vals.rbegin()->first + 1;
    }
};

// The ASSERT macros return only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop as well.
void expect_same(const Model& model, const Map& m)
{
    ASSERT_EQ(model.begin, m.index_begin());
    ASSERT_EQ(model.end, m.index_end());
    ASSERT_EQ(static_cast<size_t>(model.end - model.begin), m.size());
    ASSERT_EQ(m.size() == 0, m.empty());
    int64_t i = model.begin;
    for (auto it = m.begin(); it != m.end(); ++it, ++i) {
        auto const found = model.vals.find(i);
        // A position missing from vals must hold null in the map, so gaps are compared as strictly
        // as values.
        ASSERT_EQ(found == model.vals.end() ? nullptr : found->second, *it) << "index " << i;
    }
    if (!m.empty()) {
        ASSERT_NE(nullptr, m.front());
        ASSERT_NE(nullptr, m.back());
    }
}

TEST(DeqMap, MatchesModelOverRandomOperations)
{
    orv_testing::TestSeed const seed;
    std::mt19937 rng(seed);
    auto rnd = [&rng](int64_t lo, int64_t hi) { // inclusive
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };

    Map   m(0);
    Model model{0, 0, {}};
    for (int step = 0; step < 20000; ++step) {
        // Reaches six positions past either end, so inserts can open gaps and lookups can miss on
        // both sides.
        int64_t const i = rnd(model.begin - 6, model.end + 6);
        int const op = static_cast<int>(rnd(0, 99));
        // Out of 100, 45 operations insert and 2 clear, so the map tends to hold values. Branches
        // that need a non-empty map fall through when it is empty: 45 to 64 then end in the single
        // erase and 80 to 87 in the lookups.
        if (op < 45) {
            const void* const v = &cells[rnd(0, 15)];
            m.insert(i, v);
            // The ends are set before the value is stored, because an empty vals is what marks the
            // first insert.
            if (model.vals.empty()) {
                model.begin = i;
                model.end   = i + 1;
            } else if (i < model.begin) {
                model.begin = i;
            } else if (i >= model.end) {
                model.end = i + 1;
            }
            model.vals[i] = v;
        } else if (op < 55 && !m.empty()) {
            m.pop_front();
            model.vals.erase(model.begin);
            model.trim_front();
        } else if (op < 65 && !m.empty()) {
            m.pop_back();
            model.vals.erase(model.end - 1);
            model.trim_back();
        } else if (op < 80) {
            auto const it = m.find(i);
            if (i < model.begin || i >= model.end) {
                ASSERT_EQ(m.end(), it);
                // Nothing was changed, so the comparison at the end of the step can be skipped.
                continue;
            }
            ASSERT_EQ(i, m.index(it));
            m.erase(it);
            // With a single position, first and last are the same. The front is tested first, so
            // the model then collapses onto its end, as the map is expected to do.
            if (i == model.begin) {
                model.vals.erase(i);
                model.trim_front();
            } else if (i == model.end - 1) {
                model.vals.erase(i);
                model.trim_back();
            } else {
                // This may be a gap, in which case erase finds no key and the model stays as it
                // is.
                model.vals.erase(i);
            }
        } else if (op < 88 && !m.empty()) {
            // A range [lo, hi) within the map, from the front or not.
            int64_t lo = rnd(0, 1) ? model.begin : rnd(model.begin, model.end);
            // May equal lo, giving an empty range, or the end, so both limits are covered.
            int64_t hi = rnd(lo, model.end);
            auto const first = (lo == model.end) ? m.end() : m.find(lo);
            auto const last  = (hi == model.end) ? m.end() : m.find(hi);
            m.erase(first, last);
            if (lo == hi) {
                // nothing
            } else if (lo == model.begin) {
                model.vals.erase(model.vals.begin(), model.vals.lower_bound(hi));
                model.begin = hi;
                model.trim_front();
            } else {
                model.vals.erase(model.vals.lower_bound(lo), model.vals.lower_bound(hi));
                // The value at begin survives in this branch, so only the upper end can move, and
                // only when the erased range touches it.
                if (hi == model.end) model.trim_back();
            }
        } else if (op < 98) {
            // Lookups only.
            auto const found = model.vals.find(i);
            if (found == model.vals.end()) {
                ASSERT_THROW(m.at(i), ov::NotFound) << "index " << i;
            } else {
                ASSERT_EQ(found->second, m.at(i));
            }
            int64_t expect;
            if (i < model.begin) {
                expect = model.begin;
            } else if (i >= model.end - 1) {
                // At the last position no later value can exist, so the answer is the end itself.
                expect = model.end;
            } else {
                auto const next = model.vals.upper_bound(i);
                expect = next == model.vals.end() ? model.end : next->first;
            }
            ASSERT_EQ(expect, m.upper_bound(i)) << "index " << i;
        } else {
            m.clear(i);
            model.vals.clear();
            model.begin = model.end = i;
        }
        ASSERT_NO_FATAL_FAILURE(expect_same(model, m)) << "step " << step << " op " << op;
    }
}

} // namespace
