// Message assembly of the throw shorthands.

#include "ov_exception.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ov {

void Exception::add_context(const std::string& text)
{
    msg_.insert(std::min(msg_.find('\n'), msg_.size()), ": " + text);
}

std::string Exception::reason() const
{
    std::string r = msg_.substr(0, msg_.find('\n'));
    std::string const tail = ": " + std::to_string(err_) + " (";
    size_t const      at   = r.rfind(tail);
    if (at != std::string::npos && r.back() == ')') r.erase(at);
    return r;
}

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

ThrowError::~ThrowError() noexcept(false)
{
    os_ << ": " << err_ << " (" << ::strerror(err_) << ')';
    Exception e(os_.str(), err_);
    e.trace(file_, func_, line_);
    throw e;
}

ThrowFatal::~ThrowFatal() noexcept(false)
{
    os_ << " (FATAL)";
    Exception e(os_.str(), ENOTRECOVERABLE);
    e.trace(file_, func_, line_);
    throw e;
}

} // namespace ov
