// The stand-in server's own parts: the row record, the check at exit and the options.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "standin_locks.hpp"
#include "standin_log.hpp"
#include "standin_options.hpp"
#include "standin_provider.hpp"
#include "standin_snapshot.hpp"
#include "standin_rows.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

using standin::Commit;
using standin::Row;

namespace {

// A commit kept as the server keeps it: queued in the journal, then flushed.
void commit(standin::Table& t, std::int64_t seqno, const std::vector<Row>& rows)
{
    t.flush(t.commit(seqno, rows));
}

} // namespace

TEST(RowRecord, RoundTripsAndRefusesWhatDoesNotRead)
{
    for (const Row& r : {Row{"k1", "value"}, Row{"", ""}, Row{"key", ""},
                         Row{std::string(300, 'x'), std::string("\0\1", 2)}}) {
        std::string const enc = standin::encode_row(r);
        Row               back;
        ASSERT_TRUE(standin::decode_row(enc.data(), enc.size(), back)) << r.key;
        EXPECT_EQ(r, back);
    }
    std::string const good = standin::encode_row(Row{"abc", "de"});
    struct Case {
        const char* what;
        std::string bytes;
    } const bad[] = {
        {"empty", ""},
        {"short header", good.substr(0, 3)},
        {"key past the end", good.substr(0, 6)},
        {"huge key length", std::string("\xff\xff\xff\xff", 4) + "abc"},
        {"value past the end", good.substr(0, good.size() - 1)},
        {"a second row cut short", good + good.substr(0, 5)},
    };
    for (const Case& c : bad) {
        Row r{"untouched", "v"};
        EXPECT_FALSE(standin::decode_row(c.bytes.data(), c.bytes.size(), r)) << c.what;
        EXPECT_EQ("untouched", r.key) << c.what;
    }
    Row r;
    EXPECT_FALSE(standin::decode_row(nullptr, 10, r));
    // A write set's data arrive as one buffer, its rows back to back: each reads apart.
    std::vector<Row> const two{{"acct1", "900"}, {"acct2", "1100"}};
    std::string const      both = standin::encode_row(two[0]) + standin::encode_row(two[1]);
    std::vector<Row>       got;
    ASSERT_TRUE(standin::decode_rows(both.data(), both.size(), got));
    EXPECT_EQ(two, got);
    EXPECT_FALSE(standin::decode_row(both.data(), both.size(), r)); // not one row
}

