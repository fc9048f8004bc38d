// Keys and defaults of the primary-component layer and its stack facade.
#include "tessel/conf.hpp"

namespace tessel {

// Defines the names and textual defaults of the primary-component settings and registers them in a
// configuration. PcScheme is the exception: it is the URI scheme that PC's constructor insists on,
// not a parameter, and is not registered.
const std::string Conf::PcScheme("pc");
const std::string Conf::PcRecovery("pc.recovery");
const std::string Conf::PcLinger("pc.linger");
const std::string Conf::PcAnnounceTimeout("pc.announce_timeout");
const std::string Conf::PcWaitPrim("pc.wait_prim");
const std::string Conf::PcWaitPrimTimeout("pc.wait_prim_timeout");
const std::string Conf::PcNpvo("pc.npvo");
const std::string Conf::PcIgnoreQuorum("pc.ignore_quorum");
const std::string Conf::PcIgnoreSb("pc.ignore_sb");
const std::string Conf::PcChecksum("pc.checksum");
const std::string Conf::PcWeight("pc.weight");
const std::string Conf::PcBootstrap("pc.bootstrap");

const std::string Defaults::PcRecovery("true");
// Periods are ISO 8601 durations, so PT20S is 20 seconds.
const std::string Defaults::PcLinger("PT20S");
const std::string Defaults::PcAnnounceTimeout("PT3S");
const std::string Defaults::PcWaitPrim("true");
// Counted separately from the announce timeout: with the defaults, a joining connect can block for
// about 33 seconds before it fails.
const std::string Defaults::PcWaitPrimTimeout("PT30S");
const std::string Defaults::PcNpvo("false");
const std::string Defaults::PcIgnoreQuorum("false");
const std::string Defaults::PcChecksum("false");
const std::string Defaults::PcWeight("1");

// Reads strings built during static initialization, so a static initializer in another source file
// must not call it.
void Conf::register_pc_params(ov::Config& conf)
{
    conf.add(PcRecovery, Defaults::PcRecovery);
    conf.add(PcLinger, Defaults::PcLinger);
    conf.add(PcAnnounceTimeout, Defaults::PcAnnounceTimeout);
    conf.add(PcWaitPrim, Defaults::PcWaitPrim);
    conf.add(PcWaitPrimTimeout, Defaults::PcWaitPrimTimeout);
    conf.add(PcNpvo, Defaults::PcNpvo);
    conf.add(PcIgnoreQuorum, Defaults::PcIgnoreQuorum);
    // Unset: follows the effective ignore-quorum setting.
    conf.add(PcIgnoreSb);
    conf.add(PcChecksum, Defaults::PcChecksum);
    conf.add(PcWeight, Defaults::PcWeight);
    // Known to the configuration but without a default value.
    conf.add(PcBootstrap);
}

} // namespace tessel
