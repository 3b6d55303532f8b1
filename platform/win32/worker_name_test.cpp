/*
 * Runs a worker under three names, each time reading the thread's description from inside its
 * body, and expects the name back uncut.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/worker.h"

namespace {

// The calling thread's description as the system keeps it; empty when the system keeps none.
std::wstring own_description() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time, so the test still loads where the system has no such function.
  auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetThreadDescription")));
  if (!get_description) return {};
  PWSTR text = nullptr;
  if (FAILED(get_description(GetCurrentThread(), &text)) || !text) return {};
  std::wstring description(text);
  // The system allocated the text for the caller, so it is freed once copied.
  LocalFree(text);
  return description;
}

TEST(WorkerName, TheSystemKeepsTheWorkersWholeName) {
  if (!GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetThreadDescription"))
    GTEST_SKIP() << "this system keeps no thread descriptions";
  for (const std::string name : {"capture", "dest:icecast2:/live", "tuner-retry"}) {
    std::wstring seen;
    platform::Worker worker;
    worker.start(name, [&] { seen = own_description(); });
    // Joins the thread, so the body has written seen before the comparison reads it.
    worker.stop();
    EXPECT_EQ(seen, std::wstring(name.begin(), name.end())) << name;
  }
}

}  // namespace
