// The configuration registry: string keys, each with a text value and a set flag.
//
// Components register their keys (most with defaults) before the server's option
// string is applied, then read typed values and write back what they derive.  The
// registry owns copies of every key and value; references returned by get() stay
// valid until that key's value changes or the registry is destroyed.  The C handle
// ov_config_t (ov_config.h) is this same object behind a converted pointer.
// Not thread-safe: callers serialise all access to one instance.
#ifndef OV_CONFIG_HPP
#define OV_CONFIG_HPP

#include "ov_exception.hpp"

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ov {

class Config {
public:
    static const char PARAM_SEP;     // ';' between pairs
    static const char KEY_VALUE_SEP; // '=' between key and value
    static const char ESCAPE;        // '\' keeps the next separator from splitting

    class Parameter {
    public:
        Parameter() : value_(), set_(false) {}
        explicit Parameter(const std::string& value) : value_(value), set_(true) {}

        const std::string& value() const { return value_; }
        bool is_set() const { return set_; }
        void set(const std::string& value)
        {
            value_ = value;
            set_   = true;
        }

    private:
        std::string value_;
        bool        set_;
    };

    typedef std::map<std::string, Parameter> param_map_t;

    Config() : params_() {}

    bool has(const std::string& key) const { return params_.count(key) > 0; }
    // Throws NotFound for an absent key.
    bool is_set(const std::string& key) const;

    // Registration never changes an existing entry: the first registration wins.
    void add(const std::string& key);
    void add(const std::string& key, const std::string& value);

    // Throw NotFound for an unregistered key, leaving the registry unchanged.
    void set(const std::string& key, const std::string& value);
    void set(const std::string& key, const char* value) { set(key, std::string(value)); }
    // Integers and enumerations get the largest exact K/M/G/T unit, bool is
    // "YES"/"NO", double has 15 significant digits, pointers are "0x..." hex.
    template <typename T> void set(const std::string& key, T val);
    void set_longlong(const std::string& key, long long val);

    // NotFound for an absent key; NotSet (after a DEBUG line) for a key without value.
    const std::string& get(const std::string& key) const;
    // As get(key), but a key without value yields def.  Returned by value so that a
    // temporary default cannot leave the caller with a dangling reference.
    std::string get(const std::string& key, const std::string& def) const;

    template <typename T> T get(const std::string& key) const
    {
        return from_config<T>(get(key));
    }
    // The default's type is not deduced: get<bool>(k, true), get<int>(k, 5).
    template <typename T>
    T get(const std::string& key, const typename std::common_type<T>::type& def) const
    {
        const Parameter& p(lookup(key));
        if (!p.is_set()) return def;
        return from_config<T>(p.value());
    }

    // Whole-text conversions; specialised for bool, int, long, long long,
    // unsigned long, double and void*.
    template <typename T> static T from_config(const std::string& value);

    // Throws "Invalid value '<str>' for <type> type." (EINVAL) unless the
    // conversion consumed all of str without a range error.
    static void check_conversion(const char* str, const char* endptr, const char* type,
                                 bool range_error);
    // Narrowing with "Value <ret> too large for requested type (...)." (EOVERFLOW).
    static char  overflow_char(long long ret);
    static short overflow_short(long long ret);
    static int   overflow_int(long long ret);

    // "key = value; " for every set key (every key when notset), in key order.
    void print(std::ostream& os, bool notset = false) const;

    // Splits an option string into (key, value) pairs appended to params_vector.
    // Throws ov::Exception (EINVAL) on a malformed piece; pairs appended before
    // the failure stay in the vector.
    static void parse(std::vector<std::pair<std::string, std::string> >& params_vector,
                      const std::string& param_list);
    // Applies an option string.  A malformed string applies nothing; unregistered
    // keys are logged, the other pairs applied, and NotFound is thrown at the end.
    void parse(const std::string& param_list);

    const param_map_t& params() const { return params_; }

private:
    // NotFound for an absent key.
    const Parameter& lookup(const std::string& key) const;

    param_map_t params_;
};

template <> bool          Config::from_config<bool>(const std::string& value);
template <> int           Config::from_config<int>(const std::string& value);
template <> long          Config::from_config<long>(const std::string& value);
template <> long long     Config::from_config<long long>(const std::string& value);
template <> unsigned long Config::from_config<unsigned long>(const std::string& value);
template <> double        Config::from_config<double>(const std::string& value);
template <> void*         Config::from_config<void*>(const std::string& value);

template <typename T> void Config::set(const std::string& key, T val)
{
    if constexpr (std::is_same<T, bool>::value) {
        set(key, std::string(val ? "YES" : "NO"));
    } else if constexpr (std::is_convertible<T, const char*>::value) {
        set(key, static_cast<const char*>(val));
    } else if constexpr (std::is_integral<T>::value || std::is_enum<T>::value) {
        set_longlong(key, static_cast<long long>(val));
    } else if constexpr (std::is_floating_point<T>::value) {
        std::ostringstream os;
        os.precision(15);
        os << val;
        set(key, os.str());
    } else if constexpr (std::is_pointer<T>::value) {
        std::ostringstream os;
        os << static_cast<const void*>(val);
        set(key, os.str());
    } else {
        static_assert(std::is_arithmetic<T>::value, "no text form for this type");
    }
}

std::ostream& operator<<(std::ostream& os, const Config& c);

} // namespace ov

#endif // OV_CONFIG_HPP
