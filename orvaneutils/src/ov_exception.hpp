// Exceptions of class code and their throw shorthands.
//
//   ov_throw_error(EINVAL) << "Bad value " << v;   // "...: 22 (Invalid argument)\n\t at f:g():7"
//   ov_throw_fatal << "Impossible state";          // "... (FATAL)\n\t at ...", ENOTRECOVERABLE
//
// The temporary ThrowError/ThrowFatal collects the message and throws from its
// destructor when the statement ends.  ov::NotFound and ov::NotSet are empty markers of
// failed lookups, thrown and caught by value.  All types here are plain values.
#ifndef OV_EXCEPTION_HPP
#define OV_EXCEPTION_HPP

#include <exception>
#include <sstream>
#include <string>

namespace ov {

class Exception : public std::exception {
public:
    Exception(const std::string& msg, int err) : msg_(msg), err_(err) {}
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() noexcept override = default;

    const char* what() const noexcept override { return msg_.c_str(); }
    int get_errno() const { return err_; }

    // Appends "\n\t at <file>:<func>():<line>".
    void trace(const char* file, const char* func, int line);
    // Adds ": <text>" to the reason (before the error number and trace that
    // ov_throw_error appends), so that a catcher can tell where the error arose and
    // rethrow the same exception with `throw;`.
    void add_context(const std::string& text);
    // The message's first line without the ": <errno> (<text>)" that ov_throw_error
    // appends: the reason alone, for quoting inside another message.
    std::string reason() const;

private:
    size_t reason_end() const;

    std::string msg_;
    int         err_;
};

// A key, option or element is not there (also: a failed text-to-number conversion).
class NotFound {};
// A value is absent where its holder exists (key registered without value, ...).
class NotSet {};

class ThrowBase {
protected:
    ThrowBase(const char* file, const char* func, int line)
        : file_(file), func_(func), line_(line), os_() {}
    ThrowBase(const ThrowBase&) = delete;
    ThrowBase& operator=(const ThrowBase&) = delete;

    const char*        file_;
    const char*        func_;
    int                line_;
    std::ostringstream os_;
};

class ThrowError : public ThrowBase {
public:
    ThrowError(const char* file, const char* func, int line, int err)
        : ThrowBase(file, func, line), err_(err) {}
    ~ThrowError() noexcept(false);
    std::ostringstream& msg() { return os_; }

private:
    int err_;
};

class ThrowFatal : public ThrowBase {
public:
    ThrowFatal(const char* file, const char* func, int line) : ThrowBase(file, func, line) {}
    ~ThrowFatal() noexcept(false);
    std::ostringstream& msg() { return os_; }
};

} // namespace ov

#define ov_throw_error(err) ov::ThrowError(__FILE__, __func__, __LINE__, (err)).msg()
#define ov_throw_fatal      ov::ThrowFatal(__FILE__, __func__, __LINE__).msg()

#endif // OV_EXCEPTION_HPP
