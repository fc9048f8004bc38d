// The stand-in server's commit log: every commit appended as one record to a file in
// the data directory, so that a node killed at any moment finds its table and position
// again at the next start, and the commit-order digest that sums up the order of
// commits a node has seen.
//
// File: the 8 bytes "orvlog2\n", then records.  A file without them is of the first
// format (records with the 12-byte header below): it is read, and rewritten in this
// format before anything is appended.
//
// Record (little-endian):
//   offset 0   u32  body length B
//   offset 4   u32  check of the header: the low 32 bits of FNV-1a 64 over bytes 0-3
//                   and 8-15, so that a damaged length is told apart from a torn tail
//   offset 8   u64  checksum of the body (FNV-1a 64)
//   offset 16  B    body: 16-byte group UUID, i64 seqno, u64 commit-order digest after
//                   this commit, u32 row count, then per row u32 key length, key, u32
//                   value length, value
// (First format: u32 body length, u64 body checksum, body.)
// A loaded snapshot is written as one record at the snapshot's position holding every
// row and the donor's digest.
// How a log ends: whole records up to the end of the file (clean); a last record cut
// short, which is all a kill can leave (torn: cut away at open, with a line saying so);
// or a record whose header or body fails its check, or that does not read, while the
// file goes on or holds it whole (damaged: the verdict names the record and its
// offset, and the server does not go on silently with less than it had).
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
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "standin_rows.hpp"

namespace standin {

constexpr std::size_t kRecordHeaderSize = 16;
constexpr char        kLogMagic[]       = "orvlog2\n";
constexpr std::size_t kLogMagicSize     = 8;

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

// How a read of records ended.
struct Verdict {
    enum End { kClean, kTorn, kDamaged } end = kClean;
    std::size_t   record = 0; // index of the record that ended it (0 = the first)
    std::uint64_t offset = 0; // its byte offset in the file or buffer
    std::string   what;       // why, for torn and damaged
    // "record N at offset O: what" ("" when clean).
    [[nodiscard]] std::string text() const;
};

struct Decoded {
    GroupUuid           uuid{};    // of the last whole record (all zero without one)
    std::vector<Commit> commits;   // every whole record, in file order
    std::vector<std::uint64_t> digests;        // after each record
    std::uint64_t       digest = kDigestStart; // after the last whole record
    std::size_t         good = 0;  // bytes of whole records from the start
    Verdict             verdict;
};

// Reads records (without the file's leading bytes; as a snapshot stream carries them)
// from `data` up to the first one cut short or damaged.
[[nodiscard]] Decoded decode_records(const void* data, std::size_t size);

// Whether record `i` of `d` is a loaded snapshot (a whole table at the donor's digest,
// not one write set): its digest does not follow from the one before it.
[[nodiscard]] bool is_snapshot_record(const Decoded& d, std::size_t i);
[[nodiscard]] bool is_snapshot_record(std::uint64_t digest_before, const Commit& c,
                                      std::uint64_t digest_after);

// What a read of a whole log file found, its records handed out one at a time.
struct LogScan {
    bool          exists  = false; // the file was there
    int           version = 2;     // 1: the first format
    GroupUuid     uuid{};          // of the last whole record
    std::int64_t  last_seqno = -1; // highest seqno of a whole record
    std::uint64_t digest  = kDigestStart; // after the last whole record
    std::size_t   records = 0;     // whole records
    std::uint64_t good    = 0;     // bytes up to the end of the last whole record
    std::uint64_t size    = 0;     // bytes in the file
    Verdict       verdict;
};

// Reads the log at `path` without changing it, in bounded memory (one record at a
// time), handing each whole record in file order to `each` (when given) with the
// digest after it.  A missing file reads as empty.  Throws Failure when it cannot be
// read.
using RecordVisitor =
    std::function<void(const GroupUuid& uuid, Commit&& c, std::uint64_t digest)>;
LogScan scan_log(const std::string& path, const RecordVisitor& each = {});

// The same, kept in memory (for tests and small logs).
[[nodiscard]] Decoded read_log_file(const std::string& path);

class CommitLog {
public:
    // Opens (creating it when missing) the log at `path` for appending after the
    // `scan.good` bytes of whole records `scan` found in it (scan_log of the same path;
    // without one the file is scanned here): a torn tail, or a damaged part the caller
    // chose to go on without, is cut away; a log of the first format is rewritten in
    // this one.  Throws Failure when the file cannot be read or written.
    explicit CommitLog(std::string path, const LogScan* scan = nullptr);
    ~CommitLog();
    CommitLog(const CommitLog&)            = delete;
    CommitLog& operator=(const CommitLog&) = delete;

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
