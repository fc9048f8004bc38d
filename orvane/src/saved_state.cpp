/*
 * Keeps a node's position (UUID, seqno and bootstrap flag) in a small locked text file and makes
 * sure the file does not claim a position while the data are being changed. The constructor locks,
 * reads and reopens the file, and later saves overwrite it in place through write_file. Opening
 * the first unsafe section writes an undefined position, set() then updates memory only, and
 * closing the last section writes the newest position back. If an undefined write fails,
 * owed_undefined_ remembers it and later calls try again. The mutex guards the values and the
 * file, while the section counter is changed outside it.
 */
#include "saved_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "ov_exception.hpp"
#include "ov_lock.hpp"
#include "ov_logger.hpp"
#include "ov_uuid.hpp"

namespace orvane {

namespace {

// The whole text of a save.
const char* const kFormat =
    "# ORVANE saved state\n"
    "version: 2.1\n"
    "uuid:    %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\n"
    "seqno:   %ld\n"
    "safe_to_bootstrap: %d\n";

// The longest text: a 20-character seqno.
static_assert(sizeof("# ORVANE saved state\nversion: 2.1\nuuid:    \nseqno:   \n"
                     "safe_to_bootstrap: 0\n") - 1 + 36 + 20 == 131,
              "longest saved state text");
// format() gives snprintf MAX_SIZE - 1 bytes including the NUL. With room for the longest text
// nothing is cut, and the value snprintf returns is the real length.
static_assert(131 < SavedState::MAX_SIZE - 1, "the text fits the buffer");

bool same_uuid(const xelt_uuid_t& a, const xelt_uuid_t& b)
{
    return std::memcmp(a.data, b.data, sizeof(a.data)) == 0;
}

std::string uuid_text(const xelt_uuid_t& u)
{
    char buf[OV_UUID_STR_LEN + 1];
    std::snprintf(buf, sizeof(buf),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  u.data[0], u.data[1], u.data[2], u.data[3], u.data[4], u.data[5],
                  u.data[6], u.data[7], u.data[8], u.data[9], u.data[10], u.data[11],
                  u.data[12], u.data[13], u.data[14], u.data[15]);
    return buf;
}

} // namespace

// ---- file operations ------------------------------------------------------------

FILE* SavedState::FileOps::open(const char* path, const char* mode)
{
    return std::fopen(path, mode);
}

FILE* SavedState::FileOps::reopen(const char* path, const char* mode, FILE* fs)
{
    return std::freopen(path, mode, fs);
}

size_t SavedState::FileOps::write(const void* buf, size_t len, FILE* fs)
{
    return std::fwrite(buf, 1, len, fs);
}

int SavedState::FileOps::flush(FILE* fs) { return std::fflush(fs); }

int SavedState::FileOps::sync(int fd) { return ::fsync(fd); }

// Tries the lock without waiting, so a file held elsewhere fails at once. The zeroed structure
// matters too: the open-file form demands a process id of 0.
int SavedState::FileOps::lock(int fd, short type)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type   = type;
    fl.l_whence = SEEK_SET;
    fl.l_start  = 0;
    // Length 0 means up to the end of the file however far it grows, so the whole file is covered.
    fl.l_len    = 0;
#ifdef F_OFD_SETLK
    // A lock of the open file rather than of the process: a second object in this
    // process is refused too, and closing another descriptor of the file keeps it.
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    // EINVAL means the kernel does not know this kind of lock, and the process-wide one below is
    // tried. Other errors, such as a conflict with another holder, are final.
    if (errno != EINVAL) return -1;
#endif
    return ::fcntl(fd, F_SETLK, &fl);
}

SavedState::FileOps& SavedState::default_ops()
{
    static FileOps ops;
    return ops;
}

// ---- the text -------------------------------------------------------------------

size_t SavedState::format(const xelt_uuid_t& u, xelt_seqno_t s, bool safe_to_bootstrap,
                          char (&buf)[MAX_SIZE])
{
    int const n = std::snprintf(buf, MAX_SIZE - 1, kFormat, u.data[0], u.data[1], u.data[2],
                                u.data[3], u.data[4], u.data[5], u.data[6], u.data[7],
                                u.data[8], u.data[9], u.data[10], u.data[11], u.data[12],
                                u.data[13], u.data[14], u.data[15], static_cast<long>(s),
                                safe_to_bootstrap ? 1 : 0);
    return n < 0 ? 0 : size_t(n);
}

