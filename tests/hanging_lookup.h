// A host lookup for the unit tests that does not answer until the test lets it, as a name
// server that never answers: put in the system's place at the platform seam
// (ServerEndpoint::host_lookup, platform::resolve_ipv4). Header-only; used by the test
// program alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/resolver.h"

namespace test_lookup {

class HangingLookup {
 public:
  HangingLookup() = default;
  HangingLookup(const HangingLookup&) = delete;
  HangingLookup& operator=(const HangingLookup&) = delete;
  // Lets every held lookup go and waits (a few seconds at most) until their threads have
  // ended, so that no test leaves lookups running for the next.
  ~HangingLookup() {
    release();
    wait_until_lookups_end();
  }

  // The lookup: it holds its thread until release, then answers that the name has no
  // address. The state it waits on goes with each copy, so it outlives this object.
  platform::HostLookup function() const {
    std::shared_ptr<Gate> gate = gate_;
    return [gate](const std::string& host, in_addr&) {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->hosts += host + "\n";
      gate->opened.wait(lock, [&] { return gate->open; });
      return false;
    };
  }

  void release() {
    {
      std::lock_guard<std::mutex> lock(gate_->mutex);
      gate_->open = true;
    }
    gate_->opened.notify_all();
  }

  // The host of each call so far, one a line.
  std::string hosts() const {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    return gate_->hosts;
  }

  static bool wait_until_lookups_end() {
    for (int waited = 0; waited < 5000; waited += 5) {
      if (platform::lookups_running() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::string hosts;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace test_lookup
