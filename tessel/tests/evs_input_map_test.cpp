// EVS input map: the documented cases, and a seeded model test against a plain set.
#include "evs_input_map2.hpp"

#include <gtest/gtest.h>

#include "test_seed.hpp"

#include <algorithm>
#include <random>
#include <set>

#include "support/evs_support.hpp"

using namespace tessel;
using namespace tessel::evs;
using tessel::evs::test::fatal_text;
using tessel::evs::test::starts_with;

namespace {

UserMessage user(seqno_t seq, seqno_t seq_range = 0, seqno_t aru = -1)
{
    return UserMessage(0, UUID(), ViewId(), seq, aru, seq_range, O_SAFE, seq, 1, 0);
}

// Delivers (erases) every message with number <= seq, in key order.
void deliver_up_to(InputMap& im, seqno_t seq)
{
    while (im.begin() != im.end() && InputMapMsgIndex::key(im.begin()).seq() <= seq) {
        im.erase(im.begin());
    }
}

} // namespace

TEST(EvsInputMap, DocumentedCases)
{
    // Seq range 3 for a member at (5, 4): 5 with payload, 6..8 fillers, range (9, 8).
    {
        InputMap im;
        im.reset(2);
        for (seqno_t s = 0; s < 5; ++s) (void)im.insert(0, user(s));
        ov::Buffer payload(10, 7);
        Datagram dg(payload);
        Range const r = im.insert(0, user(5, 3), dg);
        EXPECT_EQ(Range(9, 8), r);
        auto it = im.find(0, 5);
        ASSERT_NE(im.end(), it);
        EXPECT_EQ(10u, InputMapMsgIndex::value(it).rb().len());
        EXPECT_EQ(InputMapMsgIndex::value(it).rb().payload().data(), dg.payload().data()); // shared
        for (seqno_t s = 6; s <= 8; ++s) {
            auto f = im.find(0, s);
            ASSERT_NE(im.end(), f);
            EXPECT_EQ(O_DROP, InputMapMsgIndex::value(f).msg().order());
            EXPECT_EQ(0, InputMapMsgIndex::value(f).msg().seq_range());
            EXPECT_EQ(-1, InputMapMsgIndex::value(f).msg().fifo_seq());
            EXPECT_EQ(0u, InputMapMsgIndex::value(f).rb().len());
        }
        EXPECT_EQ(-1, im.aru_seq()); // member 1 has nothing
    }
    // Number 7 while at (5, 6): 5 still missing, the aru stays.
    {
        InputMap im;
        im.reset(1);
        for (seqno_t s = 0; s < 5; ++s) (void)im.insert(0, user(s));
        (void)im.insert(0, user(6));
        EXPECT_EQ(Range(5, 6), im.range(0));
        EXPECT_EQ(Range(5, 7), im.insert(0, user(7)));
        EXPECT_EQ(4, im.aru_seq());
        // The last missing number lets lu jump over everything present, in either index.
        deliver_up_to(im, 4);
        EXPECT_EQ(Range(8, 7), im.insert(0, user(5)));
        EXPECT_EQ(7, im.aru_seq());
    }
    // A copy of a message still in the message index changes nothing.
    {
        InputMap im;
        im.reset(2);
        (void)im.insert(0, user(0));
        (void)im.insert(0, user(2));
        (void)im.insert(1, user(0));
        deliver_up_to(im, 0);
        EXPECT_EQ(Range(1, 2), im.insert(0, user(2)));
        EXPECT_EQ(Range(1, 2), im.insert(0, user(2, 0, 5)));
        EXPECT_EQ(1u, im.msg_index_size());
        EXPECT_EQ(2u, im.recovery_index_size());
        EXPECT_EQ(-1, InputMapMsgIndex::value(im.find(0, 2)).msg().aru_seq()); // first kept
        // A run over held numbers fills only the missing one: 1 new, 2 kept, 3 new.
        EXPECT_EQ(Range(4, 3), im.insert(0, user(1, 2)));
        EXPECT_EQ(3u, im.msg_index_size());
    }
    // gap_range_list over (5, 9) with 6 and 8 present.
    {
        InputMap im;
        im.reset(1);
        for (seqno_t s = 0; s < 5; ++s) (void)im.insert(0, user(s));
        (void)im.insert(0, user(6));
        (void)im.insert(0, user(8));
        std::vector<Range> const want = {Range(5, 5), Range(7, 7), Range(9, 9)};
        EXPECT_EQ(want, im.gap_range_list(0, Range(5, 9)));
        EXPECT_TRUE(im.gap_range_list(0, Range(9, 8)).empty());
        // Numbers below lu are held, whatever the request says; a range of a width no
        // loop could step through costs what is stored.
        seqno_t const huge = seqno_t(1) << 62;
        (void)im.insert(0, user(huge));
        std::vector<Range> const wide = {Range(5, 5), Range(7, 7), Range(9, huge - 1)};
        EXPECT_EQ(wide, im.gap_range_list(0, Range(0, huge)));
        std::vector<Range> const past = {Range(huge + 1, huge + 10)};
        EXPECT_EQ(past, im.gap_range_list(0, Range(huge, huge + 10)));
    }
}

