// Loading of a provider library and the server side of its callbacks that need no node:
// the instrumentation callback (real POSIX mutexes, conditions and thread events) and
// the log sink.
//
// Provider owns the library handle and the server's copy of the entry table; its
// destructor frees an initialised provider before it unloads the library.
// Thread safety: a Provider is created and destroyed by one thread; table() may then be
// used from any thread, as the entry table allows.  The callbacks are safe for
// concurrent use.
#ifndef ORVANE_STANDIN_PROVIDER_HPP
#define ORVANE_STANDIN_PROVIDER_HPP

#include <atomic>
#include <stdexcept>
#include <string>

#include "xelt.h"

namespace standin {

// A failure of the server or of the provider it drives: one line of text.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Provider {
public:
    // Loads `path`, finds "xelt_loader" and lets it fill the table.  Throws Failure
    // when the library does not load, has no loader, the loader refuses or the table
    // is of another interface version.
    explicit Provider(const std::string& path);
    ~Provider();
    Provider(const Provider&)            = delete;
    Provider& operator=(const Provider&) = delete;

    // Calls init; throws Failure with the status when the provider refuses.
    void init(const xelt_init_args& args);

    [[nodiscard]] xelt_t& table() { return table_; }
    [[nodiscard]] bool    initialised() const { return initialised_; }

    // Frees an initialised provider (no entry may run any more); idempotent.
    void free();

private:
    void*  dlh_;
    xelt_t table_;
    bool   initialised_;
};

// The instrumentation callback: a mutex handle is a heap pthread_mutex_t, a condition
// handle a heap pthread_cond_t; a failing POSIX call prints one line and aborts (the
// provider cannot go on without its locks).
void pfs_instr(xelt_pfs_instr_type_t type, xelt_pfs_instr_ops_t ops, xelt_pfs_instr_tag_t tag,
               void** value, void** mutex_value, const void* deadline);

// Number of provider threads that have announced themselves and not yet left.
[[nodiscard]] long pfs_threads_alive();

// The log sink: lines at WARN and above go to stderr with a "provider" prefix, INFO and
// DEBUG only when verbose logging is set.
void log_sink(xelt_log_level_t level, const char* msg);
void set_verbose_log(bool on);

[[nodiscard]] const char* status_name(int status);

} // namespace standin

#endif // ORVANE_STANDIN_PROVIDER_HPP
