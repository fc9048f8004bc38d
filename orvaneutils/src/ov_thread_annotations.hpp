// Thread-safety annotations for clang's -Wthread-safety analysis, empty on other
// compilers.  Mutexes are capabilities (OV_CAPABILITY), scoped locks take and release
// them (OV_SCOPED_CAPABILITY with OV_ACQUIRE / OV_RELEASE), members name the mutex that
// guards them (OV_GUARDED_BY) and functions the mutexes they need held (OV_REQUIRES) or
// must not hold (OV_EXCLUDES).  Macros only; no code.
#ifndef OV_THREAD_ANNOTATIONS_HPP
#define OV_THREAD_ANNOTATIONS_HPP

#if defined(__clang__)
#define OV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OV_THREAD_ANNOTATION(x)
#endif

#define OV_CAPABILITY(name)        OV_THREAD_ANNOTATION(capability(name))
#define OV_SCOPED_CAPABILITY       OV_THREAD_ANNOTATION(scoped_lockable)
#define OV_GUARDED_BY(m)           OV_THREAD_ANNOTATION(guarded_by(m))
#define OV_PT_GUARDED_BY(m)        OV_THREAD_ANNOTATION(pt_guarded_by(m))
#define OV_ACQUIRED_AFTER(...)     OV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define OV_ACQUIRED_BEFORE(...)    OV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define OV_REQUIRES(...)           OV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OV_ACQUIRE(...)            OV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OV_RELEASE(...)            OV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OV_TRY_ACQUIRE(...)        OV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OV_EXCLUDES(...)           OV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OV_ASSERT_CAPABILITY(m)    OV_THREAD_ANNOTATION(assert_capability(m))
#define OV_RETURN_CAPABILITY(m)    OV_THREAD_ANNOTATION(lock_returned(m))
// For the few functions whose locking the analysis cannot follow; say why next to it.
#define OV_NO_THREAD_SAFETY_ANALYSIS OV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif // OV_THREAD_ANNOTATIONS_HPP
