// Thread: the base of every object that owns one operating-system thread and runs its own
// body (run) on it. Callers use it in this order: construct, start, optionally stop, wait,
// then close or destruction.
//
// Copyable only while not started: a copy takes every field, so copying a started thread
// would give two owners of one handle. The server fills its pool by copying one unstarted
// prototype.
#pragma once

#include <atomic>

#include "platform/thread.h"

class Thread {
 public:
  Thread() = default;
  Thread(const Thread& other);
  Thread& operator=(const Thread& other);

  // Closes the handle if started. It neither stops nor waits for the thread.
  virtual ~Thread();
  // The body that the new thread runs.
  virtual void run() = 0;
  // Creates the thread suspended, records its handle, then lets it run. Reports nothing.
  virtual void start();
  // Records the request and returns at once; ending run is the derived class's business.
  // May be called from any thread.
  virtual void stop();
  // Waits for the thread to end; returns at once when it was never started.
  virtual void wait();
  // Releases the handle; the object is then not started.
  virtual void close();

  // The thread routine: calls run() of the Thread given as argument and returns 0.
  static unsigned thread_entry(void* argument);

  // Set by stop and never cleared; the owning thread polls it.
  std::atomic<bool> stop_requested{false};
  bool started = false;
  platform::ThreadHandle handle = nullptr;
};
