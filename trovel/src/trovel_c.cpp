// The C interface of the write-set cache: casts between the handle and the object and
// keeps exceptions from crossing into C callers.

#include "trovel.h"

#include "trovel.hpp"

#include "ov_logger.hpp"

#include <exception>

namespace {

trovel::Trovel* cache(trovel_t* const gc) { return reinterpret_cast<trovel::Trovel*>(gc); }

} // namespace

extern "C" {

trovel_t* trovel_create(ov_config_t* const conf, const char* const data_dir)
{
    if (conf == nullptr || data_dir == nullptr) {
        log_error << "trovel_create(): null " << (conf == nullptr ? "configuration" : "data directory");
        return nullptr;
    }
    try {
        return reinterpret_cast<trovel_t*>(
            new trovel::Trovel(*reinterpret_cast<ov::Config*>(conf), data_dir));
    } catch (const std::exception& e) {
        log_error << "Failed to create the write-set cache: " << e.what();
    } catch (const ov::NotFound&) {
        log_error << "Failed to create the write-set cache: a \"trovel.\" key is not registered";
    } catch (const ov::NotSet&) {
        log_error << "Failed to create the write-set cache: a \"trovel.\" key has no value";
    } catch (...) {
        log_error << "Failed to create the write-set cache: unknown exception";
    }
    return nullptr;
}

void trovel_destroy(trovel_t* const gc)
{
    delete cache(gc);
}

void* trovel_malloc(trovel_t* const gc, int const size)
{
    try {
        return cache(gc)->malloc(size);
    } catch (const std::exception& e) {
        log_error << "trovel_malloc(" << size << "): " << e.what();
    }
    return nullptr;
}

void trovel_free(trovel_t* const gc, const void* const ptr)
{
    try {
        cache(gc)->free(ptr);
    } catch (const std::exception& e) {
        log_error << "trovel_free(" << ptr << "): " << e.what();
    }
}

void* trovel_realloc(trovel_t* const gc, void* const ptr, int const size)
{
    try {
        return cache(gc)->realloc(ptr, size);
    } catch (const std::exception& e) {
        log_error << "trovel_realloc(" << ptr << ", " << size << "): " << e.what();
    }
    return nullptr;
}

int64_t trovel_seqno_min(trovel_t* const gc)
{
    try {
        return cache(gc)->seqno_min();
    } catch (const std::exception& e) {
        log_error << "trovel_seqno_min(): " << e.what();
    }
    return trovel::SEQNO_ILL;
}

} // extern "C"
