/*
 * Moves a whole table from a donor to a joiner over TCP, and builds and parses the text request
 * that tells the donor where to connect. The joiner's SnapshotReceiver listens on a free port and
 * puts that port and a random token into its request. On the donor, send_snapshot parses the
 * request, connects, and sends the token followed by one encoded record. receive() picks the
 * connection that shows the token and decodes its record. With a bypass UUID the record has
 * position -1 and no rows, and kept_position turns a negative position into 0.
 */
#include "standin_snapshot.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "standin_log.hpp"
#include "standin_provider.hpp"

namespace standin {

namespace {

using Clock = std::chrono::steady_clock;

// In bytes; the request carries the token as 32 hex digits.
constexpr std::size_t kTokenSize = 16;
// A body length the joiner accepts from an authenticated donor.
constexpr std::uint64_t kMaxBody = std::uint64_t(1) << 31;
// How long a connection has to present the token, and how many may wait at once.
constexpr std::chrono::seconds kTokenWait{5};
constexpr std::size_t          kMaxPending = 32;

// The loop variable is unsigned so that bytes from 0x80 up do not give a negative index: 0xa7
// becomes "a7".
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string       out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Accepts only the lower-case digits that hex() writes; "a7" gives 10 * 16 + 7 = 167. On false
// `out` may hold the bytes read so far, and an empty text succeeds, so the caller has to check the
// length.
bool unhex(const std::string& text, std::string& out)
{
    auto val = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int const hi = val(text[i]), lo = val(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(char(hi * 16 + lo));
    }
    return true;
}

// Closes its descriptor on any return or throw; -1 means none. It must not be copied, as both
// copies would close the same descriptor.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Never negative, because poll() takes a negative timeout as waiting without end.
int remaining_ms(Clock::time_point until)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for `events` on fd until `until`; false on timeout or error.
bool wait_fd(int fd, short events, Clock::time_point until)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int const n = ::poll(&p, 1, remaining_ms(until));
        // After a signal the wait resumes with the time that is left, not with a fresh timeout.
        if (n < 0 && errno == EINTR) continue;
        // A hang-up or an error counts as ready, so that the recv or send that follows reports
        // what happened.
        return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

// 0, or a negative errno (-ETIMEDOUT once `until` passes).
int read_exact(int fd, void* buf, std::size_t n, Clock::time_point until)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        if (!wait_fd(fd, POLLIN, until)) return -ETIMEDOUT;
        ssize_t const r = ::recv(fd, p, n, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) return -errno;
        // The peer closed before all n bytes came; recv sets no errno for that, so one is chosen
        // here.
        if (r == 0) return -ECONNRESET;
        p += r;
        n -= std::size_t(r);
    }
    return 0;
}

// Returns as read_exact does. MSG_NOSIGNAL turns a connection closed by the joiner into an EPIPE
// result; otherwise SIGPIPE would by default end the process.
int write_exact(int fd, const char* p, std::size_t n, Clock::time_point until)
{
    while (n > 0) {
        if (!wait_fd(fd, POLLOUT, until)) return -ETIMEDOUT;
        ssize_t const w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w < 0) return -errno;
        p += w;
        n -= std::size_t(w);
    }
    return 0;
}

// Little-endian, for n up to 8: the bytes 2c 01 00 00 give 300.
std::uint64_t le(const unsigned char* p, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

} // namespace

// Reads no further than len even when no NUL ends the text. Without a space the whole text is
// returned.
std::string request_method(const void* const request, std::size_t const len)
{
    if (request == nullptr) return "";
    auto const*       p = static_cast<const char*>(request);
    std::size_t const n = ::strnlen(p, len);
    std::string const text(p, n);
    return text.substr(0, text.find(' '));
}

