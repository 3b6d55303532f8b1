/*
 * Provides threads that start suspended, an auto-reset event, a semaphore and sleeping, built on
 * pthreads and POSIX calls. A new thread first waits in thread_main until resume_thread sets a
 * flag, then runs its routine. A handle goes from create_suspended_thread through resume_thread
 * and, if wanted, wait_thread to close_thread, which frees it and so must come last.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// Shared between the handle and the new thread, so either may be released first.
struct ThreadState {
  ThreadRoutine routine = nullptr;
  void* argument = nullptr;
  std::mutex mutex;
  std::condition_variable resumed_cv;
  bool resumed = false;
  pthread_t id{};
  bool joined = false;
};

struct Handle {
  std::shared_ptr<ThreadState> state;
};

void* thread_main(void* raw) {
  // The heap box only carries the reference through pthread_create's void pointer; the new thread
  // moves the reference out and frees the box.
  std::shared_ptr<ThreadState> state(std::move(*static_cast<std::shared_ptr<ThreadState>*>(raw)));
  delete static_cast<std::shared_ptr<ThreadState>*>(raw);
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    // The flag is checked under the lock, so a resume that came before this wait is not lost.
    state->resumed_cv.wait(lock, [&] { return state->resumed; });
  }
  ThreadRoutine routine = state->routine;
  void* argument = state->argument;
  state.reset();
  routine(argument);
  return nullptr;
}

}  // namespace

ThreadHandle create_suspended_thread(ThreadRoutine routine, void* argument) {
  auto handle = new Handle{std::make_shared<ThreadState>()};
  handle->state->routine = routine;
  handle->state->argument = argument;
  auto for_thread = new std::shared_ptr<ThreadState>(handle->state);
  if (pthread_create(&handle->state->id, nullptr, thread_main, for_thread) != 0) {
    // No thread took the box over, so it is freed here along with the handle.
    delete for_thread;
    delete handle;
    return nullptr;
  }
  return handle;
}

void resume_thread(ThreadHandle raw) {
  if (!raw) return;
  ThreadState& state = *static_cast<Handle*>(raw)->state;
  std::lock_guard<std::mutex> lock(state.mutex);
  state.resumed = true;
  state.resumed_cv.notify_one();
}

void wait_thread(ThreadHandle raw) {
  if (!raw) return;
  ThreadState& state = *static_cast<Handle*>(raw)->state;
  // Joining a pthread twice is undefined; the flag makes a later second wait return at once and
  // keeps close_thread from detaching a joined thread.
  if (state.joined) return;
  pthread_join(state.id, nullptr);
  state.joined = true;
}

void close_thread(ThreadHandle raw) {
  if (!raw) return;
  auto handle = static_cast<Handle*>(raw);
  // Like closing a Windows thread handle: a thread still running goes on, detached.
  if (!handle->state->joined) pthread_detach(handle->state->id);
  delete handle;
}

namespace {
struct EventState {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
};
}  // namespace

AutoResetEvent::AutoResetEvent() : impl_(new EventState) {}
AutoResetEvent::~AutoResetEvent() { delete static_cast<EventState*>(impl_); }

void AutoResetEvent::set() {
  auto& e = *static_cast<EventState*>(impl_);
  std::lock_guard<std::mutex> lock(e.mutex);
  e.signalled = true;
  e.cv.notify_one();
}

bool AutoResetEvent::wait(unsigned timeout_ms) {
  auto& e = *static_cast<EventState*>(impl_);
  std::unique_lock<std::mutex> lock(e.mutex);
  if (!e.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return e.signalled; }))
    return false;
  // Clearing under the same lock lets one waiter through per signal; several set calls before a
  // wait still count as one.
  e.signalled = false;
  return true;
}

Semaphore::Semaphore() : impl_(new sem_t) { sem_init(static_cast<sem_t*>(impl_), 0, 0); }

Semaphore::~Semaphore() {
  sem_destroy(static_cast<sem_t*>(impl_));
  delete static_cast<sem_t*>(impl_);
}

void Semaphore::release(int count) {
  for (int i = 0; i < count; ++i) sem_post(static_cast<sem_t*>(impl_));
}

void Semaphore::acquire() {
  while (sem_wait(static_cast<sem_t*>(impl_)) != 0 && errno == EINTR) {
  }
}

void sleep_ms(unsigned milliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes the remainder back into
  // ts, so the loop sleeps only what is left.
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void set_current_thread_name(const std::string& name) {
  // The kernel keeps 15 bytes and the terminator; a longer name is refused whole.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace platform
