/*
 * Drives the tracing library with control strings and compares the exact text it writes. Settings
 * form a stack: a push makes a control string current and a pop brings back the one before, so the
 * two must be paired and nested ones ended in reverse order. Trace does this pairing and reads its
 * output file after the pop, while small helpers stand in for the enter, print and return macros.
 * Nesting depth belongs to the thread, not to the settings.
 */
#include "ov_dbug.h"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file that is absent reads as an empty string, just like an empty one, so a caller cannot tell
// the two apart.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Pushes `control` with output to a file of its own; finish() pops and returns what
// was written.
class Trace {
public:
    explicit Trace(const std::string& control) : path_(dir_.file("trace.out"))
    {
        _ov_db_push_((control + ":o," + path_).c_str());
    }
    ~Trace()
    {
        // A second pop would remove settings pushed by somebody else, hence the flag.
        if (!popped_) _ov_db_pop_();
    }
    std::string finish()
    {
        // Pops first, so the file is read once its settings are no longer in use. Call it at most
        // once per Trace, because it does not look at popped_.
        _ov_db_pop_();
        popped_ = true;
        return read_file(path_);
    }
    const std::string& path() const { return path_; }

private:
    // Must stay declared before path_, which is built from it. Being a member, the directory also
    // outlives the pop in the destructor body.
    orv_testing::TempDir dir_;
    std::string          path_;
    bool                 popped_ = false;
};

// Holds what _ov_db_enter_ hands out for one call. The same values must go back to the matching
// _ov_db_return_.
struct Frame {
    const char*  func;
    const char*  file;
    unsigned int level;
};

// The default file has directories in front so that the F prefix can be seen to print only
// "alpha.c".
Frame enter(const char* func, unsigned int line, const char* file = "/src/dir/alpha.c")
{
    Frame f{nullptr, nullptr, 0};
    _ov_db_enter_(func, file, line, &f.func, &f.file, &f.level);
    return f;
}

void leave(const Frame& f, unsigned int line) { _ov_db_return_(line, f.func, f.file, f.level); }

void print(unsigned int line, const char* keyword, const char* text)
{
    // The first call supplies line and keyword for the text written by the second, so the two
    // belong together. The "%s" keeps percent signs in the text from being read as a format.
    _ov_db_pargs_(line, keyword);
    _ov_db_doprnt_("%s", text);
}

// outer prints "a", calls inner, which prints "b".
void scenario()
{
    Frame const o = enter("outer", 10);
    print(11, "a", "in outer");
    Frame const i = enter("inner", 20);
    print(21, "b", "in inner");
    leave(i, 22);
    leave(o, 12);
}

TEST(OvDbug, ControlStringSelectsWhatIsPrinted)
{
    // With t on, lines are indented by depth and debug lines omit the function name. With d alone
    // they carry the name and have no indentation.
    std::string const full = ">outer\n| a: in outer\n| >inner\n| | b: in inner\n| <inner\n<outer\n";
    struct Case {
        const char* control;
        std::string expect;
    };
    // Lists after d, f and p select keywords, functions and process names; the process is called
    // "dbug" here, so "p,other" silences everything. The number after t limits the depth, and
    // "t,1" also drops the debug line inside inner. A function picked by f keeps its true depth,
    // so inner still appears as "| >inner".
    for (const Case& c : {
             Case{"t", ">outer\n| >inner\n| <inner\n<outer\n"},
             Case{"d", "outer: a: in outer\ninner: b: in inner\n"},
             Case{"d:t", full},
             Case{"-#d:t", full},
             Case{"-d:t", full},
             Case{"d:t:D,5:S:x", full},
             Case{"d,b", "inner: b: in inner\n"},
             Case{"d,a,b", "outer: a: in outer\ninner: b: in inner\n"},
             Case{"d:f,inner", "inner: b: in inner\n"},
             Case{"t:f,inner", "| >inner\n| <inner\n"},
             Case{"d:t,1", ">outer\n| a: in outer\n<outer\n"},
             Case{"d:t:p,other", ""},
             Case{"d:t:p,other,dbug", full},
         }) {
        Trace t(c.control);
        scenario();
        EXPECT_EQ(c.expect, t.finish()) << c.control;
    }
}

TEST(OvDbug, LinePrefixes)
{
    Trace t("d:t:N:P:F:L:n");
    scenario();
    EXPECT_EQ("    1: dbug:        alpha.c:    10:    1: >outer\n"
              "    2: dbug:        alpha.c:    11:    1: | a: in outer\n"
              "    3: dbug:        alpha.c:    20:    2: | >inner\n"
              "    4: dbug:        alpha.c:    21:    2: | | b: in inner\n"
              "    5: dbug:        alpha.c:    22:    2: | <inner\n"
              "    6: dbug:        alpha.c:    12:    1: <outer\n",
              t.finish());

    Trace p("t:i");
    leave(enter("f", 1), 2);
    char head[64];
    // Process and thread ids change from run to run, so the expected prefix is built here.
    snprintf(head, sizeof(head), "%5d:(thread %lu):", static_cast<int>(getpid()),
             static_cast<unsigned long>(pthread_self()));
    EXPECT_EQ(std::string(head) + ">f\n" + head + "<f\n", p.finish());
}

