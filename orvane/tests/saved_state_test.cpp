/*
 * Runs SavedState against real files in a temporary directory and checks the bytes on disk, the
 * values in memory and the log lines. Expected contents are built with the class's own format(),
 * while one test pins the literal text and another the lengths. Faults are injected through a
 * FileOps object handed to the constructor, which SavedState goes on using until its destructor;
 * so the tests declare that object first, to outlive the state. Many tests close one SavedState in
 * an inner scope before opening the next, because the file stays locked while an instance lives.
 */
#include "saved_state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <sstream>
#include <string>

#include "log_capture.hpp"
#include "ov_exception.hpp"
#include "ov_log.h"
#include "ov_logger.hpp"
#include "temp_dir.hpp"

namespace {

using orvane::SavedState;

// The text expected in the log for XELT_UUID_UNDEFINED.
const char* const kNilText = "00000000-0000-0000-0000-000000000000";

// Byte i gets the value 0x11 * i, so each byte shows its own position: byte 1 is 0x11, byte 10 is
// 0xa0 + 0x0a = 0xaa. A swapped or dropped byte is then visible in the text.
xelt_uuid_t make_uuid()
{
    xelt_uuid_t u;
    for (int i = 0; i < 16; ++i) u.data[i] = uint8_t(0x10 * (i % 16) + i);
    return u;
}
// The text of make_uuid().
const char* const kUuidText = "00112233-4455-6677-8899-aabbccddeeff";

// Builds the expected file contents without padding. A file rewritten from a longer text also has
// trailing spaces, so compare with holds() where that can happen.
std::string file_text(const xelt_uuid_t& u, xelt_seqno_t s, bool safe)
{
    char         buf[SavedState::MAX_SIZE];
    // The string is cut by the returned length, so nothing here depends on a terminating zero in
    // the buffer.
    size_t const n = SavedState::format(u, s, safe, buf);
    return std::string(buf, n);
}

// Returns an empty string both for an empty file and for one that can't be opened; a test that
// must tell these apart has to use stat().
std::string read_all(const std::string& path)
{
    std::ifstream      in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Replaces the whole contents, so no text or padding from an earlier case remains. The stream is
// flushed and closed on return, before a SavedState opens the file.
void write_all(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The file holds `text`, followed by nothing but padding.
::testing::AssertionResult holds(const std::string& path, const std::string& text)
{
    // If the file is shorter than the text, compare() sees only the bytes there are and reports a
    // difference. If both have the same length, the padding search starts at the end and finds
    // nothing, which counts as a match.
    std::string const all = read_all(path);
    if (all.compare(0, text.size(), text) == 0 &&
        all.find_first_not_of(' ', text.size()) == std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "file holds \"" << all << "\"";
}

// A snapshot of the three values that SavedState::get() hands out through reference parameters.
// The fields have no initial values, so create it through get() below.
struct Got {
    xelt_uuid_t  uuid;
    xelt_seqno_t seqno;
    bool         safe;
};

Got get(const SavedState& st)
{
    Got g;
    st.get(g.uuid, g.seqno, g.safe);
    return g;
}

bool same(const xelt_uuid_t& a, const xelt_uuid_t& b)
{
    return std::memcmp(a.data, b.data, 16) == 0;
}

// File operations that count the saves and fail the ones a test asks for.
class FaultyOps : public SavedState::FileOps {
public:
    // The step that fails. UNLOCK affects lock() calls of type F_UNLCK only; taking a lock still
    // works.
    enum Op { NONE, OPEN_WRITE, REOPEN, WRITE, FLUSH, SYNC, UNLOCK };

    FILE* open(const char* path, const char* mode) override
    {
        // Only append modes fail. An open for reading goes through, so the constructor gets past
        // reading the old state and fails at the open for writing.
        if (fail_ == OPEN_WRITE && mode[0] == 'a') return fail<FILE*>(nullptr);
        return FileOps::open(path, mode);
    }
    FILE* reopen(const char* path, const char* mode, FILE* fs) override
    {
        if (fail_ == REOPEN) {
            // The caller must not use the old stream after a failed reopen, so it has to be closed
            // here; otherwise its descriptor would leak and could keep the file open.
            std::fclose(fs); // as a failed freopen does
            return fail<FILE*>(nullptr);
        }
        return FileOps::reopen(path, mode, fs);
    }
    size_t write(const void* buf, size_t len, FILE* fs) override
    {
        // Counted before the fault is applied, so a failed attempt also counts as a write. An
        // unchanged counter therefore proves that no write was even tried.
        ++writes;
        if (fail_ == WRITE) return fail<size_t>(0);
        return FileOps::write(buf, len, fs);
    }
    int flush(FILE* fs) override
    {
        if (fail_ == FLUSH) return fail(-1);
        return FileOps::flush(fs);
    }
    int sync(int fd) override
    {
        if (fail_ == SYNC) return fail(-1);
        return FileOps::sync(fd);
    }
    int lock(int fd, short type) override
    {
        if (fail_ == UNLOCK && type == F_UNLCK) return fail(-1);
        return FileOps::lock(fd, type);
    }

    // The fault stays armed for every matching call until heal() is called or another one is set;
    // it isn't used up by the first failure.
    void fail_next(Op op) { fail_ = op; }
    void heal() { fail_ = NONE; }

    int writes = 0;

private:
    // Sets errno as a failing system call would, then returns the given error value. Tests look
    // for ENOSPC in the log text or in the exception to see that the cause was passed on. The
    // pointer calls name T explicitly, since nullptr alone would not deduce FILE*.
    template <typename T>
    T fail(T ret)
    {
        errno = ENOSPC;
        return ret;
    }

    Op fail_ = NONE;
};

class SavedStateTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("orvstate.dat"); }

    // GoogleTest builds a new fixture object for each test, so this directory isn't carried over.
    // Within one test path() stays the same, which lets a second SavedState read what the first
    // one wrote.
    orv_testing::TempDir dir_;
};

TEST_F(SavedStateTest, MissingFileStartsFromTheDefaultState)
{
    orv_testing::LogCapture log;
    {
        SavedState st(path());
        Got const  g = get(st);
        EXPECT_TRUE(same(XELT_UUID_UNDEFINED, g.uuid));
        EXPECT_EQ(-1, g.seqno);
        EXPECT_TRUE(g.safe);
    }
    EXPECT_EQ(1u, log.count(ov::LOG_WARN,
                            "Could not open state file for reading: '" + path() + "'"));
    EXPECT_EQ(1u, log.count(ov::LOG_WARN,
                            "No persistent state found. Bootstraping with default state"));
    EXPECT_EQ(1u, log.count(ov::LOG_INFO, std::string("Found saved state: ") + kNilText +
                                              ":-1, safe_to_bootstrap: 1"));
    // The file now exists but is empty: construction creates it without writing the default state,
    // and destruction doesn't write it either.
    struct stat sb;
    ASSERT_EQ(0, ::stat(path().c_str(), &sb));
    EXPECT_EQ(0, sb.st_size);
}

TEST_F(SavedStateTest, SavesTheExactTextAndReadsItBack)
{
    // The first block writes and closes, the second reads the same file back. The text is compared
    // in between, so a mistake made alike in writing and reading would still show up.
    xelt_uuid_t const u = make_uuid();
    {
        SavedState st(path());
        st.set(u, 10, false);
    }
    EXPECT_EQ(std::string("# ORVANE saved state\nversion: 2.1\nuuid:    ") + kUuidText +
                  "\nseqno:   10\nsafe_to_bootstrap: 0\n",
              read_all(path()));

    orv_testing::LogCapture log;
    // The lines checked below are at debug level. Those starting with "read" come from parsing
    // during construction, and the "Saving state" line from set() with 11.
    ov_conf_debug_on();
    {
        SavedState st(path());
        Got const  g = get(st);
        EXPECT_TRUE(same(u, g.uuid));
        EXPECT_EQ(10, g.seqno);
        EXPECT_FALSE(g.safe);
        st.set(u, 11, false);
    }
    ov_conf_debug_off();
    for (const std::string& line :
         {std::string("read comment: # ORVANE saved state"), std::string("read version: 2.1"),
          std::string("read saved state uuid: ") + kUuidText,
          std::string("read saved state seqno: 10"), std::string("read safe_to_bootstrap: 0"),
          std::string("Initialized current_len_ to 113"),
          std::string("Saving state: ") + kUuidText + ":11"}) {
        EXPECT_EQ(1u, log.count(ov::LOG_DEBUG, line)) << line;
    }
    EXPECT_EQ(1u, log.count(ov::LOG_INFO, std::string("Found saved state: ") + kUuidText +
                                              ":10, safe_to_bootstrap: 0"));
}

TEST_F(SavedStateTest, TextLengths)
{
    xelt_uuid_t const u = make_uuid();
    // The lines take 21 + 13 + 46 + 12 + 21 = 113 bytes when the seqno has two characters.
    // INT64_MIN has 20 characters, 18 more, which gives 131; a buffer of MAX_SIZE must hold that.
    EXPECT_EQ(113u, file_text(u, -1, true).size());
    EXPECT_EQ(131u, file_text(u, INT64_MIN, true).size());
    EXPECT_NE(std::string::npos,
              file_text(u, INT64_MIN, true).find("seqno:   -9223372036854775808\n"));
}

TEST_F(SavedStateTest, ShorterRewriteIsPaddedToTheFileLength)
{
    xelt_uuid_t const u = make_uuid();
    FaultyOps         ops;
    SavedState        st(path(), ops);
    // A seqno of 13 digits makes a text of 124 bytes. With seqno 5 it is 112 bytes, so the rewrite
    // must add 12 spaces to cover the old tail.
    st.set(u, 1234567890123LL, true);
    std::string const longer = read_all(path());

    st.set(u, 5, true);
    std::string const shorter = read_all(path());
    ASSERT_EQ(longer.size(), shorter.size());
    std::string const text = file_text(u, 5, true);
    EXPECT_EQ(text, shorter.substr(0, text.size()));
    EXPECT_EQ(std::string(longer.size() - text.size(), ' '), shorter.substr(text.size()));

    // The same values again: no write at all.
    int const writes = ops.writes;
    st.set(u, 5, true);
    EXPECT_EQ(writes, ops.writes);
}

TEST_F(SavedStateTest, ParseTable)
{
    xelt_uuid_t const u = make_uuid();
    std::string const good_uuid = std::string("uuid:    ") + kUuidText + "\n";
    // One input for parse() with the values expected afterwards. `errors` counts the "could not
    // parse UUID" lines; other bad values are not logged with that text.
    struct Case {
        const char* what;
        std::string text;
        bool        uuid_set;
        xelt_seqno_t seqno;
        bool        safe;
        size_t      errors;
    };
    // Only lines ended by a line feed are parsed, and a key that is missing keeps the value preset
    // below. That is why the unterminated "safe_to_bootstrap: 0" leaves the flag true, while a
    // complete line with 2 or "yes" turns it false.
    const Case cases[] = {
        {"all keys", file_text(u, 7, false), true, 7, false, 0},
        {"last line without line feed is not read",
         good_uuid + "seqno:   7\nsafe_to_bootstrap: 0", true, 7, true, 0},
        {"bad uuid, the next line still read", "uuid:    not-a-uuid\nseqno:   8\n", false, 8,
         true, 1},
        {"later key wins", "seqno:   1\nseqno:   2\n", false, 2, true, 0},
        {"unknown keys, empty lines and trailing text",
         "\nfoo: bar\n   \n" + good_uuid.substr(0, good_uuid.size() - 1) + " extra\nseqno: 3 x\n",
         true, 3, true, 0},
        {"uuid word longer than a uuid", "uuid: " + std::string(kUuidText) + "0123\n", true, -1,
         true, 0},
        {"seqno that is not a number", "seqno:   x12\n", false, -1, true, 0},
        {"bootstrap flag other than 0 or 1", "safe_to_bootstrap: 2\n", false, -1, false, 0},
        {"bootstrap flag not a number", "safe_to_bootstrap: yes\n", false, -1, false, 0},
        {"keys without values", "uuid:\nseqno:\nversion:\n", false, -1, true, 1},
        {"nothing but a torn line", "seqno: 9", false, -1, true, 0},
    };
    for (const Case& c : cases) {
        orv_testing::LogCapture log;
        // parse() updates the values it is given, so each case starts again from the defaults;
        // otherwise results would carry over from the case before.
        SavedState::Values      v{XELT_UUID_UNDEFINED, -1, true};
        SavedState::parse(c.text.data(), c.text.size(), v);
        EXPECT_EQ(c.uuid_set, same(u, v.uuid)) << c.what;
        EXPECT_EQ(c.seqno, v.seqno) << c.what;
        EXPECT_EQ(c.safe, v.safe_to_bootstrap) << c.what;
        EXPECT_EQ(c.errors, log.count(ov::LOG_ERROR, "could not parse UUID")) << c.what;
    }

    // A default version is logged when the version key has no value.
    orv_testing::LogCapture log;
    ov_conf_debug_on();
    SavedState::Values v{XELT_UUID_UNDEFINED, -1, true};
    // The length 9 includes the line feed. With 8 the line would be unterminated and would not be
    // read.
    SavedState::parse("version:\n", 9, v);
    ov_conf_debug_off();
    EXPECT_EQ(1u, log.count(ov::LOG_DEBUG, "read version: 0.8"));
}

// A file that is there but holds no position (empty, cut short, overwritten) is told
// at WARN with what follows from it; a sound file, padded or not, is not.
TEST_F(SavedStateTest, DamagedFileIsWarnedAbout)
{
    xelt_uuid_t const u     = make_uuid();
    std::string const whole = file_text(u, 42, false);
    // Expected when the uuid or the seqno can't be read, since a position needs both. A file torn
    // only in its last line still has both, so its warning ends differently.
    const char* const lost  = "no position is known, a full state transfer (SST) will be "
                              "needed to join a group";
    struct Case {
        const char* what;
        std::string text;
        const char* damage; // null: no warning
        const char* then;
    };
    // The two cuts fall in different places of the 113-byte text. The first 40 bytes end inside
    // the uuid line, before its value. Dropping the last 3 bytes leaves "safe_to_bootstrap:"
    // without value or line feed, but uuid and seqno intact. An undefined uuid written as a proper
    // line is not damage.
    const Case cases[] = {
        {"sound", whole, nullptr, nullptr},
        {"padded by a shorter rewrite", whole + "      ", nullptr, nullptr},
        {"undefined on purpose", file_text(XELT_UUID_UNDEFINED, -1, true), nullptr, nullptr},
        {"empty", "", "it is empty", lost},
        {"cut in the uuid line", whole.substr(0, 40), "no readable uuid line, no readable "
                                                      "seqno line, a torn last line", lost},
        {"cut in the last line", whole.substr(0, whole.size() - 3), "a torn last line",
         "the lines before the damage are used"},
        {"garbage", std::string("\x7f\x01binary\nnoise\n"),
         "no readable uuid line, no readable seqno line", lost},
        {"seqno not a number", whole.substr(0, whole.find("seqno:")) + "seqno: x\n",
         "no readable seqno line", lost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_all(path(), c.text);
        orv_testing::LogCapture log;
        {
            SavedState st(path());
        }
        size_t warnings = 0;
        // Each comparison adds 0 or 1. Together with the exact match below, a total of 1 shows
        // that the damage line is the only warning, from construction through destruction.
        for (const auto& l : log.lines()) warnings += l.first == ov::LOG_WARN;
        if (c.damage == nullptr) {
            EXPECT_EQ(0u, warnings);
            continue;
        }
        EXPECT_EQ(1u, warnings);
        EXPECT_EQ(1u, log.count(ov::LOG_WARN, "State file '" + path() + "' is damaged (" +
                                                  c.damage + "): " + c.then));
    }
}

TEST_F(SavedStateTest, OversizedFileIsRewrittenAtOnce)
{
    xelt_uuid_t const u    = make_uuid();
    std::string       text = file_text(u, 42, false);
    // Fills the file to 300 bytes with a comment line: 113 + 2 + 184 + 1. The comment is a
    // complete line, so the values before it must still be read.
    text += "# " + std::string(300 - text.size() - 3, 'x') + "\n";
    ASSERT_EQ(300u, text.size());
    write_all(path(), text);

    SavedState st(path());
    Got const  g = get(st);
    EXPECT_TRUE(same(u, g.uuid));
    EXPECT_EQ(42, g.seqno);
    EXPECT_FALSE(g.safe);
    // An exact comparison, without holds(): the file must have shrunk to 113 bytes during
    // construction, not been padded to its old length.
    EXPECT_EQ(file_text(u, 42, false), read_all(path()));
}

// Runs `body` in a child process and returns its exit code.
int in_child(const std::function<int()>& body)
{
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
    // and might print it a second time.
    fflush(nullptr);
    pid_t const pid = ::fork();
    if (pid == 0) {
        // Stays 99 if the body throws, which differs from the codes try_open returns. The child
        // leaves through _exit(), so it neither returns into the test run nor runs the parent's
        // exit handlers.
        int code = 99;
        try {
            code = body();
        }
        catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    // Also returns -1 when the child was ended by a signal, so a crash can't pass for an exit
    // code.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(SavedStateTest, FileIsLockedAgainstOtherInstances)
{
    std::string const file = path();
    // 0: locked out with the lock error; 1: constructed; 2: another error.
    auto const try_open = [&file]() -> int {
        orv_testing::LogCapture quiet;
        try {
            SavedState st(file);
            return 1;
        }
        catch (const ov::Exception& e) {
            std::string const expected = "Could not get exclusive lock on state file: " + file +
                                         ". Ensure no other instance is using the same state file";
            // Only the beginning of what() is compared, as more text may follow the message.
            return std::string(e.what()).find(expected) == 0 ? 0 : 2;
        }
    };

    {
        SavedState st(file);
        st.set(make_uuid(), 3, true);
        // The order matters: the attempt from within this process comes between two attempts from
        // children, so the last one shows whether the refused object released the owner's lock.
        EXPECT_EQ(0, in_child(try_open)) << "another process";
        EXPECT_EQ(0, try_open()) << "another object in this process";
        // The refused attempt left the lock in place.
        EXPECT_EQ(0, in_child(try_open)) << "another process, after the refused object";
    }
    EXPECT_EQ(1, in_child(try_open)) << "after the owner is gone";
    EXPECT_EQ(1, try_open());
}

TEST_F(SavedStateTest, UnsafeSectionsNestAndTheLastOneWrites)
{
    xelt_uuid_t const u = make_uuid();
    SavedState        st(path());
    st.set(u, 5, true);

    orv_testing::LogCapture log;
    ov_conf_debug_on();
    st.mark_unsafe();
    st.mark_unsafe();
    // The exact comparison works because the text doesn't get shorter: 112 bytes with seqno 5,
    // then 113 for the undefined position with -1, and 113 again with seqno 10.
    EXPECT_EQ(file_text(XELT_UUID_UNDEFINED, -1, true), read_all(path()));
    st.set(u, 10, true);
    EXPECT_EQ(1u, log.count(ov::LOG_DEBUG, "Not writing state: unsafe counter is 2"));
    ov_conf_debug_off();
    // While a section is open, set() still updates the values in memory; only the file is held
    // back.
    EXPECT_EQ(10, get(st).seqno);

    // The counter falls from 2 to 1, so the file must stay undefined. The second call brings it to
    // 0 and writes seqno 10, stored in the meantime.
    st.mark_safe();
    EXPECT_EQ(file_text(XELT_UUID_UNDEFINED, -1, true), read_all(path()));
    st.mark_safe();
    EXPECT_EQ(file_text(u, 10, true), read_all(path()));
}

// Appliers open and close overlapping sections while positions are stored: once the
// last section closes, the file holds the last position stored.
TEST_F(SavedStateTest, ConcurrentSectionsEndWithTheLastPosition)
{
    // The interleaving is under test, not the disk.
    struct NoSync : SavedState::FileOps {
        int sync(int) override { return 0; }
    } ops;
    xelt_uuid_t const u = make_uuid();
    SavedState        st(path(), ops);
    st.set(u, 0, true);

    constexpr int             kThreads = 4;
    constexpr int             kRounds  = 300;
    std::atomic<xelt_seqno_t> next{1};
    std::mutex                set_mutex; // sets in seqno order, as the commit order gives
    std::vector<std::thread>  threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                st.mark_unsafe();
                {
                    std::lock_guard<std::mutex> lock(set_mutex);
                    // The number is drawn inside the lock. If it were drawn outside, a thread
                    // holding 7 could store it after another had stored 8, and the last position
                    // stored would no longer be the highest.
                    st.set(u, next.fetch_add(1), true);
                }
                st.mark_safe();
            }
        });
    }
    for (auto& th : threads) th.join();

    Got const g = get(st);
    // Numbers start at 1 and each round draws one, so the last is 4 * 300 = 1200. The seqno 0
    // stored before the threads start doesn't count.
    EXPECT_EQ(kThreads * kRounds, g.seqno);
    EXPECT_TRUE(holds(path(), file_text(u, g.seqno, true)));
}

TEST_F(SavedStateTest, CorruptionIsForGood)
{
    xelt_uuid_t const u = make_uuid();
    FaultyOps         ops;
    SavedState        st(path(), ops);
    st.set(u, 5, false);

    st.mark_unsafe();
    // Called while a section is open: corruption is written anyway and also resets the position in
    // memory. The bootstrap flag keeps the false set before.
    st.mark_corrupt();
    std::string const undefined = file_text(XELT_UUID_UNDEFINED, -1, false);
    EXPECT_TRUE(holds(path(), undefined));
    Got const g = get(st);
    EXPECT_TRUE(same(XELT_UUID_UNDEFINED, g.uuid));
    EXPECT_EQ(-1, g.seqno);
    EXPECT_FALSE(g.safe);

    // From here on no call may write, neither the end of the open section nor a new position, a
    // new section or a second corruption mark.
    int const writes = ops.writes;
    st.mark_safe();
    st.set(u, 6, true);
    st.mark_unsafe();
    st.mark_safe();
    st.mark_corrupt();
    EXPECT_EQ(writes, ops.writes);
    EXPECT_TRUE(holds(path(), undefined));
}

TEST_F(SavedStateTest, FailedSaveIsLoggedAndKeepsTheValuesInMemory)
{
    struct Case {
        FaultyOps::Op op;
        const char*   line;
    };
    const Case cases[] = {{FaultyOps::WRITE, "write file("},
                          {FaultyOps::FLUSH, "fflush file("},
                          {FaultyOps::SYNC, "fsync file("}};
    xelt_uuid_t const u = make_uuid();
    for (const Case& c : cases) {
        // All cases use the same path, so the file of the previous case is removed to start each
        // one from a missing file. The previous SavedState is already destroyed by then.
        std::remove(path().c_str());
        FaultyOps  ops;
        SavedState st(path(), ops);
        st.set(u, 1, true);

        orv_testing::LogCapture log;
        ops.fail_next(c.op);
        // A failed save of an ordinary position doesn't throw: it gives one warning with the errno
        // text, and memory already holds seqno 2.
        st.set(u, 2, true);
        EXPECT_EQ(1u, log.count(ov::LOG_WARN, std::string(c.line) + path() + ") failed(" +
                                                  ::strerror(ENOSPC) + ")"))
            << c.line;
        EXPECT_EQ(2, get(st).seqno);
        ops.heal();
        // Not retried by itself; the next change writes.
        st.set(u, 3, true);
        EXPECT_EQ(file_text(u, 3, true), read_all(path()));
    }
}

TEST_F(SavedStateTest, FailedUndefinedWriteOfAnUnsafeSectionIsFatal)
{
    xelt_uuid_t const u = make_uuid();
    FaultyOps         ops;
    SavedState        st(path(), ops);
    st.set(u, 5, true);

    ops.fail_next(FaultyOps::WRITE);
    try {
        // Here a failed write must throw, unlike in set(): otherwise work would go on while the
        // file still shows seqno 5 as valid. The errno is ENOTRECOVERABLE, not the ENOSPC of the
        // write itself.
        st.mark_unsafe();
        ADD_FAILURE() << "the section opened over a file that still claims a position";
    }
    catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
    }
    ops.heal();
    // The section was not opened: the next one writes the undefined position again.
    st.mark_unsafe();
    EXPECT_EQ(file_text(XELT_UUID_UNDEFINED, -1, true), read_all(path()));
    // One mark_safe() is enough to write the position back, which shows that the failed attempt
    // wasn't counted. The text shrinks from 113 to 112 bytes, so a space of padding remains and
    // holds() is needed.
    st.mark_safe();
    EXPECT_TRUE(holds(path(), file_text(u, 5, true)));
}

