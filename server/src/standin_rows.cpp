/*
 * Encodes and decodes row records, keeps the mutex-guarded table with its digest, and checks
 * commits against the account and counter invariants. A live commit goes through apply_locked,
 * which computes the digest, appends to the journal and only then changes the rows, all under one
 * lock, so that journal order, digest chain and table agree; flush waits for the journal
 * afterwards without that lock. The restore methods fill the table without appending to the
 * journal. Verifier replays a log on its own with one checksum per row, and finish compares the
 * outcome with the table once the commits have been fed.
 */
#include "standin_rows.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "standin_log.hpp"

namespace standin {

namespace {

// Appends the low 32 bits of v, least significant byte first: 300 becomes 2c 01 00 00.
void put32(std::string& out, std::size_t v)
{
    for (std::size_t i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

} // namespace

// The 4 added to kRowHeaderSize is the second length field, so the buffer is allocated once: key
// "ctr1" with value "7" takes 4 + 4 + 4 + 1 = 13 bytes.
std::string encode_row(const Row& row)
{
    std::string out;
    out.reserve(kRowHeaderSize + row.key.size() + 4 + row.value.size());
    put32(out, row.key.size());
    out += row.key;
    put32(out, row.value.size());
    out += row.value;
    return out;
}

// Parses into `got` and appends to `rows` only after the last record has been read, which is what
// leaves `rows` alone when a late record turns out broken.
bool decode_rows(const void* const data, std::size_t const size, std::vector<Row>& rows)
{
    if (data == nullptr) return false;
    auto const*      p    = static_cast<const unsigned char*>(data);
    std::size_t      left = size;
    std::vector<Row> got;
    // Reads one length and its bytes, then moves p and left past both; key and value share this
    // form, so a row is two calls.
    auto take = [&](std::string& out) {
        if (left < 4) return false;
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < 4; ++i) n |= std::uint32_t(p[i]) << (8 * i);
        // Compared with left - 4, which cannot wrap because left is at least 4 here; with left =
        // 10 a length of 7 is refused, since only 6 bytes follow the length field.
        if (n > left - 4) return false;
        out.assign(reinterpret_cast<const char*>(p + 4), n);
        p += 4 + n;
        left -= 4 + std::size_t(n);
        return true;
    };
    while (left > 0) {
        Row r;
        if (!take(r.key) || !take(r.value)) return false;
        got.push_back(std::move(r));
    }
    // A size of 0 never enters the loop and is refused here.
    if (got.empty()) return false;
    for (Row& r : got) rows.push_back(std::move(r));
    return true;
}

// Goes through decode_rows, so a buffer with two valid rows is refused as well, and `row` changes
// only on success.
bool decode_row(const void* const data, std::size_t const size, Row& row)
{
    std::vector<Row> one;
    if (!decode_rows(data, size, one) || one.size() != 1) return false;
    row = std::move(one[0]);
    return true;
}

namespace {

// n must be the length of prefix. At least one digit has to follow: "acct" alone and "acct7x" are
// both refused, "acct7" passes.
bool digits_after(const std::string& key, const char* prefix, std::size_t n)
{
    return key.size() > n && key.compare(0, n, prefix) == 0 &&
           key.find_first_not_of("0123456789", n) == std::string::npos;
}

std::string number_text(std::int64_t n) { return std::to_string(n); }

} // namespace

bool is_account(const std::string& key) { return digits_after(key, "acct", 4); }
bool is_counter(const std::string& key) { return digits_after(key, "ctr", 3); }

bool row_number(const std::string& value, std::int64_t& n)
{
    if (value.empty() || value.size() > 19) return false;
    // With a leading minus the digits start at 1, so "-" alone fails the size test on the next
    // line.
    std::size_t const from = value[0] == '-' ? 1 : 0;
    if (from == value.size() || value.find_first_not_of("0123456789", from) != std::string::npos)
        return false;
    n = std::stoll(value);
    return true;
}

// Counts each violation but keeps only the text of the first, as later ones are often consequences
// of it.
void Invariants::violate(const std::string& what)
{
    if (count_++ == 0) first_ = what;
}

// Adds an account's change to bank_ and checks a counter's step at once. Opening at 1000, a first
// write of 900 to one account makes bank_ -100, and 1100 to another brings it back to 0. A counter
// without a row starts from 0, so its first value must be 1. Other keys are ignored, and an old
// value that is not a number is treated as if there had been no row.
void Invariants::row(std::int64_t const seqno, const Row& r, const std::string* const old)
{
    bool const account = is_account(r.key);
    if (!account && !is_counter(r.key)) return;
    std::int64_t before = account ? kOpeningBalance : 0, after = 0;
    if (old != nullptr && !row_number(*old, before)) before = account ? kOpeningBalance : 0;
    if (!row_number(r.value, after)) {
        violate("seqno " + std::to_string(seqno) + ": row '" + r.key + "' holds '" +
                r.value.substr(0, 32) + "', not a number");
        // Leaves before bank_ is touched, so an unreadable balance is reported once and does not
        // also shift the sum.
        return;
    }
    if (account) bank_ += after - before;
    else if (after != before + 1)
        violate("seqno " + std::to_string(seqno) + ": counter '" + r.key + "' went from " +
                number_text(before) + " to " + number_text(after) +
                " (an increment lost or counted twice)");
}

// Must run after the last row of a commit: between the two rows of a transfer bank_ is rightly off
// zero.
void Invariants::end_commit(std::int64_t const seqno)
{
    if (bank_ != 0)
        violate("seqno " + std::to_string(seqno) + ": the balances sum to " +
                number_text(bank_) + " off what they opened with");
    bank_ = 0; // counted from here on as if it held: one violation per commit that breaks it
}

// The map is sorted, so the keys that begin with "acct" lie together and the loop stops at the
// first other one. Accounts without a row add nothing, as they stand at the opening balance.
// Violations counted earlier are kept.
void Invariants::reset(const std::map<std::string, std::string>& rows, std::int64_t const seqno)
{
    bank_ = 0;
    for (auto it = rows.lower_bound("acct"); it != rows.end() && it->first.compare(0, 4, "acct") == 0;
         ++it) {
        std::int64_t b = 0;
        if (is_account(it->first) && row_number(it->second, b)) bank_ += b - kOpeningBalance;
    }
    end_commit(seqno);
}

Table::Table() : digest_(kDigestStart) {}

// The mutex keeps the switch from falling inside a commit; the pointer is atomic as well because
// flush() reads it without the mutex.
void Table::attach(CommitLog* const journal)
{
    std::lock_guard<std::mutex> lock(mutex_);
    journal_ = journal;
}

void Table::set_uuid(const GroupUuid& uuid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    uuid_ = uuid;
}

// The commits pass through write_locked, so the invariants are checked again but nothing is
// appended to the journal. The digest is taken as given, not recomputed.
void Table::restore(const std::vector<Commit>& commits, std::uint64_t const digest)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Commit& c : commits) write_locked(c);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    digest_ = digest;
}