TEST(EvsInputMap, SafeSeqAndRecoveryCleanup)
{
    InputMap im;
    im.reset(2);
    for (seqno_t s = 0; s <= 3; ++s) {
        (void)im.insert(0, user(s));
        (void)im.insert(1, user(s));
    }
    deliver_up_to(im, 3);
    EXPECT_EQ(8u, im.recovery_index_size());
    im.set_safe_seq(0, 2);
    EXPECT_EQ(-1, im.safe_seq());
    im.set_safe_seq(1, 1);
    EXPECT_EQ(1, im.safe_seq());
    EXPECT_EQ(4u, im.recovery_index_size());
    EXPECT_FALSE(im.in_recovery(1, 1));
    EXPECT_TRUE(im.in_recovery(0, 2));
    im.set_safe_seq(1, 1); // equal is allowed
    EXPECT_TRUE(starts_with(fatal_text([&] { im.set_safe_seq(1, 0); }),
                            "seq >= node.safe_seq(): node.safe_seq=1 seq=0"));
    EXPECT_TRUE(starts_with(fatal_text([&] { im.set_safe_seq(1, -1); }), "seq != -1"));
    im.set_safe_seq(0, 3);
    im.set_safe_seq(1, 3);
    EXPECT_EQ(0u, im.recovery_index_size());
    EXPECT_NE(std::string::npos, fatal_text([&] { (void)im.recover(0, 3); }).find("not found"));
}

