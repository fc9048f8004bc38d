#include "standin_rows.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "standin_log.hpp"

namespace standin {

std::string encode_row(const Row& row)
{
    std::string out(kRowHeaderSize, '\0');
    auto const  k = static_cast<std::uint32_t>(row.key.size());
    for (std::size_t i = 0; i < kRowHeaderSize; ++i) out[i] = char((k >> (8 * i)) & 0xff);
    out += row.key;
    out += row.value;
    return out;
}

bool decode_row(const void* const data, std::size_t const size, Row& row)
{
    if (data == nullptr || size < kRowHeaderSize) return false;
    auto const*   p = static_cast<const unsigned char*>(data);
    std::uint32_t k = 0;
    for (std::size_t i = 0; i < kRowHeaderSize; ++i) k |= std::uint32_t(p[i]) << (8 * i);
    if (k > size - kRowHeaderSize) return false;
    row.key.assign(reinterpret_cast<const char*>(p + kRowHeaderSize), k);
    row.value.assign(reinterpret_cast<const char*>(p + kRowHeaderSize + k),
                     size - kRowHeaderSize - k);
    return true;
}

Table::Table() : digest_(kDigestStart) {}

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

void Table::restore(const std::vector<Commit>& commits, std::uint64_t const digest)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Commit& c : commits) {
        for (const Row& r : c.rows) rows_[r.key] = r.value;
        log_.push_back(c);
        last_seqno_ = std::max(last_seqno_, c.seqno);
    }
    digest_ = digest;
}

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
    log_        = {std::move(c)};
    last_seqno_ = seqno;
    digest_     = digest;
}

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
    for (const Row& r : c.rows) rows_[r.key] = r.value;
    last_seqno_ = std::max(last_seqno_, c.seqno);
    log_.push_back(std::move(c));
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

std::vector<Commit> Table::log() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::size_t Table::commits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.size();
}

std::int64_t Table::last_seqno() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_seqno_;
}

std::string verify(const std::map<std::string, std::string>& table, std::vector<Commit> log,
                   std::int64_t const start, std::int64_t const position)
{
    std::stable_sort(log.begin(), log.end(),
                     [](const Commit& a, const Commit& b) { return a.seqno < b.seqno; });
    std::map<std::string, std::string> expected;
    std::int64_t                       last = start;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].seqno <= start)
            return "write set at position " + std::to_string(log[i].seqno) +
                   " is not after the starting position " + std::to_string(start);
        if (i > 0 && log[i].seqno == log[i - 1].seqno)
            return "position " + std::to_string(log[i].seqno) + " committed twice";
        for (const Row& r : log[i].rows) expected[r.key] = r.value;
        last = log[i].seqno;
    }
    // The position may lie past the last commit: write sets that certification refused
    // (those replicated across a configuration change, say) take a seqno and change
    // nothing.  Behind it, a commit is not accounted for.
    if (position < last)
        return "final position " + std::to_string(position) + " but last commit at " +
               std::to_string(last);
    if (expected.size() != table.size())
        return "table has " + std::to_string(table.size()) + " rows, commits give " +
               std::to_string(expected.size());
    for (const auto& kv : expected) {
        auto const it = table.find(kv.first);
        if (it == table.end()) return "row '" + kv.first + "' is missing";
        if (it->second != kv.second) return "row '" + kv.first + "' differs";
    }
    return "";
}

} // namespace standin
