#include "standin_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "standin_provider.hpp"

namespace standin {

namespace {

constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t fnv(std::uint64_t h, const void* data, std::size_t n)
{
    auto const* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
    return h;
}

void put(std::string& out, std::uint64_t v, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// The hash of `v`'s low `bytes` bytes, little-endian, as put() would lay them out.
std::uint64_t fnv_le(std::uint64_t h, std::uint64_t v, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * kFnvPrime;
    return h;
}

// Bytes of one record's body: uuid, seqno, digest, row count, then each row's key and
// value with their lengths.
std::size_t body_size(const GroupUuid& uuid, const std::vector<Row>& rows)
{
    std::size_t n = uuid.size() + 8 + 8 + 4;
    for (const Row& r : rows) n += 4 + r.key.size() + 4 + r.value.size();
    return n;
}

// Bounded reader over one span: every get fails once it would pass the end.
struct Reader {
    const unsigned char* p;
    std::size_t          left;
    bool get(std::uint64_t& v, std::size_t bytes)
    {
        if (left < bytes) return false;
        v = 0;
        for (std::size_t i = 0; i < bytes; ++i) v |= std::uint64_t(p[i]) << (8 * i);
        p += bytes;
        left -= bytes;
        return true;
    }
    bool get(std::string& s, std::size_t n)
    {
        if (left < n) return false;
        s.assign(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return true;
    }
};

void write_all(int fd, const std::string& bytes, const std::string& path)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure("cannot write commit log '" + path + "': " + std::strerror(errno));
        done += std::size_t(n);
    }
}

// Writes a new file beside `path` with `fill` and renames it over `path`: a kill leaves
// either the old file or the new one, whole.  Returns the new file's descriptor, open for
// writing at its end.
int replace_file(const std::string& path, const std::function<void(int, const std::string&)>& fill)
{
    std::string const tmp = path + ".new";
    int const fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure("cannot write commit log '" + tmp + "': " + std::strerror(errno));
    try {
        fill(fd, tmp);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::fsync(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::close(fd);
        throw Failure("cannot replace commit log '" + path + "': " + std::strerror(errno));
    }
    return fd;
}

} // namespace

std::uint64_t digest_commit(std::uint64_t digest, std::int64_t const seqno,
                            const std::vector<Row>& rows)
{
    // Hashed field by field, without laying the bytes out first: the same sum.
    std::uint64_t h = fnv_le(digest, std::uint64_t(seqno), 8);
    h               = fnv_le(h, rows.size(), 4);
    for (const Row& r : rows) {
        h = fnv_le(h, r.key.size(), 4);
        h = fnv(h, r.key.data(), r.key.size());
        h = fnv_le(h, r.value.size(), 4);
        h = fnv(h, r.value.data(), r.value.size());
    }
    return h;
}

std::uint64_t write_set_checksum(const std::vector<Row>& rows)
{
    return digest_commit(kDigestStart, 0, rows);
}

std::string digest_text(std::uint64_t const digest)
{
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016" PRIx64, digest);
    return buf;
}

namespace {

std::uint32_t header_check(const char* h)
{
    std::uint64_t const sum = fnv(fnv(kDigestStart, h, 4), h + 8, 8);
    return std::uint32_t(sum & 0xffffffffu);
}

// Appends one record to `out`, laid out as encode_record() gives it.  `out` is reserved
// first, so a failure leaves it as it was.
void append_record(std::string& out, const GroupUuid& uuid, const Commit& c,
                   std::uint64_t const digest)
{
    std::size_t const len = body_size(uuid, c.rows);
    std::size_t const at  = out.size();
    out.reserve(at + kRecordHeaderSize + len);
    put(out, len, 4);
    put(out, 0, 4);  // the header's check, filled in below
    put(out, 0, 8);  // the body's checksum, filled in below
    out.append(reinterpret_cast<const char*>(uuid.data()), uuid.size());
    put(out, std::uint64_t(c.seqno), 8);
    put(out, digest, 8);
    put(out, c.rows.size(), 4);
    for (const Row& r : c.rows) {
        put(out, r.key.size(), 4);
        out += r.key;
        put(out, r.value.size(), 4);
        out += r.value;
    }
    std::uint64_t const sum = fnv(kDigestStart, out.data() + at + kRecordHeaderSize, len);
    for (std::size_t i = 0; i < 8; ++i) out[at + 8 + i] = char((sum >> (8 * i)) & 0xff);
    std::uint32_t const check = header_check(out.data() + at);
    for (std::size_t i = 0; i < 4; ++i) out[at + 4 + i] = char((check >> (8 * i)) & 0xff);
}

// A body length no record of ours reaches (a snapshot is refused past 2 GiB).
constexpr std::uint64_t kMaxRecordBody = std::uint64_t(1) << 31;

std::size_t header_size(int const version) { return version == 1 ? 12 : kRecordHeaderSize; }

// What the bytes at a record's start say.  kWhole: `len` is the body length and the
// record's `header_size + len` bytes are all there.  kShort: the data end before the
// record does (a torn tail); `what` says where.  kBad: damaged; `what` says how.
enum class Head { kWhole, kShort, kBad };
Head read_head(const unsigned char* p, std::size_t avail, int version, std::uint64_t& len,
               std::string& what)
{
    std::size_t const hs = header_size(version);
    if (avail < hs) {
        what = "the data end " + std::to_string(avail) + " byte(s) into its header";
        return Head::kShort;
    }
    len = 0;
    for (std::size_t i = 0; i < 4; ++i) len |= std::uint64_t(p[i]) << (8 * i);
    if (version != 1) {
        std::uint32_t stored = 0;
        for (std::size_t i = 0; i < 4; ++i) stored |= std::uint32_t(p[4 + i]) << (8 * i);
        if (stored != header_check(reinterpret_cast<const char*>(p))) {
            what = "its header fails its check";
            return Head::kBad;
        }
        if (len > kMaxRecordBody) {
            what = "its body length " + std::to_string(len) + " is past any record's";
            return Head::kBad;
        }
    }
    if (avail - hs < len) {
        what = "the data end " + std::to_string(avail - hs) + " byte(s) into its body of " +
               std::to_string(len);
        return Head::kShort;
    }
    return Head::kWhole;
}

// Reads the body of a whole record (its header at `p`); "" when it checks and reads,
// else why not.
std::string read_body(const unsigned char* p, std::uint64_t len, int version, GroupUuid& uuid,
                      Commit& c, std::uint64_t& digest)
{
    std::size_t const    hs   = header_size(version);
    std::uint64_t        sum  = 0;
    const unsigned char* at   = p + (version == 1 ? 4 : 8);
    for (std::size_t i = 0; i < 8; ++i) sum |= std::uint64_t(at[i]) << (8 * i);
    if (fnv(kDigestStart, p + hs, std::size_t(len)) != sum) return "its body fails its checksum";
    Reader        body{p + hs, std::size_t(len)};
    std::string   u;
    std::uint64_t seqno = 0, nrows = 0;
    if (!body.get(u, 16) || !body.get(seqno, 8) || !body.get(digest, 8) || !body.get(nrows, 4))
        return "its body does not read";
    c.seqno = std::int64_t(seqno);
    c.rows.clear();
    for (std::uint64_t i = 0; i < nrows; ++i) {
        std::uint64_t klen = 0, vlen = 0;
        Row           r;
        if (!(body.get(klen, 4) && body.get(r.key, std::size_t(klen)) && body.get(vlen, 4) &&
              body.get(r.value, std::size_t(vlen))))
            return "its body does not read";
        c.rows.push_back(std::move(r));
    }
    if (body.left != 0) return "its body does not read";
    std::memcpy(uuid.data(), u.data(), 16);
    return "";
}

} // namespace

std::string Verdict::text() const
{
    if (end == kClean) return "";
    return "record " + std::to_string(record) + " at offset " + std::to_string(offset) + ": " +
           what;
}

std::string encode_record(const GroupUuid& uuid, const Commit& c, std::uint64_t const digest)
{
    std::string out;
    append_record(out, uuid, c, digest);
    return out;
}

bool is_snapshot_record(std::uint64_t const before, const Commit& c, std::uint64_t const after)
{
    return digest_commit(before, c.seqno, c.rows) != after;
}

bool is_snapshot_record(const Decoded& d, std::size_t const i)
{
    return is_snapshot_record(i == 0 ? kDigestStart : d.digests[i - 1], d.commits[i],
                              d.digests[i]);
}

namespace {

// Reads a file forward, keeping only what has not been used yet.
struct FileReader {
    int           fd;
    std::string   path;
    std::string   buf;
    std::size_t   pos  = 0; // first unused byte of buf
    std::uint64_t base = 0; // file offset of buf[0]
    bool          eof  = false;

