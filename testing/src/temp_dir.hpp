// Test helper: a private directory for the files a test creates.
//
// Made with mkdtemp under $TMPDIR (or /tmp, or a given directory); the destructor removes it with everything
// left inside.  Each object owns its directory; not shared between threads.
#ifndef ORV_TESTS_TEMP_DIR_HPP
#define ORV_TESTS_TEMP_DIR_HPP

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv_testing {

class TempDir {
public:
    TempDir() : TempDir(default_base()) {}
    // Under `base` instead (a benchmark may want a memory-backed file system).
    explicit TempDir(const std::string& base)
    {
        std::string tmpl = base + "/orvtest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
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
        const char* const base = std::getenv("TMPDIR");
        return base && *base ? base : "/tmp";
    }

    std::string path_;
};

} // namespace orv_testing

#endif
