// The process figures on the system they were built for (the Windows build under wine):
// plausible, and moving the way the process makes it move. Which of them a system must know
// is the business of each system's own test beside its half.
#include "platform/process_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "tests/temp_home.h"

namespace {

TEST(ProcessUsage, StartTimeAndCpuTime) {
  const platform::ProcessUsage before = platform::process_usage();
  const double now = static_cast<double>(std::time(nullptr));
  // This test program started a little while ago, not in the future.
  EXPECT_LE(before.start_time_seconds, now + 1);
  EXPECT_GT(before.start_time_seconds, now - 3600);
  ASSERT_GE(before.cpu_seconds, 0);

  // Work on the CPU shows as CPU time, about as much as was spent.
  const auto start = std::chrono::steady_clock::now();
  volatile std::uint64_t sum = 0;
  platform::ProcessUsage after = before;
  while (after.cpu_seconds < before.cpu_seconds + 0.3 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    for (int i = 0; i < 1000000; ++i) sum = sum + static_cast<std::uint64_t>(i);
    after = platform::process_usage();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(after.cpu_seconds, before.cpu_seconds + 0.3);
  EXPECT_LE(after.cpu_seconds - before.cpu_seconds, wall + 0.5);  // one thread busy
  EXPECT_EQ(after.start_time_seconds, before.start_time_seconds);
}

TEST(ProcessUsage, MemoryFollowsWhatIsTouched) {
  const platform::ProcessUsage before = platform::process_usage();
  ASSERT_GT(before.resident_bytes, 1 << 20);

  constexpr std::size_t SIZE = 64 << 20;
  std::unique_ptr<char[]> block(new char[SIZE]);
  for (std::size_t at = 0; at < SIZE; at += 4096) block[at] = static_cast<char>(at);
  const platform::ProcessUsage after = platform::process_usage();
  EXPECT_GT(after.resident_bytes, before.resident_bytes + (32 << 20));
  if (before.virtual_bytes >= 0) {
    EXPECT_GT(before.virtual_bytes, 1 << 20);
    EXPECT_GT(after.virtual_bytes, before.virtual_bytes + (32 << 20));
  }
  EXPECT_EQ(block[4096], static_cast<char>(4096));
}

TEST(ProcessUsage, OpenFilesAreCounted) {
  TempHome home;
  const platform::ProcessUsage before = platform::process_usage();
  if (before.open_fds < 0) GTEST_SKIP() << "the system counts no descriptors";
  ASSERT_GT(before.open_fds, 0);
  std::vector<std::FILE*> files;
  for (int i = 0; i < 8; ++i) files.push_back(std::fopen(home.settings_file("f" + std::to_string(i)).c_str(), "wb"));
  const platform::ProcessUsage open = platform::process_usage();
  for (std::FILE* file : files) {
    ASSERT_TRUE(file);
    std::fclose(file);
  }
  const platform::ProcessUsage closed = platform::process_usage();
  EXPECT_GE(open.open_fds, before.open_fds + 8);
  EXPECT_LE(closed.open_fds, open.open_fds - 8);
  if (open.max_fds >= 0) {
    EXPECT_GT(open.max_fds, open.open_fds);  // Linux's limit; Windows has none
  }
}

}  // namespace
