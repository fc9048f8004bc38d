/*
 * Sorts the exception in flight into a kind, an error number and a text, so that a handler at a C
 * interface can choose a result without catch clauses of its own. The logging half swallows its
 * own failures, because it runs where nothing may propagate.
 */
#include "ov_c_boundary.hpp"

#include <cerrno>
#include <exception>
#include <new>

#include "ov_exception.hpp"
#include "ov_logger.hpp"

namespace ov {

CaughtException caught_exception() noexcept
{
    try {
        // Rethrows the exception being handled to recover its type; with none in flight this would
        // terminate the process. The std::exception clause must stay below the more specific ones
        // derived from it, which would otherwise lose their own kind and number.
        throw;
    } catch (const Exception& e) {
        return CaughtException{CaughtException::OV_EXCEPTION, e.get_errno(), e.what()};
    } catch (const NotFound&) {
        return CaughtException{CaughtException::NOT_FOUND, ENOENT, "not found"};
    } catch (const NotSet&) {
        return CaughtException{CaughtException::NOT_SET, ENODATA, "not set"};
    } catch (const std::bad_alloc& e) {
        return CaughtException{CaughtException::BAD_ALLOC, ENOMEM, e.what()};
    } catch (const std::exception& e) {
        return CaughtException{CaughtException::STD_EXCEPTION, EINVAL, e.what()};
    } catch (...) {
        return CaughtException{CaughtException::UNKNOWN, EINVAL, "unknown exception"};
    }
}

void log_caught_exception(const char* const context, const CaughtException& e) noexcept
{
    try {
        log_error << context << ": " << e.what;
    } catch (...) {
        // Out of memory for the line itself: nothing more to say.
    }
}

} // namespace ov
