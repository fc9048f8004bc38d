/*
 * Builds the arbitrator's settings in stages that depend on their order. The command line is
 * parsed first, so help and version can return early and the file's name is known. The file then
 * fills in only what was not given, and the merged result is checked, unquoted and extended with
 * flow-control options. Logging is set up last, through a replaceable pair of functions, so
 * refused settings never reach it.
 */
#include "velk_config.hpp"

#include <boost/program_options.hpp>

#include <cerrno>
#include <fstream>
#include <iostream>

#include "ov_crc32c.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_logger.hpp"

#ifndef VELK_SOURCE_REVISION
#define VELK_SOURCE_REVISION "unknown"
#endif

namespace po = boost::program_options;

namespace velk {

std::string const Config::DEFAULT_SST = "trivial";

const char* version() { return "1.0.0"; }
const char* revision() { return VELK_SOURCE_REVISION; }

namespace {

LogSetup& log_setup()
{
    static LogSetup s = {&set_logfile, &set_syslog};
    return s;
}

} // namespace

LogSetup set_log_setup(LogSetup const setup)
{
    LogSetup const prev = log_setup();
    log_setup()         = setup;
    return prev;
}

// A lone quote is both first and last character and becomes an empty string. Only the outer pair
// goes: ""x"" gives "x".
void strip_quotes(std::string& s)
{
    if (s.size() >= 1 && s.front() == '"' && s.back() == '"') {
        s = s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string();
    }
}

// The initial values are the defaults. They are not declared to the option library, so vm.count()
// is non-zero only for options really given.
Config::Config(int const argc, char** const argv)
    : daemon_(false), name_("velk"), address_(), group_("my_test_cluster"), sst_(DEFAULT_SST),
      donor_(), options_(), log_(), cfg_(), exit_(false)
{
    unsigned const line = po::options_description::m_default_line_length;

    po::options_description other("Other options", line, line / 2);
    other.add_options()("version,v", "Print version & exit")("help,h",
                                                              "Show help message & exit");

    po::options_description config("Configuration", line, line / 2);
    config.add_options()("daemon,d", "Become daemon")(
        "name,n", po::value<std::string>(&name_), "Node name")(
        "address,a", po::value<std::string>(&address_), "Group address")(
        "group,g", po::value<std::string>(&group_), "Group name")(
        "sst", po::value<std::string>(&sst_), "SST request string")(
        "donor", po::value<std::string>(&donor_), "SST donor name")(
        "options,o", po::value<std::string>(&options_), "VEXA/TESSEL option list")(
        "log,l", po::value<std::string>(&log_), "Log file");

    // In cmdline but not in config, so a file that sets cfg is refused as having an unknown
    // option.
    po::options_description hidden(std::string(), line, line / 2);
    hidden.add_options()("cfg,c", po::value<std::string>(&cfg_), "Configuration file");

    po::options_description cmdline;
    cmdline.add(config).add(hidden).add(other);

    po::positional_options_description pos;
    pos.add("address", -1);

    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(cmdline).positional(pos).run(), vm);
    po::notify(vm);

    if (vm.count("help")) {
        std::cerr << "\nUsage: " << (argc > 0 ? argv[0] : "velkd")
                  << " [options] [group address]\n"
                  << cmdline << std::endl;
        exit_ = true;
        return;
    }
    if (vm.count("version")) {
        log_info << "velkd " << version() << " (" << revision() << ")";
        exit_ = true;
        return;
    }

    if (vm.count("cfg")) {
        std::ifstream ifs(cfg_.c_str());
        if (!ifs.good()) {
            // Saved first, because building the message could change errno.
            int const err = errno;
            ov_throw_error(err) << "Failed to open configuration file '" << cfg_
                                << "' for reading.";
        }
        // store() keeps values already in vm, so the command line wins; the second notify() copies
        // the file's values into the members.
        po::store(po::parse_config_file(ifs, config), vm);
        po::notify(vm);
    }

    if (!vm.count("address")) {
        ov_throw_error(EDESTADDRREQ) << "Group address not specified";
    }
    // The built-in group name does not satisfy this check: the option itself must be given.
    if (!vm.count("group")) {
        ov_throw_error(EDESTADDRREQ) << "Group name not specified";
    }

    if (vm.count("daemon")) daemon_ = true;

    for (std::string* s : {&name_, &address_, &group_, &sst_, &donor_, &options_, &log_, &cfg_}) {
        strip_quotes(*s);
    }

    // Runs after the quotes are stripped, or a closing quote would end up mid-string. "plenk.x=1"
    // becomes "plenk.x=1; vexa.fc_limit=9999999; ...".
    if (!options_.empty()) options_ += "; ";
    options_ += "vexa.fc_limit=9999999; vexa.fc_factor=1.0; vexa.fc_master_slave=yes";

    ov_conf_self_tstamp_on();

    // A log file takes precedence over the system log, even for a daemon. The system log stamps
    // its own lines, so the library's timestamps are turned off for it.
    if (vm.count("log")) {
        log_setup().logfile(log_);
    } else if (daemon_) {
        ov_conf_self_tstamp_off();
        log_setup().syslog();
    }

    ov_crc32c_configure();
}

std::ostream& operator<<(std::ostream& os, const Config& c)
{
    os << "\n\tdaemon:  " << (c.daemon() ? 1 : 0) << "\n\tname:    " << c.name()
       << "\n\taddress: " << c.address() << "\n\tgroup:   " << c.group()
       << "\n\tsst:     " << c.sst() << "\n\tdonor:   " << c.donor()
       << "\n\toptions: " << c.options() << "\n\tcfg:     " << c.cfg()
       << "\n\tlog:     " << c.log();
    return os;
}

} // namespace velk
