#include "standin_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Appends one record to `out`, laid out as encode_record() gives it.  `out` is reserved
// first, so a failure leaves it as it was.
void append_record(std::string& out, const GroupUuid& uuid, const Commit& c,
                   std::uint64_t const digest)
{
    std::size_t const len = body_size(uuid, c.rows);
    std::size_t const at  = out.size();
    out.reserve(at + kRecordHeaderSize + len);
    put(out, len, 4);
    put(out, 0, 8); // the body's checksum, filled in below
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
    for (std::size_t i = 0; i < 8; ++i) out[at + 4 + i] = char((sum >> (8 * i)) & 0xff);
}

} // namespace

std::string encode_record(const GroupUuid& uuid, const Commit& c, std::uint64_t const digest)
{
    std::string out;
    append_record(out, uuid, c, digest);
    return out;
}

Decoded decode_records(const void* const data, std::size_t const size)
{
    Decoded d;
    Reader  all{static_cast<const unsigned char*>(data), data ? size : 0};
    for (;;) {
        std::uint64_t len = 0, sum = 0;
        if (!all.get(len, 4) || !all.get(sum, 8) || all.left < len) break;
        if (fnv(kDigestStart, all.p, len) != sum) break;
        Reader        body{all.p, std::size_t(len)};
        std::string   uuid;
        std::uint64_t seqno = 0, digest = 0, nrows = 0;
        if (!body.get(uuid, 16) || !body.get(seqno, 8) || !body.get(digest, 8) ||
            !body.get(nrows, 4))
            break;
        Commit c{std::int64_t(seqno), {}};
        bool   whole = true;
        for (std::uint64_t i = 0; i < nrows && whole; ++i) {
            std::uint64_t klen = 0, vlen = 0;
            Row           r;
            whole = body.get(klen, 4) && body.get(r.key, std::size_t(klen)) &&
                    body.get(vlen, 4) && body.get(r.value, std::size_t(vlen));
            if (whole) c.rows.push_back(std::move(r));
        }
        if (!whole || body.left != 0) break;
        std::memcpy(d.uuid.data(), uuid.data(), 16);
        d.digest = digest;
        d.digests.push_back(digest);
        d.commits.push_back(std::move(c));
        all.p += len;
        all.left -= std::size_t(len);
        d.good = size - all.left;
    }
    return d;
}

bool is_snapshot_record(const Decoded& d, std::size_t const i)
{
    std::uint64_t const before = i == 0 ? kDigestStart : d.digests[i - 1];
    return digest_commit(before, d.commits[i].seqno, d.commits[i].rows) != d.digests[i];
}

Decoded read_log_file(const std::string& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return Decoded{};
    if (fd < 0) throw Failure("cannot open commit log '" + path + "': " + std::strerror(errno));
    std::string bytes;
    char        buf[65536];
    for (;;) {
        ssize_t const n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int const e = errno;
            ::close(fd);
            throw Failure("cannot read commit log '" + path + "': " + std::strerror(e));
        }
        if (n == 0) break;
        bytes.append(buf, std::size_t(n));
    }
    ::close(fd);
    return decode_records(bytes.data(), bytes.size());
}

CommitLog::CommitLog(std::string path) : path_(std::move(path)), fd_(-1)
{
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw Failure("cannot open commit log '" + path_ + "': " + std::strerror(errno));
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
        ::close(fd_);
        throw Failure("cannot read commit log '" + path_ + "': " + std::strerror(errno));
    }
    std::string bytes(std::size_t(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::pread(fd_, &bytes[done], bytes.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    recovered_ = decode_records(bytes.data(), done);
    if (recovered_.good != bytes.size() &&
        (::ftruncate(fd_, off_t(recovered_.good)) != 0 ||
         ::lseek(fd_, off_t(recovered_.good), SEEK_SET) < 0)) {
        ::close(fd_);
        throw Failure("cannot cut the torn end of commit log '" + path_ + "'");
    }
    (void)::lseek(fd_, 0, SEEK_END);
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
    // Written beside and renamed over: a kill leaves either the old log or the new one.
    std::string const tmp = path_ + ".new";
    int const fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure("cannot write commit log '" + tmp + "': " + std::strerror(errno));
    try {
        write_all(fd, encode_record(uuid, snapshot, digest), tmp);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::fsync(fd) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::close(fd);
        throw Failure("cannot replace commit log '" + path_ + "': " + std::strerror(errno));
    }
    ::close(fd_);
    fd_ = fd;
    // The descriptor was opened write-only at offset 0 and has written the record.
}

} // namespace standin