void Table::restore_one(const GroupUuid& uuid, Commit&& c, std::uint64_t const digest)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // digest_ still holds the value before this record, which the test needs; it may be replaced
    // only at the end.
    if (is_snapshot_record(digest_, c, digest)) {
        rows_.clear();
        for (Row& r : c.rows) rows_[std::move(r.key)] = std::move(r.value);
        inv_.reset(rows_, c.seqno);
        last_seqno_ = c.seqno;
        ++commits_;
    } else {
        write_locked(c);
    }
    uuid_   = uuid;
    digest_ = digest;
}

// Builds the commit before taking the lock to hold it for less time. The journal is rewritten
// before any member changes, so an exception from there leaves the table as it was. commits_
// becomes 1 to match the single record.
void Table::load_snapshot(const GroupUuid& uuid, std::int64_t const seqno,
                          const std::map<std::string, std::string>& rows,
                          std::uint64_t const digest)
{
    Commit c{seqno, {}};
    for (const auto& kv : rows) c.rows.push_back(Row{kv.first, kv.second});
    std::lock_guard<std::mutex> lock(mutex_);
    if (CommitLog* const j = journal_.load()) j->rewrite(uuid, c, digest);
    uuid_       = uuid;
    rows_       = rows;
    commits_    = 1;
    inv_.reset(rows_, seqno);
    last_seqno_ = seqno;
    digest_     = digest;
}

