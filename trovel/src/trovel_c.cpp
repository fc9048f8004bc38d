// The C interface of the write-set cache: casts between the handle and the object;
// ov::c_boundary keeps every exception from crossing into C callers.

#include "trovel.h"

#include "trovel.hpp"

#include "ov_c_boundary.hpp"
#include "ov_logger.hpp"

#include <string>

namespace {

// The handle is the pointer that trovel_create cast, so casting back is the whole lookup. Nothing
// is checked: gc must come from trovel_create and not be destroyed yet.
trovel::Trovel* cache(trovel_t* const gc) { return reinterpret_cast<trovel::Trovel*>(gc); }

void log_failure(const char* const func, int const size, const ov::CaughtException& e) noexcept
{
    // Building the text allocates and may throw, above all when memory has run out. The function
    // is noexcept, so an escaping exception would end the process; the fallback logs the bare
    // function name. With size 4096 the usual context reads "trovel_malloc(4096)".
    try {
        std::string const context = std::string(func) + "(" + std::to_string(size) + ")";
        ov::log_caught_exception(context.c_str(), e);
    } catch (...) {
        ov::log_caught_exception(func, e);
    }
}

} // namespace

extern "C" {

trovel_t* trovel_create(ov_config_t* const conf, const char* const data_dir)
{
    if (conf == nullptr || data_dir == nullptr) {
        log_error << "trovel_create(): null " << (conf == nullptr ? "configuration" : "data directory");
        return nullptr;
    }
    return ov::c_boundary(
        [&] {
            // If the constructor throws, the new expression frees the memory before the handler
            // runs.
            return reinterpret_cast<trovel_t*>(
                new trovel::Trovel(*reinterpret_cast<ov::Config*>(conf), data_dir));
        },
        [](const ov::CaughtException& e) -> trovel_t* {
            const char* what = e.what.c_str();
            if (e.kind == ov::CaughtException::NOT_FOUND) {
                what = "a \"trovel.\" key is not registered";
            } else if (e.kind == ov::CaughtException::NOT_SET) {
                what = "a \"trovel.\" key has no value";
            }
            ov::log_caught_exception("Failed to create the write-set cache",
                                     ov::CaughtException{e.kind, e.err, what});
            return nullptr;
        });
}

void trovel_destroy(trovel_t* const gc)
{
    // The 0 only gives the boundary a value to return. Deleting a null handle does nothing.
    ov::c_boundary("trovel_destroy()", 0, [gc] {
        delete cache(gc);
        return 0;
    });
}

// Null may come without a log line: a size of zero or less, or no room in the stores, throws
// nothing.
void* trovel_malloc(trovel_t* const gc, int const size)
{
    return ov::c_boundary([=] { return cache(gc)->malloc(size); },
                          [=](const ov::CaughtException& e) -> void* {
                              log_failure("trovel_malloc", size, e);
                              return nullptr;
                          });
}

void trovel_free(trovel_t* const gc, const void* const ptr)
{
    ov::c_boundary("trovel_free()", 0, [=] {
        cache(gc)->free(ptr);
        return 0;
    });
}

// Null has two meanings. With size 0 a non-null ptr has been freed; after a negative size or for
// lack of room the old buffer is still valid and still the caller's.
void* trovel_realloc(trovel_t* const gc, void* const ptr, int const size)
{
    return ov::c_boundary([=] { return cache(gc)->realloc(ptr, size); },
                          [=](const ov::CaughtException& e) -> void* {
                              log_failure("trovel_realloc", size, e);
                              return nullptr;
                          });
}

int64_t trovel_seqno_min(trovel_t* const gc)
{
    return ov::c_boundary("trovel_seqno_min()", int64_t(trovel::SEQNO_ILL),
                          [=] { return int64_t(cache(gc)->seqno_min()); });
}

} // extern "C"
