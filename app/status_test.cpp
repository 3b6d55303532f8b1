#include "app/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/station.h"
#include "stream/source_stream.h"
#include "tests/lame_probe.h"
#include "tests/loopback_peer.h"
#include "tests/manual_clock.h"
#include "tests/station_fixture.h"

namespace {

// The figures follow the station: its tuning and server, the link's state and the stream's
// counts and level; the password is not among them.
TEST(StationStatus, CopiesTheTuningTheServerAndTheStreamFigures) {
  lame_probe::Scope probe;
  test_peer::ServerPair server = test_peer::make_server_pair();
  ASSERT_TRUE(server.source);
  test_station::ScriptedStation s;
  Station& station = s.station;
  test_driver::ScriptedWaveIn& driver = s.driver;
  s.load_presets({}, {{80.7, "B3"}});
  ASSERT_TRUE(s.open_tuner());
  StationStatus before = read_status(station);
  EXPECT_EQ(before.link, "closed");
  EXPECT_FALSE(before.capturing);
  EXPECT_EQ(before.band, Band::None);
  EXPECT_EQ(before.peak_dbfs, -120);

  {
    platform::MutexLock lock(station.mutex);
    station.tune({Band::FM, 80.7});
    station.apply_server("127.0.0.1", "secret", server.base_port, true);
  }
  auto logged_in = [&] { return station.stream->server_destination().state() == Destination::State::Connected; };
  // A login under wine can take seconds; the buffers are handed back only once it is in, so
  // that none of them counts as dropped.
  for (int i = 0; i < 10000 && !logged_in(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(logged_in());
  // Four full buffers are more than a second; the driver fills them with a pattern whose
  // highest sample is worked out here.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(driver.return_oldest());
  // The destination's thread sends what the callback queued.
  for (int i = 0; i < 10000 && station.stream->endpoint.bytes_sent() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  int highest = 0;
  for (DWORD i = 0; i + 1 < CAPTURE_BUFFER_SIZE; i += 2) {
    auto low = static_cast<unsigned char>((i * 37) >> 3), high = static_cast<unsigned char>(((i + 1) * 37) >> 3);
    int sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    highest = std::max(highest, sample < 0 ? -sample : sample);
  }

  StationStatus status = read_status(station);
  EXPECT_EQ(status.version, VELVARONIX_VERSION);
  EXPECT_TRUE(status.capturing);
  EXPECT_EQ(status.link, "connected");
  EXPECT_EQ(status.server_address, "127.0.0.1");
  EXPECT_EQ(status.server_port, server.base_port);
  EXPECT_EQ(status.band, Band::FM);
  EXPECT_EQ(status.frequency, 80.7);
  EXPECT_EQ(status.description, "B3");
  EXPECT_EQ(status.buffers_handled, 4u);
  EXPECT_EQ(status.buffers_unsent, 0u);
  EXPECT_GT(status.bytes_sent, 0u);
  ASSERT_EQ(status.destinations.size(), 1u);
  // The server as the operator typed it, its base port (the source port is the log's detail).
  EXPECT_EQ(status.destinations[0].where, "127.0.0.1:" + std::to_string(server.base_port));
  EXPECT_EQ(status.destinations[0].state, Destination::State::Connected);
  EXPECT_NEAR(status.peak_dbfs, 20 * std::log10(highest / 32768.0), 0.001);

  std::thread returner([&] {
    while (station.stream->state != SourceStream::Stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (driver.return_oldest()) {
    }
  });
  station.stream->close();
  returner.join();
  EXPECT_EQ(read_status(station).link, "closed");
}

// The uptime counts from the station's making on the station's clock, in whole seconds.
TEST(StationStatus, UptimeCountsOnTheStationsClock) {
  test_clock::ManualClock clock;
  test_station::ScriptedStation s;
  EXPECT_EQ(read_status(s.station).uptime, 0);
  clock.advance(999);
  EXPECT_EQ(read_status(s.station).uptime, 0);
  clock.advance((25 * 3600 + 61) * 1000);
  EXPECT_EQ(read_status(s.station).uptime, 90061);
}

}  // namespace
