// The stand-in server's snapshot method "socket": a joiner that needs the whole state
// listens on a loopback socket and names it in its request; the donor connects and
// sends its table, position and commit-order digest as one commit-log record.
//
// Request (the snapshot part of a state request, NUL-terminated text):
//   "socket <host>:<port> <token>"   host: 127.0.0.1 or the joiner's own address (dotted
//                                    IPv4); token: 32 lowercase hex digits
// Stream: the token's 16 bytes, then one commit-log record whose seqno is the donor's
// position, whose rows are its table and whose digest is its commit-order digest.  A
// donor that gives no snapshot because the joiner's own state will do (the group sends
// the rest incrementally) sends a record at seqno -1 without rows under the group's
// state UUID: the joiner keeps its table and reports its own position (see
// kept_position).
//
// The joiner takes the state only from a connection that presents its token, and a
// donor connects only to a loopback address or to the address of a member of the group:
// a request from the group cannot point the donor anywhere else, and nothing in it is
// ever run.
//
// Thread safety: a SnapshotReceiver is used by one thread at a time; send_snapshot and
// parse_request are safe for concurrent use.
#ifndef ORVANE_STANDIN_SNAPSHOT_HPP
#define ORVANE_STANDIN_SNAPSHOT_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "standin_rows.hpp"

namespace standin {

constexpr char kSocketMethod[] = "socket";

struct Snapshot {
    GroupUuid                          uuid{};
    std::int64_t                       seqno  = -1;
    std::uint64_t                      digest = 0;
    std::map<std::string, std::string> rows;
};

struct SnapshotRequest {
    std::string   method;
    std::string   host; // dotted IPv4
    std::uint16_t port = 0;
    std::string   token; // 16 raw bytes
};

// The method name of a request: its text up to the first space or NUL.
// The position a joiner that keeps its own state reports, from its table's UUID and last
// seqno: a table without any commit stands before the group's first one, at seqno 0
// (under the group's UUID `group` when it has none of its own), never at -1, which would
// name no position at all and leave the incremental transfer nothing to follow.
void kept_position(GroupUuid& uuid, std::int64_t& seqno, const GroupUuid& group);

[[nodiscard]] std::string request_method(const void* request, std::size_t len);

// Reads a "socket" request; "" when it holds, else why not.  The address must be
// 127.0.0.1 or one of `members` (the hosts of the group members' own addresses).
[[nodiscard]] std::string parse_request(const void* request, std::size_t len,
                                        SnapshotRequest& out,
                                        const std::vector<std::string>& members = {});

class SnapshotReceiver {
public:
    // Listens on `host` (dotted IPv4: 127.0.0.1, or this node's own address when the
    // members do not share a loopback) at a port of the kernel's choice.  Throws Failure.
    explicit SnapshotReceiver(const std::string& host = "127.0.0.1");
    ~SnapshotReceiver();
    SnapshotReceiver(const SnapshotReceiver&)            = delete;
    SnapshotReceiver& operator=(const SnapshotReceiver&) = delete;

    // The request text, with its terminating NUL.
    [[nodiscard]] const std::string& request() const { return request_; }

    // Waits up to `timeout` for a donor with the right token and reads its state, which
    // has `timeout` from the donor's connection on.  Connections are served side by
    // side, each with a few seconds of its own to show the token: one without it (silent,
    // wrong, too slow) is dropped alone and waited past.  Throws Failure on
    // timeout, on a stream that does not read, or once *cancel (when given) is true
    // while no donor has connected (looked at every 100 ms).
    [[nodiscard]] Snapshot receive(std::chrono::milliseconds timeout,
                                   const std::atomic<bool>* cancel = nullptr);

    // After a "keep your state" notice was taken: goes on taking notices for the same
    // request until *end is true, so that a second donor answering the same request
    // (the provider asks again, with the same request, when the group reported an
    // attempt failed that a donor still took up) is not refused.  A notice says the
    // same whoever sends it; a whole snapshot after one cannot be taken any more, and
    // its donor has seen its send go well: returns false at once for it, true at *end.
    // Gives the number of notices taken in *notices.
    [[nodiscard]] bool take_further_notices(const std::atomic<bool>& end,
                                            std::atomic<unsigned>* notices = nullptr);

private:
    int         fd_;
    std::string token_;
    std::string request_;
};

// The donor's side: sends `table` as it is now to the joiner the request names, and
// gives the position sent in *sent.  Returns 0, or a negative errno: -ENOTSUP for
// another method, -EINVAL for a request that does not read, else the socket's error.
// With `bypass` (the group's state UUID) it sends the record that tells the joiner to
// keep its own state.  The position sent is the table's, or `at_least` when that is
// later: write sets after the last commit that changed nothing (refused by
// certification, say) still belong to the state.  With `damage` one byte of the record
// is changed before it goes out, as if on the way: the joiner's check refuses it, while
// this side sees a send that went well.
[[nodiscard]] int send_snapshot(const void* request, std::size_t len, const Table& table,
                                std::chrono::milliseconds timeout, Snapshot* sent = nullptr,
                                const GroupUuid* bypass = nullptr, std::int64_t at_least = -1,
                                const std::vector<std::string>& members = {},
                                bool damage = false);

} // namespace standin

#endif // ORVANE_STANDIN_SNAPSHOT_HPP
