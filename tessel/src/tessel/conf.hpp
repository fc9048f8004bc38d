// Configuration of the framework's layers: the key names (tessel::Conf), their defaults
// (tessel::Defaults), and the helpers with which every layer reads and checks a setting.
//
// tessel::param precedence: a query option of the layer's URI wins over the registry's
// value, which wins over the default given by the reader; a key the registry does not
// know is refused even when the URI has it.  param never writes the registry.
// Conf::register_params adds every key with its default; check_params validates the
// values before a stack's top layer is built.  Stateless: the registry passed in is
// externally synchronized.
#ifndef TESSEL_CONF_HPP
#define TESSEL_CONF_HPP

#include <cerrno>
#include <ios>
#include <sstream>
#include <string>

#include "ov_config.hpp"
#include "ov_convert.hpp"
#include "ov_date.hpp"
#include "ov_exception.hpp"
#include "ov_uri.hpp"

namespace tessel {

extern const std::string BASE_PORT_KEY;     // "base_port"
extern const std::string BASE_PORT_DEFAULT; // "4567"
extern const std::string BASE_DIR_DEFAULT;  // "."

struct Conf {
    // Group multicast transport.
    static const std::string PlenkVersion;
    static const std::string PlenkSegment;
    static const std::string PlenkGroup;
    static const std::string PlenkListenAddr;
    static const std::string PlenkMCastAddr;
    static const std::string PlenkMCastPort;
    static const std::string PlenkMCastTTL;
    static const std::string PlenkTimeWait;
    static const std::string PlenkPeerTimeout;
    static const std::string PlenkMaxInitialReconnectAttempts;
    static const std::string PlenkPeerAddr;
    static const std::string PlenkIsolate;
    // Time a link has to complete its handshake, whatever it receives meanwhile.
    static const std::string PlenkHandshakeTimeout;
    // Most links that connected to this node and are still in their handshake; the
    // oldest goes when another comes.
    static const std::string PlenkMaxHandshakeLinks;
    // Sockets.
    static const std::string SocketChecksum;
    static const std::string SocketRecvBufSize;
    static const std::string SocketSendBufSize;
    static const std::string TcpNonBlocking;

    // Keys of the EVS layer ("evs." + name); texts, defaults and registration in
    // evs_conf.cpp.
    static const std::string EvsVersion;
    static const std::string EvsDebugLogMask;
    static const std::string EvsInfoLogMask;
    static const std::string EvsViewForgetTimeout;
    static const std::string EvsInactiveTimeout;
    static const std::string EvsSuspectTimeout;
    static const std::string EvsInactiveCheckPeriod;
    static const std::string EvsKeepalivePeriod;
    static const std::string EvsInstallTimeout;
    static const std::string EvsJoinRetransPeriod;
    static const std::string EvsStatsReportPeriod;
    static const std::string EvsCausalKeepalivePeriod;
    static const std::string EvsDelayMargin;
    static const std::string EvsDelayedKeepPeriod;
    static const std::string EvsMaxInstallTimeouts;
    static const std::string EvsSendWindow;
    static const std::string EvsUserSendWindow;
    static const std::string EvsUseAggregate;
    static const std::string EvsAutoEvict;
    static const std::string EvsEvict;
    static void register_evs_params(ov::Config& conf);

    // Keys of the primary component ("pc." + name; PcScheme is "pc"); texts, defaults
    // and registration in pc_conf.cpp.
    static const std::string PcScheme;
    static const std::string PcRecovery;
    static const std::string PcLinger;
    static const std::string PcAnnounceTimeout;
    static const std::string PcWaitPrim;
    static const std::string PcWaitPrimTimeout;
    static const std::string PcNpvo;
    static const std::string PcIgnoreQuorum;
    static const std::string PcIgnoreSb;
    static const std::string PcChecksum;
    static const std::string PcWeight;
    static const std::string PcBootstrap;
    static void register_pc_params(ov::Config& conf);

    // Adds every key of the framework's layers with its default (a key already there
    // keeps its value).
    static void register_params(ov::Config& conf);
    // Refuses (ov::Exception EINVAL, naming key, value and reason) a configuration whose
    // set values the layers cannot use: "socket.checksum" not 0, 1 or 2; a buffer size
    // neither "auto" nor a number of bytes; "plenk.peer_timeout" not above zero.  Keys
    // that are absent or unset pass.
    static void check_params(const ov::Config& conf);
    // The same check of one key's value; keys it does not judge pass.
    static void check_param(const std::string& key, const std::string& value);
    // Returns for "auto" or a number of bytes; throws ov::Exception EINVAL otherwise.
    static void check_recv_buf_size(const std::string& value);

    // Built first in every top layer (see Toplay): validates the configuration before
    // anything else of the layer exists.
    struct Check {
        explicit Check(ov::Config& conf) { check_params(conf); }
        virtual ~Check() = default;
    };
};

struct Defaults {
    static const std::string PlenkTcpPort;     // "4567"
    static const std::string PlenkTimeWait;    // "PT5S"
    static const std::string PlenkPeerTimeout; // "PT3S"
    static const std::string PlenkHandshakeTimeout;  // "PT5S"
    static const std::string PlenkMaxHandshakeLinks; // "128"
    static const std::string SocketRecvBufSize; // "auto"
    static const std::string SocketSendBufSize; // "auto"

