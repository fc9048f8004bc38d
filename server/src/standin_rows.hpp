// The stand-in server's data: the row record that travels in a write set's data
// buffers, and the in-memory key-value table that local commits and the appliers write.
//
// Row record (little-endian), one per row a transaction writes:
//   offset 0    u32  key length K
//   offset 4    K    key bytes
//   offset 4+K  u32  value length V
//   offset 8+K  V    value bytes
// The provider hands the server a write set's data as one buffer, the transaction's
// appended buffers back to back: the records of all its rows, each with its lengths.
//
// Thread safety: the row record functions are pure; Table is safe for concurrent use.
#ifndef ORVANE_STANDIN_ROWS_HPP
#define ORVANE_STANDIN_ROWS_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace standin {

struct Row {
    std::string key;
    std::string value;
    bool operator==(const Row& o) const { return key == o.key && value == o.value; }
};

constexpr std::size_t kRowHeaderSize = 4;

[[nodiscard]] std::string encode_row(const Row& row);

// Reads the row records of exactly `size` bytes (at least one) onto `rows`; false
// (rows untouched) when a length runs past the end.
[[nodiscard]] bool decode_rows(const void* data, std::size_t size, std::vector<Row>& rows);
// The same for exactly one row.
[[nodiscard]] bool decode_row(const void* data, std::size_t size, Row& row);

// One committed write set: its global sequence number and rows, in order.
struct Commit {
    std::int64_t     seqno;
    std::vector<Row> rows;
};

using GroupUuid = std::array<unsigned char, 16>;
class CommitLog;

// The workloads' invariants over rows: bank accounts ("acct" and digits; an account
// without a row holds kOpeningBalance) whose balances always sum to what they opened
// with, and counters ("ctr" and digits; 0 without a row) that each commit raises by
// exactly one (a lost update shows as a step of another size).  Values are decimal.
constexpr std::int64_t kOpeningBalance = 1000;
[[nodiscard]] bool is_account(const std::string& key);
[[nodiscard]] bool is_counter(const std::string& key);
// The decimal value of a row; false when it is not one.
[[nodiscard]] bool row_number(const std::string& value, std::int64_t& n);

// The invariants over a sequence of commits; the first violation is kept.
class Invariants {
public:
    // Row `r` of the commit at `seqno` is written over `old` (null: no row before).
    void row(std::int64_t seqno, const Row& r, const std::string* old);
    // The commit at `seqno` is whole: the balances must sum as they opened.
    void end_commit(std::int64_t seqno);
    // Starts over from a whole table (a loaded snapshot); a table whose balances do not
    // sum as they opened is a violation too.
    void reset(const std::map<std::string, std::string>& rows, std::int64_t seqno);
    // The sum of the balances off what they opened with, as counted commit by commit.
    [[nodiscard]] std::int64_t bank_offset() const { return bank_; }
    [[nodiscard]] std::uint64_t      violations() const { return count_; }
    [[nodiscard]] const std::string& first() const { return first_; }
    void violate(const std::string& what);

private:
    std::int64_t  bank_  = 0;
    std::uint64_t count_ = 0;
    std::string   first_;
};

// The table and the log of what was committed into it, for the check at exit, with the
// digest of the commit order so far.
class Table {
public:
    // From now on every commit is also appended to `journal` (owned by the caller, it
    // must outlive the table's use), under `uuid` until set_uuid changes it.
    void attach(CommitLog* journal);
    void set_uuid(const GroupUuid& uuid);

    // Starts from what a journal held: its commits replayed in order, its digest.
    void restore(const std::vector<Commit>& commits, std::uint64_t digest);
    // One record of a journal, in file order, with the digest after it (a loaded
    // snapshot when the digest does not follow from the one before).
    void restore_one(const GroupUuid& uuid, Commit&& c, std::uint64_t digest);

