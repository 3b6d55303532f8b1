// What Windows tells of the process: times and working set always, and no descriptor limit.
// Under wine the private usage and the handle count are 0, which the figures give as unknown.
#include "platform/process_usage.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessUsageWindows, TellsTimesAndWorkingSet) {
  const platform::ProcessUsage usage = platform::process_usage();
  EXPECT_GT(usage.start_time_seconds, 0);
  EXPECT_GE(usage.cpu_seconds, 0);
  EXPECT_GT(usage.resident_bytes, 0);
  EXPECT_EQ(usage.max_fds, -1);
  EXPECT_TRUE(usage.virtual_bytes == -1 || usage.virtual_bytes > 0) << usage.virtual_bytes;
  EXPECT_TRUE(usage.open_fds == -1 || usage.open_fds > 0) << usage.open_fds;
}

}  // namespace