TEST(OvDbug, MacrosTraceAFunction)
{
    struct Fn {
        static int twice(int x)
        {
            OV_DBUG_ENTER("twice");
            // The inner parentheses pass the format and its arguments to the macro as a single
            // argument.
            OV_DBUG_PRINT("arg", ("x = %d", x));
            OV_DBUG_RETURN(2 * x);
        }
        static void caller(int* out)
        {
            OV_DBUG_ENTER("caller");
            *out = twice(21);
            OV_DBUG_VOID_RETURN;
        }
    };
    Trace t("d:t");
    int out = 0;
    Fn::caller(&out);
    EXPECT_EQ(42, out);
    EXPECT_EQ(">caller\n| >twice\n| | arg: x = 21\n| <twice\n<caller\n", t.finish());
}

TEST(OvDbug, MissingReturnIsReported)
{
    Trace t("t");
    Frame const f1 = enter("f1", 1);
    enter("f2", 2); // never left
    // Leaving f1 while f2 is still open exposes the missing return. The report names f2, and no
    // "<f1" line is written.
    leave(f1, 3);
    // The thread is back at level 0: the next function is traced from the top.
    leave(enter("g", 4), 5);
    EXPECT_EQ(">f1\n| >f2\n"
              "dbug: missing OV_DBUG_RETURN or OV_DBUG_VOID_RETURN macro in function \"f2\"\n"
              ">g\n<g\n",
              t.finish());
}

TEST(OvDbug, SubLevelShiftsIndentation)
{
    _ov_db_push_("S"); // tracing active, nothing printed
    Frame const o = enter("outer", 1);
    {
        // The r setting takes the depth at the push as the new zero. Without it inner would start
        // with "| ", because outer is still open.
        Trace t("t:r");
        Frame const i = enter("inner", 2);
        Frame const j = enter("innermost", 3);
        leave(j, 4);
        leave(i, 5);
        EXPECT_EQ(">inner\n| >innermost\n| <innermost\n<inner\n", t.finish());
    }
    leave(o, 6);
    _ov_db_pop_();
}

