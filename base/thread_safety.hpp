#pragma once
// Clang's thread-safety attributes, so that which lock guards which state is written where
// the state is declared and checked by the compiler (scripts/check-threads builds with
// -Wthread-safety). Other compilers, GCC among them, see nothing.
//
// The locks themselves are base::Mutex and base::MutexLock (base/mutex.hpp); std::mutex
// of libstdc++ carries no attributes, so the analysis cannot see it being held.

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define BRIMLET_THREAD_ATTRIBUTE(x) __attribute__((x))
#endif
#endif
#ifndef BRIMLET_THREAD_ATTRIBUTE
#define BRIMLET_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock ("mutex").
#define BRIMLET_CAPABILITY(name) BRIMLET_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define BRIMLET_SCOPED_CAPABILITY BRIMLET_THREAD_ATTRIBUTE(scoped_lockable)
// A member or variable read and written only while the lock is held.
#define BRIMLET_GUARDED_BY(lock) BRIMLET_THREAD_ATTRIBUTE(guarded_by(lock))
// A function called with the lock held.
#define BRIMLET_REQUIRES(...) BRIMLET_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function called without the lock, because it takes the lock itself.
#define BRIMLET_EXCLUDES(...) BRIMLET_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes, or lets go of, the lock (or, without arguments, `this`).
#define BRIMLET_ACQUIRE(...) BRIMLET_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define BRIMLET_RELEASE(...) BRIMLET_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