// Returns "" on success, else the reason. `out` is written only after every check has passed, so a
// refused request leaves it alone.
std::string parse_request(const void* const request, std::size_t const len,
                          SnapshotRequest& out, const std::vector<std::string>& members)
{
    if (request == nullptr || len == 0) return "empty request";
    auto const* p = static_cast<const char*>(request);
    std::size_t const n = ::strnlen(p, len);
    // strnlen found no NUL within len; the receiver's own request includes one.
    if (n == len) return "request is not terminated";
    std::string const text(p, n);
    std::size_t const s1 = text.find(' ');
    // Exactly two spaces are required: when the first is missing s2 is npos too, and a third one
    // is refused below.
    std::size_t const s2 = s1 == std::string::npos ? s1 : text.find(' ', s1 + 1);
    if (s2 == std::string::npos || text.find(' ', s2 + 1) != std::string::npos)
        return "request is not 'method address token'";
    std::string const method = text.substr(0, s1);
    if (method != kSocketMethod) return "unknown snapshot method '" + method + "'";
    std::string const addr = text.substr(s1 + 1, s2 - s1 - 1);
    std::size_t const colon = addr.rfind(':');
    std::string const host  = colon == std::string::npos ? addr : addr.substr(0, colon);
    in_addr           ip{};
    // Only a numeric IPv4 address passes, and only loopback or one listed in `members`, so a
    // request cannot direct the donor to any other host.
    if (colon == std::string::npos || ::inet_pton(AF_INET, host.c_str(), &ip) != 1 ||
        (host != "127.0.0.1" && std::find(members.begin(), members.end(), host) == members.end()))
        return "address is not 127.0.0.1:<port> or a member's";
    std::string const port = addr.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return "bad port '" + port + "'";
    // At most five digits reach this line, so stoul cannot overflow; 99999 gets this far and is
    // refused by the range test.
    unsigned long const pn = std::stoul(port);
    if (pn == 0 || pn > 65535) return "bad port '" + port + "'";
    std::string token;
    if (!unhex(text.substr(s2 + 1), token) || token.size() != kTokenSize)
        return "bad token";
    out.method = method;
    out.host   = host;
    out.port   = std::uint16_t(pn);
    out.token  = token;
    return "";
}

// The address is checked and the token drawn before the socket is opened, so those failures have
// nothing to close. The port in `a` stays 0, which lets the system choose a free one; getsockname
// reads it back for the request.
SnapshotReceiver::SnapshotReceiver(const std::string& host) : fd_(-1)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        throw Failure("cannot listen for a snapshot on '" + host + "': not an IPv4 address");
    token_.resize(kTokenSize);
    if (::getrandom(&token_[0], kTokenSize, 0) != ssize_t(kTokenSize))
        throw Failure(std::string("cannot draw a snapshot token: ") + std::strerror(errno));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw Failure(std::string("cannot open a snapshot socket: ") + std::strerror(errno));
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Saved first because close() may change errno. The socket is closed by hand since the
        // destructor does not run when a constructor throws.
        int const e = errno;
        ::close(fd_);
        throw Failure(std::string("cannot listen for a snapshot: ") + std::strerror(e));
    }
    request_ = std::string(kSocketMethod) + " " + host + ":" + std::to_string(ntohs(a.sin_port)) +
               " " + hex(token_);
    // The NUL is part of the request's size, and parse_request refuses a request without it.
    request_.push_back('\0');
}

SnapshotReceiver::~SnapshotReceiver()
{
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// A connection that has not yet shown the token: it has until `until` to send it.
struct Pending {
    // No destructor closes it: drop() or Closer does, or it passes to the donor handle.
    int               fd;
    Clock::time_point accepted;
    Clock::time_point until;
    std::string       got; // bytes of the token so far
};

} // namespace

