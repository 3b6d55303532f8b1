// What Linux must tell of the process: every figure, from /proc and the descriptor limit.
#include "platform/process_usage.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

TEST(ProcessUsageLinux, TellsEveryFigure) {
  const platform::ProcessUsage usage = platform::process_usage();
  EXPECT_GT(usage.start_time_seconds, 0);
  EXPECT_GE(usage.cpu_seconds, 0);
  EXPECT_GT(usage.resident_bytes, 0);
  EXPECT_GE(usage.virtual_bytes, usage.resident_bytes);
  EXPECT_GE(usage.open_fds, 3);  // standard input, output and error at least
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(usage.max_fds, limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<std::int64_t>(limit.rlim_cur));
}

}  // namespace
