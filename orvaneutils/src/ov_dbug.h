/*
 * Debug trace: function entry/exit tracing and keyword debug lines, switched on and
 * configured by a control string (_ov_db_push_, undone by _ov_db_pop_).  Nothing is
 * traced before the first push.  Each thread keeps its own nesting state; the settings
 * stack is process-wide and owns the output files that its control strings opened.
 * Thread safety: tracing calls are safe for concurrent use (output and the per-thread
 * state map under one mutex); push and pop must run while no other thread traces.
 */
#ifndef OV_DBUG_H
#define OV_DBUG_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const char* _ov_db_process_; /* process name in output, "dbug" by default */
extern FILE*       _ov_db_fp_;      /* current output */
extern FILE*       _ov_db_pfp_;     /* profiling output (never written) */
extern int         _ov_db_on_;      /* keyword debugging is on */
extern int         _ov_no_db_;      /* 1 until the first push: every call returns at once */
extern const char  _ov_dig_vec[];   /* digits of dumps */

/* Pushes settings parsed from `control` ("d,kw1,kw2:t:o,file" and so on); null or
 * empty does nothing. */
void _ov_db_push_(const char* control);
/* Restores the settings below the top (closing files the top opened). */
void _ov_db_pop_(void);
/* Entry of `func`: hands back the previous function and file and the new level, which
 * the matching _ov_db_return_ takes. */
void _ov_db_enter_(const char* func, const char* file, unsigned int line,
                   const char** old_func, const char** old_file, unsigned int* level);
/* Exit of the function entered with `level`; restores what its entry handed back. */
void _ov_db_return_(unsigned int line, const char* old_func, const char* old_file,
                    unsigned int level);
/* Remembers the line and keyword of the next _ov_db_doprnt_ (in this thread). */
void _ov_db_pargs_(unsigned int line, const char* keyword);
void _ov_db_doprnt_(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* 1 when debug lines with `keyword` are printed now. */
int  _ov_db_keyword_(const char* keyword);
void _ov_db_dump_(unsigned int line, const char* keyword, const unsigned char* memory,
                  size_t length);
/* Hold the output across several calls of this thread. */
void _ov_db_lock_file(void);
void _ov_db_unlock_file(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#define OV_DBUG_ENTER(func)                                                        \
    const char*  _ov_db_func_ = 0;                                                 \
    const char*  _ov_db_file_ = 0;                                                 \
    unsigned int _ov_db_level_ = 0;                                                \
    _ov_db_enter_(func, __FILE__, __LINE__, &_ov_db_func_, &_ov_db_file_, &_ov_db_level_)
#define OV_DBUG_LEAVE _ov_db_return_(__LINE__, _ov_db_func_, _ov_db_file_, _ov_db_level_)
#define OV_DBUG_RETURN(value) \
    do {                      \
        OV_DBUG_LEAVE;        \
        return (value);       \
    } while (0)
#define OV_DBUG_VOID_RETURN \
    do {                    \
        OV_DBUG_LEAVE;      \
        return;             \
    } while (0)
/* OV_DBUG_PRINT("keyword", ("format %d", n)); */
#define OV_DBUG_PRINT(keyword, arglist)       \
    do {                                      \
        if (!_ov_no_db_) {                    \
            _ov_db_pargs_(__LINE__, keyword); \
            _ov_db_doprnt_ arglist;           \
        }                                     \
    } while (0)
#define OV_DBUG_DUMP(keyword, memory, length)                                \
    do {                                                                     \
        if (!_ov_no_db_) _ov_db_dump_(__LINE__, keyword, memory, length);   \
    } while (0)

#endif /* OV_DBUG_H */
