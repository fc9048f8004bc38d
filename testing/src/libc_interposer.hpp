// Test helper: one interposer over the C library's file and mapping calls, so that a
// test can make them fail or see them.  Include it from exactly one source file of a
// test executable: it defines mmap, msync, posix_madvise, posix_fallocate, fsync, write
// and statvfs, which every part of that executable then calls.  With no fault set
// each call passes straight to the real one.
//
// The real function is the sanitizer's own interceptor when the runtime has one (so the
// sanitizer still sees the call), else the next definition after this executable.  The
// interposers are not instrumented, so they are safe while ThreadSanitizer starts.  The controls in `libc_faults` are atomics and the record is under a
// mutex, so tests may set them while other threads make the calls.
#ifndef ORV_TESTING_LIBC_INTERPOSER_HPP
#define ORV_TESTING_LIBC_INTERPOSER_HPP

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orv_testing {

struct LibcFaults {
    std::atomic<bool> fail_file_maps{false}; // shared maps of files fail with ENOMEM
    std::atomic<int>  madvise_err{0};        // posix_madvise answers this when set
    std::atomic<int>  fallocate_err{0};      // posix_fallocate answers this when set
    std::atomic<int>  fsync_err{0};          // fsync fails with it when set
    std::atomic<bool> statvfs_fail{false};   // statvfs fails with EIO
    std::atomic<bool> record{false};         // record writes and flushes of files (fd > 2)

    std::atomic<uintptr_t> msync_addr{0}; // the range of the last msync
    std::atomic<size_t>    msync_len{0};

    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    // The recorded events ("write <count>@<offset>", "fsync"), cleared.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(events_);
        return out;
    }
    // Every fault off, the record empty.
    void reset()
    {
        fail_file_maps = false;
        madvise_err    = 0;
        fallocate_err  = 0;
        fsync_err      = 0;
        statvfs_fail   = false;
        record         = false;
        msync_addr     = 0;
        msync_len      = 0;
        take();
    }

private:
    std::mutex               mutex_;
    std::vector<std::string> events_;
};

inline LibcFaults libc_faults;

namespace detail {

// The next definition after this executable, looked up once (no sanitizer: at run time).
template <typename F> F next_libc(std::atomic<F>& cache, const char* name)
{
    F f = cache.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
        cache.store(f, std::memory_order_release);
    }
    return f;
}

} // namespace detail
} // namespace orv_testing

extern "C" {
void*   __interceptor_mmap(void*, size_t, int, int, int, off_t) __attribute__((weak));
int     __interceptor_msync(void*, size_t, int) __attribute__((weak));
int     __interceptor_posix_madvise(void*, size_t, int) __attribute__((weak));
int     __interceptor_posix_fallocate(int, off_t, off_t) __attribute__((weak));
int     __interceptor_fsync(int) __attribute__((weak));
ssize_t __interceptor_write(int, const void*, size_t) __attribute__((weak));
int     __interceptor_statvfs(const char*, struct statvfs*) __attribute__((weak));
}

// The sanitizer runtime's interceptor when there is one, else the next definition.  No
// lambda and no guarded static: this must stay plain code inside the interposers.
#define ORV_REAL_LIBC(name, type)                                                       \
    (__interceptor_##name != nullptr                                                    \
         ? static_cast<type>(__interceptor_##name)                                      \
         : orv_testing::detail::next_libc<type>(orv_testing::detail::cache_##name, #name))

namespace orv_testing {
namespace detail {
inline std::atomic<void* (*)(void*, size_t, int, int, int, off_t)> cache_mmap{nullptr};
inline std::atomic<int (*)(void*, size_t, int)>                    cache_msync{nullptr};
inline std::atomic<int (*)(void*, size_t, int)>                    cache_posix_madvise{nullptr};
inline std::atomic<int (*)(int, off_t, off_t)>                     cache_posix_fallocate{nullptr};
inline std::atomic<int (*)(int)>                                   cache_fsync{nullptr};
inline std::atomic<ssize_t (*)(int, const void*, size_t)>          cache_write{nullptr};
inline std::atomic<int (*)(const char*, struct statvfs*)>          cache_statvfs{nullptr};
} // namespace detail
} // namespace orv_testing

// ThreadSanitizer's runtime maps memory through mmap while it starts, before it can
// record anything: the interposers are left uninstrumented, and mmap touches nothing but
// its arguments until it knows the call is a shared map of a file.
#if defined(__clang__)
#define ORV_INTERPOSER extern "C" __attribute__((no_sanitize("thread"), disable_sanitizer_instrumentation))
#else
#define ORV_INTERPOSER extern "C" __attribute__((no_sanitize_thread))
#endif

ORV_INTERPOSER void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (fd >= 0 && (flags & MAP_SHARED) && orv_testing::libc_faults.fail_file_maps) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return ORV_REAL_LIBC(mmap, void* (*)(void*, size_t, int, int, int, off_t))(addr, len, prot,
                                                                               flags, fd, off);
}

ORV_INTERPOSER int msync(void* addr, size_t len, int flags)
{
    orv_testing::libc_faults.msync_addr = reinterpret_cast<uintptr_t>(addr);
    orv_testing::libc_faults.msync_len  = len;
    return ORV_REAL_LIBC(msync, int (*)(void*, size_t, int))(addr, len, flags);
}

ORV_INTERPOSER int posix_madvise(void* addr, size_t len, int advice)
{
    if (int const err = orv_testing::libc_faults.madvise_err) return err;
    return ORV_REAL_LIBC(posix_madvise, int (*)(void*, size_t, int))(addr, len, advice);
}

ORV_INTERPOSER int posix_fallocate(int fd, off_t offset, off_t len)
{
    if (int const err = orv_testing::libc_faults.fallocate_err) return err;
    return ORV_REAL_LIBC(posix_fallocate, int (*)(int, off_t, off_t))(fd, offset, len);
}

ORV_INTERPOSER int fsync(int fd)
{
    orv_testing::LibcFaults& f = orv_testing::libc_faults;
    if (f.record && fd > 2) f.add("fsync");
    if (int const err = f.fsync_err) {
        errno = err;
        return -1;
    }
    return ORV_REAL_LIBC(fsync, int (*)(int))(fd);
}

ORV_INTERPOSER ssize_t write(int fd, const void* buf, size_t count)
{
    orv_testing::LibcFaults& f = orv_testing::libc_faults;
    if (f.record && fd > 2) {
        off_t const pos = ::lseek(fd, 0, SEEK_CUR);
        f.add("write " + std::to_string(count) + "@" + std::to_string(pos));
    }
    return ORV_REAL_LIBC(write, ssize_t (*)(int, const void*, size_t))(fd, buf, count);
}

ORV_INTERPOSER int statvfs(const char* path, struct statvfs* buf)
{
    if (orv_testing::libc_faults.statvfs_fail) {
        errno = EIO;
        return -1;
    }
    return ORV_REAL_LIBC(statvfs, int (*)(const char*, struct statvfs*))(path, buf);
}

#undef ORV_REAL_LIBC
#undef ORV_INTERPOSER

#endif // ORV_TESTING_LIBC_INTERPOSER_HPP
