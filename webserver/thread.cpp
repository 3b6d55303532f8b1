#include "webserver/thread.h"

Thread::Thread(const Thread& other)
    : stop_requested(other.stop_requested.load()), started(other.started), handle(other.handle) {}

Thread& Thread::operator=(const Thread& other) {
  stop_requested = other.stop_requested.load();
  started = other.started;
  handle = other.handle;
  return *this;
}

Thread::~Thread() {
  if (started) {
    platform::close_thread(handle);
    handle = nullptr;
  }
  started = false;
}

void Thread::start() {
  handle = platform::create_suspended_thread(&Thread::thread_entry, this);
  // A thread that could not be created leaves the object not started, so wait and close
  // have nothing to act on.
  if (!handle) return;
  platform::resume_thread(handle);
  started = true;
}

void Thread::stop() { stop_requested = true; }

void Thread::wait() {
  if (started) platform::wait_thread(handle);
}

void Thread::close() {
  if (started) {
    platform::close_thread(handle);
    handle = nullptr;
  }
  started = false;
}

unsigned Thread::thread_entry(void* argument) {
  static_cast<Thread*>(argument)->run();
  return 0;
}