    // EVS defaults and minimums (evs_conf.cpp).
    static const std::string EvsViewForgetTimeout;
    static const std::string EvsViewForgetTimeoutMin;
    static const std::string EvsInactiveTimeout;
    static const std::string EvsInactiveTimeoutMin;
    static const std::string EvsSuspectTimeout;
    static const std::string EvsSuspectTimeoutMin;
    static const std::string EvsInactiveCheckPeriod;
    static const std::string EvsRetransPeriod;
    static const std::string EvsRetransPeriodMin;
    static const std::string EvsJoinRetransPeriod;
    static const std::string EvsStatsReportPeriod;
    static const std::string EvsStatsReportPeriodMin;
    static const std::string EvsDelayMargin;
    static const std::string EvsDelayedKeepPeriod;
    static const std::string EvsMaxInstallTimeouts;
    static const std::string EvsSendWindow;
    static const std::string EvsSendWindowMin;
    static const std::string EvsUserSendWindow;
    static const std::string EvsUserSendWindowMin;
    static const std::string EvsAutoEvict;

    // Primary-component defaults (pc_conf.cpp).
    static const std::string PcRecovery;
    static const std::string PcLinger; // "PT20S"
    static const std::string PcAnnounceTimeout;
    static const std::string PcWaitPrim;
    static const std::string PcWaitPrimTimeout;
    static const std::string PcNpvo;
    static const std::string PcIgnoreQuorum;
    static const std::string PcChecksum;
    static const std::string PcWeight;
};

namespace detail {

// Numbers and booleans as ov::from_string reads them.
template <typename T> struct ParamConvert {
    static bool convert(const std::string& value, ov::StreamManip f, T& out)
    {
        try {
            out = ov::from_string<T>(value, f);
            return true;
        } catch (const ov::NotFound&) {
            return false;
        }
    }
};

// One word, read by Period::parse; a word it cannot read gives "Period <word> not valid".
template <> struct ParamConvert<ov::datetime::Period> {
    static bool convert(const std::string& value, ov::StreamManip f, ov::datetime::Period& out)
    {
        std::istringstream is(value);
        std::string        word;
        is >> f >> word;
        if (is.fail()) return false;
        ov::datetime::Period p;
        // The library's parser reports a bad word as a regex failure (or NotFound on
        // overflow); callers and logs expect the one text below for both.
        try {
            p.parse(word);
        } catch (const ov::Exception&) {
            ov_throw_error(EINVAL) << "Period " << word << " not valid"
                                   << ", not an ISO 8601 duration such as PT1S";
        } catch (const ov::NotFound&) {
            ov_throw_error(EINVAL) << "Period " << word << " not valid"
                                   << ", too long for 64-bit nanoseconds";
        }
        out = p;
        return true;
    }
};

template <> struct ParamConvert<std::string> {
    static bool convert(const std::string& value, ov::StreamManip, std::string& out)
    {
        out = value;
        return true;
    }
};

} // namespace detail

// The setting `key` of a layer: the URI's query option when present, else the
// registry's value, else def when the key is registered without a value.  Numbers are
// read after the manipulator f (std::hex for masks); characters after a number are
// ignored.  EINVAL "Unrecognized parameter '<key>'" for a key the registry does not
// know; EINVAL "Bad value '<value>' for parameter '<key>'" for a value that does not
// convert.  For T in bool, int, long, unsigned long, ov::datetime::Period, std::string.
template <typename T>
T param(const ov::Config& conf, const ov::URI& uri, const std::string& key, const std::string& def,
        ov::StreamManip f = std::dec)
{
    std::string value;
    try {
        value = conf.get(key);
    } catch (const ov::NotFound&) {
        ov_throw_error(EINVAL) << "Unrecognized parameter '" << key << "'";
    } catch (const ov::NotSet&) {
        value = def;
    }
    try {
        value = uri.get_option(key);
    } catch (const ov::NotFound&) {
    }
    T    ret{};
    bool converted = false;
    try {
        converted = detail::ParamConvert<T>::convert(value, f, ret);
    } catch (ov::Exception& e) {
        // The converter's own text does not say which setting it was.
        e.add_context("in parameter '" + key + "'");
        throw;
    }
    if (!converted) {
        ov_throw_error(EINVAL) << "Bad value '" << value << "' for parameter '" << key << "'";
    }
    return ret;
}

namespace detail {
template <typename T> inline void range_note(std::ostream&, const T&, const T&, const T&) {}
// A zero duration prints as "P" and a tiny one in exponent form: the same in seconds
// reads plainly.
inline void range_note(std::ostream& os, const ov::datetime::Period& val,
                       const ov::datetime::Period& min, const ov::datetime::Period& max)
{
    auto const secs = [](const ov::datetime::Period& p) { return double(p.get_nsecs()) / 1e9; };
    os << " (in seconds: " << secs(val) << " is not in [" << secs(min) << "," << secs(max)
       << "))";
}
} // namespace detail

// val when min <= val < max; ERANGE "parameter '<key>' value <val> is out of range
// [<min>,<max>)" otherwise, periods followed by the same in seconds.  For T in int,
// long, ov::datetime::Period.
template <typename T> T check_range(const std::string& key, const T& val, const T& min, const T& max)
{
    if (val < min || !(val < max)) {
        ov::ThrowError e(__FILE__, __func__, __LINE__, ERANGE);
        e.msg() << "parameter '" << key << "' value " << val << " is out of range [" << min << ","
                << max << ")";
        detail::range_note(e.msg(), val, min, max);
    }
    return val;
}

// scheme + "://" + addr, then ":" + port when port is not empty.
[[nodiscard]] inline std::string uri_string(const std::string& scheme, const std::string& addr,
                                            const std::string& port = "")
{
    std::string ret(scheme + "://" + addr);
    if (!port.empty()) ret += ":" + port;
    return ret;
}

} // namespace tessel

#endif // TESSEL_CONF_HPP
