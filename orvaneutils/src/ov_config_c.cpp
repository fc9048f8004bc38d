// Free-function interface of the configuration registry: argument checks and the
// translation of exceptions into return codes (through ov::c_boundary), all in this one
// place.  is_set and the writes let ov::NotFound and the null-value logic error reach
// their C++ callers on purpose: that is their documented contract.

#include "ov_config.h"

#include "ov_c_boundary.hpp"
#include "ov_config.hpp"
#include "ov_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>

namespace {

// Gives C callers a handle on ov::Config: ov_config_t is only a cast of the object that
// ov_config_create allocates. Calls that take a key check the handle and the key first, then
// forward to the object. Reads, ov_config_add and printing run as a lambda inside ov::c_boundary,
// and a second lambda turns a caught exception into the result. The setters instead abort on a bad
// handle or key and let the object's exceptions pass through.
ov::Config* conf(ov_config_t* cnf) { return reinterpret_cast<ov::Config*>(cnf); }

// Both arguments are tested even when the first fails, so one call logs each problem. key[0] is
// read only once key is known to be non-null.
int config_check_set_args(ov_config_t* cnf, const char* key, const char* func)
{
    int ret = 0;
    if (cnf == nullptr) {
        ov_fatal("Null configuration object in %s", func);
        ret = -EINVAL;
    }
    if (key == nullptr) {
        ov_fatal("Null key in %s", func);
        ret = -EINVAL;
    } else if (key[0] == '\0') {
        ov_fatal("Empty key in %s", func);
        ret = -EINVAL;
    }
    return ret;
}

int config_check_get_args(ov_config_t* cnf, const char* key, const void* val,
                          const char* func)
{
    int ret = 0;
    if (cnf == nullptr) {
        ov_error("Null configuration object in %s", func);
        ret = -EINVAL;
    }
    if (key == nullptr) {
        ov_error("Null key in %s", func);
        ret = -EINVAL;
    } else if (key[0] == '\0') {
        ov_error("Empty key in %s", func);
        ret = -EINVAL;
    }
    if (val == nullptr) {
        ov_error("Null value pointer in %s", func);
        ret = -EINVAL;
    }
    return ret;
}

// Setters have no way to report bad arguments, and writing to a wrong or absent
// registry must not go unnoticed.
void config_check_set_args_or_abort(ov_config_t* cnf, const char* key, const char* func)
{
    if (config_check_set_args(cnf, key, func) != 0) ::abort();
}

// The result of a read that threw: 1 for an absent key or value, else a negative error
// number after an ERROR line.
int config_get_failed(const ov::CaughtException& e, const char* key, const char* func)
{
    switch (e.kind) {
    case ov::CaughtException::NOT_FOUND:
    case ov::CaughtException::NOT_SET: return 1;
    case ov::CaughtException::BAD_ALLOC:
        ov_error("Out of memory reading parameter '%s' in %s", key, func);
        return -ENOMEM;
    // An ov::Exception arriving here yields -EINVAL whatever errno it carries; config_get catches
    // those from parsing itself and keeps their errno.
    case ov::CaughtException::OV_EXCEPTION:
    case ov::CaughtException::STD_EXCEPTION:
        ov_error("Failed to read parameter '%s' in %s: %s", key, func, e.what.c_str());
        return -EINVAL;
    case ov::CaughtException::UNKNOWN: break;
    }
    ov_error("Unknown exception reading parameter '%s' in %s", key, func);
    return -EINVAL;
}

// Common path of the typed reads: 0 and *val filled, 1 for no value, or a negative
// error number.
template <typename T>
int config_get(ov_config_t* cnf, const char* key, T* val, const char* func)
{
    int const rc = config_check_get_args(cnf, key, val, func);
    if (rc != 0) return rc;

    // The lookup stays outside the inner try so that an absent key or value reaches
    // config_get_failed and becomes 1, while an ov::Exception from parsing becomes its negated
    // errno on the spot. *val is assigned only after parsing succeeds, so a failed read leaves it
    // as it was.
    return ov::c_boundary(
        [&]() -> int {
            const std::string& str(conf(cnf)->get(key));
            try {
                *val = ov::Config::from_config<T>(str);
                return 0;
            } catch (ov::Exception& e) {
                ov_error("Failed to parse parameter '%s': %s", key, e.what());
                return -e.get_errno();
            }
        },
        [&](const ov::CaughtException& e) { return config_get_failed(e, key, func); });
}

} // namespace

