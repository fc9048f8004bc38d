// Test helper: a private directory for the files a test creates.
//
// Made with mkdtemp under $TMPDIR (or /tmp, or a given directory); the destructor removes it with everything
// left inside.  Each object owns its directory; not shared between threads.
//
// By default the directories of one test process lie in a run directory of their own,
// which the process that made it removes when it exits: a death test's child, which
// stops without running destructors, inherits the run directory through the
// environment, so what it leaves behind goes with its parent's.
#ifndef ORV_TESTS_TEMP_DIR_HPP
#define ORV_TESTS_TEMP_DIR_HPP

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv_testing {

namespace detail {

inline std::string tmp_base()
{
    const char* const base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// A new directory "<base>/<prefix>.XXXXXX"; empty when mkdtemp fails.
inline std::string make_dir(const std::string& base, const char* prefix)
{
    std::string       tmpl = base + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

// The run directory of this process, named in ORV_TEST_RUN_DIR for its children.
class RunDir {
public:
    RunDir()
    {
        const char* const inherited = std::getenv(env_name);
        if (inherited != nullptr && *inherited != '\0') return;
        path_ = make_dir(tmp_base(), "orvtest-run");
        if (path_.empty()) return; // TempDir falls back to $TMPDIR
        owner_ = ::getpid();
        ::setenv(env_name, path_.c_str(), 1);
    }
    ~RunDir()
    {
        // A forked child that exits normally runs this destructor too: only the maker
        // removes the directory.
        if (path_.empty() || ::getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    RunDir(const RunDir&)            = delete;
    RunDir& operator=(const RunDir&) = delete;

    static constexpr const char* env_name = "ORV_TEST_RUN_DIR";

private:
    std::string path_;
    pid_t       owner_ = 0;
};

inline RunDir run_dir;

} // namespace detail

class TempDir {
public:
    TempDir() : TempDir(default_base()) {}
    // Under `base` instead (a benchmark may want a memory-backed file system).
    explicit TempDir(const std::string& base)
    {
        path_ = detail::make_dir(base, "orvtest");
        if (path_.empty()) throw std::runtime_error("mkdtemp failed");
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&)            = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string        file(const std::string& name) const { return path_ + "/" + name; }

private:
    static std::string default_base()
    {
        const char* const run = std::getenv(detail::RunDir::env_name);
        if (run != nullptr && *run != '\0') return run;
        return detail::tmp_base();
    }

    std::string path_;
};

} // namespace orv_testing

#endif