TEST(Verify, TableAndPositionAgainstTheCommitLog)
{
    // Commits logged out of order (appliers and clients race to the log) replay in
    // order of position: k1 ends as "b".
    std::vector<Commit> const log{{6, {{"k1", "b"}}}, {5, {{"k1", "a"}, {"k2", "x"}}}};
    std::map<std::string, std::string> const table{{"k1", "b"}, {"k2", "x"}};
    struct Case {
        const char*                        what;
        std::map<std::string, std::string> table;
        std::vector<Commit>                log;
        std::int64_t                       start, position;
        const char*                        error; // "" = verified
    } const cases[] = {
        {"matches", table, log, 4, 6, ""},
        {"nothing committed", {}, {}, 7, 7, ""},
        {"lost row", {{"k1", "b"}}, log, 4, 6, "table has 1 rows, commits give 2"},
        {"wrong value", {{"k1", "a"}, {"k2", "x"}}, log, 4, 6, "row 'k1' differs"},
        {"position behind", table, log, 4, 5, "final position 5 but last commit at 6"},
        {"refused write sets after the last commit", table, log, 4, 9, ""},
        {"twice", table, {{5, {}}, {5, {}}}, 4, 5, "position 5 committed twice"},
        {"before start", table, log, 5, 6,
         "write set at position 5 is not after the starting position 5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error, standin::verify(c.table, c.log, c.start, c.position)) << c.what;
}

TEST(Options, ParseAndRefuse)
{
    auto const o = standin::parse_options(
        {"--provider", "lib.so", "--clients=8", "--ws-size", "1024", "--bootstrap",
         "--cluster-url", "tessel://127.0.0.1:4567", "--duration", "2.5", "--replication=off",
         "--damage-snapshots", "2"});
    EXPECT_EQ("lib.so", o.provider);
    EXPECT_EQ(8u, o.clients);
    EXPECT_EQ(1024u, o.ws_bytes);
    EXPECT_TRUE(o.bootstrap);
    EXPECT_EQ("tessel://127.0.0.1:4567", o.cluster_url);
    EXPECT_DOUBLE_EQ(2.5, o.duration);
    EXPECT_FALSE(o.replication);
    EXPECT_EQ(2u, o.damage_snapshots);
    EXPECT_TRUE(standin::parse_options({"--replication", "off"}).provider.empty());

    struct Case {
        std::vector<std::string> args;
        const char*              error;
    } const bad[] = {
        {{}, "--provider is required (the path of the provider library)"},
        {{"--provider", "x", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--provider", "x", "--clients"}, "--clients needs a value"},
        {{"--provider", "x", "--clients", "-1"}, "--clients: '-1' is not a whole number"},
        {{"--provider", "x", "--clients", "5000"}, "--clients: 5000 is outside 0..1024"},
        {{"--provider", "x", "--duration", "soon"}, "--duration: 'soon' is not a number of seconds"},
        {{"--provider", "x", "--replication", "maybe"}, "--replication: 'maybe' is neither on nor off"},
        {{"--provider", "x", "--sst-method", "rsync; rm -rf /"},
         "--sst-method: unknown snapshot method 'rsync; rm -rf /'"},
        {{"--provider", ""}, "--provider: the value is empty"},
        {{"--provider", "x", "--key-bytes", "4", "--keys", "100000"},
         "--key-bytes: 4 bytes do not hold keys up to 100000"},
        {{"--provider", "x", "--key-bytes", "8", "--keys", "10000", "--disjoint", "--clients",
          "100", "--seed", "200"},
         "--key-bytes: 8 bytes do not hold keys up to 15930000"},
    };
    for (const Case& c : bad) {
        try {
            (void)standin::parse_options(c.args);
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const standin::UsageError& e) {
            EXPECT_EQ(c.error, std::string(e.what()));
        }
    }
}

// Nodes seeded 1, 2 and 3 (as the group driver seeds them) with unequal numbers of
// clients, as when the clients of a run do not divide by the nodes: no two clients of
// the group share a block of keys.
TEST(Options, DisjointClientsOfUnequalNodesShareNoKeys)
{
    struct Node {
        std::uint64_t seed;
        unsigned      clients;
    };
    std::vector<std::vector<Node>> const groups{
        {{1, 22}, {2, 21}, {3, 21}}, {{1, 86}, {2, 85}, {3, 85}}, {{1, 1}, {2, 0}, {3, 0}}};
    for (const auto& group : groups) {
        std::set<std::uint64_t> blocks;
        std::size_t             clients = 0;
        for (const Node& n : group) {
            standin::Options o;
            o.seed = n.seed;
            for (unsigned c = 0; c < n.clients; ++c) blocks.insert(standin::disjoint_block(o, c));
            clients += n.clients;
        }
        EXPECT_EQ(clients, blocks.size()) << "group of " << group.size() << " nodes, first with "
                                          << group[0].clients << " client(s)";
    }
}

TEST(CommitLog, RecordsReadBackAndATornOrDamagedTailEndsTheLog)
{
    standin::GroupUuid u{};
    u[0] = 0xab;
    std::vector<Commit> const commits{{1, {{"k1", "v1"}}}, {2, {}}, {3, {{"", ""}, {"k", "x"}}}};
    std::string   bytes;
    std::uint64_t d = standin::kDigestStart;
    for (const Commit& c : commits) {
        d = standin::digest_commit(d, c.seqno, c.rows);
        bytes += standin::encode_record(u, c, d);
    }
    standin::Decoded const all = standin::decode_records(bytes.data(), bytes.size());
    ASSERT_EQ(3u, all.commits.size());
    EXPECT_EQ(bytes.size(), all.good);
    EXPECT_EQ(d, all.digest);
    EXPECT_EQ(u, all.uuid);
    for (std::size_t i = 0; i < commits.size(); ++i) {
        EXPECT_EQ(commits[i].seqno, all.commits[i].seqno);
        EXPECT_EQ(commits[i].rows, all.commits[i].rows);
    }
    std::size_t const last = bytes.size() - standin::encode_record(u, commits[2], d).size();
    // Cut anywhere inside the last record, or any of its bytes changed: two records,
    // and the end says which it was.
    for (std::size_t cut = last; cut < bytes.size(); ++cut) {
        standin::Decoded const t = standin::decode_records(bytes.data(), cut);
        EXPECT_EQ(2u, t.commits.size()) << "cut at " << cut;
        EXPECT_EQ(last, t.good) << "cut at " << cut;
        EXPECT_EQ(cut == last ? standin::Verdict::kClean : standin::Verdict::kTorn, t.verdict.end)
            << "cut at " << cut;
        std::string bad = bytes;
        bad[cut] = char(bad[cut] ^ 0x40);
        standin::Decoded const b = standin::decode_records(bad.data(), bad.size());
        EXPECT_EQ(2u, b.commits.size()) << "byte " << cut;
        EXPECT_EQ(standin::Verdict::kDamaged, b.verdict.end) << "byte " << cut;
        EXPECT_EQ(2u, b.verdict.record) << "byte " << cut;
        EXPECT_EQ(last, b.verdict.offset) << "byte " << cut;
    }
    EXPECT_EQ(standin::Verdict::kClean, all.verdict.end);
    EXPECT_TRUE(standin::decode_records(nullptr, 5).commits.empty());
}

TEST(CommitLog, ReopenedAfterATornWriteKeepsWholeRecordsAndAppendsAfterThem)
{
    char tmpl[] = "/tmp/standin-log-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    std::string const path = std::string(tmpl) + "/commits.log";
    standin::GroupUuid const u{{1, 2, 3}};
    std::uint64_t            d2 = 0;
    {
        standin::CommitLog log(path);
        EXPECT_TRUE(standin::read_log_file(path).commits.empty());
        standin::Table t;
        t.attach(&log);
        t.set_uuid(u);
        commit(t, 1, {{"a", "1"}});
        commit(t, 2, {{"b", "2"}});
        d2 = t.digest();
        commit(t, 3, {{"a", "3"}});
        t.attach(nullptr);
    }
    // A kill in the middle of the third record's write.
    ASSERT_EQ(0, ::truncate(path.c_str(), off_t(std::ifstream(path, std::ios::ate).tellg()) - 3));
    {
        standin::Table         t;
        standin::LogScan const scan = standin::scan_log(
            path, [&t](const standin::GroupUuid& g, Commit&& c, std::uint64_t d) {
                t.restore_one(g, std::move(c), d);
            });
        EXPECT_EQ(standin::Verdict::kTorn, scan.verdict.end);
        ASSERT_EQ(2u, scan.records);
        EXPECT_EQ(d2, scan.digest);
        EXPECT_EQ(d2, t.digest());
        standin::CommitLog log(path, &scan);
        t.attach(&log);
        EXPECT_EQ(2, t.last_seqno());
        commit(t, 3, {{"c", "4"}});
        t.attach(nullptr);
    }
    standin::Decoded const again = standin::read_log_file(path);
    ASSERT_EQ(3u, again.commits.size());
    EXPECT_EQ(standin::Verdict::kClean, again.verdict.end);
    EXPECT_EQ(u, again.uuid);
    EXPECT_EQ((std::vector<Row>{{"c", "4"}}), again.commits[2].rows);
    EXPECT_EQ(standin::digest_commit(d2, 3, {{"c", "4"}}), again.digest);
    (void)std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

// A log file of three records changed in one place: what the reader says, exactly.  A
// kill can only cut the end short (torn); anything else is damage, named by record and
// offset, also a changed length that makes a record seem to run past the end.
TEST(CommitLog, DamageIsToldApartFromATornTailByRecordAndOffset)
{
    orv_testing::TempDir const dir;
    std::string const          path = dir.file("commits.log");
    standin::GroupUuid const   u{{9}};
    std::vector<Commit> const  commits{{1, {{"a", "1"}}}, {2, {{"b", "22"}}}, {3, {{"c", "333"}}}};
    std::string                file(standin::kLogMagic, standin::kLogMagicSize);
    std::vector<std::size_t>   at; // offset of each record
    std::uint64_t              d = standin::kDigestStart;
    for (const Commit& c : commits) {
        d = standin::digest_commit(d, c.seqno, c.rows);
        at.push_back(file.size());
        file += standin::encode_record(u, c, d);
    }
    std::size_t const h = standin::kRecordHeaderSize;
    struct Case {
        const char*               name;
        std::function<void(std::string&)> change;
        standin::Verdict::End     end;
        std::size_t               record;  // whole records before the end
        std::size_t               offset;
        const char*               what;    // the start of the verdict's reason
    };
    auto flip = [](std::size_t i) { return [i](std::string& f) { f[i] = char(f[i] ^ 1); }; };
    auto cut  = [](std::size_t n) { return [n](std::string& f) { f.resize(f.size() - n); }; };
    std::vector<Case> const cases{
        {"as written", [](std::string&) {}, standin::Verdict::kClean, 3, 0, ""},
        {"last record cut in its body", cut(2), standin::Verdict::kTorn, 2, at[2],
         "the data end"},
        {"last record cut in its header", cut(file.size() - at[2] - 3), standin::Verdict::kTorn,
         2, at[2], "the data end 3 byte(s) into its header"},
        {"a length byte of the middle record", flip(at[1] + 1), standin::Verdict::kDamaged, 1,
         at[1], "its header fails its check"},
        {"a length byte of the last record", flip(at[2] + 2), standin::Verdict::kDamaged, 2,
         at[2], "its header fails its check"},
        {"the header check of the first record", flip(at[0] + 5), standin::Verdict::kDamaged, 0,
         at[0], "its header fails its check"},
        {"the body checksum of the middle record", flip(at[1] + 9), standin::Verdict::kDamaged,
         1, at[1], "its header fails its check"},
        {"a body byte of the middle record", flip(at[1] + h + 20), standin::Verdict::kDamaged, 1,
         at[1], "its body fails its checksum"},
        {"the last value byte", flip(file.size() - 1), standin::Verdict::kDamaged, 2, at[2],
         "its body fails its checksum"},
        {"zeros over the middle record",
         [&](std::string& f) { std::fill(f.begin() + long(at[1]), f.begin() + long(at[2]), '\0'); },
         standin::Verdict::kDamaged, 1, at[1], "its header fails its check"},
        {"bytes after the last record", [](std::string& f) { f += std::string(40, 'x'); },
         standin::Verdict::kDamaged, 3, file.size(), "its header fails its check"},
    };
    for (const Case& c : cases) {
        std::string bytes = file;
        c.change(bytes);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        standin::LogScan const s = standin::scan_log(path);
        EXPECT_EQ(c.end, s.verdict.end) << c.name;
        EXPECT_EQ(c.record, s.records) << c.name;
        if (c.end == standin::Verdict::kClean) continue;
        EXPECT_EQ(c.record, s.verdict.record) << c.name;
        EXPECT_EQ(c.offset, s.verdict.offset) << c.name;
        EXPECT_EQ(0u, s.verdict.what.rfind(c.what, 0)) << c.name << ": " << s.verdict.what;
        EXPECT_EQ("record " + std::to_string(c.record) + " at offset " + std::to_string(c.offset) +
                      ": " + s.verdict.what,
                  s.verdict.text())
            << c.name;
        EXPECT_EQ(at.size() > c.record ? at[c.record] : file.size(), s.good) << c.name;
    }
}

// A log of the first format (12-byte headers, no leading bytes) reads as it did, and
// opened for appending it is rewritten in the current one with nothing lost.
TEST(CommitLog, FirstFormatIsReadAndRewrittenOnOpen)
{
    orv_testing::TempDir const dir;
    std::string const          path = dir.file("commits.log");
    standin::GroupUuid const   u{{4, 4}};
    auto first_format = [&](const Commit& c, std::uint64_t digest) {
        std::string const now  = standin::encode_record(u, c, digest);
        std::string const body = now.substr(standin::kRecordHeaderSize);
        std::string       rec  = now.substr(0, 4) + now.substr(8, 8) + body;
        return rec;
    };
    std::uint64_t const d1 = standin::digest_commit(standin::kDigestStart, 1, {{"a", "1"}});
    std::uint64_t const d2 = standin::digest_commit(d1, 2, {{"b", "2"}});
    std::string const   old = first_format({1, {{"a", "1"}}}, d1) + first_format({2, {{"b", "2"}}}, d2);
    std::ofstream(path, std::ios::binary) << old << "xyz"; // and a torn tail
    standin::LogScan const s = standin::scan_log(path);
    EXPECT_EQ(1, s.version);
    EXPECT_EQ(2u, s.records);
    EXPECT_EQ(standin::Verdict::kTorn, s.verdict.end);
    EXPECT_EQ(old.size(), s.good);
    {
        standin::CommitLog log(path, &s);
        standin::Table     t;
        t.attach(&log);
        t.set_uuid(u);
        commit(t, 3, {{"c", "3"}});
        t.attach(nullptr);
    }
    standin::LogScan const again = standin::scan_log(path);
    EXPECT_EQ(2, again.version);
    EXPECT_EQ(3u, again.records);
    EXPECT_EQ(standin::Verdict::kClean, again.verdict.end);
    standin::Decoded const d = standin::read_log_file(path);
    ASSERT_EQ(3u, d.commits.size());
    EXPECT_EQ(d2, d.digests[1]);
    EXPECT_EQ((std::vector<Row>{{"b", "2"}}), d.commits[1].rows);
    // A loaded snapshot replaces the whole log by its one record, in the current format,
    // and commits after it follow on.
    {
        standin::CommitLog log(path);
        standin::Table     t;
        t.attach(&log);
        t.load_snapshot(u, 9, {{"s", "1"}}, 77);
        commit(t, 10, {{"t", "2"}});
        t.attach(nullptr);
    }
    standin::LogScan const snap = standin::scan_log(path);
    EXPECT_EQ(2, snap.version);
    EXPECT_EQ(2u, snap.records);
    EXPECT_EQ(10, snap.last_seqno);
    EXPECT_EQ(standin::Verdict::kClean, snap.verdict.end);
}

// Queued records reach the file only by a flush, which takes everything queued before
// it; commits flushed from many threads at once all reach it, in commit order.
TEST(CommitLog, FlushWritesWhatIsQueuedAndConcurrentCommitsAllArrive)
{
    char tmpl[] = "/tmp/standin-log-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    std::string const path = std::string(tmpl) + "/commits.log";
    {
        standin::CommitLog log(path);
        standin::Table     t;
        t.attach(&log);
        std::uint64_t const m1 = t.commit(1, {{"a", "1"}});
        std::uint64_t const m2 = t.commit(2, {{"b", "2"}});
        EXPECT_LT(m1, m2);
        EXPECT_TRUE(standin::read_log_file(path).commits.empty()); // a kill now loses both
        t.flush(m1);
        EXPECT_EQ(2u, standin::read_log_file(path).commits.size()); // the second went along
        t.flush(m2);

        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&t, i] {
                for (int k = 0; k < 200; ++k)
                    (void)t.commit_next({{"k" + std::to_string(i), std::to_string(k)}});
            });
        for (auto& th : threads) th.join();
        standin::Decoded const d = standin::read_log_file(path);
        ASSERT_EQ(2u + 8 * 200, d.commits.size());
        for (std::size_t i = 0; i < d.commits.size(); ++i)
            ASSERT_EQ(std::int64_t(i + 1), d.commits[i].seqno);
        EXPECT_EQ(t.digest(), d.digest);
        t.attach(nullptr);
    }
    (void)std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

// The record bytes and the digests are kept in files and compared between nodes that
// may run different builds: pinned here.  The file a table's commits reach holds exactly
// the records encode_record() gives, after whatever was queued before them.
TEST(CommitLog, RecordLayoutAndDigestsArePinnedAndTheFileHoldsTheEncodedRecords)
{
    standin::GroupUuid u{};
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<unsigned char>(i * 17 + 1);
    std::vector<Row> const rows{{"k00000042", std::string(256, 'x')}, {"", ""}, {"b", "2"}};
    auto fnv_of = [](const std::string& b) {
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
        return h;
    };
    std::uint64_t const d = standin::digest_commit(standin::kDigestStart, 7, rows);
    EXPECT_EQ(0xd2b39825319dfbbaull, d);
    EXPECT_EQ(0xa075652b5b3cf792ull, standin::digest_commit(d, -1, {}));
    EXPECT_EQ(0xd730ba715bee1607ull, standin::write_set_checksum(rows));
    std::string const rec = standin::encode_record(u, Commit{7, rows}, d);
    EXPECT_EQ(343u, rec.size());
    EXPECT_EQ(0x34f879008ce9337dull, fnv_of(rec));

    orv_testing::TempDir const dir;
    std::string const          path = dir.file("commits.log");
    {
        standin::CommitLog log(path);
        standin::Table     t;
        t.attach(&log);
        t.set_uuid(u);
        std::vector<Row> moved = rows;
        std::uint64_t const m1 = t.commit(7, std::move(moved));
        std::uint64_t const m2 = t.commit(8, {{"b", "3"}});
        EXPECT_EQ(rec.size(), m1);
        t.flush(m2);
        EXPECT_EQ(rows, standin::read_log_file(path).commits.at(0).rows);
        std::string expected =
            std::string(standin::kLogMagic, standin::kLogMagicSize) + rec + standin::encode_record(u, Commit{8, {{"b", "3"}}},
                                         standin::digest_commit(d, 8, {{"b", "3"}}));
        std::ifstream      in(path, std::ios::binary);
        std::string const  file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(expected, file);
        t.attach(nullptr);
    }
}

// What a checker compares per seqno: a record's write-set checksum depends on its rows
// only, and a loaded snapshot's record (a table at the donor's digest) is told apart.
TEST(CommitLog, WriteSetChecksumsAndSnapshotRecords)
{
    std::vector<Row> const a{{"k", "1"}}, b{{"k", "2"}};
    EXPECT_EQ(standin::write_set_checksum(a), standin::write_set_checksum({{"k", "1"}}));
    EXPECT_NE(standin::write_set_checksum(a), standin::write_set_checksum(b));
    EXPECT_NE(standin::write_set_checksum({{"k1", ""}}), standin::write_set_checksum({{"k", "1"}}));

    standin::GroupUuid const u{{7}};
    auto log_of = [&](std::vector<std::pair<Commit, std::uint64_t>> const& records) {
        std::string bytes;
        for (auto const& r : records) bytes += standin::encode_record(u, r.first, r.second);
        return standin::decode_records(bytes.data(), bytes.size());
    };
    std::uint64_t const d1 = standin::digest_commit(standin::kDigestStart, 1, a);
    std::uint64_t const d2 = standin::digest_commit(d1, 2, b);
    standin::Decoded const plain = log_of({{{1, a}, d1}, {{2, b}, d2}});
    EXPECT_FALSE(standin::is_snapshot_record(plain, 0));
    EXPECT_FALSE(standin::is_snapshot_record(plain, 1));
    // A joiner's log after a snapshot at 2 with the donor's digest d2, then a commit.
    std::uint64_t const d3 = standin::digest_commit(d2, 3, a);
    standin::Decoded const joined = log_of({{{2, {{"k", "2"}}}, d2}, {{3, a}, d3}});
    EXPECT_TRUE(standin::is_snapshot_record(joined, 0));
    EXPECT_FALSE(standin::is_snapshot_record(joined, 1));
}

TEST(Digest, DependsOnOrderPositionsAndContents)
{
    std::vector<Row> const a{{"k", "1"}}, b{{"k", "2"}};
    auto chain = [](std::vector<std::pair<std::int64_t, std::vector<Row>>> cs) {
        std::uint64_t d = standin::kDigestStart;
        for (auto& c : cs) d = standin::digest_commit(d, c.first, c.second);
        return d;
    };
    std::uint64_t const base = chain({{1, a}, {2, b}});
    EXPECT_EQ(base, chain({{1, a}, {2, b}}));
    EXPECT_NE(base, chain({{1, b}, {2, a}}));
    EXPECT_NE(base, chain({{2, a}, {3, b}}));
    EXPECT_NE(base, chain({{1, {{"k1", ""}}}, {2, b}})); // key and value bounds count
    EXPECT_NE(chain({{1, {{"k", "1"}}}}), chain({{1, {{"k1", ""}}}}));
    EXPECT_EQ(16u, standin::digest_text(base).size());
}

TEST(SocketSnapshot, DonorTableReachesTheJoinerPastAConnectionWithoutTheToken)
{
    standin::Table donor;
    donor.set_uuid(standin::GroupUuid{{7, 7, 7}});
    commit(donor, 1, {{"a", "1"}, {"b", "2"}});
    commit(donor, 2, {{"a", "3"}, {"", std::string("\0x", 2)}});

    standin::SnapshotReceiver joiner;
    std::string const&        req = joiner.request();
    ASSERT_EQ("socket", standin::request_method(req.data(), req.size()));
    standin::SnapshotRequest parsed;
    ASSERT_EQ("", standin::parse_request(req.data(), req.size(), parsed));

    // A stranger that guesses the port but not the token is dropped, its table unread.
    standin::Table other;
    commit(other, 9, {{"evil", "x"}});
    std::string wrong = req;
    wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == '0' ? '1' : '0';
    int              rc_wrong = 1, rc = 1;
    standin::Snapshot sent;
    std::thread donor_thread([&] {
        rc_wrong = standin::send_snapshot(wrong.data(), wrong.size(), other,
                                          std::chrono::seconds(10));
        rc = standin::send_snapshot(req.data(), req.size(), donor, std::chrono::seconds(10),
                                    &sent);
    });
    standin::Snapshot const got = joiner.receive(std::chrono::seconds(10));
    donor_thread.join();
    (void)rc_wrong; // it may or may not get all its bytes out before the joiner hangs up
    EXPECT_EQ(0, rc);
    EXPECT_EQ(donor.contents(), got.rows);
    EXPECT_EQ(2, got.seqno);
    EXPECT_EQ(donor.digest(), got.digest);
    EXPECT_EQ((standin::GroupUuid{{7, 7, 7}}), got.uuid);
    EXPECT_EQ(2, sent.seqno);

    // Loaded, the joiner continues the donor's history and digest.
    standin::Table j;
    j.load_snapshot(got.uuid, got.seqno, got.rows, got.digest);
    commit(j, 3, {{"c", "4"}});
    commit(donor, 3, {{"c", "4"}});
    EXPECT_EQ(donor.digest(), j.digest());
    EXPECT_EQ(donor.contents(), j.contents());
    EXPECT_EQ(2u, j.commits());
}

// A donor that gives only the incremental part still answers the waiting joiner, with
// the record that says "keep your own state": no rows, no position.
// A joiner kept at its own state names a position the incremental transfer can follow:
// an empty table, also one whose group a view has named, stands at seqno 0.
TEST(SocketSnapshot, KeptPositionOfAnEmptyTableIsBeforeTheFirstCommit)
{
    standin::GroupUuid const group{{9}}, own{{4}}, none{};
    struct Case {
        standin::GroupUuid uuid;
        std::int64_t       seqno;
        standin::GroupUuid want_uuid;
        std::int64_t       want_seqno;
    } const cases[] = {
        {none, -1, group, 0},  // no history at all
        {group, -1, group, 0}, // the group's UUID from a view, nothing committed
        {own, -1, own, 0},
        {group, 57, group, 57},
        {group, 0, group, 0},
    };
    for (const Case& c : cases) {
        standin::GroupUuid u = c.uuid;
        std::int64_t       s = c.seqno;
        standin::kept_position(u, s, group);
        EXPECT_EQ(c.want_uuid, u) << c.seqno;
        EXPECT_EQ(c.want_seqno, s) << c.seqno;
    }
}

// One donation to a new joiner: send_snapshot(..., args) from a thread of its own, and
// what the joiner received, or why it refused.
struct Donation {
    int               rc = 1;
    standin::Snapshot got;
    std::string       refused;
};
template <typename... Args> Donation donate(const standin::Table& table, Args... args)
{
    standin::SnapshotReceiver joiner;
    std::string const         req = joiner.request();
    Donation                  d;
    std::thread donor([&] {
        d.rc = standin::send_snapshot(req.data(), req.size(), table, std::chrono::seconds(10),
                                      args...);
    });
    try {
        d.got = joiner.receive(std::chrono::seconds(10));
    } catch (const standin::Failure& e) {
        d.refused = e.what();
    }
    donor.join();
    return d;
}

TEST(SocketSnapshot, BypassTellsTheJoinerToKeepItsState)
{
    standin::Table donor;
    donor.set_uuid(standin::GroupUuid{{7, 7, 7}});
    commit(donor, 1, {{"a", "1"}});
    standin::GroupUuid const group{{7, 7, 7}};
    Donation const           d = donate(donor, nullptr, &group);
    EXPECT_EQ(0, d.rc);
    EXPECT_EQ("", d.refused);
    EXPECT_EQ(-1, d.got.seqno);
    EXPECT_TRUE(d.got.rows.empty());
    EXPECT_EQ(group, d.got.uuid);

    // An empty table given at the group's position 0 is a snapshot at 0, never read as
    // "keep your state".
    standin::Table const empty;
    Donation const       e = donate(empty, nullptr, nullptr, 0);
    EXPECT_EQ(0, e.rc);
    EXPECT_EQ(0, e.got.seqno);

    // Damaged on the way: the donor's send went well, the joiner refuses the state.
    Donation const damaged = donate(donor, nullptr, nullptr, -1, std::vector<std::string>{}, true);
    EXPECT_EQ(0, damaged.rc);
    EXPECT_EQ("snapshot stream does not read", damaged.refused);
}

// Two donors can answer one request (the provider sends it again, unchanged, after the
// group reported an attempt failed that a donor still took up).  Once a notice to keep
// the state was taken, the joiner takes the other donor's notice too, until its
// transfer is over; a whole snapshot after one can no longer be taken.
TEST(SocketSnapshot, FurtherNoticesOfTheSameRequestAreTakenUntilTheTransferIsOver)
{
    standin::Table donor;
    donor.set_uuid(standin::GroupUuid{{7, 7, 7}});
    commit(donor, 1, {{"a", "1"}});
    standin::GroupUuid const group{{7, 7, 7}};
    auto const               send = [&](standin::SnapshotReceiver& j, bool notice) {
        return standin::send_snapshot(j.request().data(), j.request().size(), donor,
                                      std::chrono::seconds(10), nullptr,
                                      notice ? &group : nullptr);
    };

    for (bool const whole_later : {false, true}) {
        standin::SnapshotReceiver joiner;
        std::thread first([&] { EXPECT_EQ(0, send(joiner, true)); });
        EXPECT_EQ(-1, joiner.receive(std::chrono::seconds(10)).seqno);
        first.join();

        std::atomic<bool>     over{false};
        std::atomic<unsigned> notices{0};
        std::atomic<int>      result{-1};
        std::thread           listen(
            [&] { result = joiner.take_further_notices(over, &notices) ? 1 : 0; });
        EXPECT_EQ(0, send(joiner, true));
        EXPECT_TRUE(orv_testing::wait_until([&] { return notices.load() == 1; }));
        if (whole_later) {
            EXPECT_EQ(0, send(joiner, false));
            EXPECT_TRUE(orv_testing::wait_until([&] { return result.load() != -1; }));
        }
        over = true;
        listen.join();
        EXPECT_EQ(whole_later ? 0 : 1, result.load()) << "whole snapshot later: " << whole_later;
        EXPECT_EQ(1u, notices.load());
    }
}

TEST(SocketSnapshot, RequestsThatDoNotReadAreRefusedWithoutConnecting)
{
    std::string const token(32, 'a');
    struct Case {
        std::string text;
        int         rc;
        const char* why;
    } const cases[] = {
        {"rsync 127.0.0.1:4444 " + token, -ENOTSUP, "unknown snapshot method 'rsync'"},
        {"none", -ENOTSUP, "request is not 'method address token'"},
        {"socket 10.0.0.1:4444 " + token, -EINVAL, "address is not 127.0.0.1:<port> or a member's"},
        {"socket host:4444 " + token, -EINVAL, "address is not 127.0.0.1:<port> or a member's"},
        {"socket 127.0.0.1:0 " + token, -EINVAL, "bad port '0'"},
        {"socket 127.0.0.1:99999 " + token, -EINVAL, "bad port '99999'"},
        {"socket 127.0.0.1:4x " + token, -EINVAL, "bad port '4x'"},
        {"socket 127.0.0.1:4444 " + token.substr(2), -EINVAL, "bad token"},
        {"socket 127.0.0.1:4444 " + std::string(32, 'G'), -EINVAL, "bad token"},
        {"socket 127.0.0.1:4444 " + token + " ;sh", -EINVAL, "request is not 'method address token'"},
        {"socket 127.0.0.1:4444", -EINVAL, "request is not 'method address token'"},
    };
    standin::Table const table;
    for (const Case& c : cases) {
        std::string const       req = c.text + '\0';
        standin::SnapshotRequest r;
        EXPECT_EQ(c.why, standin::parse_request(req.data(), req.size(), r)) << c.text;
        EXPECT_EQ(c.rc, standin::send_snapshot(req.data(), req.size(), table,
                                               std::chrono::seconds(1)))
            << c.text;
    }
    standin::SnapshotRequest r;
    std::string const unterminated = "socket 127.0.0.1:4444 " + token;
    EXPECT_EQ("request is not terminated",
              standin::parse_request(unterminated.data(), unterminated.size(), r));
    EXPECT_EQ("empty request", standin::parse_request(nullptr, 0, r));
    // A member's own address is taken, and only a member's.
    std::string const member = "socket 10.0.0.1:4444 " + token + '\0';
    EXPECT_EQ("", standin::parse_request(member.data(), member.size(), r, {"10.0.0.2", "10.0.0.1"}));
    EXPECT_EQ("10.0.0.1", r.host);
    EXPECT_NE("", standin::parse_request(member.data(), member.size(), r, {"10.0.0.2"}));
}

TEST(SocketSnapshot, JoinerWithoutADonorGivesUpAtItsDeadlineOrWhenCancelled)
{
    standin::SnapshotReceiver joiner;
    EXPECT_THROW((void)joiner.receive(std::chrono::milliseconds(50)), standin::Failure);
    // A node shutting down does not wait out the whole snapshot timeout.
    std::atomic<bool> cancel{true};
    auto const        t0 = std::chrono::steady_clock::now();
    EXPECT_THROW((void)joiner.receive(std::chrono::hours(1), &cancel), standin::Failure);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
}

namespace {

// A plain loopback connection to the joiner's port, kept open; -1 when it fails.
int connect_to(const standin::SnapshotRequest& req)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port   = htons(req.port);
    (void)::inet_pton(AF_INET, req.host.c_str(), &a.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Connections that stay silent (more of them than may wait at once) or send a wrong
// token do not hold up the donor behind them: it gets through well inside a wait
// shorter than one connection's time to show the token.
TEST(SocketSnapshot, SilentAndWrongConnectionsDoNotHoldUpTheDonor)
{
    standin::Table donor;
    donor.set_uuid(standin::GroupUuid{{5}});
    commit(donor, 1, {{"a", std::string(1 << 20, 'x')}});
    standin::SnapshotReceiver joiner;
    std::string const&        req = joiner.request();
    standin::SnapshotRequest  parsed;
    ASSERT_EQ("", standin::parse_request(req.data(), req.size(), parsed));
    std::vector<int> strangers;
    for (int i = 0; i < 40; ++i) strangers.push_back(connect_to(parsed));
    int const wrong = connect_to(parsed);
    ASSERT_GE(wrong, 0);
    ASSERT_EQ(16, ::send(wrong, "0123456789abcdef", 16, MSG_NOSIGNAL));
    int rc = 1;
    std::thread donor_thread([&] {
        rc = standin::send_snapshot(req.data(), req.size(), donor, std::chrono::seconds(10));
    });
    auto const              t0  = std::chrono::steady_clock::now();
    standin::Snapshot const got = joiner.receive(std::chrono::seconds(3));
    donor_thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(donor.contents(), got.rows);
    EXPECT_EQ(1, got.seqno);
    for (int fd : strangers)
        if (fd >= 0) ::close(fd);
    ::close(wrong);
}

// The invariants over commits, as the table follows them and as the check at exit reads
// them from the log: each case a history and the violation it must show ("" for none).
TEST(Invariants, BalancesAndCountersCommitByCommit)
{
    using H = std::vector<Commit>;
    struct Case {
        const char* name;
        H           history;
        const char* first; // the start of the first violation, "" for none
    } const cases[] = {
        {"moves that sum to nothing", {{1, {{"acct1", "900"}, {"acct2", "1100"}}}, {2, {{"acct2", "1000"}, {"acct7", "1100"}}}}, ""},
        {"a move that creates money", {{1, {{"acct1", "900"}, {"acct2", "1101"}}}},
         "seqno 1: the balances sum to 1 off"},
        {"a lost update of a balance (two moves read the same)",
         {{1, {{"acct1", "900"}, {"acct2", "1100"}}}, {2, {{"acct1", "950"}, {"acct3", "1050"}}}},
         "seqno 2: the balances sum to 100 off"},
        {"counters one step at a time", {{1, {{"ctr0", "1"}}}, {2, {{"ctr1", "1"}}}, {3, {{"ctr0", "2"}}}}, ""},
        {"a lost increment", {{1, {{"ctr0", "1"}}}, {2, {{"ctr0", "1"}}}},
         "seqno 2: counter 'ctr0' went from 1 to 1"},
        {"an increment counted twice", {{1, {{"ctr3", "2"}}}}, "seqno 1: counter 'ctr3' went from 0 to 2"},
        {"a balance that is not a number", {{1, {{"acct1", "x"}}}}, "seqno 1: row 'acct1' holds 'x'"},
        {"other rows are not looked at", {{1, {{"k1", "x"}, {"acctx", "y"}, {"ctr", "z"}}}}, ""},
    };
    for (const Case& c : cases) {
        standin::Table t;
        for (const Commit& k : c.history) commit(t, k.seqno, k.rows);
        std::string   first;
        std::uint64_t n = t.violations(&first);
        EXPECT_EQ(std::string(c.first).empty(), n == 0) << c.name << ": " << first;
        EXPECT_EQ(0u, first.rfind(c.first, 0)) << c.name << ": " << first;
        std::string const v = standin::verify(t.contents(), c.history, 0, 10);
        if (std::string(c.first).empty()) EXPECT_EQ("", v) << c.name;
        else EXPECT_NE(std::string::npos, v.find(c.first)) << c.name << ": " << v;
    }
    // A loaded snapshot starts the count afresh from its table, and a table whose
    // balances are off is a violation at once.
    standin::Table t;
    t.load_snapshot(standin::GroupUuid{}, 5, {{"acct1", "990"}, {"acct2", "1010"}, {"ctr0", "7"}}, 0);
    commit(t, 6, {{"ctr0", "8"}});
    EXPECT_EQ(0u, t.violations());
    t.load_snapshot(standin::GroupUuid{}, 7, {{"acct1", "990"}}, 0);
    EXPECT_EQ(1u, t.violations());
}

// The row locks as a lock manager: clients wait for each other; an applier has a client
// still executing aborted (once) and waits for it, while it only waits for one whose
// write set is ordered; waits end at their deadline or at the abort.
TEST(RowLocks, ClientsWaitAppliersAbortWhatStillExecutes)
{
    std::mutex                 m;
    std::vector<std::uint64_t> aborted;
    standin::RowLocks          locks([&](std::uint64_t id) {
        std::lock_guard<std::mutex> g(m);
        aborted.push_back(id);
    });
    using LO = standin::LockOwner;
    auto const soon  = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
    auto const later = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };
    LO a, b, applier;
    a.trx_id        = 11;
    b.trx_id        = 12;
    applier.applier = true;
    (void)locks.set_phase(a, LO::kExecuting);
    (void)locks.set_phase(b, LO::kExecuting);
    ASSERT_EQ(standin::RowLocks::kGranted, locks.lock(a, "r1", later()));
    ASSERT_EQ(standin::RowLocks::kGranted, locks.lock(a, "r1", later())); // held already
    EXPECT_EQ(standin::RowLocks::kTimedOut, locks.lock(b, "r1", soon()));

    // b waits for r1; an applier that needs r1 aborts a, which b's wait does not end.
    std::atomic<int> b_result{-1}, applier_result{-1};
    std::thread      tb([&] { b_result = locks.lock(b, "r1", later()); });
    std::thread      ta([&] { applier_result = locks.lock(applier, "r1", later()); });
    ASSERT_TRUE(orv_testing::wait_until([&] {
        std::lock_guard<std::mutex> g(m);
        return !aborted.empty();
    }));
    // Aborted, a's own next lock request ends at once.
    EXPECT_EQ(standin::RowLocks::kAborted, locks.lock(a, "r2", later()));
    locks.release_all(a); // a rolls back
    ta.join();
    EXPECT_EQ(standin::RowLocks::kGranted, applier_result.load());
    EXPECT_EQ(-1, b_result.load()); // the applier has r1 now
    locks.release_all(applier);
    tb.join();
    EXPECT_EQ(standin::RowLocks::kGranted, b_result.load());
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ((std::vector<std::uint64_t>{11}), aborted);
    }

    // b's write set is ordered: the applier waits without an abort, up to its deadline.
    (void)locks.set_phase(b, LO::kOrdered);
    EXPECT_EQ(standin::RowLocks::kTimedOut, locks.lock(applier, "r1", soon()));
    std::thread tw([&] { applier_result = locks.lock(applier, "r1", later()); });
    locks.release_all(b);
    tw.join();
    EXPECT_EQ(standin::RowLocks::kGranted, applier_result.load());
    locks.release_all(applier);
    EXPECT_EQ(1u, locks.counts().aborts);
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(1u, aborted.size());
}
