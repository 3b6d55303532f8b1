// A workload for the sanitizers of the test builds (ThreadSanitizer in tools/test-tsan,
// AddressSanitizer in tools/test): the station's shared data under its threads at once. A
// driver thread hands back a capture buffer every few milliseconds (the capture callback
// encodes and sends each), the link's thread logs in, fails and retries, threads read the
// status figures as the status page does on the connection threads (from the snapshots
// that the operations publish), and a panel thread inserts presets, tunes and points the
// stream at another server under the station's mutex.
// Besides what the sanitizers find, the readers check what a missing lock or a torn copy
// would show: a tuning without the preset that was stored with it, a server the panel never
// set, a count that goes back, a link state without a name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/station.h"
#include "app/status.h"
#include "stream/source_stream.h"
#include "tests/lame_probe.h"
#include "tests/loopback_peer.h"
#include "tests/station_fixture.h"

namespace {

TEST(StationThreads, CaptureLoginsStatusReadsAndPanelOperationsAtOnce) {
  lame_probe::Scope probe;
  test_peer::ServerPair first = test_peer::make_server_pair();
  test_peer::ServerPair second = test_peer::make_server_pair();
  ASSERT_TRUE(first.source && second.source);
  const std::uint16_t nobody = test_peer::unused_port();
  test_station::ScriptedStation s;
  Station& station = s.station;
  ASSERT_TRUE(s.open_tuner());
  {
    platform::MutexLock lock(station.mutex);
    station.apply_server("127.0.0.1", "pw", first.base_port, true);
  }
  s.driver.run_freely(2);

  const std::uint16_t servers[] = {first.base_port, nobody, second.base_port};
  const std::vector<std::string> link_states = {"closed", "connecting", "connected", "retrying", "refused"};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> inconsistent{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      std::uint64_t handled = 0;
      while (!done) {
        const StationStatus status = read_status(station);
        // Each tuning is made together with a preset of its frequency.
        const bool tuning_whole = status.band == Band::None || (status.band == Band::FM && status.description == "preset");
        const bool server_set = status.server_address == "127.0.0.1" &&
                                std::find(std::begin(servers), std::end(servers), status.server_port) != std::end(servers);
        const bool counting_on = status.buffers_handled >= handled;
        const bool link_named = std::find(link_states.begin(), link_states.end(), status.link) != link_states.end();
        if (!tuning_whole || !server_set || !counting_on || !link_named) ++inconsistent;
        handled = status.buffers_handled;
        ++reads;
      }
    });
  }

  // The panel: a server that answers, one where nothing listens (failed logins and their
  // retries), another that answers; tunings and preset saves all along.
  for (int step = 0; step < 60; ++step) {
    {
      platform::MutexLock lock(station.mutex);
      // The preset first: the readers see each change as it is made, and every tuning they
      // see has its preset already.
      const Tuning tuning = {Band::FM, 87.5 + step * 0.1};
      station.insert_preset(tuning, "preset");
      station.tune(tuning);
      if (step % 20 == 0) station.apply_server("127.0.0.1", "pw", servers[step / 20], true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto logged_in = [&] { return station.stream->server_destination().state() == Destination::State::Connected; };
  for (int waited = 0; waited < 5000 && !logged_in(); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done = true;
  for (std::thread& reader : readers) reader.join();

  EXPECT_TRUE(station.stream->endpoint.connected());
  EXPECT_GT(read_status(station).buffers_handled, 10u);
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(inconsistent, 0u) << "of " << reads << " status reads";
  EXPECT_EQ(read_presets(s.home.dir()).fm.size(), 60u);
  {
    platform::MutexLock lock(station.mutex);
    station.stream->close();
  }
  EXPECT_EQ(read_status(station).link, "closed");
}

}  // namespace
