/*
 * Chooses a transport by the scheme of a URL and lets that transport's create function set up the
 * backend. The scheme is looked up first in a fixed table and then in a list that can change at
 * run time, so an added backend must be registered before a URL names it. That list is the only
 * shared state and is accessed under its mutex.
 */
#include "vexa_backend.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ov_log.h"

namespace {

struct Row {
    std::string           name;
    vexa_backend_create_t create;
};

struct Registry {
    std::mutex       mutex;
    std::vector<Row> added;
};

// A function-local static is built on first use, so adding a backend works even during the static
// initialisation of another source file.
Registry& registry()
{
    static Registry r;
    return r;
}

struct Builtin {
    const char*           name;
    vexa_backend_create_t create;
};

const Builtin builtin[] = {
    {"tessel", vexa_tessel_create},
    {"dummy", vexa_dummy_create},
};

// scheme may point into a URL and need not end at len, hence the length test before memcmp: "dum"
// does not match "dummy". Takes the registry mutex, which is not recursive, so callers must not
// hold it.
vexa_backend_create_t find(const char* scheme, size_t len)
{
    for (const Builtin& b : builtin) {
        if (std::strlen(b.name) == len && std::memcmp(b.name, scheme, len) == 0) return b.create;
    }
    Registry&                   r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const Row& row : r.added) {
        if (row.name.size() == len && std::memcmp(row.name.data(), scheme, len) == 0) return row.create;
    }
    return nullptr;
}

} // namespace

bool vexa_backend_fill_recv(vexa_recv_msg* msg, vexa_msg_type_t type, int sender,
                            const void* payload, size_t len)
{
    // The size is set before the capacity check, so on false the caller can read how much room is
    // needed: len 10 with buf_len 4 leaves size 10 and copies nothing.
    msg->size       = static_cast<int>(len);
    msg->sender_idx = sender;
    msg->type       = type;
    if (msg->size > msg->buf_len) return false;
    // The test lets an empty message come with a null payload, which memcpy does not allow.
    if (len > 0) std::memcpy(msg->buf, payload, len);
    return true;
}

long vexa_backend_register(ov_config_t* config)
{
    // The bitwise | runs both registrations even if the first fails. The result is 0 only when
    // both return 0.
    return vexa_tessel_register(config) | vexa_dummy_register(config);
}

long vexa_backend_init(vexa_backend* backend, const char* url, ov_config_t* config)
{
    const char* const sep = url != nullptr ? std::strstr(url, VEXA_BACKEND_SEP) : nullptr;
    if (sep == nullptr) {
        ov_error("Invalid backend URI: %s", url != nullptr ? url : "(null)");
        return -EINVAL;
    }
    vexa_backend_create_t const create = find(url, static_cast<size_t>(sep - url));
    if (create == nullptr) {
        ov_error("Backend not supported: %s", url);
        return -ESOCKTNOSUPPORT;
    }
    // The create function sees only what follows the separator, not the scheme.
    return create(backend, sep + std::strlen(VEXA_BACKEND_SEP), config);
}

long vexa_backend_add(const char* name, vexa_backend_create_t create)
{
    if (name == nullptr || name[0] == '\0' || create == nullptr) return -EINVAL;
    // Built-in names count as taken, so an added backend cannot shadow one.
    if (find(name, std::strlen(name)) != nullptr) return -EEXIST;
    Registry&                   r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.added.push_back(Row{name, create});
    return 0;
}

// Searches only the added backends, so a built-in name gives -ENOENT, as does a null one.
long vexa_backend_remove(const char* name)
{
    Registry&                   r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.added.begin(); it != r.added.end(); ++it) {
        if (name != nullptr && it->name == name) {
            // erase invalidates the iterator, so the loop must end here.
            r.added.erase(it);
            return 0;
        }
    }
    return -ENOENT;
}
