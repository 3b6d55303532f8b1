#include "webserver/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/thread.h"

namespace {

// What a thread's body saw, kept outside the thread object so the object stays copyable.
struct Seen {
  std::atomic<platform::ThreadHandle> handle{nullptr};
  std::atomic<bool> ran{false};
};

// Records what its body saw, and runs until told to stop.
class ProbeThread : public Thread {
 public:
  explicit ProbeThread(Seen* s) : seen(s) {}
  void run() override {
    seen->handle = handle;
    seen->ran = true;
    while (!stop_requested) platform::sleep_ms(1);
  }
  Seen* seen;
};

TEST(Thread, NeverStartedWaitAndCloseReturnAtOnce) {
  Seen seen;
  ProbeThread thread(&seen);
  thread.wait();
  thread.close();
  EXPECT_FALSE(thread.started);
  EXPECT_EQ(thread.handle, nullptr);
  EXPECT_FALSE(seen.ran);
}

TEST(Thread, HandleIsRecordedBeforeTheBodyRuns) {
  Seen seen;
  ProbeThread thread(&seen);
  thread.start();
  ASSERT_TRUE(thread.started);
  thread.stop();
  thread.wait();
  EXPECT_TRUE(seen.ran);
  EXPECT_NE(seen.handle.load(), nullptr);
  EXPECT_EQ(seen.handle.load(), thread.handle);
  thread.close();
  EXPECT_FALSE(thread.started);
  EXPECT_EQ(thread.handle, nullptr);
  thread.wait();  // after close: nothing to wait for
}

TEST(Thread, StopOnlyRecordsTheRequestAndIsNeverCleared) {
  Seen seen;
  ProbeThread thread(&seen);
  thread.stop();
  EXPECT_TRUE(thread.stop_requested);
  thread.start();  // a thread asked to stop before it starts ends at once
  thread.wait();
  EXPECT_TRUE(seen.ran);
  EXPECT_TRUE(thread.stop_requested);
  thread.close();
}

TEST(Thread, UnstartedCopiesAreIndependentPoolMembers) {
  Seen prototype_seen;
  Seen seen[3];
  ProbeThread prototype(&prototype_seen);
  std::vector<ProbeThread> pool(3, prototype);
  for (int i = 0; i < 3; ++i) pool[i].seen = &seen[i];
  for (auto& t : pool) t.start();
  for (auto& t : pool) t.stop();
  for (auto& t : pool) t.wait();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(seen[i].ran);
    EXPECT_EQ(seen[i].handle.load(), pool[i].handle);
    pool[i].close();
  }
  EXPECT_NE(seen[0].handle.load(), seen[1].handle.load());
  EXPECT_FALSE(prototype.started);
  EXPECT_FALSE(prototype_seen.ran);
}

TEST(Thread, DestroyingAStartedThreadLeavesItRunning) {
  static std::atomic<bool> began{false};
  static std::atomic<bool> release{false};
  static std::atomic<bool> finished{false};
  struct Lingering : Thread {
    void run() override {
      began = true;
      while (!release) platform::sleep_ms(1);
      finished = true;
    }
  };
  {
    auto* thread = new Lingering;
    thread->start();
    while (!began) platform::sleep_ms(1);
    // The object goes while its thread runs on; the body touches no member from here on.
    delete thread;
  }
  EXPECT_FALSE(finished);
  release = true;
  for (int i = 0; i < 2000 && !finished; ++i) platform::sleep_ms(1);
  EXPECT_TRUE(finished);
}

TEST(AutoResetEvent, SetWakesOneWaitAndResets) {
  platform::AutoResetEvent event;
  EXPECT_FALSE(event.wait(10));
  event.set();
  EXPECT_TRUE(event.wait(1000));
  EXPECT_FALSE(event.wait(10));  // reset by the wait that saw it
}

}  // namespace