TEST(OvDbug, Dump)
{
    unsigned char bytes[30];
    for (int i = 0; i < 30; ++i) bytes[i] = static_cast<unsigned char>(i);
    char head[128];
    snprintf(head, sizeof(head), "f: mem: Memory: %lx  Bytes: (30)\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bytes)));
    // A row holds 26 bytes, so 30 bytes give a full row and one of four. The blank before each
    // line break is part of the format.
    std::string const body = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 "
                             "14 15 16 17 18 19 \n1A 1B 1C 1D \n";

    Trace t("d");
    Frame const f = enter("f", 1);
    _ov_db_dump_(2, "mem", bytes, sizeof(bytes));
    // A length of zero still prints the heading, followed by an empty row.
    _ov_db_dump_(3, "other", bytes, 0);
    leave(f, 4);
    char empty_head[128];
    snprintf(empty_head, sizeof(empty_head), "f: other: Memory: %lx  Bytes: (0)\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bytes)));
    EXPECT_EQ(std::string(head) + body + empty_head + "\n", t.finish());
}

TEST(OvDbug, KeywordTest)
{
    {
        Trace t("d,kw1");
        EXPECT_EQ(1, _ov_db_keyword_("kw1"));
        EXPECT_EQ(0, _ov_db_keyword_("kw2"));
        EXPECT_EQ(1, _ov_db_on_);
    }
    EXPECT_EQ(0, _ov_db_on_);
    EXPECT_EQ(0, _ov_db_keyword_("kw1"));
    Trace t("t");
    // Tracing alone enables no keyword: a keyword counts only while d is on.
    EXPECT_EQ(0, _ov_db_keyword_("kw1"));
}

TEST(OvDbug, PopRestoresThePreviousSettings)
{
    Trace outer("d:t");
    EXPECT_EQ(1, _ov_db_on_);
    {
        Trace inner("t");
        scenario();
        // The flag is 1 although this control has no d and the output has no keyword lines. Code
        // must ask _ov_db_keyword_ to learn whether a keyword prints.
        EXPECT_EQ(1, _ov_db_on_);
        EXPECT_EQ(">outer\n| >inner\n| <inner\n<outer\n", inner.finish());
    }
    EXPECT_EQ(1, _ov_db_on_); // the outer settings have debug on
    print(1, "kw", "back");
    EXPECT_EQ("kw: back\n", outer.finish()); // level 0: no indentation
    EXPECT_EQ(0, _ov_db_on_);
}

TEST(OvDbug, ControlWithoutSettingsChangesNothing)
{
    Trace t("d");
    // These must not push anything, or the single pop in finish() would remove one of them instead
    // of the settings of t. The cast gives all list elements one type, which the loop needs to
    // deduce the list.
    for (const char* c : {static_cast<const char*>(nullptr), "", "-", "-#"}) _ov_db_push_(c);
    print(1, "kw", "still here");
    EXPECT_EQ("?func: kw: still here\n", t.finish());
}

TEST(OvDbug, OutputFiles)
{
    orv_testing::TempDir dir;

    // Append keeps what is there; of several names the last one counts.
    std::string const log = dir.file("append.out");
    {
        // The temporary stream closes at the end of the statement, so the old text is on disk
        // before the push opens the file.
        std::ofstream(log) << "old\n";
    }
    _ov_db_push_(("d:a," + dir.file("unused.out") + "," + log).c_str());
    print(1, "kw", "new");
    _ov_db_pop_();
    EXPECT_EQ("old\n?func: kw: new\n", read_file(log));
    EXPECT_EQ("", read_file(dir.file("unused.out")));

    // "::" stands for a colon inside a field.
    _ov_db_push_(("d:O," + dir.file("a::b")).c_str());
    print(1, "kw", "colon");
    _ov_db_pop_();
    EXPECT_EQ("?func: kw: colon\n", read_file(dir.file("a:b")));

    // A missing file name or "-" selects standard output.
    for (const char* c : {"d:o", "d:o,-", "d:O"}) {
        _ov_db_push_(c);
        EXPECT_EQ(stdout, _ov_db_fp_) << c;
        _ov_db_pop_();
    }

    testing::internal::CaptureStderr();
    _ov_db_push_("t:o,/nonexistent-dir/x.out");
    // Copied before the pop, because _ov_db_fp_ follows the current settings.
    FILE* const out = _ov_db_fp_;
    _ov_db_pop_();
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderr, out);
    EXPECT_EQ("dbug: can't open debug output stream \"/nonexistent-dir/x.out\": "
              "No such file or directory\n",
              err);
}

TEST(OvDbug, LongFileNamesAreCut)
{
    orv_testing::TempDir dir;
    // "<dir>/././.../f" of exactly 1023 characters, then more that must be cut off.
    std::string name = dir.path() + "/";
    while (name.size() < 1021) name += "./";
    // The loop stops at 1021 or 1022 characters, depending on the length of the directory name.
    // The extra slash brings the first case to 1022 too, and the "f" then makes 1023.
    if (name.size() == 1021) name.insert(name.size(), "/"); // keeps the path valid
    name += "f";
    ASSERT_EQ(1023u, name.size());
    // Without the cut the last path component would be "f" and 3000 more characters, longer than
    // common file systems accept. The "." components and doubled slash resolve to the same
    // directory, so the cut name is simply "f" in it.
    std::string const control = "t:o," + name + std::string(3000, 'x');

    _ov_db_push_(control.c_str());
    leave(enter("cut", 1), 2);
    _ov_db_pop_();
    EXPECT_EQ(">cut\n<cut\n", read_file(dir.file("f")));
}

TEST(OvDbug, LockFileHoldsOutputAcrossCalls)
{
    Trace t("d:t");
    _ov_db_lock_file();
    // The thread that holds the lock goes on tracing, so the lock has to let its holder in again
    // or this would hang.
    Frame const f = enter("f", 1);
    print(2, "kw", "locked");
    leave(f, 3);
    _ov_db_unlock_file();
    EXPECT_EQ(">f\n| kw: locked\n<f\n", t.finish());
}

// Lines of several threads never mix; each thread nests on its own.
TEST(OvDbug, ThreadsTraceConcurrently)
{
    constexpr int threads = 4;
    constexpr int rounds  = 200;
    Trace t("d:t");
    std::vector<std::thread> pool;
    for (int n = 0; n < threads; ++n) {
        pool.emplace_back([] {
            for (int r = 0; r < rounds; ++r) scenario();
        });
    }
    // All threads must be done before finish() pops the settings they write through.
    for (auto& th : pool) th.join();

    std::istringstream lines(t.finish());
    std::string line;
    int count = 0;
    for (; std::getline(lines, line); ++count) {
        bool const known = line == ">outer" || line == "| a: in outer" || line == "| >inner" ||
                           line == "| | b: in inner" || line == "| <inner" || line == "<outer";
        // A torn line, or a depth shared between threads such as "| | >outer", would match none of
        // the six. The order of lines from different threads is left open.
        ASSERT_TRUE(known) << line;
    }
    // 4 threads, 200 rounds and 6 lines each make 4800, so lost lines show up as well.
    EXPECT_EQ(threads * rounds * 6, count);
}

} // namespace