Snapshot SnapshotReceiver::receive(std::chrono::milliseconds const timeout,
                                   const std::atomic<bool>* const cancel)
{
    auto const until = Clock::now() + timeout;
    // Every connection is served beside the others, each with a deadline of its own for
    // the token: one that stays silent, or sends a wrong one, is dropped alone and holds
    // no one else up.  At most kMaxPending wait at once; a newcomer beyond them pushes
    // out the one that has waited longest, so that a crowd cannot keep the donor out.
    std::vector<Pending> pending;
    // Erasing moves the later entries down by one, which is why the loops that call this run from
    // the back.
    auto drop = [&pending](std::size_t i) {
        ::close(pending[i].fd);
        pending.erase(pending.begin() + long(i));
    };
    // Closes the connections still waiting however receive() ends. The donor's entry is erased
    // when it is chosen, so that descriptor is not closed twice.
    struct Closer {
        std::vector<Pending>& p;
        ~Closer()
        {
            for (auto& c : p) ::close(c.fd);
        }
    } closer{pending};
    Fd                donor;
    Clock::time_point donor_until;
    while (donor.fd < 0) {
        if (cancel != nullptr && *cancel) throw Failure("snapshot wait cancelled");
        auto const now = Clock::now();
        if (now >= until)
            throw Failure("no donor sent the snapshot within " + std::to_string(timeout.count()) +
                          " ms");
        for (std::size_t i = pending.size(); i-- > 0;)
            if (pending[i].until <= now) drop(i);
        // Wakes at least every 100 ms to look at `cancel`, and earlier when a token deadline or
        // the whole timeout comes first.
        Clock::time_point wake = std::min(until, now + std::chrono::milliseconds(100));
        std::vector<pollfd> fds{{fd_, POLLIN, 0}};
        for (const Pending& c : pending) {
            fds.push_back(pollfd{c.fd, POLLIN, 0});
            wake = std::min(wake, c.until);
        }
        int const n = ::poll(fds.data(), nfds_t(fds.size()), remaining_ms(wake));
        if (n < 0 && errno != EINTR)
            throw Failure(std::string("cannot wait for a donor: ") + std::strerror(errno));
        // On a timeout or a signal the loop starts over, where cancel and the deadlines are
        // checked again.
        if (n <= 0) continue;
        // Read the waiting ones first (the indexes of fds follow pending's), then accept.
        for (std::size_t i = pending.size(); i-- > 0;) {
            if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            Pending&          c = pending[i];
            char              buf[kTokenSize];
            // Asks only for the missing token bytes, 6 when 10 have come, so that the record
            // behind the token stays in the socket for read_exact.
            std::size_t const want = kTokenSize - c.got.size();
            ssize_t const     r    = ::recv(c.fd, buf, want, 0);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r <= 0) {
                drop(i);
                continue;
            }
            c.got.append(buf, std::size_t(r));
            if (c.got.size() < kTokenSize) continue;
            if (c.got != token_) {
                drop(i); // not our donor
                continue;
            }
            donor.fd    = c.fd;
            donor_until = c.accepted + timeout;
            // `c` refers into the vector and is invalid after this, so its fields are copied out
            // first.
            pending.erase(pending.begin() + long(i));
            break;
        }
        if (donor.fd >= 0 || (fds[0].revents & POLLIN) == 0) continue;
        // The listening socket does not block, so this takes all queued connections and ends when
        // accept4 has no more.
        for (;;) {
            int const c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            // Newcomers are appended, so index 0 is the oldest.
            if (pending.size() >= kMaxPending) drop(0);
            auto const at = Clock::now();
            pending.push_back(Pending{c, at, at + kTokenWait, {}});
        }
    }
    // The donor's stream has the whole timeout from its own connection on.
    unsigned char head[kRecordHeaderSize];
    int           rc = read_exact(donor.fd, head, sizeof(head), donor_until);
    if (rc != 0) throw Failure("snapshot stream ended early: " + std::string(std::strerror(-rc)));
    std::uint64_t const len = le(head, 4);
    // Checked before the buffer is sized, so a length read from the stream cannot ask for more
    // than kMaxBody.
    if (len > kMaxBody) throw Failure("snapshot of " + std::to_string(len) + " bytes refused");
    // The header is kept in front of the body because decode_records gets the whole record.
    std::string rec(reinterpret_cast<const char*>(head), sizeof(head));
    rec.resize(sizeof(head) + std::size_t(len));
    rc = read_exact(donor.fd, &rec[sizeof(head)], std::size_t(len), donor_until);
    if (rc != 0) throw Failure("snapshot stream ended early: " + std::string(std::strerror(-rc)));
    Decoded const d = decode_records(rec.data(), rec.size());
    // The stream has to be exactly one record, readable to its last byte.
    if (d.commits.size() != 1 || d.good != rec.size())
        throw Failure("snapshot stream does not read");
    Snapshot s;
    s.uuid   = d.uuid;
    s.seqno  = d.commits[0].seqno;
    s.digest = d.digest;
    for (const Row& r : d.commits[0].rows) s.rows[r.key] = r.value;
    // The map merges equal keys, so fewer entries than rows means a key came twice.
    if (s.rows.size() != d.commits[0].rows.size())
        throw Failure("snapshot stream holds a key twice");
    return s;
}