// Fills v from complete "key value" lines and returns a description of the damage, empty when
// there is none. Values without a line keep what the caller put in v, unknown keys are ignored,
// and the version is only logged.
std::string SavedState::parse(const char* const buf, size_t const len, Values& v)
{
    bool   uuid_read = false, seqno_read = false, torn = false;
    size_t pos = 0;
    while (pos < len) {
        const void* const lf = std::memchr(buf + pos, '\n', len - pos);
        // A last line without its line feed may be a torn write: not used.  Spaces there
        // are the padding of a shorter rewrite.
        if (lf == nullptr) {
            // A file cut off after "seqno:   12" may have held 1234, so such a line is reported
            // rather than believed.
            torn = std::string(buf + pos, len - pos).find_first_not_of(" \t\r") !=
                   std::string::npos;
            break;
        }
        size_t const      end = size_t(static_cast<const char*>(lf) - buf);
        std::string const line(buf + pos, end - pos);
        pos = end + 1;

        std::istringstream is(line);
        std::string        key;
        is >> key;
        if (key.empty()) continue;

        if (key[0] == '#') {
            log_debug << "read comment: " << line;
        }
        else if (key == "version:") {
            std::string version = "0.8";
            is >> version;
            log_debug << "read version: " << version;
        }
        else if (key == "uuid:") {
            std::string word;
            is >> word;
            try {
                ov_uuid_t u;
                ov_uuid_from_string(word.substr(0, OV_UUID_STR_LEN), u);
                std::memcpy(v.uuid.data, u.data, sizeof(v.uuid.data));
                uuid_read = true;
                log_debug << "read saved state uuid: " << uuid_text(v.uuid);
            }
            catch (const ov::UUIDScanException& e) {
                log_error << e.what();
                // An unreadable UUID is replaced by the undefined one, so the position counts as
                // lost even if the seqno line is good.
                v.uuid = XELT_UUID_UNDEFINED;
            }
        }
        else if (key == "seqno:") {
            long long s;
            // A value that is not a number is no position at all.
            seqno_read = bool(is >> s);
            v.seqno    = seqno_read ? xelt_seqno_t(s) : XELT_SEQNO_UNDEFINED;
            log_debug << "read saved state seqno: " << v.seqno;
        }
        else if (key == "safe_to_bootstrap:") {
            long flag;
            // Only an explicit 1 allows bootstrapping a new group from this node.
            v.safe_to_bootstrap = (is >> flag) && flag == 1;
            log_debug << "read safe_to_bootstrap: " << (v.safe_to_bootstrap ? 1 : 0);
        }
    }

    if (len == 0) return "it is empty";
    std::string why;
    if (!uuid_read) why = "no readable uuid line";
    if (!seqno_read) why += std::string(why.empty() ? "" : ", ") + "no readable seqno line";
    if (torn) why += std::string(why.empty() ? "" : ", ") + "a torn last line";
    return why;
}

// ---- construction ---------------------------------------------------------------

