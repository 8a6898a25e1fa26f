// Clang's thread-safety annotations, checked by -Wthread-safety in clang builds and empty under
// other compilers. Locks (Monitor, RecursiveMutex) are capabilities, their guards scoped ones;
// a member names the lock that guards it, a function the locks it needs, takes or must not hold.
//
// Where the analysis cannot follow a correct pattern (a lock taken in one function and released
// in another, a wait that releases and retakes it, the locks' own implementation), the function
// says NO_THREAD_SAFETY_ANALYSIS with a one-line reason. Code that cannot carry the attribute (a
// test body that misuses a lock on purpose) sits between NO_THREAD_SAFETY_ANALYSIS_BEGIN and _END.
#pragma once

#if defined(__clang__)
#define SORVAN_THREAD_ANNOTATION(x) __attribute__((x))
#define NO_THREAD_SAFETY_ANALYSIS_BEGIN \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wthread-safety-analysis\"")
#define NO_THREAD_SAFETY_ANALYSIS_END _Pragma("clang diagnostic pop")
#else
#define SORVAN_THREAD_ANNOTATION(x)
#define NO_THREAD_SAFETY_ANALYSIS_BEGIN
#define NO_THREAD_SAFETY_ANALYSIS_END
#endif

#define CAPABILITY(x) SORVAN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SORVAN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SORVAN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SORVAN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) SORVAN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SORVAN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) SORVAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SORVAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SORVAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SORVAN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SORVAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SORVAN_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) SORVAN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS SORVAN_THREAD_ANNOTATION(no_thread_safety_analysis)
