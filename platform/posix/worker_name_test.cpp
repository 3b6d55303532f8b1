/*
 * Checks, from inside a worker's own thread, the name that the system holds for it.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/worker.h"

namespace {

std::string own_name() {
  // Linux keeps at most 15 bytes and a terminating null.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(WorkerName, TheSystemShowsTheWorkersNameCutToFifteenBytes) {
  const struct {
    std::string given;
    std::string shown;
  } cases[] = {
      {"capture", "capture"},
      {"dest:icecast2:/live", "dest:icecast2:/"},
      {"tuner-retry", "tuner-retry"},
  };
  for (const auto& c : cases) {
    std::string seen;
    platform::Worker worker;
    worker.start(c.given, [&] { seen = own_name(); });
    // The worker's thread writes seen, so it is read only after stop.
    worker.stop();
    EXPECT_EQ(seen, c.shown) << c.given;
  }
}

}  // namespace
