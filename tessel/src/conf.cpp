// Key names, defaults, registration and validation of the framework's settings.

#include "tessel/conf.hpp"

#include "tessel/datagram.hpp"

namespace tessel {

// Holds the texts of the setting keys and their defaults, enters them into a configuration and
// validates the few values that have a checker. register_params() adds the keys and hands over to
// the EVS and PC registration. check_params() passes each checked key that has a value to
// check_param(), which picks the checker; a checker returns on a good value and throws EINVAL on a
// bad one. Keys must be registered first, because unregistered ones are skipped without an error.
const std::string BASE_PORT_KEY("base_port");
const std::string BASE_PORT_DEFAULT("4567");
const std::string BASE_DIR_DEFAULT(".");

// These are std::string objects built at program start, and the order between source files is
// unspecified, so static initializers elsewhere must not read them.
const std::string Conf::PlenkVersion("plenk.version");
const std::string Conf::PlenkSegment("plenk.segment");
const std::string Conf::PlenkGroup("plenk.group");
const std::string Conf::PlenkListenAddr("plenk.listen_addr");
const std::string Conf::PlenkMCastAddr("plenk.mcast_addr");
const std::string Conf::PlenkMCastPort("plenk.mcast_port");
const std::string Conf::PlenkMCastTTL("plenk.mcast_ttl");
const std::string Conf::PlenkTimeWait("plenk.time_wait");
const std::string Conf::PlenkPeerTimeout("plenk.peer_timeout");
const std::string Conf::PlenkMaxInitialReconnectAttempts("plenk.max_initial_reconnect_attempts");
const std::string Conf::PlenkPeerAddr("plenk.peer_addr");
const std::string Conf::PlenkIsolate("plenk.isolate");
const std::string Conf::PlenkHandshakeTimeout("plenk.handshake_timeout");
const std::string Conf::PlenkMaxHandshakeLinks("plenk.max_handshake_links");
const std::string Conf::SocketChecksum("socket.checksum");
const std::string Conf::SocketRecvBufSize("socket.recv_buf_size");
const std::string Conf::SocketSendBufSize("socket.send_buf_size");
const std::string Conf::TcpNonBlocking("tcp.non_blocking");

// A literal of its own, equal to BASE_PORT_DEFAULT; changing one does not change the other.
const std::string Defaults::PlenkTcpPort("4567");
const std::string Defaults::PlenkTimeWait("PT5S");
// Durations are ISO 8601 text, here three seconds. The value must pass check_peer_timeout(), which
// also quotes it in its error message as the example.
const std::string Defaults::PlenkPeerTimeout("PT3S");
const std::string Defaults::PlenkHandshakeTimeout("PT5S");
const std::string Defaults::PlenkMaxHandshakeLinks("128");
const std::string Defaults::SocketRecvBufSize("auto");
const std::string Defaults::SocketSendBufSize("auto");

// A key added without a default is known but unset, which set_value() tells apart, so such a key
// is not validated until someone gives it a value.
void Conf::register_params(ov::Config& conf)
{
    conf.add(PlenkVersion, "0");
    conf.add(PlenkSegment, "0");
    conf.add(PlenkGroup);
    conf.add(PlenkListenAddr);
    conf.add(PlenkMCastAddr);
    conf.add(PlenkMCastPort);
    // A TTL of 1 keeps multicasts on the local network. AsioUdpSocket::connect() has its own
    // fallback of "1" for a URI without the option.
    conf.add(PlenkMCastTTL, "1");
    conf.add(PlenkTimeWait, Defaults::PlenkTimeWait);
    conf.add(PlenkPeerTimeout, Defaults::PlenkPeerTimeout);
    conf.add(PlenkMaxInitialReconnectAttempts);
    conf.add(PlenkPeerAddr);
    conf.add(PlenkIsolate);
    conf.add(PlenkHandshakeTimeout, Defaults::PlenkHandshakeTimeout);
    conf.add(PlenkMaxHandshakeLinks, Defaults::PlenkMaxHandshakeLinks);
    // Unset means CRC-32C; the event loop writes the effective value back.
    conf.add(SocketChecksum);
    conf.add(SocketRecvBufSize, Defaults::SocketRecvBufSize);
    conf.add(SocketSendBufSize, Defaults::SocketSendBufSize);
    conf.add(TcpNonBlocking);
    register_evs_params(conf);
    register_pc_params(conf);
}

namespace {

// On false, value keeps its old content, so the caller must test the result before using it.
bool set_value(const ov::Config& conf, const std::string& key, std::string& value)
{
    if (!conf.has(key) || !conf.is_set(key)) return false;
    value = conf.get(key);
    return true;
}

void check_buf_size(const std::string& key, const std::string& value)
{
    if (value == "auto") return;
    try {
        (void)ov::Config::from_config<long long>(value);
        // Converting is not enough: "-1" may read as a number but is refused for its minus sign,
        // while "0" passes.
        if (value.find('-') == std::string::npos) return;
    } catch (const ov::Exception&) {
    }
    // Reached both by text that does not convert and by negative numbers, so either gives the same
    // message.
    ov_throw_error(EINVAL) << "Invalid value '" << value << "' for " << key
                           << ": expected 'auto' or a number of bytes";
}

void check_checksum(const std::string& key, const std::string& value)
{
    // checksum_type() decides what is accepted. "2" returns normally; "3" converts but makes it
    // throw, and the handler turns that into an error naming the key.
    try {
        (void)NetHeader::checksum_type(ov::Config::from_config<int>(value));
        return;
    } catch (const ov::Exception&) {
    }
    ov_throw_error(EINVAL) << "Bad value '" << value << "' for '" << key
                           << "': expected 0 (none), 1 (CRC-32) or 2 (CRC-32C)";
}

void check_peer_timeout(const std::string& key, const std::string& value)
{
    // A zero timeout fails every link at the first check, so no group ever forms.
    try {
        // The comparison is strict: "PT3S" returns here, while "PT0S" falls through to the error
        // just as unreadable text does.
        if (ov::from_string<ov::datetime::Period>(value) > ov::datetime::Period(0)) return;
    } catch (const ov::NotFound&) {
    }
    ov_throw_error(EINVAL) << "Bad value '" << value << "' for '" << key
                           << "': expected a duration above zero, such as "
                           << Defaults::PlenkPeerTimeout;
}

} // namespace

// A key without a checker is accepted with whatever value it has.
void Conf::check_param(const std::string& key, const std::string& value)
{
    if (key == SocketChecksum) check_checksum(key, value);
    if (key == PlenkPeerTimeout) check_peer_timeout(key, value);
    if (key == SocketRecvBufSize || key == SocketSendBufSize) check_buf_size(key, value);
}

void Conf::check_params(const ov::Config& conf)
{
    std::string value;
    // The first bad value throws and ends the loop, so one call reports at most one setting.
    for (const std::string* key :
         {&SocketChecksum, &PlenkPeerTimeout, &SocketRecvBufSize, &SocketSendBufSize}) {
        if (set_value(conf, *key, value)) check_param(*key, value);
    }
}

// For callers that hold only the value; an error still names the receive buffer key.
void Conf::check_recv_buf_size(const std::string& value) { check_buf_size(SocketRecvBufSize, value); }

} // namespace tessel
