// The one place where class code meets a C interface.  ov::c_boundary() runs a body and
// turns whatever it throws (ov::Exception, the ov::NotFound and ov::NotSet markers,
// std::bad_alloc, any other std::exception or anything else) into the interface's
// failure result through a handler, so that no exception crosses into a C caller.
// ov::caught_exception() describes the exception being handled, for handlers that map
// kinds to different results.  Plain functions; thread safety is the body's.
#ifndef OV_C_BOUNDARY_HPP
#define OV_C_BOUNDARY_HPP

#include <string>
#include <utility>

namespace ov {

struct CaughtException {
    enum Kind { OV_EXCEPTION, NOT_FOUND, NOT_SET, BAD_ALLOC, STD_EXCEPTION, UNKNOWN };

    Kind        kind;
    // ov::Exception's own number; ENOENT for NotFound, ENODATA for NotSet, ENOMEM for
    // bad_alloc, EINVAL otherwise.
    int         err;
    // what() of a standard exception, a fixed description of the others.
    std::string what;
};

// True for the kinds derived from std::exception (what is their own text).
inline bool is_std_exception(const CaughtException& e)
{
    return e.kind == CaughtException::OV_EXCEPTION || e.kind == CaughtException::BAD_ALLOC ||
           e.kind == CaughtException::STD_EXCEPTION;
}

// Only inside a catch handler: the exception being handled.
CaughtException caught_exception() noexcept;

// An ERROR line "<context>: <what>".
void log_caught_exception(const char* context, const CaughtException& e) noexcept;

// body() or, when it throws anything, on_error(caught_exception()).
template <typename F, typename H>
auto c_boundary(F&& body, H&& on_error) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        return on_error(caught_exception());
    }
}

// body() or, when it throws anything, an ERROR line "<context>: <what>" and `fail`.
template <typename R, typename F> R c_boundary(const char* context, R fail, F&& body) noexcept
{
    return c_boundary(std::forward<F>(body), [&](const CaughtException& e) -> R {
        log_caught_exception(context, e);
        return fail;
    });
}

} // namespace ov

#endif // OV_C_BOUNDARY_HPP
