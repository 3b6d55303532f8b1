#include "platform/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/manual_clock.h"

namespace {

using platform::Worker;

// Waits in real time (at most limit) until done() holds.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Worker, APeriodicTickComesEachPeriodOnTheClockAndAfterAWake) {
  test_clock::ManualClock clock;
  std::atomic<int> ticks{0};
  Worker worker;
  worker.start_periodic("ticker", 60000, [&] { ++ticks; });
  ASSERT_TRUE(eventually([&] { return ticks == 1; }));
  for (int expected = 2; expected <= 4; ++expected) {
    // The worker waits a whole period after each tick, and ticks again when it has passed.
    EXPECT_EQ(clock.advance_to_next_wait(), 60000);
    ASSERT_TRUE(eventually([&] { return ticks == expected; }));
  }
  // Half a period, then a wake: the tick comes at once, and the next period starts anew.
  ASSERT_EQ(clock.next_wait_ms(), 60000);
  clock.advance(30000);
  worker.wake();
  ASSERT_TRUE(eventually([&] { return ticks == 5; }));
  EXPECT_EQ(clock.next_wait_ms(), 60000);
  worker.stop();
  EXPECT_FALSE(worker.running());
  EXPECT_EQ(ticks, 5);
}

TEST(Worker, PausesEndOnTheirTimeOnAWakeOrOnTheStop) {
  struct Case {
    const char* what;
    bool whole;          // pause_whole: a wake does not end it
    bool then_stop;      // the owner stops instead of waking
    bool ends_on_wake;   // the pause ended before its time
    bool result;         // what the pause returned
  };
  const Case cases[] = {
      {"a wake ends a pause", false, false, true, true},
      {"a wake leaves a whole pause", true, false, false, true},
      {"a stop ends a pause", false, true, true, false},
      {"a stop ends a whole pause", true, true, true, false},
  };
  for (const Case& c : cases) {
    test_clock::ManualClock clock;
    std::atomic<int> returned{-1};
    Worker worker;
    worker.start("pauser", [&] { returned = (c.whole ? worker.pause_whole(3'600'000) : worker.pause(3'600'000)) ? 1 : 0; });
    ASSERT_EQ(clock.next_wait_ms(), 3'600'000) << c.what;
    if (c.then_stop)
      worker.request_stop();
    else
      worker.wake();
    // A pause that goes on is given a moment to show that it does.
    EXPECT_EQ(eventually([&] { return returned != -1; }, c.ends_on_wake ? std::chrono::seconds(10) : std::chrono::milliseconds(300)),
              c.ends_on_wake)
        << c.what;
    if (!c.ends_on_wake) {
      // Still waiting: the rest of the hour is left.
      EXPECT_EQ(clock.advance_to_next_wait(), 3'600'000) << c.what;
      EXPECT_TRUE(eventually([&] { return returned != -1; })) << c.what;
    }
    EXPECT_EQ(returned, c.result ? 1 : 0) << c.what;
    worker.stop();
  }
}

TEST(Worker, StopsWhenNeverStartedAndStartsAgainAfterAStop) {
  Worker idle;
  idle.stop();
  EXPECT_FALSE(idle.running());

  Worker worker;
  std::atomic<int> runs{0};
  for (int round = 1; round <= 2; ++round) {
    worker.start("again", [&] {
      ++runs;
      while (worker.pause(3'600'000)) {
      }
    });
    EXPECT_TRUE(worker.running());
    // A second start while it runs starts nothing.
    worker.start("again", [&] { ++runs; });
    worker.stop();
    EXPECT_FALSE(worker.running());
    EXPECT_EQ(runs, round);
  }
}

}  // namespace
