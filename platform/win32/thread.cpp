/*
 * Wraps Win32 threads, events and semaphores behind opaque pointers. A thread is created
 * suspended, so its routine runs only after resume_thread; wait_thread before that would block
 * forever. Closing the handle neither stops nor waits for the thread, so wait first where its end
 * matters.
 */
#include "platform/thread.h"

#include <process.h>
#include <windows.h>

#include <string>

namespace platform {

ThreadHandle create_suspended_thread(ThreadRoutine routine, void* argument) {
  // _beginthreadex gives 0 on failure, which becomes the null handle that resume, wait and close
  // ignore.
  uintptr_t handle = _beginthreadex(nullptr, 0, routine, argument, CREATE_SUSPENDED, nullptr);
  return reinterpret_cast<ThreadHandle>(handle);
}

void resume_thread(ThreadHandle handle) {
  if (handle) ResumeThread(static_cast<HANDLE>(handle));
}

void wait_thread(ThreadHandle handle) {
  if (handle) WaitForSingleObject(static_cast<HANDLE>(handle), INFINITE);
}

void close_thread(ThreadHandle handle) {
  if (handle) CloseHandle(static_cast<HANDLE>(handle));
}

// Starts unsignalled; a set with no waiter is kept for one later wait, and two sets before it
// still release only one.
AutoResetEvent::AutoResetEvent() : impl_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
AutoResetEvent::~AutoResetEvent() {
  if (impl_) CloseHandle(static_cast<HANDLE>(impl_));
}

void AutoResetEvent::set() { SetEvent(static_cast<HANDLE>(impl_)); }

bool AutoResetEvent::wait(unsigned timeout_ms) {
  // A failed wait gives false, just as a timeout does.
  return WaitForSingleObject(static_cast<HANDLE>(impl_), timeout_ms) == WAIT_OBJECT_0;
}

Semaphore::Semaphore() : impl_(CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr)) {}

Semaphore::~Semaphore() {
  if (impl_) CloseHandle(static_cast<HANDLE>(impl_));
}

// release(3) lets three acquires through; a count that is not positive, or would pass the maximum,
// adds nothing.
void Semaphore::release(int count) { ReleaseSemaphore(static_cast<HANDLE>(impl_), count, nullptr); }

void Semaphore::acquire() { WaitForSingleObject(static_cast<HANDLE>(impl_), INFINITE); }

void sleep_ms(unsigned milliseconds) { Sleep(milliseconds); }

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription came with Windows 10 1607: looked up, so that older systems start.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (!kernel) return;
  auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (!set_description) return;
  // The names are ASCII; each byte is one UTF-16 unit.
  std::wstring wide(name.begin(), name.end());
  // GetCurrentThread gives a pseudo-handle, which needs no closing.
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace platform