SavedState::SavedState(const std::string& file, FileOps& ops)
    : fs_(nullptr), filename_(file), uuid_(XELT_UUID_UNDEFINED), seqno_(XELT_SEQNO_UNDEFINED),
      safe_to_bootstrap_(true), unsafe_(0), corrupt_(false),
      mtx_(XELT_PFS_INSTR_TAG_SAVED_STATE_MUTEX), written_uuid_(uuid_), current_len_(0),
      ops_(ops), owed_undefined_(false)
{
    // Opened before the append stream, which creates a missing file; the other order would hide
    // that there was no saved state.
    FILE* const rs = ops_.open(file.c_str(), "r");
    if (rs == nullptr) {
        log_warn << "Could not open state file for reading: '" << file << "'";
        log_warn << "No persistent state found. Bootstraping with default state";
    }

    // Append mode creates the file if needed and keeps its contents, which have not been read yet.
    fs_ = ops_.open(file.c_str(), "a");
    if (fs_ == nullptr) {
        // Saved first, because fclose may change errno.
        int const err = errno;
        if (rs != nullptr) std::fclose(rs);
        ov_throw_error(err) << "Could not open state file for writing: '" << file
                            << "'. Check permissions and/or disk space.";
    }

    try {
        // Taken before reading, so that the text is not read while another lock holder is
        // rewriting it.
        lock_file();
        if (rs != nullptr) {
            std::string const damage = read_file(rs);
            std::fclose(rs);
            if (!damage.empty()) {
                // An undefined position makes joining a group take a snapshot: the
                // operator should know why before it starts.
                bool const lost = seqno_ < 0 || same_uuid(uuid_, XELT_UUID_UNDEFINED);
                log_warn << "State file '" << file << "' is damaged (" << damage << "): "
                         << (lost ? "no position is known, a full state transfer (SST)"
                                    " will be needed to join a group"
                                  : "the lines before the damage are used");
            }
        }
    }
    catch (...) {
        // The destructor does not run for an object whose constructor throws, so the streams are
        // closed here.
        if (rs != nullptr) std::fclose(rs);
        std::fclose(fs_);
        throw;
    }

    log_info << "Found saved state: " << uuid_text(uuid_) << ':' << seqno_
             << ", safe_to_bootstrap: " << (safe_to_bootstrap_ ? 1 : 0);

    // The file still holds what was just read, so mark_unsafe() can tell whether there is a
    // position to wipe.
    written_uuid_ = uuid_;
    std::fseek(fs_, 0, SEEK_END);
    current_len_ = ::ftell(fs_);
    log_debug << "Initialized current_len_ to " << current_len_;

    // write_file() pads to the old length inside a buffer of MAX_SIZE bytes, so a longer file is
    // truncated and written afresh. A shorter one is reopened as "r+", since append mode would put
    // each save at the end instead of over the old text.
    bool const rewrite = current_len_ > ssize_t(MAX_SIZE);
    // Reopening closes the locked descriptor: the lock must be taken again.
    FILE* const reopened = ops_.reopen(file.c_str(), rewrite ? "w+" : "r+", fs_);
    if (reopened == nullptr) {
        // The stream is closed by the failed reopen.
        int const err = errno;
        // Cleared so that no member refers to a stream that freopen has already closed.
        fs_           = nullptr;
        ov_throw_error(err) << "Could not open state file for writing: '" << file
                            << "'. Check permissions and/or disk space.";
    }
    fs_ = reopened;
    try {
        lock_file();
    }
    catch (...) {
        std::fclose(fs_);
        throw;
    }
    if (rewrite) {
        // Locked before it is written: nobody else may write between the two.
        current_len_ = 0;
        ov::Lock lock(mtx_);
        (void)write_file(uuid_, seqno_, safe_to_bootstrap_);
    }
}

SavedState::~SavedState()
{
    if (fs_ != nullptr) {
        if (ops_.lock(::fileno(fs_), F_UNLCK) != 0) {
            log_warn << "Could not unlock state file: " << ::strerror(errno);
        }
        std::fclose(fs_);
    }
}

void SavedState::lock_file()
{
    if (ops_.lock(::fileno(fs_), F_WRLCK) != 0) {
        ov_throw_error(errno) << "Could not get exclusive lock on state file: " << filename_
                              << ". Ensure no other instance is using the same state file";
    }
}

std::string SavedState::read_file(FILE* const rs)
{
    std::string text;
    char        chunk[4096];
    size_t      n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), rs)) > 0) text.append(chunk, n);
    // A read error ends the text where it happened, like the end of the file.

    Values            v{uuid_, seqno_, safe_to_bootstrap_};
    // Parsing starts from the members' defaults, so an empty file yields an undefined position
    // with bootstrapping allowed.
    std::string const damage = parse(text.data(), text.size(), v);
    uuid_              = v.uuid;
    seqno_             = v.seqno;
    safe_to_bootstrap_ = v.safe_to_bootstrap;
    return damage;
}

// ---- saving ---------------------------------------------------------------------

bool SavedState::write_file(const xelt_uuid_t& u, xelt_seqno_t s, bool safe_to_bootstrap)
{
    if (fs_ == nullptr) {
        log_debug << "Can't save state: output stream is not open.";
        return false;
    }
    if (s >= 0) log_debug << "Saving state: " << uuid_text(u) << ':' << s;

    char   buf[MAX_SIZE];
    size_t len = format(u, s, safe_to_bootstrap, buf);
    // The file is not truncated, so a shorter text must cover the tail of the longer one. Going
    // from seqno 1234567 to -1 shrinks the text by 5 characters, and 5 spaces follow the last line
    // feed, where parse() ignores them.
    if (current_len_ > ssize_t(len)) {
        std::memset(buf + len, ' ', size_t(current_len_) - len);
        len = size_t(current_len_);
    }

    std::rewind(fs_);
    if (ops_.write(buf, len, fs_) != len) {
        log_warn << "write file(" << filename_ << ") failed(" << ::strerror(errno) << ")";
        return false;
    }
    // Flushing moves the bytes from the stream to the kernel, and the sync below moves them to the
    // disk; a save needs both, in this order.
    if (ops_.flush(fs_) != 0) {
        log_warn << "fflush file(" << filename_ << ") failed(" << ::strerror(errno) << ")";
        return false;
    }
    if (ops_.sync(::fileno(fs_)) != 0) {
        log_warn << "fsync file(" << filename_ << ") failed(" << ::strerror(errno) << ")";
        return false;
    }
    // Reached only after a successful sync, so written_uuid_ names the last position known to be
    // stored, which can differ from uuid_ while a section is open.
    current_len_  = ssize_t(len);
    written_uuid_ = u;
    return true;
}

