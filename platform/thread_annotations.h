// Clang's thread-safety annotations, so that the compiler checks which mutex guards what
// (clang -Wthread-safety; other compilers see nothing), and the mutex and scoped lock that
// carry them: the standard library's own are not annotated here.
//
//   platform::Mutex mutex;
//   int count GUARDED_BY(mutex);
//   void bump() REQUIRES(mutex);      // the caller holds mutex
//   void stop() EXCLUDES(mutex);      // the caller must not hold it: stop takes it
//   { platform::MutexLock lock(mutex); ++count; }
#pragma once

#include <mutex>

#if defined(__clang__)
#define VELVARONIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELVARONIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELVARONIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELVARONIX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELVARONIX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELVARONIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VELVARONIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELVARONIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELVARONIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELVARONIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELVARONIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VELVARONIX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// A std::mutex that the analysis knows as one. It is Lockable, so std::unique_lock (for a
// condition variable) takes it too; the analysis then does not follow that lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::lock_guard does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace platform
