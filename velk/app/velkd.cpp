// velkd: the arbitrator.  Joins the group named on its command line or in its
// configuration file as a member without data, in the foreground or as a daemon
// logging to a file or the system log, and leaves gracefully on SIGTERM or SIGINT.
// Exit codes: 0 after help, version or a graceful leave; 2 for a bad option or
// configuration file; 1 for any other failure.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/program_options.hpp>

#include "ov_asio_ssl.hpp"
#include "ov_config.hpp"
#include "ov_exception.hpp"
#include "ov_logger.hpp"
#include "trovel.hpp"
#include "velk_config.hpp"
#include "velk_log.hpp"
#include "velk_loop.hpp"
#include "velk_pfs.hpp"
#include "vexa_adapter.hpp"
#include "vexa_conn.hpp"

namespace {

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Leaves the terminal before any thread starts.
void detach()
{
    pid_t const pid = ::fork();
    if (pid < 0) {
        std::cerr << "velkd: fork failed: " << std::strerror(errno) << std::endl;
        std::exit(1);
    }
    if (pid > 0) ::_exit(0);
    if (::setsid() < 0 || ::chdir("/") != 0) ::_exit(1);
    int const fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) ::_exit(1);
    for (int std_fd = 0; std_fd <= 2; ++std_fd) (void)::dup2(fd, std_fd);
    if (fd > 2) ::close(fd);
}

std::atomic<bool> g_stopping{false};

} // namespace

int main(int argc, char** argv)
{
    std::unique_ptr<velk::Config> cfg;
    try {
        cfg.reset(new velk::Config(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "velkd: " << first_line(e.what()) << ". See '" << argv[0] << " --help'."
                  << std::endl;
        return 2;
    }
    if (cfg->exit()) return 0;

    std::string cwd;
    {
        char buf[4096];
        if (::getcwd(buf, sizeof(buf)) != nullptr) cwd = buf;
    }
    if (cfg->daemon()) detach();
    if (cfg->daemon() && cfg->log().empty()) velk::syslog_ident(cfg->name());

    // Every thread inherits this mask; the signals are taken by one thread below.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    velk::install_pfs();
    log_info << "velkd " << velk::version() << " running as process " << ::getpid();
    log_info << "Read config: " << *cfg;

    try {
        ov::Config conf;
        trovel::Trovel::Params::register_params(conf);
        ov::ssl_register_params(conf); // the transport reads them, set or not
        if (vexa_register_params(reinterpret_cast<ov_config_t*>(&conf)) != 0) {
            ov_throw_fatal << "could not register the group service's settings";
        }
        // Its files (the cache, the saved primary view) stay where it was started: a
        // daemon's working directory is "/", shared with every other daemon.
        conf.set("trovel.dir", cwd);
        if (conf.has("base_dir")) {
            conf.set("base_dir", cwd);
        } else {
            conf.add("base_dir", cwd);
        }
        conf.set("trovel.size", "1M");
        conf.set("trovel.page_size", "1M");
        std::vector<std::pair<std::string, std::string>> kv;
        ov::Config::parse(kv, cfg->options());
        for (const auto& p : kv) {
            try {
                conf.set(p.first, p.second);
            } catch (const ov::NotFound&) {
                conf.add(p.first, p.second); // the transport's own keys come later
            }
        }
        // The TLS keys' defaults (the cipher list), as a node's replicator sets them.
        ov::ssl_init_options(conf);

        trovel::Trovel cache(conf, cwd);
        // No incoming address: the group sees a member without data.
        orvane::Vexa group(conf, cache, 10, 1, cfg->name().c_str(), "");
        if (group.set_arbitrator() != 0) ov_throw_fatal << "could not mark the arbitrator";

        std::thread signals([&] {
            for (;;) {
                int sig = 0;
                if (sigwait(&sigs, &sig) != 0) continue;
                if (sig == SIGHUP) {
                    if (!velk::reopen_logfile()) log_warn << "Log file not reopened";
                    continue;
                }
                log_info << "Received signal " << sig << ", leaving the group";
                g_stopping = true;
                group.close();
                return;
            }
        });

        ssize_t const rc = group.connect(cfg->group(), cfg->address(), false);
        long          ret = 0;
        if (rc < 0) {
            log_error << "Failed to join the group '" << cfg->group() << "' at "
                      << cfg->address() << ": " << rc << " (" << std::strerror(int(-rc)) << ")";
            ret = rc;
        } else {
            velk::Arbitrator arb(
                group,
                {[](void* ctx, void* buf) { static_cast<trovel::Trovel*>(ctx)->free(buf); },
                 &std::free, &cache},
                cfg->sst(), cfg->donor());
            ret = arb.run();
        }
        if (!g_stopping) {
            // The loop ended on its own: end the signal thread too.
            pthread_kill(signals.native_handle(), SIGTERM);
        }
        signals.join();
        group.close();
        if (ret < 0 && !g_stopping) return 1;
        log_info << "Exiting main loop";
        return 0;
    } catch (const std::exception& e) {
        log_fatal << "Exception in creating receive loop: " << e.what();
        return 1;
    }
}
