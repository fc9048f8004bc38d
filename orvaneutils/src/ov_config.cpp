// Configuration registry: typed access and the option-string parser.

#include "ov_config.hpp"

#include "ov_logger.hpp"
#include "ov_string.hpp"

#include <cerrno>

namespace ov {

// These are constant-initialized, so parse() can rely on them even during the static
// initialization of other files.
const char Config::PARAM_SEP     = ';';
const char Config::KEY_VALUE_SEP = '=';
const char Config::ESCAPE        = '\\';

// Common to is_set() and the reading methods, so an absent key is reported the same way by all of
// them, apart from a key that exists without a value.
const Config::Parameter& Config::lookup(const std::string& key) const
{
    param_map_t::const_iterator const i(params_.find(key));
    if (i == params_.end()) throw NotFound();
    return i->second;
}

bool Config::is_set(const std::string& key) const { return lookup(key).is_set(); }

void Config::add(const std::string& key)
{
    // emplace leaves an existing entry untouched
    params_.emplace(key, Parameter());
}

void Config::add(const std::string& key, const std::string& value)
{
    params_.emplace(key, Parameter(value));
}

void Config::set(const std::string& key, const std::string& value)
{
    // Uses find() rather than operator[], which would silently register a misspelled key.
    param_map_t::iterator const i(params_.find(key));
    if (i == params_.end()) throw NotFound();
    i->second.set(value);
}

// Stores the number in its shortest exact unit form. For example 3145728 has bits below the T and
// G units but none below M, so it becomes "3M"; 1536 is no multiple of 1024 and stays "1536";
// -2048 becomes "-2K".
void Config::set_longlong(const std::string& key, long long val)
{
    const char* suffix = "";
    // Largest exact unit first; shifts of signed values are arithmetic (C++ as
    // implemented by every supported compiler), so negatives keep their sign.
    if (val != 0) {
        // The order matters: a multiple of a large unit is also a multiple of the smaller ones, so
        // the first match is the largest. Zero is kept out because it would match at once and
        // become "0T".
        static const struct {
            int         shift;
            const char* suffix;
        } units[] = { { 40, "T" }, { 30, "G" }, { 20, "M" }, { 10, "K" } };
        for (const auto& u : units) {
            // The mask covers the bits the shift would drop, so a unit is used only if nothing is
            // lost; for K it is 1023.
            long long const mask = (1LL << u.shift) - 1;
            if ((val & mask) == 0) {
                val >>= u.shift;
                suffix = u.suffix;
                break;
            }
        }
    }
    set(key, std::to_string(val) + suffix);
}

const std::string& Config::get(const std::string& key) const
{
    const Parameter& p(lookup(key));
    if (!p.is_set()) {
        log_debug << key << " not set.";
        throw NotSet();
    }
    return p.value();
}

std::string Config::get(const std::string& key, const std::string& def) const
{
    const Parameter& p(lookup(key));
    // The set flag decides, not the text: a key set to an empty string returns that empty string,
    // not def.
    return p.is_set() ? p.value() : def;
}

void Config::check_conversion(const char* str, const char* endptr, const char* type,
                              bool range_error)
{
    // The first test catches text with nothing converted, including an empty one, where the end
    // pointer also sits on the terminator and the second test would pass. The second catches
    // leftovers, such as the "x" of "12x".
    if (endptr == str || *endptr != '\0' || range_error) {
        ov_throw_error(EINVAL) << "Invalid value '" << str << "' for " << type << " type.";
    }
}

char Config::overflow_char(long long ret)
{
    // Both bounds are inclusive: -128 and 127 pass, 128 throws.
    if (ret < -128 || ret > 127) {
        ov_throw_error(EOVERFLOW) << "Value " << ret << " too large for requested type (char).";
    }
    return static_cast<char>(ret);
}

short Config::overflow_short(long long ret)
{
    if (ret < -32768 || ret > 32767) {
        ov_throw_error(EOVERFLOW) << "Value " << ret
                                  << " too large for requested type (short).";
    }
    return static_cast<short>(ret);
}

int Config::overflow_int(long long ret)
{
    if (ret < -2147483648LL || ret > 2147483647LL) {
        ov_throw_error(EOVERFLOW) << "Value " << ret << " too large for requested type (int).";
    }
    return static_cast<int>(ret);
}

namespace {

// Shared parser of the integer conversions; the callers narrow or reinterpret its 64-bit result.
long long config_integer(const std::string& value)
{
    const char* const str = value.c_str();
    long long         ret = 0;
    // Cleared because errno is inspected after the call; an ERANGE left by earlier code would make
    // a valid number look out of range.
    errno                 = 0;
    const char* const end = ov_str2ll(str, &ret);
    Config::check_conversion(str, end, "integer", errno == ERANGE);
    return ret;
}

} // namespace

template <> bool Config::from_config<bool>(const std::string& value)
{
    const char* const str = value.c_str();
    bool              ret = false;
    const char* const end = ov_str2bool(str, &ret);
    check_conversion(str, end, "boolean", false);
    return ret;
}

template <> long long Config::from_config<long long>(const std::string& value)
{
    return config_integer(value);
}

template <> long Config::from_config<long>(const std::string& value)
{
    // Guarantees that the cast below cannot cut the value; a platform with a 32-bit long fails to
    // build instead.
    static_assert(sizeof(long) == sizeof(long long), "64-bit long expected");
    return static_cast<long>(config_integer(value));
}

template <> unsigned long Config::from_config<unsigned long>(const std::string& value)
{
    // A negative text gives its two's-complement value, as callers expect of "-1".
    return static_cast<unsigned long>(config_integer(value));
}

template <> int Config::from_config<int>(const std::string& value)
{
    // Text that is no number fails with EINVAL in the parser, while a number beyond int, such as
    // 2147483648, fails with EOVERFLOW here.
    return overflow_int(config_integer(value));
}

template <> double Config::from_config<double>(const std::string& value)
{
    const char* const str = value.c_str();
    double            ret = 0.0;
    // Same need as for integers: the range check below reads errno after the conversion.
    errno                 = 0;
    const char* const end = ov_str2dbl(str, &ret);
    check_conversion(str, end, "double", errno == ERANGE);
    return ret;
}

template <> void* Config::from_config<void*>(const std::string& value)
{
    const char* const str = value.c_str();
    void*             ret = nullptr;
    const char* const end = ov_str2ptr(str, &ret);
    check_conversion(str, end, "pointer", false);
    return ret;
}

void Config::print(std::ostream& os, bool notset) const
{
    // The map keeps keys sorted, so the output order does not depend on registration order. With
    // notset, a key without a value prints as "key = ; ".
    for (const auto& p : params_) {
        if (notset || p.second.is_set()) {
            os << p.first << " = " << p.second.value() << "; ";
        }
    }
}

std::ostream& operator<<(std::ostream& os, const Config& c)
{
    c.print(os, false);
    return os;
}

// Splits in two passes, first into pairs and then into key and value. For example " a = 1 ; ;b=2"
// yields (a, 1) and (b, 2): blanks around keys and values are trimmed and the blank piece is
// skipped.
void Config::parse(std::vector<std::pair<std::string, std::string> >& params_vector,
                   const std::string& param_list)
{
    if (param_list.empty()) return;

    std::vector<std::string> const pieces(tokenize(param_list, PARAM_SEP, ESCAPE, false));

    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string&             piece(pieces[i]);
        // Empty parts are kept here so that "a=" gives two parts and means an empty value, while
        // "a" gives one part and is an error.
        std::vector<std::string> const kvec(tokenize(piece, KEY_VALUE_SEP, ESCAPE, true));

        // tokenize() with empty tokens kept always yields at least one part
        std::string key(kvec.empty() ? std::string() : kvec[0]);
        trim(key);

        if (!key.empty()) {
            if (kvec.size() == 1) {
                ov_throw_error(EINVAL) << "Key without value: '" << key << "' at position '"
                                       << i << "' in parameter list.";
            }
            // "a=b=c" ends up here with three parts; a value containing the separator has to
            // escape it, as in "a=b\=c".
            if (kvec.size() > 2) {
                ov_throw_error(EINVAL) << "More than one value for key '" << key << "' at '"
                                       << piece << "' in parameter list.";
            }
            std::string value(kvec[1]);
            trim(value);
            params_vector.emplace_back(key, value);
        } else if (kvec.size() > 1) {
            ov_throw_error(EINVAL) << "Empty key at '" << piece << "' in parameter list.";
        }
        // else: a piece of blanks only, skipped
    }
}

void Config::parse(const std::string& param_list)
{
    if (param_list.empty()) return;

    std::vector<std::pair<std::string, std::string> > pv;
    // Collecting all pairs first is what makes a malformed string leave the registry untouched;
    // setting values while splitting would apply the pairs before the error.
    parse(pv, param_list); // throws before anything is applied

    bool not_found = false;
    // Pairs are applied in the order written, so the last one wins when a key is repeated. An
    // unknown key is only remembered, so that the pairs after it still take effect.
    for (const auto& kv : pv) {
        try {
            set(kv.first, kv.second);
        } catch (NotFound&) {
            log_error << "Unrecognized parameter '" << kv.first << "'";
            not_found = true;
        }
        log_debug << "Set parameter '" << kv.first << "' = '" << kv.second << "'";
    }

    // Nothing is rolled back at this point, so a caller that catches this must expect the known
    // keys to hold their new values.
    if (not_found) throw NotFound();
}

} // namespace ov
