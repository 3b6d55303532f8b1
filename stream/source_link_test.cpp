#include "stream/source_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/hanging_lookup.h"

namespace {

template <typename Condition>
bool wait_until(Condition condition, int limit_ms = 10000) {
  for (int waited = 0; waited < limit_ms; waited += 5) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// A name server that never answers: each login fails at the lookup's deadline with its own
// line in the log and is retried; a stop while a lookup hangs takes no longer than the
// link's other waits.
TEST(SourceLink, ALookupThatNeverAnswersFailsTheLoginAndHoldsNoStop) {
  test_lookup::HangingLookup hanging;
  ServerEndpoint endpoint;
  endpoint.host_lookup = hanging.function();
  endpoint.resolve_timeout_ms = 1000;
  endpoint.configure("hangs.example", 8000, "pw");
  SourceLink link(endpoint);
  testing::internal::CaptureStderr();
  link.start();
  // The retry after the first failure is the second lookup.
  const bool retried = wait_until([&] { return hanging.hosts() == "hangs.example\nhangs.example\n"; });
  auto stopping = std::chrono::steady_clock::now();
  link.stop();
  auto took = std::chrono::steady_clock::now() - stopping;
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(retried) << log;
  EXPECT_NE(log.find("login to hangs.example:8001 failed: name lookup timed out\n"), std::string::npos) << log;
  // Well inside the lookup's deadline: the stop did not wait for the lookup.
  EXPECT_LT(took, std::chrono::milliseconds(endpoint.resolve_timeout_ms / 2));
  EXPECT_EQ(link.state(), SourceLink::State::Closed);
}

}  // namespace
