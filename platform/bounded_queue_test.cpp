#include "platform/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/manual_clock.h"

namespace {

using platform::BoundedQueue;

std::size_t length(const std::string& text) { return text.size(); }

// Pushes each word, and gives what was dropped on the way and what is left in order.
struct Outcome {
  std::vector<std::string> dropped;
  std::vector<std::string> left;
};
Outcome push_all(BoundedQueue<std::string>& queue, const std::vector<std::string>& words) {
  Outcome out;
  for (const std::string& word : words) queue.push(word, [&](const std::string& gone) { out.dropped.push_back(gone); });
  std::string item;
  while (queue.pop(item, 0)) out.left.push_back(item);
  return out;
}

TEST(BoundedQueue, AFullQueueDropsItsOldestAndAnItemHeavierThanTheBoundItself) {
  struct Case {
    const char* what;
    std::size_t bound;
    bool by_length;
    std::vector<std::string> pushed;
    std::vector<std::string> dropped;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"a count: room for all", 3, false, {"a", "b", "c"}, {}, {"a", "b", "c"}},
      {"a count: the oldest go first", 2, false, {"a", "b", "c", "d"}, {"a", "b"}, {"c", "d"}},
      {"a count of none keeps nothing", 0, false, {"a"}, {"a"}, {}},
      {"bytes: as many old as make room", 6, true, {"ab", "cd", "ef", "ghij"}, {"ab", "cd"}, {"ef", "ghij"}},
      {"bytes: exactly full keeps all", 6, true, {"abc", "def"}, {}, {"abc", "def"}},
      {"bytes: too large for the whole is dropped itself", 4, true, {"ab", "abcdefg", "cd"}, {"abcdefg"}, {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    BoundedQueue<std::string> queue(c.bound, c.by_length ? &length : &BoundedQueue<std::string>::one);
    const Outcome out = push_all(queue, c.pushed);
    EXPECT_EQ(out.dropped, c.dropped) << c.what;
    EXPECT_EQ(out.left, c.left) << c.what;
    EXPECT_EQ(queue.weight(), 0u) << c.what;
  }
}

TEST(BoundedQueue, APopWaitsOnTheClockForAPushAndAnInterruptEndsItAtOnce) {
  test_clock::ManualClock clock;
  BoundedQueue<int> queue(10);
  std::atomic<int> result{-1};
  int taken = 0;
  // Nothing comes: the wait ends when its time has passed on the clock, not before.
  std::thread nothing([&] { result = queue.pop(taken, 60000) ? 1 : 0; });
  EXPECT_EQ(clock.next_wait_ms(), 60000);
  EXPECT_EQ(result, -1);
  clock.advance(60000);
  nothing.join();
  EXPECT_EQ(result, 0);

  // A push ends the wait with its item.
  std::thread pushed([&] { result = queue.pop(taken, 60000) ? 1 : 0; });
  ASSERT_EQ(clock.next_wait_ms(), 60000);
  queue.push(7);
  pushed.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(taken, 7);

  // An interrupt ends a wait under way, and one given beforehand ends the next pop at once,
  // even with an item queued (which the pop after it takes). A clear keeps it.
  std::thread interrupted([&] { result = queue.pop(taken, 60000) ? 1 : 0; });
  ASSERT_EQ(clock.next_wait_ms(), 60000);
  queue.interrupt();
  interrupted.join();
  EXPECT_EQ(result, 0);
  queue.interrupt();
  queue.clear();
  queue.push(8);
  EXPECT_FALSE(queue.pop(taken, 60000));
  EXPECT_TRUE(queue.pop(taken, 0));
  EXPECT_EQ(taken, 8);
}

TEST(BoundedQueue, DrainedOnlyOnceNothingIsQueuedOrInTheTakersHand) {
  test_clock::ManualClock clock;
  BoundedQueue<int> queue(10);
  EXPECT_TRUE(queue.wait_drained(0));
  queue.push(1);
  queue.push(2);
  // Queued: the drain runs out of time.
  std::atomic<int> drained{-1};
  std::thread drainer([&] { drained = queue.wait_drained(1000) ? 1 : 0; });
  ASSERT_EQ(clock.advance_to_next_wait(), 1000);
  drainer.join();
  EXPECT_EQ(drained, 0);

  // Taken, both: the last one is still in hand until done.
  int item = 0;
  ASSERT_TRUE(queue.pop(item, 0));
  ASSERT_TRUE(queue.pop(item, 0));
  EXPECT_EQ(queue.size(), 0u);
  drained = -1;
  std::thread waiting([&] { drained = queue.wait_drained(60000) ? 1 : 0; });
  ASSERT_EQ(clock.next_wait_ms(), 60000);
  EXPECT_EQ(drained, -1);
  queue.done();
  waiting.join();
  EXPECT_EQ(drained, 1);

  // A clear of what is queued drains it too.
  queue.push(3);
  drained = -1;
  std::thread cleared([&] { drained = queue.wait_drained(60000) ? 1 : 0; });
  ASSERT_EQ(clock.next_wait_ms(), 60000);
  std::size_t dropped = 0;
  queue.clear([&](const int&) { ++dropped; });
  cleared.join();
  EXPECT_EQ(drained, 1);
  EXPECT_EQ(dropped, 1u);
}

}  // namespace