// The caller must hold mutex_. Each old value goes to the invariants before it is overwritten, so
// a key written twice in one commit is judged the second time against its first new value.
void Table::write_locked(const Commit& c)
{
    for (const Row& r : c.rows) {
        auto const it = rows_.find(r.key);
        inv_.row(c.seqno, r, it == rows_.end() ? nullptr : &it->second);
        if (it == rows_.end()) rows_.emplace(r.key, r.value);
        else it->second = r.value;
    }
    inv_.end_commit(c.seqno);
    // A commit with a lower position than one already written does not move the highest position
    // back.
    last_seqno_ = std::max(last_seqno_, c.seqno);
    ++commits_;
    // Now and then the sum counted commit by commit is checked against the table.
    if (commits_ % 1024 == 0) {
        // end_commit has cleared bank_ by now, so a table that once went off balance and stayed so
        // is reported again only by this full count.
        Invariants whole;
        whole.reset(rows_, c.seqno);
        if (whole.violations() > 0) inv_.violate(whole.first() + " (the whole table)");
    }
}

// The caller must hold mutex_. The digest builds on digest_ and so depends on the order of the
// calls. Without a journal the mark stays 0, which flush() takes as nothing to wait for.
std::uint64_t Table::apply_locked(Commit&& c)
{
    std::uint64_t const d    = digest_commit(digest_, c.seqno, c.rows);
    std::uint64_t       mark = 0;
    if (CommitLog* const j = journal_.load()) {
        try {
            mark = j->append(uuid_, c, d);
        } catch (const std::exception& e) {
            // A commit the server cannot keep must not be acknowledged: stop here.
            std::fprintf(stderr, "orvane-server: %s\n", e.what());
            std::abort();
        }
    }
    write_locked(c);
    digest_ = d;
    return mark;
}

std::uint64_t Table::commit(std::int64_t const seqno, const std::vector<Row>& rows)
{
    // Copied before the lock: the caller holds its place in the commit order meanwhile.
    Commit                      c{seqno, rows};
    std::lock_guard<std::mutex> lock(mutex_);
    return apply_locked(std::move(c));
}

std::uint64_t Table::commit(std::int64_t const seqno, std::vector<Row>&& rows)
{
    Commit                      c{seqno, std::move(rows)};
    std::lock_guard<std::mutex> lock(mutex_);
    return apply_locked(std::move(c));
}

// Does not take mutex_, so other commits can be written and queued while this caller waits for the
// journal.
void Table::flush(std::uint64_t const mark)
{
    CommitLog* const j = journal_.load();
    if (j == nullptr || mark == 0) return;
    try {
        j->flush(mark);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-server: %s\n", e.what());
        std::abort();
    }
}

// Choosing the position and applying the commit happen under one lock, so two callers cannot get
// the same one. last_seqno_ of -1 gives 1, and 7 gives 8. The wait for the journal comes after the
// lock is released.
std::int64_t Table::commit_next(const std::vector<Row>& rows)
{
    std::int64_t  seqno;
    std::uint64_t mark;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seqno = std::max<std::int64_t>(last_seqno_, 0) + 1;
        mark  = apply_locked(Commit{seqno, rows});
    }
    flush(mark);
    return seqno;
}

std::uint64_t Table::digest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return digest_;
}

// One lock covers all four copies; separate calls to contents(), last_seqno() and digest() could
// have a commit fall between them.
void Table::snapshot(GroupUuid& uuid, std::map<std::string, std::string>& rows,
                     std::int64_t& seqno, std::uint64_t& digest) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    uuid   = uuid_;
    rows   = rows_;
    seqno  = last_seqno_;
    digest = digest_;
}

std::map<std::string, std::string> Table::contents() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rows_;
}

bool Table::get(const std::string& key, std::string& value) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto const                  it = rows_.find(key);
    if (it == rows_.end()) return false;
    value = it->second;
    return true;
}

std::size_t Table::commits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commits_;
}

std::uint64_t Table::violations(std::string* const first) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (first != nullptr) *first = inv_.first();
    return inv_.violations();
}

std::int64_t Table::last_seqno() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_seqno_;
}

namespace {

// Runs the value through the commit digest with a fixed start, position and key, so equal values
// give equal sums whichever row or commit they came from.
std::uint64_t value_sum(const std::string& v) { return digest_commit(kDigestStart, 0, {{"", v}}); }

} // namespace

