// One compiled POSIX extended regular expression and its sub-matches.
//
// ov::RegEx owns its compiled pattern (released on destruction) and cannot be
// copied.  match() returns every group with a flag telling whether it took part.
// After construction a RegEx is only read, so one object is safe for concurrent use
// by any number of threads (match() and strerror() are const and keep no state).
#ifndef OV_REGEX_HPP
#define OV_REGEX_HPP

#include <regex.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ov {

class RegEx {
public:
    class Match {
    public:
        // Empty and not set: the group did not take part in the match.
        Match() : value(), set(false) {}
        // Set, also when s is empty (the group matched the empty string).
        explicit Match(const std::string& s) : value(s), set(true) {}

        // The matched text; throws ov::NotSet when the group did not take part.
        const std::string& str() const;
        bool               is_set() const { return set; }

    private:
        std::string value;
        bool        set;
    };

    // Compiles pattern (REG_EXTENDED); a pattern that does not compile throws a
    // fatal ov::Exception "regcomp(<pattern>): <reason>".
    explicit RegEx(const std::string& pattern);
    ~RegEx();

    RegEx(const RegEx&)            = delete;
    RegEx& operator=(const RegEx&) = delete;

    // Matches subject (up to its first NUL byte) and returns exactly num entries:
    // entry 0 is the whole match, entry i the i-th group.  A subject that does not
    // match throws ov::Exception (EINVAL) "regexec(<subject>): <reason>".
    [[nodiscard]] std::vector<Match> match(const std::string& subject, size_t num) const;

    // The matcher's text for an error code, at most 127 characters.
    [[nodiscard]] std::string strerror(int code) const;

private:
    regex_t regex;
};

} // namespace ov

#endif // OV_REGEX_HPP