    // Replaces everything by a snapshot: `rows` at position `seqno` with the donor's
    // digest; the journal is rewritten to hold only it.
    void load_snapshot(const GroupUuid& uuid, std::int64_t seqno,
                       const std::map<std::string, std::string>& rows, std::uint64_t digest);

    // Writes the rows and queues the commit in the journal under one lock; returns the
    // mark that flush() takes.  The commit is kept only once flush() has returned: a
    // caller inside the provider's commit order flushes after it has left it, so that
    // the commits behind it share the journal's write.
    [[nodiscard]] std::uint64_t commit(std::int64_t seqno, const std::vector<Row>& rows);
    // The same, taking the rows over (an applier's, which it no longer needs).
    [[nodiscard]] std::uint64_t commit(std::int64_t seqno, std::vector<Row>&& rows);
    // Waits until the journal holds every commit up to `mark`.  Stops the process when
    // the journal cannot be written: a commit it cannot keep is never acknowledged.
    void flush(std::uint64_t mark);
    // Commits at the next position after the highest so far (1 for an empty log), kept
    // when this returns, and returns the position: the order of a server without
    // replication.
    std::int64_t commit_next(const std::vector<Row>& rows);

    [[nodiscard]] std::map<std::string, std::string> contents() const;
    // The value of one row; false when the table has none.
    [[nodiscard]] bool                               get(const std::string& key,
                                                         std::string& value) const;
    [[nodiscard]] std::size_t                        commits() const;
    // The invariants' violations so far (0, or the count and the first).
    [[nodiscard]] std::uint64_t violations(std::string* first = nullptr) const;
    [[nodiscard]] std::int64_t                       last_seqno() const;
    [[nodiscard]] std::uint64_t                      digest() const;
    // The rows, position and digest at one instant, for a donor.
    void snapshot(GroupUuid& uuid, std::map<std::string, std::string>& rows,
                  std::int64_t& seqno, std::uint64_t& digest) const;

private:
    std::uint64_t apply_locked(Commit&& c);
    void          write_locked(const Commit& c);

    mutable std::mutex                 mutex_;
    std::map<std::string, std::string> rows_;
    std::size_t                        commits_ = 0;
    Invariants                         inv_;
    std::int64_t                       last_seqno_ = -1;
    std::uint64_t                      digest_;
    std::atomic<CommitLog*>            journal_{nullptr};
    GroupUuid                          uuid_{};

public:
    Table();
};

// The check at exit, fed the commits of a log one at a time in file order (bounded
// memory: a checksum per row, not the rows): that replayed in order of sequence number
// they give `table`, that every commit lies after `start` (the node's position before
// the run) and none was committed twice, that `position` (the node's final position) is
// not below the highest one committed (it may be past it: a write set that
// certification refuses takes a position and commits nothing), and that the
// invariants held after every commit.
class Verifier {
public:
    explicit Verifier(std::int64_t start) : start_(start), last_(start) {}
    // `snapshot`: a loaded snapshot's record, a whole table that replaces what was.
    void feed(const Commit& c, bool snapshot = false);
    // "" when all holds, else the first difference found.
    [[nodiscard]] std::string finish(const std::map<std::string, std::string>& table,
                                     std::int64_t position);
    [[nodiscard]] std::size_t commits() const { return commits_; }

private:
    struct Kept {
        std::int64_t  seqno;
        std::uint64_t sum;
    };
    std::int64_t                       start_;
    std::int64_t                       last_;
    std::size_t                        commits_ = 0;
    std::string                        error_;
    std::map<std::string, Kept>        expected_;
    std::map<std::string, std::string> numbers_; // accounts and counters, as of now
    std::int64_t                       base_ = 0;
    std::vector<bool>                  seen_;    // by seqno - base_
    Invariants                         inv_;
};

// Checks `table` against the commits of `log` as the Verifier does.
[[nodiscard]] std::string verify(const std::map<std::string, std::string>& table,
                                 std::vector<Commit> log, std::int64_t start,
                                 std::int64_t position);

} // namespace standin

#endif // ORVANE_STANDIN_ROWS_HPP
