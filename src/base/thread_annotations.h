#pragma once

// Clang's thread-safety attributes, checked by -Wthread-safety in the clang builds: a member
// names the mutex that guards it, a function the mutexes it needs held or takes. GCC ignores
// them. Use them with base::Mutex (base/mutex.h), which carries the capability that
// std::mutex lacks in libstdc++.
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_);

#if defined(__clang__)
#define ORRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORRA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORRA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) ORRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORRA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORRA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORRA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORRA_THREAD_ANNOTATION(lock_returned(x))
