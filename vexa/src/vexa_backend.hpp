// The backend table: the functions behind which one group-communication connection
// stands, and the registry that creates a backend from the scheme of a group URL
// ("<scheme>://<address>").  The built-in rows are "tessel" (the protocol stack) and
// "dummy" (one node, no network); tests may add rows of their own at run time.
//
// The core owns the table it filled; `conn` is the backend's own object, freed by
// `destroy`.  Thread safety: `send` may be called from any thread (the core serialises
// its senders), `recv` only from one receiving thread; the registry is safe for
// concurrent use.
//
// The contract every backend keeps:
//   - after `open`, a VEXA_MSG_COMPONENT message comes before any other message;
//   - after `close`, a component message with own index -1 comes eventually;
//   - `recv` returns the size of the next message with sender_idx and type set; when it
//     does not fit buf_len the message stays queued for the next call; -ETIMEDOUT when
//     the deadline (absolute, ns of the real-time clock; VEXA_TIME_ETERNITY for none)
//     passes;
//   - `send` returns the bytes taken (fewer than asked only for VEXA_MSG_ACTION), -EAGAIN
//     to be retried, or another negative error.
#ifndef VEXA_BACKEND_HPP
#define VEXA_BACKEND_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ov_config.h"
#include "ov_status.hpp"
#include "vexa_msg.hpp"

// The deadline that means none.
constexpr long long VEXA_TIME_ETERNITY = 9223372035999999999LL;
static_assert(VEXA_TIME_ETERNITY == 0x7FFFFFFFCD0D27FFLL, "eternity");

// Opaque: each backend keeps its own object behind this pointer and casts it back.
struct vexa_backend_conn;
struct vexa_backend;

struct vexa_backend {
    vexa_backend_conn* conn;
    long (*open)(vexa_backend* backend, const char* channel, bool bootstrap);
    long (*close)(vexa_backend* backend);
    long (*destroy)(vexa_backend* backend);
    ssize_t (*send)(vexa_backend* backend, const void* buf, size_t len, vexa_msg_type_t type);
    ssize_t (*recv)(vexa_backend* backend, vexa_recv_msg* msg, long long timeout);
    const char* name;
    long (*msg_size)(vexa_backend* backend, long pkt_size);
    long (*param_set)(vexa_backend* backend, const char* key, const char* value);
    const char* (*param_get)(vexa_backend* backend, const char* key);
    void (*status_get)(vexa_backend* backend, ov::Status& status);
};

// Fills every field of the table for `address` (the URL after "://"): 0 or -errno.
typedef long (*vexa_backend_create_t)(vexa_backend* backend, const char* address,
                                      ov_config_t* config);
// Declares a backend's configuration keys: 0 or -errno.
typedef long (*vexa_backend_register_t)(ov_config_t* config);

constexpr const char* VEXA_BACKEND_SEP = "://";

// The receive side of the contract, for backends that queue whole messages: sets the
// message's size, sender and type and copies the payload when it fits `buf_len`.  True
// when it was copied (the caller drops it from its queue), false when it stays queued.
bool vexa_backend_fill_recv(vexa_recv_msg* msg, vexa_msg_type_t type, int sender,
                            const void* payload, size_t len);

// Calls every built-in backend's registration; their results OR-ed (0 when all succeed).
long vexa_backend_register(ov_config_t* config);

// Creates the backend the URL's scheme names: the create function's result, -EINVAL
// ("Invalid backend URI: %s") without "://", -ESOCKTNOSUPPORT ("Backend not supported:
// %s") for a scheme no row has (names match whole).  The table is untouched on error.
[[nodiscard]] long vexa_backend_init(vexa_backend* backend, const char* url, ov_config_t* config);

// Adds a row behind the built-in ones (test backends): 0, -EINVAL for an empty name or no
// create function, -EEXIST when a row has the name.
long vexa_backend_add(const char* name, vexa_backend_create_t create);
// Removes a row added with vexa_backend_add: 0, or -ENOENT.
long vexa_backend_remove(const char* name);

// The built-in backends.
long vexa_dummy_create(vexa_backend* backend, const char* address, ov_config_t* config);
long vexa_dummy_register(ov_config_t* config);
long vexa_tessel_create(vexa_backend* backend, const char* address, ov_config_t* config);
long vexa_tessel_register(ov_config_t* config);

#endif // VEXA_BACKEND_HPP