// Keeps receiving until `end` is set, which also cancels a running wait. Records with a negative
// position are counted as notices; a real snapshot, at 0 or above, ends the loop with false.
bool SnapshotReceiver::take_further_notices(const std::atomic<bool>& end,
                                            std::atomic<unsigned>* const notices)
{
    if (notices != nullptr) *notices = 0;
    while (!end) {
        Snapshot s;
        try {
            s = receive(std::chrono::hours(1), &end);
        } catch (const Failure&) {
            continue; // cancelled (the loop ends), or a stream that does not read
        }
        if (s.seqno >= 0) return false;
        if (notices != nullptr) ++*notices;
    }
    return true;
}

// Returns 0 or a negative errno. An unknown method gives -ENOTSUP and a malformed request -EINVAL,
// both before the table is copied.
int send_snapshot(const void* const request, std::size_t const len, const Table& table,
                  std::chrono::milliseconds const timeout, Snapshot* const sent,
                  const GroupUuid* const bypass, std::int64_t const at_least,
                  const std::vector<std::string>& members, bool const damage)
{
    SnapshotRequest req;
    if (request_method(request, len) != kSocketMethod) return -ENOTSUP;
    if (!parse_request(request, len, req, members).empty()) return -EINVAL;
    Snapshot s;
    if (bypass != nullptr) {
        // No rows, seqno -1; the UUID is the group's, for a joiner without a history.
        s.uuid   = *bypass;
        s.digest = kDigestStart;
    } else {
        table.snapshot(s.uuid, s.rows, s.seqno, s.digest);
        // The position sent may be raised above the table's: 40 with at_least 42 goes out as 42.
        // The digest stays the table's own.
        s.seqno = std::max(s.seqno, at_least);
    }
    Commit c{s.seqno, {}};
    c.rows.reserve(s.rows.size());
    for (const auto& kv : s.rows) c.rows.push_back(Row{kv.first, kv.second});
    std::string rec = encode_record(s.uuid, c, s.digest);
    // The same limit the receiver applies, tested before connecting.
    if (rec.size() - kRecordHeaderSize > kMaxBody) return -EFBIG;
    if (damage) rec[kRecordHeaderSize] = char(rec[kRecordHeaderSize] ^ 0x5a);

    // Taken after the copying and encoding, so one deadline covers the connect and both writes.
    auto const until = Clock::now() + timeout;
    Fd         fd;
    fd.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd.fd < 0) return -errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, req.host.c_str(), &a.sin_addr) != 1) return -EINVAL;
    a.sin_port = htons(req.port);
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (errno != EINPROGRESS) return -errno;
        // A connect in progress becomes writable on failure as well as on success; SO_ERROR below
        // tells which it was.
        if (!wait_fd(fd.fd, POLLOUT, until)) return -ETIMEDOUT;
        int       err = 0;
        socklen_t el  = sizeof(err);
        if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return -errno;
        if (err != 0) return -err;
    }
    // The token must go first, since the receiver reads nothing else from a connection until it is
    // complete.
    int rc = write_exact(fd.fd, req.token.data(), req.token.size(), until);
    if (rc == 0) rc = write_exact(fd.fd, rec.data(), rec.size(), until);
    // `sent` is filled only after everything was written; `rec` has its own bytes, so `s` can be
    // moved.
    if (rc == 0 && sent != nullptr) *sent = std::move(s);
    return rc;
}

// A position of 0 or above is left as it is. Otherwise it becomes 0, and the group's UUID is taken
// only if none is set, so a node that already has one keeps it.
void kept_position(GroupUuid& uuid, std::int64_t& seqno, const GroupUuid& group)
{
    if (seqno >= 0) return;
    seqno = 0;
    if (uuid == GroupUuid{}) uuid = group;
}

} // namespace standin
