// The helper thread and the hand-over of its answer are the same on both systems; only the
// lookup itself (system_host_lookup, platform/posix and platform/win32) differs.
#include "platform/resolver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/thread.h"

namespace platform {

namespace {

// How often a wait looks at its give-up flag.
constexpr int SLICE_MS = 50;

std::atomic<int> running_lookups{0};

// What a lookup's thread and its waiter share. Whichever lets go last frees it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable answered_event;
  bool answered = false;
  bool found = false;
  in_addr address{};
};

// Takes a place among the running lookups; false when all are taken.
bool take_place() {
  int now = running_lookups.load();
  do {
    if (now >= MOST_LOOKUPS_RUNNING) return false;
  } while (!running_lookups.compare_exchange_weak(now, now + 1));
  return true;
}

// What a helper thread is given: its share of the state, and its own copies of the name
// and the lookup.
struct LookupJob {
  std::shared_ptr<PendingLookup> pending;
  std::string host;
  HostLookup lookup;
};

// The helper thread's body. Its place among the running lookups is given back last, after
// everything the thread holds has been released.
unsigned look_up(void* argument) {
  set_current_thread_name("lookup");
  struct PlaceGivenBack {
    ~PlaceGivenBack() { --running_lookups; }
  } place;
  std::unique_ptr<LookupJob> job(static_cast<LookupJob*>(argument));
  in_addr address{};
  const bool found = job->lookup(job->host, address);
  {
    std::lock_guard<std::mutex> lock(job->pending->mutex);
    job->pending->answered = true;
    job->pending->found = found;
    job->pending->address = address;
  }
  job->pending->answered_event.notify_all();
  return 0;
}

}  // namespace

int lookups_running() { return running_lookups; }

Resolution resolve_ipv4(const std::string& host, int timeout_ms, const std::atomic<bool>& give_up,
                        in_addr& address, const HostLookup& lookup) {
  if (parse_ipv4(host, address)) return Resolution::Resolved;
  if (host.empty() || !lookup) return Resolution::NotFound;
  if (give_up) return Resolution::GaveUp;
  if (!take_place()) return Resolution::TimedOut;

  auto pending = std::make_shared<PendingLookup>();
  // A thread of the platform's own (platform/thread.h), let go at once: nobody waits for it.
  // Detached std::threads of the mingw-w64 run-time (winpthreads) hung later threads under
  // wine when many came and went.
  auto job = std::make_unique<LookupJob>(LookupJob{pending, host, lookup});
  ThreadHandle helper = create_suspended_thread(&look_up, job.get());
  if (!helper) {
    --running_lookups;
    return Resolution::TimedOut;
  }
  job.release();
  resume_thread(helper);
  close_thread(helper);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(pending->mutex);
  while (!pending->answered) {
    if (give_up) return Resolution::GaveUp;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Resolution::TimedOut;
    pending->answered_event.wait_for(
        lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(SLICE_MS)));
  }
  if (!pending->found) return Resolution::NotFound;
  address = pending->address;
  return Resolution::Resolved;
}

}  // namespace platform
