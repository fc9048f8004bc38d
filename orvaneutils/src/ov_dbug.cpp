// Debug trace: control-string settings stack, per-thread code states, output lines.

#include "ov_dbug.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Writes a nested call trace and keyword-filtered debug lines to a stream, steered by control
// strings. A push parses a control string into fresh settings and stacks them; the top entry
// decides what is printed and where, and a pop returns to the entry below. Entry and return calls
// bracket each traced function and keep a per-thread code state with its level, function and file,
// which the printing calls use for filtering and indentation. One recursive mutex guards the state
// table and keeps a line whole. Until a push with a non-empty control string clears _ov_no_db_,
// the other entry points return at once.
const char* _ov_db_process_ = "dbug";
FILE*       _ov_db_fp_      = nullptr;
FILE*       _ov_db_pfp_     = nullptr;
int         _ov_db_on_      = 0;
int         _ov_no_db_      = 1;
const char  _ov_dig_vec[]   = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

enum : int {
    TRACE_ON   = 0x001,
    DEBUG_ON   = 0x002,
    FILE_ON    = 0x004,
    LINE_ON    = 0x008,
    DEPTH_ON   = 0x010,
    PROCESS_ON = 0x020,
    NUMBER_ON  = 0x040,
    PID_ON     = 0x100,
    SANITY_CHK = 0x200,
    FLUSH_ON   = 0x400
};

// Size of the file name buffer including the terminating zero, so a name holds at most 1023
// characters.
constexpr size_t name_len = 1024;

typedef std::vector<std::string> StrList; // empty: everything

// One level of the settings stack. A new one starts from these defaults and takes nothing from the
// level below, so pushing "d" over "t" gives debug lines without a trace.
struct Settings {
    int     flags     = 0;
    int     maxdepth  = 200;
    int     delay     = 0;
    int     sub_level = 0;
    FILE*   out_file  = stderr;
    FILE*   prof_file = nullptr;
    char    name[name_len] = {};
    StrList functions;
    StrList p_functions;
    StrList keywords;
    StrList processes;
};

// What one thread is doing now. The strings are kept as bare pointers, so the names passed in must
// outlive the state; u_line and u_keyword carry a debug line's position from _ov_db_pargs_ to
// _ov_db_doprnt_.
struct CodeState {
    int         lineno    = 0;
    int         level     = 0;
    const char* func      = "?func";
    const char* file      = "?file";
    void*       framep    = nullptr;
    int         jmplevel  = 0;
    const char* jmpfunc   = nullptr;
    const char* jmpfile   = nullptr;
    int         u_line    = 0;
    const char* u_keyword = "?";
    int         locked    = 0;
};

struct StateEntry {
    unsigned long id;
    CodeState     state;
};

// Recursive, so that a thread holding the output through _ov_db_lock_file can still
// look up its code state.
pthread_mutex_t _ov_db_mutex;
// Guards the set-up of the mutex and the bottom settings entry; both are unusable until init_once
// has run.
pthread_once_t  _ov_db_once = PTHREAD_ONCE_INIT;

// The bottom entry is the default settings, which is never popped.
std::vector<std::unique_ptr<Settings>>   settings_stack;
// Code states hashed by thread id. Lists are used because their nodes stay put when others are
// added or erased, so a CodeState pointer survives changes made by other threads.
std::array<std::list<StateEntry>, 128>   state_map;

[[noreturn]] void out_of_memory()
{
    fprintf(stderr, "%s: debugger aborting because %s\n", _ov_db_process_, "out of memory");
    exit(1);
}

// Leaves the stack with one entry, which is what lets top() go without an emptiness check.
void init_once()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&_ov_db_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (!_ov_db_fp_) _ov_db_fp_ = stderr;
    try {
        settings_stack.push_back(std::make_unique<Settings>());
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
}

void lock() { pthread_mutex_lock(&_ov_db_mutex); }
void unlock() { pthread_mutex_unlock(&_ov_db_mutex); }

Settings& top() { return *settings_stack.back(); }

unsigned long thread_id() { return static_cast<unsigned long>(pthread_self()); }

