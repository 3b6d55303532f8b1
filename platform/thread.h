// Native threads, an auto-reset event, a semaphore, a millisecond sleep and thread names.
#pragma once

#include <string>

namespace platform {

// An opaque native thread handle; null means none.
using ThreadHandle = void*;
using ThreadRoutine = unsigned (*)(void*);

// Creates a thread that will run routine(argument) but does not let it begin until
// resume_thread is called, so the caller can record the handle before the body runs
// (Windows: _beginthreadex with CREATE_SUSPENDED). Returns null when no thread was created.
ThreadHandle create_suspended_thread(ThreadRoutine routine, void* argument);
void resume_thread(ThreadHandle handle);
// Waits until the thread has ended (WaitForSingleObject with INFINITE). Waiting again on the
// same handle returns at once.
void wait_thread(ThreadHandle handle);
// Releases the handle. A thread that is still running keeps running.
void close_thread(ThreadHandle handle);

// An event that resets itself when a wait returns because it was set (Windows: CreateEventA
// with automatic reset, initially not signalled). Any thread may set it.
class AutoResetEvent {
 public:
  AutoResetEvent();
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void set();
  // Waits at most timeout_ms milliseconds. Returns true when the event was set (and resets
  // it), false on time-out.
  bool wait(unsigned timeout_ms);

 private:
  void* impl_;
};

// A counting semaphore that wakes one waiter per release, and makes no system call when a
// release finds nobody waiting or a wait finds a count (Linux: a POSIX sem_t; Windows:
// CreateSemaphoreA). Any thread may release it; any number may wait.
class Semaphore {
 public:
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds count to the count, waking as many waiters.
  void release(int count = 1);
  // Waits until the count is above 0, then takes one.
  void acquire();

 private:
  void* impl_;
};

// Sleeps for the given number of milliseconds (Windows: Sleep).
void sleep_ms(unsigned milliseconds);

// Gives the calling thread a name that the system shows in its lists of threads (Linux:
// pthread_setname_np, cut to 15 bytes; Windows: SetThreadDescription where the system has it).
// A system that keeps no names keeps this one neither; nothing fails.
void set_current_thread_name(const std::string& name);

}  // namespace platform
