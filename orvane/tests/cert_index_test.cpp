// The flat owning index of certification entries, against a plain map as the model:
// entries whose hashes collide or crowd into one run of slots (so lookups step over
// other entries and erasing shifts them back across the end of the table), growth while
// entries are held, iteration, clear, and the refusal to index a key twice.
#include "cert_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// A key with a hash chosen by the test.
struct TestKey {
    int    id;
    size_t hash;
};

std::ostream& operator<<(std::ostream& os, const TestKey& k) { return os << k.id; }

struct TestEntry {
    explicit TestEntry(const TestKey& k) : key(k) { ++live; }
    ~TestEntry() { --live; }
    TestKey    key;
    static int live;
};
int TestEntry::live = 0;

struct TestHash {
    size_t operator()(const TestEntry* e) const { return e->key.hash; }
};
struct TestEqual {
    bool operator()(const TestEntry* a, const TestEntry* b) const { return a->key.id == b->key.id; }
};

typedef orvane::CertIndexOf<TestEntry, TestHash, TestEqual> Index;

TestEntry probe_of(int id, size_t hash) { return TestEntry(TestKey{id, hash}); }

// Random inserts and erases, checking every key of the model after each step.
void run_against_model(size_t (*hash_of_id)(int), int ids, int steps, uint64_t seed)
{
    Index                       index;
    std::map<int, TestEntry*>   model;
    std::mt19937_64             rng(seed);
    for (int step = 0; step < steps; ++step) {
        int const id = int(rng() % uint64_t(ids));
        auto const m = model.find(id);
        if (m == model.end()) {
            model[id] = index.insert(TestKey{id, hash_of_id(id)});
        } else {
            index.erase(m->second);
            model.erase(m);
        }
        ASSERT_EQ(index.size(), model.size()) << "seed " << seed << " step " << step;
        for (int k = 0; k < ids; ++k) {
            TestEntry const  probe = probe_of(k, hash_of_id(k));
            TestEntry* const found = index.find(probe);
            auto const       i     = model.find(k);
            ASSERT_EQ(found, i == model.end() ? nullptr : i->second)
                << "seed " << seed << " step " << step << " key " << k;
        }
    }
    std::set<TestEntry*> visited(index.begin(), index.end());
    std::set<TestEntry*> expected;
    for (const auto& e : model) expected.insert(e.second);
    EXPECT_EQ(visited, expected) << "seed " << seed;
}

size_t spread(int id) { return size_t(id) * 0x9E3779B97F4A7C15ULL + 12345; }
size_t same(int) { return 42; }                    // one hash for all: Equal decides
size_t few(int id) { return size_t(id % 3) << 40; } // runs of equal hashes
size_t top(int id) { return size_t(id % 5) << 61; } // only the highest bits differ

TEST(CertIndex, AgreesWithModel)
{
    struct Case {
        const char* name;
        size_t (*hash)(int);
        int ids;
        int steps;
    };
    for (const Case& c : {Case{"spread", spread, 300, 3000}, Case{"same", same, 40, 600},
                          Case{"few", few, 60, 800}, Case{"top bits", top, 80, 800}}) {
        SCOPED_TRACE(c.name);
        for (uint64_t seed : {1, 2, 3}) run_against_model(c.hash, c.ids, c.steps, seed);
        EXPECT_EQ(TestEntry::live, 0);
    }
}

// Entries keep their addresses while the table grows under them.
TEST(CertIndex, EntriesStayPutWhileTheTableGrows)
{
    Index                   index;
    std::vector<TestEntry*> held;
    for (int id = 0; id < 5000; ++id) held.push_back(index.insert(TestKey{id, spread(id)}));
    EXPECT_GE(index.bucket_count(), index.size() + index.size() / 3);
    for (int id = 0; id < 5000; ++id) {
        TestEntry const probe = probe_of(id, spread(id));
        ASSERT_EQ(index.find(probe), held[size_t(id)]);
        ASSERT_EQ(index.find(probe, spread(id)), held[size_t(id)]);
        EXPECT_EQ(held[size_t(id)]->key.id, id);
    }
    // Hints change nothing, whether the key is there or not.
    index.prefetch_slots(spread(7));
    index.prefetch_entry(spread(7));
    index.prefetch_entry(spread(99999));
    EXPECT_EQ(index.size(), 5000u);
}

TEST(CertIndex, EmptyClearAndFreeing)
{
    {
        Index index;
        EXPECT_TRUE(index.empty());
        EXPECT_EQ(index.begin(), index.end());
        EXPECT_EQ(index.find(probe_of(1, 1)), nullptr);
        index.prefetch_slots(1);
        index.prefetch_entry(1);

        for (int id = 0; id < 100; ++id) (void)index.insert(TestKey{id, few(id)});
        size_t const slots = index.bucket_count();
        index.clear();
        EXPECT_TRUE(index.empty());
        EXPECT_EQ(TestEntry::live, 0);
        EXPECT_EQ(index.bucket_count(), slots);
        EXPECT_EQ(index.find(probe_of(5, few(5))), nullptr);

        (void)index.insert(TestKey{5, few(5)});
        (void)index.insert(TestKey{6, few(6)});
    }
    // The destructor frees what is left.
    EXPECT_EQ(TestEntry::live, 0);
}

TEST(CertIndex, IndexingAKeyTwiceIsFatal)
{
    Index            index;
    TestEntry* const first = index.insert(TestKey{7, same(7)});
    (void)index.insert(TestKey{8, same(8)});
    EXPECT_THROW((void)index.insert(TestKey{7, same(7)}), ov::Exception);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.find(probe_of(7, same(7))), first);
}

} // namespace