// Folds the upper half of the product into the lower, so that ids differing only in high bits can
// still spread out. The mask 127 is the table size less one: the two must change together, and the
// size must stay a power of two.
std::list<StateEntry>& bucket_of(unsigned long id)
{
    uint64_t const h = static_cast<uint64_t>(id) * 0x9E3779B1ULL;
    return state_map[((h >> 32) ^ h) & 127];
}

// The calling thread's code state; with `create` a new one when there is none.
CodeState* find_state(bool create)
{
    unsigned long const id = thread_id();
    lock();
    std::list<StateEntry>& bucket = bucket_of(id);
    CodeState* found = nullptr;
    for (StateEntry& e : bucket) {
        if (e.id == id) {
            found = &e.state;
            break;
        }
    }
    if (!found && create) {
        try {
            bucket.push_front(StateEntry{id, CodeState()});
        } catch (const std::bad_alloc&) {
            out_of_memory();
        }
        found = &bucket.front().state;
    }
    unlock();
    return found;
}

// Frees the calling thread's code state once it is back at level 0 and not holding the
// output.
void release_state(CodeState* cs)
{
    // A state that holds the output has to survive: with its locked flag lost, _ov_db_unlock_file
    // would find nothing to release and the mutex would stay held. After the erase below cs
    // dangles, so callers make this their last use of it.
    if (cs->level > 0 || cs->locked) return;
    unsigned long const id = thread_id();
    lock();
    std::list<StateEntry>& bucket = bucket_of(id);
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (it->id == id) {
            bucket.erase(it);
            break;
        }
    }
    unlock();
}

// Matches whole strings, case included. A null item passes only when the list is empty.
bool listed(const StrList& list, const char* item)
{
    if (list.empty()) return true;
    if (!item) return false;
    for (const std::string& s : list) {
        if (s == item) return true;
    }
    return false;
}

// With "t,2" a function entered at level 2 is traced and one at level 3 is not; the function and
// process lists must also admit it.
bool trace_on(const CodeState* cs)
{
    const Settings& s = top();
    return (s.flags & TRACE_ON) && cs->level <= s.maxdepth && listed(s.functions, cs->func) &&
           listed(s.processes, _ov_db_process_);
}

bool keyword_on(const char* func, int level, const char* keyword)
{
    const Settings& s = top();
    return (s.flags & DEBUG_ON) && level <= s.maxdepth && listed(s.functions, func) &&
           listed(s.keywords, keyword) && listed(s.processes, _ov_db_process_);
}

// Skips the mutex when the thread already holds it through _ov_db_lock_file. unlock_out makes the
// same test, so locked must not change between the two.
void lock_out(const CodeState* cs)
{
    if (!cs->locked) lock();
}

void unlock_out(const CodeState* cs)
{
    // Flushed while the mutex is still held, so the line has left the stdio buffer before another
    // thread can print.
    fflush(_ov_db_fp_);
    if (!cs->locked) unlock();
}

