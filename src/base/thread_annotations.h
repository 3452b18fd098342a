// Clang's thread-safety attributes, so the lock rules of a class stand beside
// its fields and a Clang build with -Wthread-safety can check them. GCC has no
// such analysis: there every macro expands to nothing.
#pragma once

#if defined(__clang__)
#define PELLINOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELLINOR_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex class); SCOPED_CAPABILITY marks a guard type
// that holds one for its lifetime.
#define CAPABILITY(name) PELLINOR_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY PELLINOR_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only with the lock held; PT_GUARDED_BY: the
// data the pointer field points to.
#define GUARDED_BY(x) PELLINOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PELLINOR_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken after (or before) the ones named.
#define ACQUIRED_AFTER(...) PELLINOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) PELLINOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller holds the locks (exclusively or shared) on entry and on return.
#define REQUIRES(...) PELLINOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PELLINOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes (or releases) the locks and returns with them held (or free).
#define ACQUIRE(...) PELLINOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PELLINOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PELLINOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PELLINOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELLINOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) PELLINOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Tells the analysis the lock is held here (a check that does not lock).
#define ASSERT_CAPABILITY(x) PELLINOR_THREAD_ANNOTATION(assert_capability(x))

// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) PELLINOR_THREAD_ANNOTATION(lock_returned(x))

// For code the analysis cannot follow (a lock taken through a callback).
#define NO_THREAD_SAFETY_ANALYSIS PELLINOR_THREAD_ANNOTATION(no_thread_safety_analysis)
