// The "dummy" backend: a group of one node without any network.  `open` queues a
// primary one-member component (not bootstrapped, so the group record founds a new group
// or continues its own history); every message sent comes back from member 0; `close`
// queues the self-leave.  Address options: "?msg_size=N" sets the largest message
// (default 64 KiB): an action larger than that is taken only in part, any other message
// is refused with -EMSGSIZE.
//
// The connection object owns its queue; all of it is under `mtx`.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "ov_cond.hpp"
#include "ov_date.hpp"
#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_log.h"
#include "ov_mutex.hpp"
#include "ov_uuid.h"
#include "vexa_backend.hpp"
#include "vexa_comp_msg.hpp"

namespace {

constexpr long DUMMY_MSG_SIZE = 65536;

// One message waiting for dummy_recv. bytes is a private copy, so the sender may reuse its buffer
// as soon as dummy_send returns.
struct Queued {
    vexa_msg_type_t      type;
    int                  sender;
    std::vector<uint8_t> bytes;
};

// Sending and closing need DUMMY_OPEN, while opening works from either of the other two states.
// Messages still queued in DUMMY_LEFT can be received.
enum DummyState { DUMMY_CLOSED, DUMMY_OPEN, DUMMY_LEFT };

// queue and state change under mtx, and each push is followed by a broadcast on cond. max_msg and
// id are set once, in vexa_dummy_create, before the backend table points here.
struct DummyConn {
    ov::Mutex          mtx;
    ov::Cond           cond;
    std::deque<Queued> queue;
    DummyState         state   = DUMMY_CLOSED;
    long               max_msg = DUMMY_MSG_SIZE;
    char               id[OV_UUID_STR_LEN + 1];
};

// The table's opaque connection pointer is this backend's DummyConn.
DummyConn* conn_of(vexa_backend* b) { return reinterpret_cast<DummyConn*>(b->conn); }

// Queues a component message; false when it cannot be built.
bool queue_comp(DummyConn* c, vexa_comp_msg* comp)
{
    // Null is accepted so that a builder's result can be passed straight in, as dummy_close does.
    // Any other comp is consumed: its bytes are copied into the queue and the object is deleted,
    // so the caller must not touch it again. The caller holds mtx.
    if (comp == nullptr) return false;
    const uint8_t* const p = reinterpret_cast<const uint8_t*>(comp);
    c->queue.push_back(Queued{VEXA_MSG_COMPONENT, 0,
                              std::vector<uint8_t>(p, p + vexa_comp_msg_size(comp))});
    vexa_comp_msg_delete(comp);
    c->cond.broadcast();
    return true;
}

long dummy_open(vexa_backend* b, const char* channel, bool bootstrap)
{
    DummyConn* const c = conn_of(b);
    ov::Lock                 lock(c->mtx);
    if (c->state == DUMMY_OPEN) return -EALREADY;
    // The component is built before anything is changed, so a failure here leaves both the queue
    // and the state as they were.
    vexa_comp_msg* const comp = vexa_comp_msg_new(true, false, 0, 1, 0);
    if (comp == nullptr) return -ENOMEM;
    if (vexa_comp_msg_add(comp, c->id, 0) != 0) {
        vexa_comp_msg_delete(comp);
        return -EINVAL;
    }
    // Drops what an earlier session left unread, so that the new component is the first message
    // received.
    c->queue.clear();
    if (!queue_comp(c, comp)) return -ENOMEM;
    c->state = DUMMY_OPEN;
    ov_info("Dummy backend opened for channel '%s'%s.", channel != nullptr ? channel : "",
            bootstrap ? " (bootstrap requested, a one-node group needs none)" : "");
    return 0;
}

// The queue is kept, so a receiver still gets the earlier messages. The leave message comes last,
// because dummy_send refuses more once the state is DUMMY_LEFT. On failure the connection stays
// open.
long dummy_close(vexa_backend* b)
{
    DummyConn* const c = conn_of(b);
    ov::Lock                 lock(c->mtx);
    if (c->state != DUMMY_OPEN) return -EBADFD;
    if (!queue_comp(c, vexa_comp_msg_leave(0))) return -ENOMEM;
    c->state = DUMMY_LEFT;
    return 0;
}

// Takes no lock, since the mutex dies with the object: no other thread may be using the connection
// or waiting in dummy_recv. Unread messages are freed too.
long dummy_destroy(vexa_backend* b)
{
    delete conn_of(b);
    b->conn = nullptr;
    return 0;
}

ssize_t dummy_send(vexa_backend* b, const void* buf, size_t len, vexa_msg_type_t type)
{
    DummyConn* const c = conn_of(b);
    ov::Lock                 lock(c->mtx);
    if (c->state != DUMMY_OPEN) return -ENOTCONN;
    // The return value tells the caller how much was taken. With the default limit, an action of
    // 100000 bytes queues 65536 and leaves 34464 for the caller to send; a message of another type
    // is queued whole or not at all.
    size_t take = len;
    if (len > static_cast<size_t>(c->max_msg)) {
        if (type != VEXA_MSG_ACTION) return -EMSGSIZE;
        take = static_cast<size_t>(c->max_msg);
    }
    const uint8_t* const p = static_cast<const uint8_t*>(buf);
    c->queue.push_back(Queued{type, 0, std::vector<uint8_t>(p, p + take)});
    c->cond.broadcast();
    return static_cast<ssize_t>(take);
}

ssize_t dummy_recv(vexa_backend* b, vexa_recv_msg* msg, long long timeout)
{
    DummyConn* const c = conn_of(b);
    ov::Lock                 lock(c->mtx);
    // timeout is a point on the calendar clock, not a duration, as the comparison with calendar()
    // shows. It matters only while the queue is empty: a waiting message is delivered even when
    // the deadline has passed.
    ov::datetime::Date const deadline(timeout);
    while (c->queue.empty()) {
        // Tested only on an empty queue, so after a close the remaining messages are delivered
        // before -ENOTCONN.
        if (c->state != DUMMY_OPEN) return -ENOTCONN;
        if (ov::datetime::Date::calendar() >= deadline) return -ETIMEDOUT;
        try {
            if (timeout >= VEXA_TIME_ETERNITY) lock.wait(c->cond);
            else lock.wait(c->cond, deadline);
        } catch (const ov::Exception& e) {
            // A message may arrive just as the wait times out, so the queue is looked at again and
            // a late arrival is delivered. Other errors are returned negated.
            if (e.get_errno() != ETIMEDOUT) return -e.get_errno();
            if (c->queue.empty()) return -ETIMEDOUT;
        }
    }
    const Queued& q = c->queue.front();
    // The message leaves the queue only when the fill succeeds; otherwise it stays at the front
    // for the next call. q refers into the queue and is dead after the pop, so the size comes from
    // msg.
    if (vexa_backend_fill_recv(msg, q.type, q.sender, q.bytes.data(), q.bytes.size()))
        c->queue.pop_front();
    return msg->size;
}

// The smaller of the two limits: by default a pkt_size of 1500 gives 1500 and 100000 gives 65536.
// No lock is needed, as max_msg does not change after creation.
long dummy_msg_size(vexa_backend* b, long pkt_size)
{
    long const max = conn_of(b)->max_msg;
    return pkt_size < max ? pkt_size : max;
}

// This backend has no run-time parameters: setting stores nothing and returns 1 for every key,
// reading gives null, and the status is left untouched.
long        dummy_param_set(vexa_backend*, const char*, const char*) { return 1; }
const char* dummy_param_get(vexa_backend*, const char*) { return nullptr; }
void        dummy_status_get(vexa_backend*, ov::Status&) {}

// Reads "[anything]?key=value[&key=value...]"; only msg_size is known.
long parse_options(const char* address, long* max_msg)
{
    const char* const q = std::strchr(address, '?');
    if (q == nullptr) return 0;
    std::string opts(q + 1);
    size_t      pos = 0;
    // The bound is inclusive because pos may equal the length after a trailing separator; substr
    // then gives an empty pair, which is skipped. "?msg_size=1024&" thus parses as one option.
    while (pos <= opts.size()) {
        size_t const      end   = opts.find_first_of("&;", pos);
        std::string const pair  = opts.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t const      eq    = pair.find('=');
        std::string const key   = pair.substr(0, eq);
        std::string const value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (key == "msg_size") {
            char*      stop = nullptr;
            long const v    = std::strtol(value.c_str(), &stop, 10);
            // *stop must be the terminator, so "64k" is refused, as are an empty value, zero and
            // negative numbers. A bare "msg_size" without '=' has an empty value and fails too.
            if (value.empty() || *stop != '\0' || v <= 0) {
                ov_error("Invalid dummy backend msg_size: '%s'", value.c_str());
                return -EINVAL;
            }
            *max_msg = v;
        } else if (!pair.empty()) {
            ov_error("Unknown dummy backend option: '%s'", key.c_str());
            return -EINVAL;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return 0;
}

} // namespace

// Options are parsed before the allocation, so a bad address needs no cleanup, and backend is
// written only after nothing can fail with an error code. The object then belongs to backend->conn
// until dummy_destroy deletes it.
long vexa_dummy_create(vexa_backend* backend, const char* address, ov_config_t*)
{
    long max_msg = DUMMY_MSG_SIZE;
    long const rc = parse_options(address != nullptr ? address : "", &max_msg);
    if (rc != 0) return rc;
    DummyConn* const c = new (std::nothrow) DummyConn();
    if (c == nullptr) return -ENOMEM;
    c->max_msg = max_msg;
    ov_uuid_t u;
    // The id is made once per connection object, so closing and opening again keeps the same
    // member id.
    ov_uuid_generate(&u, nullptr, 0);
    ov_uuid_print(&u, c->id, sizeof(c->id));
    backend->conn       = reinterpret_cast<vexa_backend_conn*>(c);
    backend->open       = dummy_open;
    backend->close      = dummy_close;
    backend->destroy    = dummy_destroy;
    backend->send       = dummy_send;
    backend->recv       = dummy_recv;
    backend->name       = "dummy";
    backend->msg_size   = dummy_msg_size;
    backend->param_set  = dummy_param_set;
    backend->param_get  = dummy_param_get;
    backend->status_get = dummy_status_get;
    return 0;
}

// There are no configuration parameters to register, so this just reports success.
long vexa_dummy_register(ov_config_t*) { return 0; }