// Tries again to write the undefined position that an earlier call failed to store. The caller
// holds mtx_. A further failure is only logged by write_file() and the debt stays.
void SavedState::retry_owed_write()
{
    if (!owed_undefined_) return;
    // Once no section is open and nothing is corrupt, the position the file claims is
    // true again.
    if (unsafe_() == 0 && !corrupt_) {
        owed_undefined_ = false;
        return;
    }
    if (write_file(XELT_UUID_UNDEFINED, XELT_SEQNO_UNDEFINED, safe_to_bootstrap_)) {
        owed_undefined_ = false;
    }
}

void SavedState::get(xelt_uuid_t& u, xelt_seqno_t& s, bool& safe_to_bootstrap) const
{
    ov::Lock lock(mtx_);
    u                 = uuid_;
    s                 = seqno_;
    safe_to_bootstrap = safe_to_bootstrap_;
}

void SavedState::set(const xelt_uuid_t& u, xelt_seqno_t s, bool safe_to_bootstrap)
{
    ov::Lock lock(mtx_);

    if (corrupt_ ||
        (same_uuid(u, uuid_) && s == seqno_ && safe_to_bootstrap == safe_to_bootstrap_)) {
        // Nothing new to store, but the call still serves as an occasion to settle an owed write.
        // After corruption the new position is dropped here.
        retry_owed_write();
        return;
    }

    uuid_              = u;
    seqno_             = s;
    safe_to_bootstrap_ = safe_to_bootstrap;

    if (unsafe_() == 0) {
        // A full save replaces whatever the file claimed, so an owed undefined write is no longer
        // needed.
        if (write_file(u, s, safe_to_bootstrap)) owed_undefined_ = false;
    }
    else {
        log_debug << "Not writing state: unsafe counter is " << unsafe_();
        // Memory now holds the new position, and mark_safe() will write it when the last section
        // closes.
        retry_owed_write();
    }
}

void SavedState::mark_unsafe()
{
    // Sections nest, and only the first touches the file. After two calls the count is 2; set()
    // with seqno 10 then stays in memory, the first mark_safe() leaves 1, and the second reaches 0
    // and writes 10.
    if (++unsafe_ != 1) return;

    ov::Lock lock(mtx_);
    // The file already shows no position, so the cost of another sync is saved.
    if (same_uuid(written_uuid_, XELT_UUID_UNDEFINED)) return;
    if (write_file(XELT_UUID_UNDEFINED, XELT_SEQNO_UNDEFINED, safe_to_bootstrap_)) {
        owed_undefined_ = false;
        return;
    }
    // Applying now could leave the file claiming a position the data do not match.
    owed_undefined_ = true;
    // The section did not open, so its count is taken back before throwing; the caller must not
    // pair this failed call with mark_safe().
    --unsafe_;
    ov_throw_fatal << "Could not mark state file '" << filename_
                   << "' unsafe: the undefined position was not written";
}

void SavedState::mark_safe()
{
    if (--unsafe_ != 0) return;

    ov::Lock lock(mtx_);
    // A section may have been opened between the decrement and the lock.
    if (unsafe_() != 0) return;
    // Skipped when the file has the same UUID and the seqno is negative, as when both are still
    // undefined: there is no position to restore.
    if (!same_uuid(written_uuid_, uuid_) || seqno_ >= 0) {
        if (write_file(uuid_, seqno_, safe_to_bootstrap_)) owed_undefined_ = false;
    }
}

void SavedState::mark_corrupt()
{
    // No later mark_safe() can bring the count back to 0, no later set() writes.
    unsafe_.store(0x3FFFFFFFFFFFFFFFL);

    ov::Lock lock(mtx_);
    // A repeated call has nothing to do unless the earlier write failed, in which case it tries
    // again.
    if (corrupt_ && !owed_undefined_) return;
    uuid_    = XELT_UUID_UNDEFINED;
    seqno_   = XELT_SEQNO_UNDEFINED;
    // Set before the write, so that even if it fails set() accepts no new position and get()
    // reports an undefined one.
    corrupt_ = true;
    if (write_file(XELT_UUID_UNDEFINED, XELT_SEQNO_UNDEFINED, safe_to_bootstrap_)) {
        owed_undefined_ = false;
        return;
    }
    owed_undefined_ = true;
    ov_throw_fatal << "Could not mark state file '" << filename_
                   << "' corrupt: the undefined position was not written";
}

} // namespace orvane