TEST(EvsInputMap, FatalPreconditions)
{
    InputMap im;
    im.reset(2);
    (void)im.insert(0, user(0));
    (void)im.insert(1, user(0));
    struct Case {
        const char*           name;
        std::function<void()> f;
        const char*           text;
    } const cases[] = {
        {"negative seq", [&] { (void)im.insert(0, user(-1)); }, "msg.seq() > -1"},
        {"at aru", [&] { (void)im.insert(0, user(0)); }, "aru_seq_ < msg.seq(): aru seq 0 msg seq 0"},
        {"bad index", [&] { (void)im.insert(2, user(1)); }, "uuid < node_index_->size()"},
        {"reset busy", [&] { im.reset(3); },
         "msg_index_->empty() == true && recovery_index_->empty() == true"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(starts_with(fatal_text(c.f), c.text)) << c.name << ": " << fatal_text(c.f);
    }
    // Below lu for a member that moved on: member 1 at lu 3, aru still 0.
    (void)im.insert(1, user(1));
    (void)im.insert(1, user(2));
    EXPECT_TRUE(starts_with(fatal_text([&] { (void)im.insert(1, user(1)); }),
                            "range.lu() <= msg.seq(): lu 3 > 1"));

    InputMap empty;
    EXPECT_TRUE(starts_with(fatal_text([&] { (void)empty.max_hs(); }),
                            "node_index_->empty() == false"));
    EXPECT_TRUE(starts_with(fatal_text([&] { empty.cleanup_recovery_index(); }),
                            "node_index_->size() > 0"));
    empty.reset(3); // right after construction
    im.clear();
    im.reset(1); // right after clear
    EXPECT_EQ(-1, im.aru_seq());
}

// Random arrivals (reordered, duplicated, ranges up to 255) for 3-5 members, checked
// against a set model after every step.
TEST(EvsInputMap, ModelCheck)
{
    orv_testing::TestSeed const seed;
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
        size_t const n = 3 + rng() % 3;
        InputMap im;
        im.reset(n);
        // Each member sends messages numbered contiguously, each claiming a run.
        std::vector<std::vector<UserMessage>> sent(n);
        for (size_t i = 0; i < n; ++i) {
            seqno_t s = 0;
            while (s < 600) {
                seqno_t const sr = (rng() % 4 == 0) ? static_cast<seqno_t>(rng() % 256) : 0;
                sent[i].push_back(user(s, sr));
                s += sr + 1;
            }
        }
        std::vector<std::pair<size_t, size_t>> arrivals; // (member, message), dups included
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < sent[i].size(); ++k) {
                arrivals.emplace_back(i, k);
                if (rng() % 5 == 0) arrivals.emplace_back(i, k);
            }
        // Local shuffles keep arrivals roughly ordered, as a network does.
        for (size_t a = 0; a + 1 < arrivals.size(); ++a) {
            size_t const b = a + rng() % std::min<size_t>(20, arrivals.size() - a);
            std::swap(arrivals[a], arrivals[b]);
        }

        std::vector<std::set<seqno_t>> model(n);
        seqno_t prev_aru = -1, prev_safe = -1;
        std::vector<seqno_t> reported(n, -1);
        for (const auto& a : arrivals) {
            const UserMessage& m = sent[a.first][a.second];
            if (m.seq() <= im.aru_seq()) continue; // the receive path drops these
            if (m.seq() < im.range(a.first).lu()) continue;
            Range const r = im.insert(a.first, m);
            for (seqno_t s = m.seq(); s <= m.seq() + m.seq_range(); ++s) model[a.first].insert(s);
            seqno_t lu = 0;
            while (model[a.first].count(lu)) ++lu;
            ASSERT_EQ(Range(lu, *model[a.first].rbegin()), r);

            seqno_t minlu = std::numeric_limits<seqno_t>::max();
            for (size_t i = 0; i < n; ++i) {
                seqno_t l = 0;
                while (model[i].count(l)) ++l;
                minlu = std::min(minlu, l);
            }
            ASSERT_EQ(minlu - 1, im.aru_seq());
            ASSERT_GE(im.aru_seq(), prev_aru);
            prev_aru = im.aru_seq();

            // Deliver what is agreed now, and sometimes report a safe number.
            while (im.begin() != im.end() && im.is_agreed(im.begin())) im.erase(im.begin());
            if (rng() % 3 == 0 && im.aru_seq() >= 0) {
                size_t const who = rng() % n;
                seqno_t const s  = std::max(reported[who], im.aru_seq() - static_cast<seqno_t>(rng() % 3));
                if (s >= 0) {
                    im.set_safe_seq(who, s);
                    reported[who] = s;
                }
            }
            ASSERT_LE(im.safe_seq(), im.aru_seq());
            ASSERT_GE(im.safe_seq(), prev_safe);
            prev_safe = im.safe_seq();

            // The indexes are disjoint and recovery holds nothing at or below safe; the
            // gap list is the complement of the model within the member's range.
            size_t const i = rng() % n;
            Range const ri = im.range(i);
            std::vector<Range> gaps = im.gap_range_list(i, Range(ri.lu(), ri.hs()));
            std::set<seqno_t> missing;
            for (const Range& g : gaps) {
                ASSERT_LE(g.lu(), g.hs());
                for (seqno_t s = g.lu(); s <= g.hs(); ++s) missing.insert(s);
            }
            for (seqno_t s = ri.lu(); s <= ri.hs(); ++s) {
                ASSERT_EQ(model[i].count(s) == 0, missing.count(s) == 1) << "seq " << s;
                bool const inmsg = im.find(i, s) != im.end();
                bool const inrec = im.in_recovery(i, s);
                ASSERT_FALSE(inmsg && inrec) << "seq " << s;
                if (inrec) { ASSERT_GT(s, im.safe_seq()); }
            }
            for (size_t g = 1; g < gaps.size(); ++g) ASSERT_GT(gaps[g].lu(), gaps[g - 1].hs() + 1);
        }
        seqno_t last_min = std::numeric_limits<seqno_t>::max();
        for (size_t i = 0; i < n; ++i) {
            seqno_t const last = sent[i].back().seq() + sent[i].back().seq_range();
            ASSERT_EQ(last, im.range(i).hs());
            last_min = std::min(last_min, last);
        }
        EXPECT_EQ(last_min, im.min_hs());
    }
}

TEST(EvsInputMap, PrintedForm)
{
    InputMap im;
    im.reset(2);
    (void)im.insert(1, user(0));
    std::ostringstream os;
    os << im;
    EXPECT_EQ("evs::input_map: {aru_seq=-1,safe_seq=-1,node_index=node: {idx=0,range=[0,-1],"
              "safe_seq=-1} node: {idx=1,range=[1,0],safe_seq=-1} }",
              os.str());
}