TEST_F(SavedStateTest, FailedCorruptWriteIsFatalAndRetriedAtTheNextSet)
{
    xelt_uuid_t const u = make_uuid();
    FaultyOps         ops;
    SavedState        st(path(), ops);
    st.set(u, 5, true);

    // The write and flush succeed and only the sync fails, which must be as fatal as a failed
    // write, since the data may not have reached the disk.
    ops.fail_next(FaultyOps::SYNC);
    try {
        st.mark_corrupt();
        ADD_FAILURE() << "a file that still claims a position after corruption";
    }
    catch (const ov::Exception& e) {
        EXPECT_EQ(ENOTRECOVERABLE, e.get_errno());
    }
    ops.heal();
    // Position 6 is discarded: the state is already corrupt in memory, so this call only makes up
    // for the undefined write that failed. Once that has succeeded, the set with 7 writes nothing.
    st.set(u, 6, true);
    EXPECT_EQ(file_text(XELT_UUID_UNDEFINED, -1, true), read_all(path()));
    int const writes = ops.writes;
    st.set(u, 7, true);
    EXPECT_EQ(writes, ops.writes);
}

TEST_F(SavedStateTest, ConstructionFailures)
{
    struct Case {
        FaultyOps::Op op;
        const char*   text;
    };
    const Case cases[] = {
        {FaultyOps::OPEN_WRITE, "Could not open state file for writing: '"},
        // The reopened stream is checked before it is locked again.
        {FaultyOps::REOPEN, "Could not open state file for writing: '"},
    };
    for (const Case& c : cases) {
        orv_testing::LogCapture quiet;
        FaultyOps               ops;
        ops.fail_next(c.op);
        try {
            SavedState st(path(), ops);
            ADD_FAILURE() << c.text;
        }
        catch (const ov::Exception& e) {
            // The exception carries the errno of the failed call, ENOSPC, unlike the
            // ENOTRECOVERABLE of a failed undefined write.
            EXPECT_EQ(ENOSPC, e.get_errno());
            EXPECT_EQ(0u, std::string(e.what()).find(
                              std::string(c.text) + path() +
                              "'. Check permissions and/or disk space."));
        }
    }
    // Nothing was left locked.
    SavedState st(path());
}

TEST_F(SavedStateTest, FailedUnlockIsLogged)
{
    orv_testing::LogCapture log;
    {
        FaultyOps  ops;
        SavedState st(path(), ops);
        // Armed after construction, so it hits the unlock in the destructor. A destructor can't
        // report the error to its caller, so the log line is what there is to check.
        ops.fail_next(FaultyOps::UNLOCK);
    }
    EXPECT_EQ(1u, log.count(ov::LOG_WARN,
                            std::string("Could not unlock state file: ") + ::strerror(ENOSPC)));
}

} // namespace
