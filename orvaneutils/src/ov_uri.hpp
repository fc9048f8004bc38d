// Addresses of the system: scheme, one or more authorities, path, query options and
// fragment, split from a text and rebuilt from the parts.
//
//   ov::URI u("tcp://a:4567,b:4567?gmcast.listen_addr=tcp://0.0.0.0:4567");
//
// Every part is exactly the text found in the address: nothing is decoded or
// normalised.  A URI is a plain value (copied member-wise).  The shared compiled pattern
// is only read, so URIs may be built in any number of threads at once; one URI object
// is used by one thread at a time (to_string() rewrites the cached text).
#ifndef OV_URI_HPP
#define OV_URI_HPP

#include "ov_regex.hpp"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace ov {

// Options ordered by key; equal keys stay in the order they were added.
typedef std::multimap<std::string, std::string> URIQueryList;

class URI {
public:
    class Authority {
    public:
        Authority() : user_(), host_(), port_() {}

        // Each throws NotSet when that part is absent.
        const std::string& user() const { return user_.str(); }
        const std::string& host() const { return host_.str(); }
        const std::string& port() const { return port_.str(); }

    private:
        friend class URI;

        RegEx::Match user_; // text before the first '@'
        RegEx::Match host_; // brackets of an IPv6 host included
        RegEx::Match port_; // digits as written; not set when absent or empty
    };

    typedef std::vector<Authority> AuthorityList;

    // strict: a scheme is required.  Without strict, a text that has no "://" is taken
    // as authority (and path...) without a scheme, e.g. "192.168.0.1:4567".
    // Throws ov::Exception (EINVAL) on a malformed text, and NotFound for a port of
    // more digits than a 64-bit number holds.
    explicit URI(const std::string& text, bool strict = true);

    // The text rebuilt from the parts (options in key order).
    const std::string& to_string() const;

    // NotSet when there is no scheme.
    const std::string& get_scheme() const { return scheme_.str(); }
    // Text of the first authority: "" when there is none, NotSet when it has neither
    // user nor host.
    std::string get_authority() const;
    // Parts of the first authority; NotSet when there is none or the part is absent.
    const std::string& get_user() const;
    const std::string& get_host() const;
    const std::string& get_port() const;
    const AuthorityList& get_authority_list() const { return authority_; }
    const std::string& get_path() const { return path_.str(); }
    // NotSet when there is no '#'.
    const std::string& get_fragment() const { return fragment_.str(); }
    const URIQueryList& get_query_list() const { return query_list_; }

    // Value of the first entry with key; NotFound when there is none.
    const std::string& get_option(const std::string& key) const;
    // As above with a default; by value so a temporary default cannot dangle.
    std::string get_option(const std::string& key, const std::string& def) const;

    // override: replace the value of the first entry with key (or add one);
    // otherwise add another entry after those with the same key.
    void set_query_param(const std::string& key, const std::string& value, bool override);
    void set_option(const std::string& key, const std::string& value)
    {
        set_query_param(key, value, true);
    }
    void append_option(const std::string& key, const std::string& value)
    {
        set_query_param(key, value, false);
    }

    static const char* const uri_regex_;
    // Compiled at library load, before any URI can be built.
    static const RegEx& regex_;

private:
    void parse(const std::string& text, bool strict);
    void recompose() const;
    static Authority   parse_authority(const std::string& piece);
    static std::string authority_text(const Authority& a); // NotSet: no user nor host

    bool                modified_;
    mutable std::string str_;
    RegEx::Match        scheme_;
    AuthorityList       authority_;
    RegEx::Match        path_;
    RegEx::Match        fragment_;
    URIQueryList        query_list_;
};

inline std::ostream& operator<<(std::ostream& os, const URI& uri)
{
    return os << uri.to_string();
}

} // namespace ov

#endif // OV_URI_HPP
