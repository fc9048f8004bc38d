// Wrapper of regcomp/regexec.

#include "ov_regex.hpp"

#include "ov_exception.hpp"

#include <cerrno>

namespace ov {

// Tells a group that took no part (throws) from one that matched the empty string (returns "").
const std::string& RegEx::Match::str() const
{
    if (!set) throw NotSet();
    return value;
}

// regex() zero-fills the record before it is compiled.
RegEx::RegEx(const std::string& pattern) : regex()
{
    // c_str() ends the pattern at its first NUL byte.
    int const rc = ::regcomp(&regex, pattern.c_str(), REG_EXTENDED);
    if (rc != 0) {
        std::string const reason(strerror(rc));
        // regcomp() leaves nothing to release when it fails.
        ov_throw_fatal << "regcomp(" << pattern << "): " << reason;
    }
}

RegEx::~RegEx() { ::regfree(&regex); }

std::vector<RegEx::Match> RegEx::match(const std::string& subject, size_t num) const
{
    std::vector<regmatch_t> pmatch(num);
    int const rc = ::regexec(&regex, subject.c_str(), num,
                             num > 0 ? pmatch.data() : nullptr, 0);
    if (rc != 0) {
        ov_throw_error(EINVAL) << "regexec(" << subject << "): " << strerror(rc);
    }

    std::vector<Match> ret;
    ret.reserve(num);
    // regexec() sets offsets to -1 for unused groups and for entries beyond the pattern's groups,
    // so num entries come back either way. "(a)|(b)" on "b" with num 3 gives "b", not set, "b".
    for (size_t i = 0; i < num; ++i) {
        regmatch_t const& m = pmatch[i];
        if (m.rm_so == -1) {
            ret.emplace_back();
        } else {
            // rm_eo is one past the last matched byte, so the difference is the length.
            ret.emplace_back(subject.substr(static_cast<size_t>(m.rm_so),
                                            static_cast<size_t>(m.rm_eo - m.rm_so)));
        }
    }
    return ret;
}

std::string RegEx::strerror(int code) const
{
    char buf[128];
    ::regerror(code, &regex, buf, sizeof(buf));
    // regerror() cuts a long text to fit and ends it with NUL.
    return std::string(buf);
}

} // namespace ov