extern "C" {

// Null comes back when allocation or construction throws; otherwise the caller owns the handle and
// must release it with ov_config_destroy.
ov_config_t* ov_config_create(void)
{
    return ov::c_boundary("Failed to create configuration object", static_cast<ov_config_t*>(nullptr),
                          [] { return reinterpret_cast<ov_config_t*>(new ov::Config()); });
}

// Takes only a handle from ov_config_create, because deleting any other pointer through this cast
// is undefined.
void ov_config_destroy(ov_config_t* cnf)
{
    if (cnf == nullptr) {
        ov_error("Null configuration object in %s", __func__);
        return;
    }
    delete conf(cnf);
}

// False can mean an absent key, a bad argument or a lookup that threw; only the log tells them
// apart.
bool ov_config_has(ov_config_t* cnf, const char* key)
{
    if (config_check_set_args(cnf, key, __func__) != 0) return false;
    return ov::c_boundary([&] { return conf(cnf)->has(key); },
                          [&](const ov::CaughtException& e) {
                              ov_error("Failed to look up parameter '%s': %s", key, e.what.c_str());
                              return false;
                          });
}

bool ov_config_is_set(ov_config_t* cnf, const char* key)
{
    if (config_check_set_args(cnf, key, __func__) != 0) return false;
    return conf(cnf)->is_set(key); // NotFound reaches the caller
}

int ov_config_add(ov_config_t* cnf, const char* key, const char* val)
{
    if (config_check_set_args(cnf, key, __func__) != 0) return -EINVAL;
    return ov::c_boundary(
        [&] {
            // A null val is accepted here, unlike in ov_config_set_string: it selects the add()
            // overload that takes the key alone.
            if (val == nullptr) {
                conf(cnf)->add(key);
            } else {
                conf(cnf)->add(key, val);
            }
            return 0;
        },
        [&](const ov::CaughtException& e) {
            if (!ov::is_std_exception(e)) {
                ov_error("Unknown exception adding parameter '%s'", key);
            } else {
                ov_error("Error adding parameter '%s': %s", key, e.what.c_str());
            }
            // Exceptions from add() all become -1, apart from the -EINVAL that rejected arguments
            // return earlier.
            return -1;
        });
}

// Hands out a pointer into the string that get() yields, not a copy: the caller must not free it
// and may use it only while that string exists unchanged.
int ov_config_get_string(ov_config_t* cnf, const char* key, const char** val)
{
    int const rc = config_check_get_args(cnf, key, val, __func__);
    if (rc != 0) return rc;
    return ov::c_boundary(
        [&] {
            *val = conf(cnf)->get(key).c_str();
            return 0;
        },
        [&](const ov::CaughtException& e) { return config_get_failed(e, key, __func__); });
}

int ov_config_get_int64(ov_config_t* cnf, const char* key, int64_t* val)
{
    return config_get(cnf, key, val, __func__);
}

int ov_config_get_double(ov_config_t* cnf, const char* key, double* val)
{
    return config_get(cnf, key, val, __func__);
}

int ov_config_get_ptr(ov_config_t* cnf, const char* key, void** val)
{
    return config_get(cnf, key, val, __func__);
}

int ov_config_get_bool(ov_config_t* cnf, const char* key, bool* val)
{
    return config_get(cnf, key, val, __func__);
}

void ov_config_set_string(ov_config_t* cnf, const char* key, const char* val)
{
    // This check comes before the null test on val, so a null handle together with a null value
    // aborts and never throws.
    config_check_set_args_or_abort(cnf, key, __func__);
    // A string cannot be built from a null pointer; refuse it as a logic error.
    if (val == nullptr) throw std::invalid_argument("Null value in ov_config_set_string");
    conf(cnf)->set(key, val);
}

void ov_config_set_int64(ov_config_t* cnf, const char* key, int64_t val)
{
    config_check_set_args_or_abort(cnf, key, __func__);
    conf(cnf)->set_longlong(key, val);
}

void ov_config_set_double(ov_config_t* cnf, const char* key, double val)
{
    config_check_set_args_or_abort(cnf, key, __func__);
    conf(cnf)->set<double>(key, val);
}

void ov_config_set_ptr(ov_config_t* cnf, const char* key, const void* val)
{
    config_check_set_args_or_abort(cnf, key, __func__);
    conf(cnf)->set<const void*>(key, val);
}

void ov_config_set_bool(ov_config_t* cnf, const char* key, bool val)
{
    config_check_set_args_or_abort(cnf, key, __func__);
    conf(cnf)->set<bool>(key, val);
}

// Returns the full text length without the NUL even when the copy was cut short, so a null buf
// asks for the size. The copy is complete only if the result is less than buf_len.
ssize_t ov_config_print(ov_config_t* cnf, char* buf, ssize_t buf_len)
{
    if (cnf == nullptr) {
        ov_error("Null configuration object in %s", __func__);
        return -EINVAL;
    }
    return ov::c_boundary(
        [&] {
            std::ostringstream os;
            os << *conf(cnf);
            std::string const str(os.str());
            if (buf != nullptr && buf_len > 0) {
                // buf_len is positive here, so taking 1 off for the NUL cannot wrap. A
                // 10-character text with buf_len 8 copies min(10, 7) = 7 characters, puts the NUL
                // at buf[7] and returns 10.
                size_t const n = std::min(str.size(), static_cast<size_t>(buf_len) - 1);
                std::memcpy(buf, str.data(), n);
                buf[n] = '\0';
            }
            return static_cast<ssize_t>(str.size());
        },
        [](const ov::CaughtException& e) {
            // The text is built before buf is touched, so buf is unchanged when this runs.
            ov_error("Failed to print configuration: %s", e.what.c_str());
            return ssize_t(-ENOMEM);
        });
}

} // extern "C"
