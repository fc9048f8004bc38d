// The arbitrator's log sinks beyond set_logfile/set_syslog (velk_config.hpp): the
// reopening of the log file and the system log's identity.
// Thread safety: safe for concurrent use with logging threads.
#ifndef VELK_LOG_HPP
#define VELK_LOG_HPP

#include <string>

namespace velk {

// Reopens the log file by its name (after it was rotated); false when no file is set
// or it cannot be opened, in which case logging goes on to the old one.
bool reopen_logfile();
// Names the system log's lines (openlog) with the node's name.
void syslog_ident(const std::string& name);
// The system log priority of a log severity.
int syslog_priority(int severity);

} // namespace velk

#endif // VELK_LOG_HPP