const char* base_name(const char* path)
{
    if (!path) return "";
    const char* const slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Needs the output locked. The line number is the thread's own and advances even when NUMBER_ON is
// off, so numbers switched on later continue the count.
void prefix(CodeState* cs, int line)
{
    FILE* const fp = _ov_db_fp_;
    int const flags = top().flags;
    cs->lineno++;
    if (flags & PID_ON) {
        fprintf(fp, "%5d:(thread %lu):", static_cast<int>(getpid()), thread_id());
    }
    if (flags & NUMBER_ON) fprintf(fp, "%5d: ", cs->lineno);
    if (flags & PROCESS_ON) fprintf(fp, "%s: ", _ov_db_process_);
    if (flags & FILE_ON) fprintf(fp, "%14s: ", base_name(cs->file));
    if (flags & LINE_ON) fprintf(fp, "%5d: ", line);
    if (flags & DEPTH_ON) fprintf(fp, "%4d: ", cs->level);
}

// A count of 4 gives "| | "; zero or a negative count, as for levels at or below sub_level, prints
// nothing.
void indent(int count)
{
    for (int i = 0; i < count; ++i) fputc((i % 2) == 0 ? '|' : ' ', _ov_db_fp_);
}

// The first level below sub_level starts at the margin: with sub_level 3, level 4 gives 2 * (4 - 3
// - 1) = 0. debug_indent goes one step deeper, 2 columns here, so debug lines sit inside their
// function's entry and return lines.
void trace_indent(const CodeState* cs) { indent(2 * (cs->level - top().sub_level - 1)); }

// Debug lines and dumps: indented under trace, otherwise named after the function.
void debug_indent(const CodeState* cs)
{
    if (top().flags & TRACE_ON) {
        indent(2 * (cs->level - top().sub_level));
    } else {
        fprintf(_ov_db_fp_, "%s: ", cs->func);
    }
}

// Drops empty items, so "a,,b" gives "a" and "b". Stepping pos past the end is what finishes the
// loop after the last item.
StrList split_list(const std::string& args)
{
    StrList items;
    size_t pos = 0;
    while (pos <= args.size()) {
        size_t const comma = args.find(',', pos);
        size_t const end   = comma == std::string::npos ? args.size() : comma;
        if (end > pos) items.push_back(args.substr(pos, end - pos));
        pos = end + 1;
    }
    return items;
}

// Fields separated by ':', where "::" stands for one ':'.
StrList split_fields(const char* control)
{
    // Starts with one empty field, so back() is valid from the first character. "d,x::y:t" becomes
    // "d,x:y" and "t"; empty fields are left for parse_control to skip.
    StrList fields(1);
    for (const char* p = control; *p; ++p) {
        if (*p == ':') {
            if (p[1] == ':') {
                fields.back().push_back(':');
                ++p;
            } else {
                fields.emplace_back();
            }
        } else {
            fields.back().push_back(*p);
        }
    }
    return fields;
}

bool is_std_stream(FILE* f) { return f == stderr || f == stdout; }

void close_file(FILE* f)
{
    // The standard streams belong to the whole process and must stay open when settings go away.
    if (!f || is_std_stream(f)) return;
    if (fclose(f) != 0) {
        int const err = errno;
        fprintf(stderr, "%s: can't close debug file: ", _ov_db_process_);
        fprintf(stderr, "%s\n", strerror(err));
    }
}

// Uses the last name of the list; no name or "-" selects stdout. When the open fails it reports to
// stderr and returns, leaving the earlier out_file in place.
void open_output(Settings& s, const StrList& names, bool append)
{
    FILE* fp;
    if (names.empty() || names.back() == "-") {
        fp = stdout;
        s.flags |= FLUSH_ON;
    } else {
        // Longer names are cut to the buffer.
        const std::string& name = names.back();
        size_t const len = name.size() < name_len - 1 ? name.size() : name_len - 1;
        memcpy(s.name, name.data(), len);
        s.name[len] = '\0';
        fp = fopen(s.name, append ? "a+" : "w");
        if (!fp) {
            int const err = errno;
            fprintf(stderr, "%s: can't open debug output stream \"%s\": ", _ov_db_process_,
                    s.name);
            fprintf(stderr, "%s\n", strerror(err));
            return;
        }
    }
    // An earlier name in the same control string opened this file: the last one counts.
    close_file(s.out_file);
    s.out_file = fp;
}

// Applies the fields from left to right, so a later one overrides an earlier one of the same kind.
// Arguments count only when a comma directly follows the letter: "d,info" has one, "dinfo" is a
// plain "d". Unknown letters are ignored.
void parse_control(Settings& s, const char* control)
{
    for (const std::string& field : split_fields(control)) {
        if (field.empty()) continue;
        StrList const args =
            (field.size() > 1 && field[1] == ',') ? split_list(field.substr(2)) : StrList();
        switch (field[0]) {
        case 'd':
            s.flags |= DEBUG_ON;
            _ov_db_on_ = 1;
            if (!args.empty()) s.keywords = args;
            break;
        case 'D': // accepted; no delays
            break;
        case 'f':
            s.functions = args;
            break;
        case 'F': s.flags |= FILE_ON; break;
        case 'L': s.flags |= LINE_ON; break;
        case 'n': s.flags |= DEPTH_ON; break;
        case 'N': s.flags |= NUMBER_ON; break;
        case 'P': s.flags |= PROCESS_ON; break;
        case 'i': s.flags |= PID_ON; break;
        case 'S': s.flags |= SANITY_CHK; break;
        case 'O':
        case 'A':
            s.flags |= FLUSH_ON;
            open_output(s, args, field[0] == 'A');
            break;
        case 'o':
        case 'a':
            open_output(s, args, field[0] == 'a');
            break;
        case 'p':
            s.processes = args;
            break;
        // Makes the caller's current level the new zero for indentation; a thread without a state
        // counts as level 0.
        case 'r': {
            const CodeState* const cs = find_state(false);
            s.sub_level = cs ? cs->level : 0;
            break;
        }
        case 't':
            s.flags |= TRACE_ON;
            if (!args.empty()) {
                char* end = nullptr;
                long const depth = strtol(args.back().c_str(), &end, 10);
                // Text that does not start with a number leaves the depth limit at its default.
                if (end != args.back().c_str()) s.maxdepth = static_cast<int>(depth);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace

extern "C" {

// Accepts the control string with or without a leading "-#" or "-". A null or empty one still runs
// the set-up but pushes nothing and leaves tracing off.
void _ov_db_push_(const char* control)
{
    pthread_once(&_ov_db_once, init_once);
    if (!control) return;
    if (*control == '-') {
        ++control;
        if (*control == '#') ++control;
    }
    if (!*control) return;

    _ov_no_db_ = 0;
    try {
        // Filled before it is stacked, so the previous entry stays on top while parsing, and an
        // allocation failure does not leave a partial entry.
        auto s = std::make_unique<Settings>();
        parse_control(*s, control);
        lock();
        settings_stack.push_back(std::move(s));
        _ov_db_fp_  = top().out_file;
        _ov_db_pfp_ = top().prof_file;
        unlock();
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
}

void _ov_db_pop_(void)
{
    if (_ov_no_db_) return;
    lock();
    if (settings_stack.size() > 1) {
        // Keeps the removed settings alive until their files are closed. The global streams are
        // pointed at the uncovered entry first, so they do not refer to a closed file.
        std::unique_ptr<Settings> const popped = std::move(settings_stack.back());
        settings_stack.pop_back();
        _ov_db_fp_  = top().out_file;
        _ov_db_pfp_ = top().prof_file;
        close_file(popped->out_file);
        close_file(popped->prof_file);
        if (!(top().flags & DEBUG_ON)) _ov_db_on_ = 0;
    } else {
        top().flags &= ~DEBUG_ON;
        _ov_db_on_ = 0;
    }
    unlock();
}

// Hands the caller's previous function and file back through the out parameters, and the new level
// with them; the matching _ov_db_return_ needs all three. The first entry on a thread gives level
// 1 and the "?func" and "?file" defaults. When tracing is off the out parameters are not written.
void _ov_db_enter_(const char* func, const char* file, unsigned int line,
                   const char** old_func, const char** old_file, unsigned int* level)
{
    if (_ov_no_db_) return;
    // Tracing may sit between a failing call and the code that inspects errno, and stdio can
    // change it.
    int const saved_errno = errno;
    CodeState* const cs = find_state(true);
    *old_func = cs->func;
    *old_file = cs->file;
    cs->func  = func;
    cs->file  = file;
    cs->level++;
    *level = static_cast<unsigned int>(cs->level);
    if (trace_on(cs)) {
        lock_out(cs);
        prefix(cs, static_cast<int>(line));
        trace_indent(cs);
        fprintf(_ov_db_fp_, ">%s\n", func);
        unlock_out(cs);
    }
    errno = saved_errno;
}

void _ov_db_return_(unsigned int line, const char* old_func, const char* old_file,
                    unsigned int level)
{
    if (_ov_no_db_) return;
    int const saved_errno = errno;
    // None when the matching entry ran before tracing started.
    CodeState* const cs = find_state(false);
    if (!cs) return;
    if (top().flags & (TRACE_ON | DEBUG_ON)) {
        lock_out(cs);
        // A higher level means that an inner function left without its return call: entered at 3
        // with the state now at 4, the message names that inner function.
        if (cs->level == static_cast<int>(level)) {
            if (trace_on(cs)) {
                prefix(cs, static_cast<int>(line));
                trace_indent(cs);
                fprintf(_ov_db_fp_, "<%s\n", cs->func);
            }
        } else {
            fprintf(_ov_db_fp_,
                    "%s: missing OV_DBUG_RETURN or OV_DBUG_VOID_RETURN macro in function "
                    "\"%s\"\n",
                    _ov_db_process_, cs->func);
        }
        unlock_out(cs);
    }
    // Set from the caller's saved values instead of counted down, so a missed inner return is
    // corrected here. From level 1 this reaches 0 and release_state frees the state.
    cs->level = static_cast<int>(level) - 1;
    cs->func  = old_func;
    cs->file  = old_file;
    release_state(cs);
    errno = saved_errno;
}

// First half of a debug line. The state is kept even at level 0, because _ov_db_doprnt_ reads the
// line and keyword from it and then releases it.
void _ov_db_pargs_(unsigned int line, const char* keyword)
{
    if (_ov_no_db_) return;
    CodeState* const cs = find_state(true);
    cs->u_line    = static_cast<int>(line);
    cs->u_keyword = keyword;
}

int _ov_db_keyword_(const char* keyword)
{
    if (_ov_no_db_) return 0;
    const CodeState* const cs = find_state(false);
    // A thread without a state is judged with the defaults of CodeState, and none is created just
    // for asking.
    return keyword_on(cs ? cs->func : "?func", cs ? cs->level : 0, keyword) ? 1 : 0;
}

// Prints under the keyword stored by the last _ov_db_pargs_ on this thread. The newline is added
// here, so format should not end with one.
void _ov_db_doprnt_(const char* format, ...)
{
    if (_ov_no_db_) return;
    int const saved_errno = errno;
    CodeState* const cs = find_state(true);
    if (keyword_on(cs->func, cs->level, cs->u_keyword)) {
        lock_out(cs);
        prefix(cs, cs->u_line);
        debug_indent(cs);
        fprintf(_ov_db_fp_, "%s: ", cs->u_keyword);
        va_list args;
        va_start(args, format);
        vfprintf(_ov_db_fp_, format, args);
        va_end(args);
        fputc('\n', _ov_db_fp_);
        unlock_out(cs);
    }
    release_state(cs);
    errno = saved_errno;
}

void _ov_db_dump_(unsigned int line, const char* keyword, const unsigned char* memory,
                  size_t length)
{
    if (_ov_no_db_) return;
    int const saved_errno = errno;
    CodeState* const cs = find_state(true);
    if (keyword_on(cs->func, cs->level, keyword)) {
        FILE* const fp = _ov_db_fp_;
        lock_out(cs);
        prefix(cs, static_cast<int>(line));
        debug_indent(cs);
        fprintf(fp, "%s: Memory: %lx  Bytes: (%zu)\n", keyword,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memory)), length);
        for (size_t i = 0; i < length; ++i) {
            // Breaks the row after 26 bytes, but not before the first. Each byte takes two digits
            // and a space: 0x3F prints as "3F ".
            if (i > 0 && i % 26 == 0) fputc('\n', fp);
            unsigned char const b = memory[i];
            fputc(_ov_dig_vec[b >> 4], fp);
            fputc(_ov_dig_vec[b & 0x0f], fp);
            fputc(' ', fp);
        }
        fputc('\n', fp);
        unlock_out(cs);
    }
    release_state(cs);
    errno = saved_errno;
}

// Holds the output across several calls of this thread. Repeated calls do not nest: the mutex is
// taken once, and one _ov_db_unlock_file gives it back.
void _ov_db_lock_file(void)
{
    if (_ov_no_db_) return;
    CodeState* const cs = find_state(true);
    if (cs->locked) return;
    lock();
    cs->locked = 1;
}

void _ov_db_unlock_file(void)
{
    if (_ov_no_db_) return;
    CodeState* const cs = find_state(false);
    if (!cs || !cs->locked) return;
    // Cleared before release_state, which would otherwise keep the state of a thread at level 0.
    cs->locked = 0;
    unlock();
    release_state(cs);
}

} // extern "C"
