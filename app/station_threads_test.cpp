// The station's shared data under its threads at once, for the sanitizers of the test builds
// (ThreadSanitizer in tools/test-tsan): a driver thread that hands back a capture buffer
// every few milliseconds (the capture callback encodes and sends each), the link's thread
// logging in, failing and retrying, threads that read the status figures as the status page
// does on the connection threads, and a panel thread that tunes, edits the presets and
// points the stream at another server under the station's mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/station.h"
#include "app/status.h"
#include "stream/source_stream.h"
#include "tests/lame_probe.h"
#include "tests/loopback_peer.h"
#include "tests/scripted_wave_in.h"
#include "tests/temp_home.h"

namespace {

TEST(StationThreads, CaptureLoginsStatusReadsAndPanelOperationsAtOnce) {
  lame_probe::Scope probe;
  test_peer::ServerPair first = test_peer::make_server_pair();
  test_peer::ServerPair second = test_peer::make_server_pair();
  ASSERT_TRUE(first.source && second.source);
  const std::uint16_t nobody = test_peer::unused_port();
  test_driver::ScriptedWaveIn driver;
  TempHome home;
  Station station(driver);
  station.home_dir = home.dir();
  {
    std::lock_guard<std::mutex> lock(station.mutex);
    station.apply_server("127.0.0.1", "pw", first.base_port, true);
  }
  driver.run_freely(2);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        StationStatus status = read_status(station);
        if (status.uptime >= 0) ++reads;
      }
    });
  }

  // The panel: a server that answers, one where nothing listens (failed logins and their
  // retries), another that answers; tunings and preset saves all along.
  const std::uint16_t servers[] = {first.base_port, nobody, second.base_port};
  for (int step = 0; step < 60; ++step) {
    {
      std::lock_guard<std::mutex> lock(station.mutex);
      station.tune_fm(87.5 + step * 0.1);
      station.fm_presets.push_back({87.5 + step * 0.1, "preset"});
      station.save_presets();
      if (step % 20 == 0) station.apply_server("127.0.0.1", "pw", servers[step / 20], true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int waited = 0; waited < 5000 && !station.stream->endpoint.connected(); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done = true;
  for (std::thread& reader : readers) reader.join();

  EXPECT_TRUE(station.stream->endpoint.connected());
  EXPECT_GT(read_status(station).buffers_handled, 10u);
  EXPECT_GT(reads, 0u);
  {
    std::lock_guard<std::mutex> lock(station.mutex);
    station.stream->close();
  }
  EXPECT_EQ(read_status(station).link, "closed");
}

}  // namespace
