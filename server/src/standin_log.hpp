// The stand-in server's commit log: every commit appended as one record to a file in
// the data directory, so that a node killed at any moment finds its table and position
// again at the next start, and the commit-order digest that sums up the order of
// commits a node has seen.
//
// Record (little-endian):
//   offset 0   u32  body length B
//   offset 4   u64  checksum of the body (FNV-1a 64)
//   offset 12  B    body: 16-byte group UUID, i64 seqno, u64 commit-order digest after
//                   this commit, u32 row count, then per row u32 key length, key, u32
//                   value length, value
// A loaded snapshot is written as one record at the snapshot's position holding every
// row and the donor's digest.
// A record cut short or failing its digest ends the log: a kill can only tear the last
// one, and open() cuts the file back to the last whole record.
//
// Records reach the file in groups: append() queues a record in commit order, flush()
// writes whatever is queued with one write(2), so that the commits that wait for the
// file meanwhile share one call (a group commit).  A commit counts as kept, and may be
// acknowledged, only once a flush up to its record has returned.
//
// Thread safety: decode_records and the digest functions are pure; CommitLog's append()
// and rewrite() come one at a time (Table calls them under its own lock), flush() may
// be called by any thread at any time.
#ifndef ORVANE_STANDIN_LOG_HPP
#define ORVANE_STANDIN_LOG_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "standin_rows.hpp"

namespace standin {

constexpr std::size_t kRecordHeaderSize = 12;

// The commit-order digest: starts at kDigestStart and takes in each commit in order.
constexpr std::uint64_t kDigestStart = 14695981039346656037ull;
[[nodiscard]] std::uint64_t digest_commit(std::uint64_t digest, std::int64_t seqno,
                                          const std::vector<Row>& rows);
[[nodiscard]] std::string digest_text(std::uint64_t digest);

// The checksum of one commit's rows alone, without its seqno or what came before: two
// nodes committed the same write set at one seqno exactly when these agree.
[[nodiscard]] std::uint64_t write_set_checksum(const std::vector<Row>& rows);

// One record for `c` under `uuid`.
[[nodiscard]] std::string encode_record(const GroupUuid& uuid, const Commit& c,
                                        std::uint64_t digest);

struct Decoded {
    GroupUuid           uuid{};    // of the last whole record (all zero without one)
    std::vector<Commit> commits;   // every whole record, in file order
    std::vector<std::uint64_t> digests;        // after each record
    std::uint64_t       digest = kDigestStart; // after the last whole record
    std::size_t         good = 0;  // bytes of whole records from the start
};

// Reads records from `data` up to the first one cut short or damaged.
[[nodiscard]] Decoded decode_records(const void* data, std::size_t size);

// Whether record `i` of `d` is a loaded snapshot (a whole table at the donor's digest,
// not one write set): its digest does not follow from the one before it.
[[nodiscard]] bool is_snapshot_record(const Decoded& d, std::size_t i);

// Reads the log at `path` without changing it (a missing file reads as empty).  Throws
// Failure when it exists but cannot be read.
[[nodiscard]] Decoded read_log_file(const std::string& path);

class CommitLog {
public:
    // Opens (creating it when missing) the log at `path`, reads what it holds and cuts a
    // torn tail away.  Throws Failure when the file cannot be read or written.
    explicit CommitLog(std::string path);
    ~CommitLog();
    CommitLog(const CommitLog&)            = delete;
    CommitLog& operator=(const CommitLog&) = delete;

    // What the file held when opened.
    [[nodiscard]] const Decoded& recovered() const { return recovered_; }

    // Queues one record after those queued before and returns its mark for flush().
    [[nodiscard]] std::uint64_t append(const GroupUuid& uuid, const Commit& c,
                                       std::uint64_t digest);

    // Returns once every record up to `mark` has been written with write(2): then it is
    // in the kernel's hands and outlives a kill of the process.  The first caller
    // writes everything queued so far; a caller whose record went with it returns
    // without a call of its own.  Throws Failure when the write fails.
    void flush(std::uint64_t mark);

    // Replaces the whole log by the one record of a loaded snapshot; records still
    // queued are dropped (they come before the snapshot, which holds their rows).
    void rewrite(const GroupUuid& uuid, const Commit& snapshot, std::uint64_t digest);

private:
    std::string path_;
    Decoded     recovered_;
    std::mutex  write_mutex_; // one writer of the file at a time; guards fd_, spare_
    int         fd_;
    std::string spare_;       // the buffer of the last write, reused
    std::mutex  queue_mutex_; // guards queue_, queued_
    std::string queue_;       // records not yet written
    std::uint64_t              queued_ = 0;  // bytes ever queued
    std::atomic<std::uint64_t> written_{0};  // bytes ever written (or dropped)
};

} // namespace standin

#endif // ORVANE_STANDIN_LOG_HPP
