// Address parsing on the pattern of RFC 3986 appendix B, with the system's own rules
// for several authorities, bracketed IPv6 hosts, ports and options.

#include "ov_uri.hpp"

#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "ov_string.hpp"

#include <cerrno>
#include <utility>

namespace ov {

namespace {

// Groups of the pattern that the parser reads (entry 0 is the whole match).
enum {
    G_SCHEME    = 2,
    G_AUTHORITY = 4,
    G_PATH      = 5,
    G_QUERY     = 7,
    G_FRAGMENT  = 9,
    G_COUNT     = 10
};

const char* const UNSET_SCHEME = "unset://";

const long long MAX_PORT = 65535;

// Built on first use, and bound to URI::regex_ below so that it is in fact compiled
// while the library loads; a URI built during another unit's static initialisation
// still finds it ready.
const RegEx& uri_regex()
{
    static const RegEx re(URI::uri_regex_);
    return re;
}

URIQueryList extract_query_list(const std::string& query)
{
    URIQueryList ret;
    for (const std::string& piece : strsplit(query, '&')) {
        std::vector<std::string> const kv(strsplit(piece, '='));
        if (kv.size() != 2) {
            ov_throw_error(EINVAL) << "Invalid URI query part: '" << piece << "'";
        }
        ret.insert(std::make_pair(kv[0], kv[1]));
    }
    return ret;
}

bool all_digits(const std::string& s)
{
    for (char const c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

} // namespace

const char* const URI::uri_regex_ =
    "^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\\?([^#]*))?(#(.*))?";

const RegEx& URI::regex_ = uri_regex();

URI::URI(const std::string& text, bool strict)
    : modified_(true), str_(text), scheme_(), authority_(), path_(), fragment_(),
      query_list_()
{
    parse(text, strict);
}

URI::Authority URI::parse_authority(const std::string& piece)
{
    static const size_t npos = std::string::npos;

    Authority    ret;
    size_t       host_begin = 0;
    size_t const at         = piece.find('@');
    if (at != npos) {
        ret.user_  = RegEx::Match(piece.substr(0, at));
        host_begin = at + 1;
    }

    size_t sep = npos; // port separator
    if (host_begin < piece.size() && piece[host_begin] == '[') {
        size_t const close = piece.find(']', host_begin + 1);
        if (close == npos) {
            ov_throw_error(EINVAL) << "Expected ']' in " << piece;
        }
        if (close + 1 < piece.size() && piece[close + 1] == ':') sep = close + 1;
    } else {
        // Two or more colons without brackets: an IPv6 address, no port.  The user
        // part counts here, so "u:p@h:1" has no port either.
        size_t const first = piece.find(':');
        size_t const last  = piece.rfind(':');
        if (first != npos && first == last && first >= host_begin) sep = first;
    }

    if (sep == npos) {
        ret.host_ = RegEx::Match(piece.substr(host_begin));
        return ret;
    }

    std::string const host(piece.substr(host_begin, sep - host_begin));
    ret.host_ = RegEx::Match(host);
    if (sep + 1 < piece.size()) {
        std::string const port(piece.substr(sep + 1));
        // from_string() throws NotFound for more digits than 64 bits hold
        if (!all_digits(port) || from_string<long long>(port) > MAX_PORT) {
            log_debug << "\n\tauth: '" << piece << "'"
                      << "\n\thost: '" << host << "'"
                      << "\n\tport: '" << port << "'"
                      << "\n\tpos1: " << host_begin << ", pos2: " << sep;
            ov_throw_error(EINVAL) << "Can't parse port number from '" << port << "'";
        }
        ret.port_ = RegEx::Match(port);
    }
    return ret;
}

void URI::parse(const std::string& text, bool strict)
{
    log_debug << "URI: " << text;

    std::vector<RegEx::Match> m;
    if (!strict && text.find("://") == std::string::npos) {
        // A bare address: let the pattern see it as the authority of a dummy scheme,
        // which is not kept.
        m = uri_regex().match(UNSET_SCHEME + text, G_COUNT);
    } else {
        m = uri_regex().match(text, G_COUNT);
        scheme_ = m[G_SCHEME];
        if (strict && !scheme_.is_set()) {
            ov_throw_error(EINVAL) << "URI '" << text << "' has empty scheme";
        }
    }

    if (!m[G_AUTHORITY].is_set()) {
        authority_.push_back(Authority());
    } else {
        for (const std::string& piece : strsplit(m[G_AUTHORITY].str(), ',')) {
            authority_.push_back(parse_authority(piece));
        }
    }

    path_ = m[G_PATH];

    if (m[G_QUERY].is_set()) query_list_ = extract_query_list(m[G_QUERY].str());

    fragment_ = m[G_FRAGMENT];
}

std::string URI::authority_text(const Authority& a)
{
    if (!a.user_.is_set() && !a.host_.is_set()) throw NotSet();

    std::string ret;
    if (a.user_.is_set()) {
        ret += a.user_.str();
        ret += '@';
    }
    if (a.host_.is_set()) {
        ret += a.host_.str();
        if (a.port_.is_set()) {
            ret += ':';
            ret += a.port_.str();
        }
    }
    return ret;
}

void URI::recompose() const
{
    size_t const prev_len = str_.size();
    str_.clear();
    str_.reserve(prev_len);

    if (scheme_.is_set()) {
        str_ += scheme_.str();
        str_ += ':';
    }

    str_ += "//";

    for (AuthorityList::const_iterator i = authority_.begin(); i != authority_.end(); ++i) {
        if (i != authority_.begin()) str_ += ',';
        try {
            str_ += authority_text(*i);
        } catch (NotSet&) {
            // an authority without user and host adds nothing but its separator
        }
    }

    if (path_.is_set()) str_ += path_.str();

    for (URIQueryList::const_iterator i = query_list_.begin(); i != query_list_.end(); ++i) {
        str_ += (i == query_list_.begin()) ? '?' : '&';
        str_ += i->first;
        str_ += '=';
        str_ += i->second;
    }

    if (fragment_.is_set()) {
        str_ += '#';
        str_ += fragment_.str();
    }
}

const std::string& URI::to_string() const
{
    if (modified_) recompose();
    return str_;
}

std::string URI::get_authority() const
{
    if (authority_.empty()) return std::string();
    return authority_text(authority_.front());
}

const std::string& URI::get_user() const
{
    if (authority_.empty()) throw NotSet();
    return authority_.front().user();
}

const std::string& URI::get_host() const
{
    if (authority_.empty()) throw NotSet();
    return authority_.front().host();
}

const std::string& URI::get_port() const
{
    if (authority_.empty()) throw NotSet();
    return authority_.front().port();
}

const std::string& URI::get_option(const std::string& key) const
{
    // lower_bound, not find: with several entries of one key the first added wins
    URIQueryList::const_iterator const i(query_list_.lower_bound(key));
    if (i == query_list_.end() || i->first != key) throw NotFound();
    return i->second;
}

std::string URI::get_option(const std::string& key, const std::string& def) const
{
    URIQueryList::const_iterator const i(query_list_.lower_bound(key));
    if (i == query_list_.end() || i->first != key) return def;
    return i->second;
}

void URI::set_query_param(const std::string& key, const std::string& value, bool override)
{
    if (override) {
        URIQueryList::iterator const i(query_list_.lower_bound(key));
        if (i != query_list_.end() && i->first == key) {
            i->second = value;
        } else {
            query_list_.insert(i, std::make_pair(key, value));
        }
    } else {
        // insert() without hint places the entry after those with an equal key
        query_list_.insert(std::make_pair(key, value));
    }
    modified_ = true;
}

} // namespace ov