    // Makes at least `n` unused bytes available, or all the file has left; returns how
    // many there are.
    std::size_t ensure(std::size_t n)
    {
        if (buf.size() - pos >= n || eof) return buf.size() - pos;
        buf.erase(0, pos);
        base += pos;
        pos = 0;
        while (buf.size() < n && !eof) {
            std::size_t const want = std::max<std::size_t>(n - buf.size(), 1u << 20);
            std::size_t const at   = buf.size();
            buf.resize(at + want);
            ssize_t r;
            do r = ::read(fd, &buf[at], want);
            while (r < 0 && errno == EINTR);
            if (r < 0) {
                int const e = errno;
                throw Failure("cannot read commit log '" + path + "': " + std::strerror(e));
            }
            buf.resize(at + std::size_t(r));
            if (r == 0) eof = true;
        }
        return buf.size() - pos;
    }
    const unsigned char* at() const { return reinterpret_cast<const unsigned char*>(buf.data()) + pos; }
    std::uint64_t offset() const { return base + pos; }
};

// The same over bytes in memory.
struct MemReader {
    const unsigned char* p;
    std::size_t          size;
    std::size_t          pos = 0;
    std::size_t          ensure(std::size_t) const { return size - pos; }
    const unsigned char* at() const { return p + pos; }
    std::uint64_t        offset() const { return pos; }
};

// Reads records from `in` (at its first record) up to the end or the first that is
// not whole, handing each to `each`; fills the position fields of `s` and its verdict.
template <class In>
void read_records(In& in, LogScan& s, const RecordVisitor& each)
{
    std::size_t const hs = header_size(s.version);
    Commit            c{0, {}};
    s.good = in.offset();
    for (;;) {
        std::size_t const avail = in.ensure(hs);
        if (avail == 0) break;
        std::uint64_t len = 0;
        std::string   what;
        Head          h = read_head(in.at(), avail, s.version, len, what);
        if (h == Head::kShort && avail >= hs) {
            // ensure() may move the buffer: the pointer is taken after it.
            std::size_t const whole = in.ensure(hs + std::size_t(len));
            h = read_head(in.at(), whole, s.version, len, what);
        }
        if (h == Head::kWhole) {
            GroupUuid     uuid{};
            std::uint64_t digest = 0;
            what = read_body(in.at(), len, s.version, uuid, c, digest);
            if (what.empty()) {
                s.uuid       = uuid;
                s.digest     = digest;
                s.last_seqno = std::max(s.last_seqno, c.seqno);
                ++s.records;
                in.pos += hs + std::size_t(len);
                s.good = in.offset();
                if (each) each(uuid, std::move(c), digest);
                continue;
            }
        }
        s.verdict = Verdict{h == Head::kShort ? Verdict::kTorn : Verdict::kDamaged, s.records,
                            in.offset(), what};
        break;
    }
}

// A visitor that keeps every record in `d`.
RecordVisitor keep_in(Decoded& d)
{
    return [&d](const GroupUuid& u, Commit&& c, std::uint64_t digest) {
        d.uuid   = u;
        d.digest = digest;
        d.digests.push_back(digest);
        d.commits.push_back(std::move(c));
    };
}

} // namespace

Decoded decode_records(const void* const data, std::size_t const size)
{
    Decoded d;
    if (data == nullptr) return d;
    MemReader in{static_cast<const unsigned char*>(data), size};
    LogScan   s;
    read_records(in, s, keep_in(d));
    d.good    = std::size_t(s.good);
    d.verdict = s.verdict;
    return d;
}

LogScan scan_log(const std::string& path, const RecordVisitor& each)
{
    LogScan s;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return s;
    if (fd < 0) throw Failure("cannot open commit log '" + path + "': " + std::strerror(errno));
    s.exists = true;
    FileReader in{fd, path, {}, 0, 0, false};
    try {
        std::size_t const head = in.ensure(kLogMagicSize);
        if (head > 0 && std::memcmp(in.buf.data(), kLogMagic, std::min(head, kLogMagicSize)) != 0) {
            s.version = 1;
        } else if (head > 0 && head < kLogMagicSize) {
            // Torn while the file was made: nothing was in it yet.
            s.verdict = Verdict{Verdict::kTorn, 0, 0, "the file ends inside its first bytes"};
        } else {
            in.pos = std::min(head, kLogMagicSize);
        }
        if (s.verdict.end == Verdict::kClean) read_records(in, s, each);
        while (in.ensure(std::size_t(1) << 20) > 0) in.pos = in.buf.size();
        s.size = in.offset();
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return s;
}

Decoded read_log_file(const std::string& path)
{
    Decoded       d;
    LogScan const s = scan_log(path, keep_in(d));
    d.good    = std::size_t(s.good);
    d.verdict = s.verdict;
    return d;
}

CommitLog::CommitLog(std::string path, const LogScan* const given) : path_(std::move(path)), fd_(-1)
{
    LogScan const scan = given != nullptr ? *given : scan_log(path_);
    if (scan.version == 1 && scan.records > 0) {
        // Rewritten in this format beside the old file and renamed over it.
        ::close(replace_file(path_, [&](int const fd, const std::string& tmp) {
            std::string out(kLogMagic, kLogMagicSize);
            std::size_t left = scan.records;
            (void)scan_log(path_, [&](const GroupUuid& u, Commit&& c, std::uint64_t digest) {
                if (left == 0) return; // only what the caller was shown
                --left;
                append_record(out, u, c, digest);
                if (out.size() >= (std::size_t(1) << 20)) {
                    write_all(fd, out, tmp);
                    out.clear();
                }
            });
            write_all(fd, out, tmp);
        }));
    }
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw Failure("cannot open commit log '" + path_ + "': " + std::strerror(errno));
    off_t const keep = scan.version == 1 && scan.records > 0 ? -1
                       : scan.records == 0 && scan.good < kLogMagicSize ? 0
                                                                         : off_t(scan.good);
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
        ::close(fd_);
        throw Failure("cannot read commit log '" + path_ + "': " + std::strerror(errno));
    }
    if (keep >= 0 && st.st_size != keep && ::ftruncate(fd_, keep) != 0) {
        ::close(fd_);
        throw Failure("cannot cut commit log '" + path_ + "' back to its whole records");
    }
    if (::lseek(fd_, 0, SEEK_END) < 0) {
        ::close(fd_);
        throw Failure("cannot open commit log '" + path_ + "' for appending");
    }
    if (keep == 0) write_all(fd_, std::string(kLogMagic, kLogMagicSize), path_);
}

CommitLog::~CommitLog()
{
    try {
        flush(UINT64_MAX);
    } catch (const Failure&) {
        // Nothing queued was acknowledged: it goes with the process.
    }
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t CommitLog::append(const GroupUuid& uuid, const Commit& c, std::uint64_t const digest)
{
    std::lock_guard<std::mutex> lock(queue_mutex_);
    std::size_t const           before = queue_.size();
    append_record(queue_, uuid, c, digest);
    queued_ += queue_.size() - before;
    return queued_;
}

void CommitLog::flush(std::uint64_t const mark)
{
    if (written_.load(std::memory_order_acquire) >= mark) return;
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (written_.load(std::memory_order_acquire) >= mark) return; // went with another's
    std::uint64_t upto;
    {
        std::lock_guard<std::mutex> q(queue_mutex_);
        spare_.clear(); // what a failed write left: the process stops after one
        spare_.swap(queue_);
        upto = queued_;
    }
    write_all(fd_, spare_, path_);
    written_.store(upto, std::memory_order_release);
}

void CommitLog::rewrite(const GroupUuid& uuid, const Commit& snapshot, std::uint64_t const digest)
{
    std::lock_guard<std::mutex> lock(write_mutex_);
    {
        std::lock_guard<std::mutex> q(queue_mutex_);
        queue_.clear();
        written_.store(queued_, std::memory_order_release);
    }
    int const fd = replace_file(path_, [&](int const f, const std::string& tmp) {
        write_all(f, std::string(kLogMagic, kLogMagicSize) + encode_record(uuid, snapshot, digest),
                  tmp);
    });
    ::close(fd_);
    fd_ = fd;
    // The descriptor was opened write-only at offset 0 and has written the record.
}

} // namespace standin
