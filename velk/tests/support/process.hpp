// Test support for the program tests: start a program with its output in a file, read
// files, wait (bounded) for a text to appear in one, and for a process to end.
#ifndef VELK_TESTS_PROCESS_HPP
#define VELK_TESTS_PROCESS_HPP

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace velk_test {

// Starts `path` with `args` in the directory `cwd` (unchanged when empty), standard
// output and error appended to `out`; the pid, or -1 when it could not be started.
inline pid_t spawn(const std::string& path, const std::vector<std::string>& args,
                   const std::string& out, const std::string& cwd = std::string())
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t      pid = -1;
    int const  rc  = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

inline std::string slurp(const std::string& p)
{
    std::ifstream     f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Polls `file` until it holds `text` after the last `after` (after the start when
// `after` is empty), at most `seconds`.
inline bool wait_for_text(const std::string& file, const std::string& text, int seconds = 10,
                          const std::string& after = std::string())
{
    for (int i = 0; i < seconds * 100; ++i) {
        std::string const s    = slurp(file);
        size_t const      from = after.empty() ? 0 : s.rfind(after);
        if (from != std::string::npos && s.find(text, from) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// Waits at most `seconds` for the child `pid` to end; its exit status (-1 when it
// did not exit normally, -2 when it is still running).
inline int wait_exit(pid_t const pid, int seconds = 10)
{
    for (int i = 0; i < seconds * 100; ++i) {
        int         status = 0;
        pid_t const r      = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        usleep(10000);
    }
    return -2;
}

// Waits at most `seconds` for a process that is not our child to be gone.
inline bool wait_gone(pid_t const pid, int seconds = 10)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (kill(pid, 0) != 0) return true;
        usleep(10000);
    }
    return false;
}

} // namespace velk_test

#endif // VELK_TESTS_PROCESS_HPP
