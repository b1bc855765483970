// Clang's thread-safety attributes under short names; empty for other compilers.
//
// A lock type is a CAPABILITY and its guards are SCOPED_CAPABILITY; a member that a lock
// protects says GUARDED_BY(lock) (PT_GUARDED_BY for what a pointer points at); a method
// that expects a lock held says REQUIRES(lock) or REQUIRES_SHARED(lock), one that takes it
// itself EXCLUDES(lock). The clang build with -Wthread-safety -Werror (scripts/thread-safety)
// checks every use; gcc ignores them.
#pragma once

#if defined(__clang__)
#define ZELVO_TSA(x) __attribute__((x))
#else
#define ZELVO_TSA(x)
#endif

#define CAPABILITY(name) ZELVO_TSA(capability(name))
#define SCOPED_CAPABILITY ZELVO_TSA(scoped_lockable)
#define GUARDED_BY(x) ZELVO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZELVO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZELVO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZELVO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZELVO_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZELVO_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZELVO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZELVO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZELVO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZELVO_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZELVO_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZELVO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELVO_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZELVO_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) ZELVO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZELVO_TSA(no_thread_safety_analysis)
