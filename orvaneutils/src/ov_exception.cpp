// Message assembly of the throw shorthands.

#include "ov_exception.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ov {

std::string Exception::reason() const { return msg_.substr(0, reason_end()); }

// With error 22, "Bad value 7: 22 (Invalid argument)" gives 11, so the reason is "Bad value 7".
size_t Exception::reason_end() const
{
    // Without a newline find() returns npos, the largest size_t, so min() picks the message's end.
    size_t const      line = std::min(msg_.find('\n'), msg_.size());
    std::string const tail = ": " + std::to_string(err_) + " (";
    size_t const      at   = msg_.rfind(tail, line);
    // Only the tail ov_throw_error appends, which closes the first line.
    return at != std::string::npos && line > 0 && msg_[line - 1] == ')' ? at : line;
}

// Inserting ahead of the error tail keeps that tail last on the line, so repeated calls add their
// texts in order.
void Exception::add_context(const std::string& text) { msg_.insert(reason_end(), ": " + text); }

void Exception::trace(const char* file, const char* func, int line)
{
    std::string loc("\n\t at ");
    loc += file ? file : "";
    loc += ':';
    loc += func ? func : "";
    loc += "():";
    loc += std::to_string(line);
    msg_ += loc;
}

// Destructors are noexcept by default; without noexcept(false) the throw would call
// std::terminate.
ThrowError::~ThrowError() noexcept(false)
{
    os_ << ": " << err_ << " (" << ::strerror(err_) << ')';
    Exception e(os_.str(), err_);
    e.trace(file_, func_, line_);
    throw e;
}

ThrowFatal::~ThrowFatal() noexcept(false)
{
    // This is not the tail reason_end() looks for, so reason() keeps the mark and add_context()
    // writes after it.
    os_ << " (FATAL)";
    Exception e(os_.str(), ENOTRECOVERABLE);
    e.trace(file_, func_, line_);
    throw e;
}

} // namespace ov
