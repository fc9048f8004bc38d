// orvane::SavedState: the node's position (state UUID and sequence number) and whether
// it may bootstrap a new group, kept in the text file "orvstate.dat" so that a restarted
// node knows where it stopped.  While any write set is being applied (an unsafe
// section), the file says the position is undefined; after mark_corrupt() it says so
// for good.  The file is opened, locked and read at construction and stays open and
// locked until destruction, so that no other provider instance can use it.
//
// File format, every line ending in a line feed; a shorter rewrite is padded with spaces
// to the previous length, since the file is rewritten in place and never truncated:
//   # ORVANE saved state
//   version: 2.1
//   uuid:    <8-4-4-4-12 lowercase hex>
//   seqno:   <signed decimal>
//   safe_to_bootstrap: <0 or 1>
//
// The object owns its stream and its lock.  Thread safety: safe for concurrent use; the
// values and the file are guarded by mtx_, the unsafe-section count is an atomic that
// takes the mutex only on its transitions to and from 0.
#ifndef ORVANE_SAVED_STATE_HPP
#define ORVANE_SAVED_STATE_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "ov_atomic.hpp"
#include "ov_mutex.hpp"
#include "xelt.h"

namespace orvane {

class SavedState {
public:
    // The longest text a save writes; a file written by this class never grows past it.
    static constexpr size_t MAX_SIZE = 256;

    // The file operations a saved state performs, replaceable so that tests can make
    // each of them fail.  Results as of the C library calls they stand for.
    class FileOps {
    public:
        virtual ~FileOps() = default;
        virtual FILE*  open(const char* path, const char* mode);
        virtual FILE*  reopen(const char* path, const char* mode, FILE* fs);
        virtual size_t write(const void* buf, size_t len, FILE* fs);
        virtual int    flush(FILE* fs);
        virtual int    sync(int fd);
        // A record lock over the whole file, taken without waiting (F_WRLCK or F_UNLCK).
        // It belongs to the open file, so a second object in the same process conflicts
        // as another process does.
        virtual int lock(int fd, short type);
    };

    // The values a state file holds.
    struct Values {
        xelt_uuid_t  uuid;
        xelt_seqno_t seqno;
        bool         safe_to_bootstrap;
    };

    // Opens (creating when missing), locks and reads the file.  Throws ov::Exception
    // with the system's error number when it cannot be opened for writing or locked.
    // `ops` must outlive the object.
    explicit SavedState(const std::string& file, FileOps& ops = default_ops());
    // Releases the lock and closes the file; writes nothing.
    ~SavedState();

    SavedState(const SavedState&)            = delete;
    SavedState& operator=(const SavedState&) = delete;

    // The current values, which the file does not hold while a section is unsafe.
    void get(xelt_uuid_t& u, xelt_seqno_t& s, bool& safe_to_bootstrap) const;
    // Stores new values and writes them unless a section is unsafe or the state is
    // corrupt.  A failed save is logged, not thrown; an owed write of the undefined
    // position (see mark_unsafe) is retried here.
    void set(const xelt_uuid_t& u, xelt_seqno_t s, bool safe_to_bootstrap);
    // Opens an unsafe section; sections nest and may overlap between threads.  The
    // first one writes the undefined position.  When that write fails the section is
    // not opened: fatal ov::Exception (ENOTRECOVERABLE), and the write is owed.
    void mark_unsafe();
    // Closes one; the last one writes the current values.
    void mark_safe();
    // The data cannot be trusted, for good: writes the undefined position, keeping the
    // bootstrap flag.  A failed write is fatal (ENOTRECOVERABLE) and owed.
    void mark_corrupt();

    // Reads the values of a state file's bytes into `v`, logging each key read; `v`
    // keeps what the text does not set.  Bytes after the last line feed are not read.
    // Returns why the text holds no usable position (empty, no readable uuid or seqno
    // line, a torn last line), or the empty text when it holds one.
    static std::string parse(const char* buf, size_t len, Values& v);
    // The text a save writes, without padding; returns its length.
    static size_t format(const xelt_uuid_t& u, xelt_seqno_t s, bool safe_to_bootstrap,
                         char (&buf)[MAX_SIZE]);

    static FileOps& default_ops();

private:
    // What parse() returns for the file's bytes.
    std::string read_file(FILE* fs);
    void lock_file();
    [[nodiscard]] bool write_file(const xelt_uuid_t& u, xelt_seqno_t s, bool safe_to_bootstrap);
    // Writes the undefined position when it is owed and still needed.
    void retry_owed_write();

    FILE*             fs_;
    const std::string filename_;
    xelt_uuid_t       uuid_;
    xelt_seqno_t      seqno_;
    bool              safe_to_bootstrap_;
    ov::Atomic<long>  unsafe_;
    bool              corrupt_;
    ov::MutexWithPFS  mtx_;
    xelt_uuid_t       written_uuid_;
    ssize_t           current_len_;
    FileOps&          ops_;
    // A write of the undefined position failed: the file may claim a position that the
    // data no longer match.  Guarded by mtx_.
    bool owed_undefined_;
};

} // namespace orvane

#endif // ORVANE_SAVED_STATE_HPP