// After the first error further commits are only counted, so error_ keeps the earliest finding.
void Verifier::feed(const Commit& c, bool const snapshot)
{
    ++commits_;
    if (!error_.empty()) return;
    if (c.seqno <= start_) {
        error_ = "write set at position " + std::to_string(c.seqno) +
                 " is not after the starting position " + std::to_string(start_);
        return;
    }
    // One bit per position from the lowest seen: a commit at a position already taken
    // is one committed twice, in whatever order the positions came.
    if (seen_.empty()) base_ = c.seqno;
    // A position below the base shifts the bits up: with base_ 10, a commit at 7 puts three clear
    // bits in front and makes base_ 7.
    if (c.seqno < base_) {
        seen_.insert(seen_.begin(), std::size_t(base_ - c.seqno), false);
        base_ = c.seqno;
    }
    std::uint64_t const bit = std::uint64_t(c.seqno - base_);
    // Grows at least twofold to avoid a resize per commit: bit 5 with 4 bits held gives max(6, 8)
    // = 8. The added bits are clear.
    if (bit >= seen_.size()) seen_.resize(std::max<std::uint64_t>(bit + 1, seen_.size() * 2));
    if (seen_[bit]) {
        error_ = "position " + std::to_string(c.seqno) + " committed twice";
        return;
    }
    seen_[bit] = true;
    last_      = std::max(last_, c.seqno);
    if (snapshot) {
        // A snapshot replaces the rows from commits fed before it, but has already passed the
        // position checks above like any other commit.
        expected_.clear();
        numbers_.clear();
        for (const Row& r : c.rows) {
            expected_[r.key] = Kept{c.seqno, value_sum(r.value)};
            if (is_account(r.key) || is_counter(r.key)) numbers_[r.key] = r.value;
        }
        inv_.reset(numbers_, c.seqno);
        return;
    }
    for (const Row& r : c.rows) {
        if (is_account(r.key) || is_counter(r.key)) {
            auto const it = numbers_.find(r.key);
            inv_.row(c.seqno, r, it == numbers_.end() ? nullptr : &it->second);
            numbers_[r.key] = r.value;
        }
        // The row with the highest position wins in whatever order commits are fed: after 9, a
        // commit at 8 leaves the sum alone. At an equal position the later row of the same commit
        // wins.
        auto const it = expected_.find(r.key);
        if (it == expected_.end()) expected_.emplace(r.key, Kept{c.seqno, value_sum(r.value)});
        else if (it->second.seqno <= c.seqno) it->second = Kept{c.seqno, value_sum(r.value)};
    }
    inv_.end_commit(c.seqno);
}

// Errors found while feeding come first, because the comparisons below mean little after them.
// With nothing fed, last_ is the starting position and the table must be empty.
std::string Verifier::finish(const std::map<std::string, std::string>& table,
                             std::int64_t const position)
{
    if (!error_.empty()) return error_;
    if (inv_.violations() > 0)
        return std::to_string(inv_.violations()) + " commit(s) broke an invariant, the first: " +
               inv_.first();
    if (position < last_)
        return "final position " + std::to_string(position) + " but last commit at " +
               std::to_string(last_);
    // Equal sizes, together with each expected key being found below, also rule out extra rows in
    // the table.
    if (expected_.size() != table.size())
        return "table has " + std::to_string(table.size()) + " rows, commits give " +
               std::to_string(expected_.size());
    for (const auto& kv : expected_) {
        auto const it = table.find(kv.first);
        if (it == table.end()) return "row '" + kv.first + "' is missing";
        if (value_sum(it->second) != kv.second.sum) return "row '" + kv.first + "' differs";
    }
    return "";
}

// Sorts its own copy of the log, since the invariants are judged in feeding order. Commits sharing
// a position end up side by side and are still reported by feed.
std::string verify(const std::map<std::string, std::string>& table, std::vector<Commit> log,
                   std::int64_t const start, std::int64_t const position)
{
    std::stable_sort(log.begin(), log.end(),
                     [](const Commit& a, const Commit& b) { return a.seqno < b.seqno; });
    Verifier v(start);
    for (const Commit& c : log) v.feed(c);
    return v.finish(table, position);
}

} // namespace standin
