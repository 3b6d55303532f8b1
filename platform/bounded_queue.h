// BoundedQueue<T>: a queue between threads that never makes the putter wait. It holds at most
// `bound` of weight (each item's weight by the queue's weigh function: 1 each for a bound on
// the count, the bytes for a bound on the bytes); a push that does not fit drops the oldest
// items until it does, and an item heavier than the whole bound is dropped itself. Whoever
// pushes hears of each item dropped (to count it), in the order dropped.
//
// A taker waits for an item at most a time on platform::clock() (or a clock it names);
// interrupt ends that wait at once (or the next one, when none is under way), so that a taker
// with other work (a stop, a title to send) need not wait out its time. Every call is safe from any thread; the dropped
// callback runs under the queue's lock and must not call the queue.
//
// An item taken is in the taker's hand until it calls done (or pops again): wait_drained
// lets an owner that stops give the taker a moment to finish what is queued and in hand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/thread.h"

namespace platform {

template <typename T>
class BoundedQueue {
 public:
  using Weigh = std::size_t (*)(const T&);
  static std::size_t one(const T&) { return 1; }

  explicit BoundedQueue(std::size_t bound, Weigh weigh = &BoundedQueue::one) : bound_(bound), weigh_(weigh) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends item, calling dropped(const T&) for each item dropped to make room, or for item
  // itself when it is heavier than the bound. False when item itself was dropped.
  template <typename Dropped>
  bool push(T item, Dropped&& dropped) {
    const std::size_t weight = weigh_(item);
    if (weight > bound_) {
      dropped(static_cast<const T&>(item));
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (!items_.empty() && held_ + weight > bound_) {
        dropped(static_cast<const T&>(items_.front()));
        held_ -= weigh_(items_.front());
        items_.pop_front();
      }
      items_.push_back(std::move(item));
      held_ += weight;
    }
    filled_.set();
    return true;
  }
  bool push(T item) {
    return push(std::move(item), [](const T&) {});
  }

  // Takes the oldest item into out, waiting at most wait_ms on the clock given for one. False
  // when none came in that time, or an interrupt ended the wait.
  bool pop(T& out, std::int64_t wait_ms, Clock& on = clock()) {
    const std::int64_t deadline = on.steady_ms() + std::max<std::int64_t>(wait_ms, 0);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (interrupted_) {
          interrupted_ = false;
          return false;
        }
        if (!items_.empty()) {
          out = std::move(items_.front());
          held_ -= weigh_(out);
          items_.pop_front();
          in_hand_ = true;
          return true;
        }
        if (in_hand_) {
          in_hand_ = false;
          drained_.set();
        }
      }
      // The event may have been set by a push whose item an earlier pop took: the loop looks
      // again until the deadline.
      const std::int64_t left = deadline - on.steady_ms();
      if (left <= 0) return false;
      on.wait(filled_, left);
    }
  }

  // Ends the wait of a pop under way at once, or of the next pop when none is waiting.
  void interrupt() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      interrupted_ = true;
    }
    filled_.set();
  }

  // The taker has finished with the item it took last.
  void done() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_hand_ = false;
    }
    drained_.set();
  }

  // Waits until nothing is queued and nothing is in the taker's hand, at most timeout_ms on
  // the clock given. True when drained. One thread at a time may wait so.
  bool wait_drained(std::int64_t timeout_ms, Clock& on = clock()) {
    const std::int64_t deadline = on.steady_ms() + timeout_ms;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty() && !in_hand_) return true;
      }
      const std::int64_t left = deadline - on.steady_ms();
      if (left <= 0) return false;
      on.wait(drained_, left);
    }
  }

  // Drops every item, calling dropped(const T&) for each. An interrupt not yet taken stays.
  template <typename Dropped>
  void clear(Dropped&& dropped) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const T& item : items_) dropped(item);
    items_.clear();
    held_ = 0;
    drained_.set();
  }
  void clear() {
    clear([](const T&) {});
  }

  // The weight held, and the number of items.
  std::size_t weight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t bound_;
  const Weigh weigh_;
  mutable std::mutex mutex_;  // guards items_, held_, in_hand_ and interrupted_
  AutoResetEvent filled_;
  AutoResetEvent drained_;  // set when the queue may have become empty with nothing in hand
  std::deque<T> items_;
  std::size_t held_ = 0;
  bool in_hand_ = false;
  bool interrupted_ = false;
};

}  // namespace platform
