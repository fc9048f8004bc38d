// velk::Config: the arbitrator's settings from its command line and an optional
// configuration file, validated, with the option string for the group service
// completed, and logging set up.  Complete once constructed; not changed afterwards.
// Thread safety: construct in one thread (it sets up process-wide logging); the
// accessors are safe for concurrent use afterwards.
#ifndef VELK_CONFIG_HPP
#define VELK_CONFIG_HPP

#include <iosfwd>
#include <string>

namespace velk {

class Config {
public:
    static std::string const DEFAULT_SST; // "trivial"

    // Parses, validates and applies.  Throws the option library's errors for a bad
    // command line or configuration file, ov::Exception for a file that does not open
    // and for a missing group address or name.  After help or version, exit() is true
    // and nothing was validated.
    Config(int argc, char** argv);

    bool               daemon() const { return daemon_; }
    const std::string& name() const { return name_; }
    const std::string& address() const { return address_; }
    const std::string& group() const { return group_; }
    const std::string& sst() const { return sst_; }
    const std::string& donor() const { return donor_; }
    const std::string& options() const { return options_; }
    const std::string& cfg() const { return cfg_; }
    const std::string& log() const { return log_; }
    bool               exit() const { return exit_; }

private:
    bool        daemon_;
    std::string name_;
    std::string address_;
    std::string group_;
    std::string sst_;
    std::string donor_;
    std::string options_;
    std::string log_;
    std::string cfg_;
    bool        exit_;
};

std::ostream& operator<<(std::ostream& os, const Config& c);

// Removes one pair of surrounding double quotes; any other string is left as it is.
void strip_quotes(std::string& s);

// The arbitrator's log set-up: log lines appended to `path`, or sent to the system log.
void set_logfile(const std::string& path);
void set_syslog();

// What Config calls to set up logging; tests replace it.  Returns the previous one.
struct LogSetup {
    void (*logfile)(const std::string& path);
    void (*syslog)();
};
LogSetup set_log_setup(LogSetup setup);

// The program's version text.
const char* version();
const char* revision();

} // namespace velk

#endif // VELK_CONFIG_HPP
