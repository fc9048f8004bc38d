// Trimming, splitting and tokenizing.

#include "ov_string.hpp"

#include <cctype>

namespace ov {

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Removes every esc and keeps the character after it, which is never itself taken
// as an escape character.
void unescape(std::string& t, char esc)
{
    size_t pos = 0;
    while ((pos = t.find(esc, pos)) != std::string::npos) {
        t.erase(pos, 1);
        ++pos;
    }
}

} // namespace

void trim(std::string& s)
{
    size_t begin = 0;
    while (begin < s.size() && is_space(s[begin])) ++begin;
    size_t end = s.size();
    while (end > begin && is_space(s[end - 1])) --end;
    s = s.substr(begin, end - begin);
}

std::vector<std::string> strsplit(const std::string& s, char sep)
{
    std::vector<std::string> ret;
    size_t                   pos = 0;
    for (;;) {
        size_t const next = s.find(sep, pos);
        if (next == std::string::npos) {
            if (pos < s.size()) ret.push_back(s.substr(pos));
            return ret;
        }
        ret.push_back(s.substr(pos, next - pos));
        pos = next + 1;
    }
}

std::vector<std::string> tokenize(const std::string& s, char sep, char esc, bool empty)
{
    std::vector<std::string> ret;
    size_t                   prev   = 0; // start of the current token
    size_t                   search = 0; // where the next search for sep begins
    size_t                   pos;

    while ((pos = s.find(sep, search)) != std::string::npos) {
        if (esc != '\0' && pos > search && s[pos - 1] == esc) {
            search = pos + 1;
            continue;
        }
        if (pos > prev || empty) {
            std::string t(s, prev, pos - prev);
            if (esc != '\0') unescape(t, esc);
            ret.push_back(std::move(t));
        }
        prev = search = pos + 1;
    }

    if (prev < s.size()) {
        ret.push_back(s.substr(prev));
    } else if (empty) {
        ret.emplace_back();
    }
    return ret;
}

} // namespace ov
