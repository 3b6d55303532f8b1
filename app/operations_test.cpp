#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/settings.h"
#include "app/station.h"
#include "stream/source_stream.h"
#include "tests/loopback_peer.h"
#include "tests/scripted_wave_in.h"
#include "tests/temp_home.h"

namespace {

TEST(StationOperations, TuningSetsBandAndFrequencyAsGiven) {
  Station station;
  station.tune_am(594.9);  // the radio is closed: nothing is sent, nothing is reopened
  EXPECT_EQ(station.band, Band::AM);
  EXPECT_EQ(station.frequency, 594.9);
  station.tune_fm(80.1);
  EXPECT_EQ(station.band, Band::FM);
  EXPECT_EQ(station.frequency, 80.1);
  EXPECT_FALSE(station.radio.is_open());
}

TEST(StationOperations, CurrentPresetDescription) {
  const std::vector<Preset> am = {{531, "Low"}, {594, "HR Info"}};
  const std::vector<Preset> fm = {{80.7, "First"}, {80.7, "Second"}, {90, "Ninety"}};
  const struct {
    Band band;
    double frequency;
    const char* description;
  } cases[] = {
      {Band::AM, 594, "HR Info"},   {Band::AM, 594.9, ""},  // AM presets are whole numbers
      {Band::FM, 80.7, "First"},    {Band::FM, 90, "Ninety"},
      {Band::FM, 594, ""},          {Band::AM, 80.7, ""},
      {Band::None, 594, ""},        {Band::None, 0, ""},
  };
  for (const auto& c : cases) {
    Station station;
    station.am_presets = am;
    station.fm_presets = fm;
    station.band = c.band;
    station.frequency = c.frequency;
    EXPECT_EQ(station.current_preset_description(), c.description)
        << static_cast<int>(c.band) << " " << c.frequency;
  }
}

TEST(StationOperations, PresetOrderIsAscendingFrequency) {
  TempHome home;
  home.write("presets", "FM\t90.00\tc\nFM\t80.70\ta\nFM\t85.10\tb\nFM\t85.10\tb2\n");
  Station station;
  station.home_dir = home.dir();
  station.fm_presets = read_presets(home.dir()).fm;
  sort_presets(station.fm_presets);
  station.save_presets();
  EXPECT_EQ(home.read("presets"), "FM\t80.70\ta\nFM\t85.10\tb\nFM\t85.10\tb2\nFM\t90.00\tc\n");

  // A frequency that is not a number cannot break the sort; it goes last.
  std::vector<Preset> odd = {{std::nan(""), "nan"}, {2, "two"}, {1, "one"}, {std::nan(""), "x"}};
  sort_presets(odd);
  EXPECT_EQ(odd[0].description, "one");
  EXPECT_EQ(odd[1].description, "two");
  EXPECT_TRUE(std::isnan(odd[2].frequency));
  EXPECT_TRUE(std::isnan(odd[3].frequency));
}

TEST(StationOperations, ApplyServerCleansStoresAndWrites) {
  TempHome home;
  Station station;
  station.home_dir = home.dir();
  station.apply_server(std::string("host\tname\r\n", 12) + std::string(1, '\0') + "x",
                       std::string("pass\nAUTH", 9), -1, false);
  EXPECT_EQ(station.server_address, "host name    x");
  EXPECT_EQ(station.server_password, "pass AUTH");
  EXPECT_EQ(station.server_port, 4294967295u);
  EXPECT_EQ(home.read("scserver"), "host name    x\t4294967295\tpass AUTH");

  // What was written reads back as the same three values.
  std::optional<ServerSettings> read = read_server_settings(home.dir());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->address, "host name    x");
  EXPECT_EQ(read->password, "pass AUTH");
  EXPECT_EQ(static_cast<std::uint32_t>(read->port), 4294967295u);
}

TEST(StationOperations, ApplyDeviceWithNoPortLeavesTheRadioClosed) {
  TempHome home;
  Station station;
  station.home_dir = home.dir();
  station.apply_device(-1, "");
  EXPECT_FALSE(station.radio.is_open());
  EXPECT_EQ(station.capture_device, -1);
  EXPECT_EQ(station.control_port, "");
  EXPECT_EQ(home.read("device"), "-1\t\n");
}

// The stream halves of the device and server changes, on a scripted capture driver.
struct StreamingStation {
  TempHome home;
  test_driver::ScriptedWaveIn driver;
  Station station{driver};
  StreamingStation() {
    station.home_dir = home.dir();
    driver.run_freely(5);
  }
  ~StreamingStation() { station.stream->close(); }

  // Starts capturing as the run sequence does, on the station's capture device.
  void start() {
    station.stream->open(station.capture_device);
    station.stream->start_capture();
    driver.forget_calls();
  }
};

TEST(StationOperations, ApplyDeviceReopensTheStreamOnTheNewDevice) {
  StreamingStation s;
  s.start();
  s.station.apply_device(2, "");
  EXPECT_EQ(s.station.stream->state, SourceStream::Capturing);
  EXPECT_EQ(s.driver.opened_device, 2u);
  EXPECT_EQ(s.driver.count("close"), 1);
  EXPECT_EQ(s.driver.count("open"), 1);
  EXPECT_EQ(s.driver.count("start"), 1);

  // A negative index stops and closes capture, and the stream stays closed.
  s.driver.forget_calls();
  s.station.apply_device(-1, "");
  EXPECT_EQ(s.station.stream->state, SourceStream::Closed);
  EXPECT_EQ(s.driver.count("close"), 1);
  EXPECT_EQ(s.driver.count("open"), 0);
  EXPECT_EQ(s.station.capture_device, -1);
}

TEST(StationOperations, ApplyServerWithoutRestartLeavesTheRunningStreamAlone) {
  StreamingStation s;
  s.start();
  s.station.apply_server("127.0.0.1", "new pass", 8000, false);
  EXPECT_TRUE(s.driver.calls().empty());
  EXPECT_EQ(s.station.stream->state, SourceStream::Capturing);
  // The endpoint holds the new values for the next open.
  EXPECT_EQ(s.station.stream->endpoint.host, "127.0.0.1");
  EXPECT_EQ(s.station.stream->endpoint.port, 8000u);
  EXPECT_EQ(s.station.stream->endpoint.password, "new pass");
  EXPECT_TRUE(s.station.stream->endpoint.socket.is_null());
}

TEST(StationOperations, ApplyServerWithRestartLogsInToTheNewServer) {
  StreamingStation s;
  s.station.capture_device = 1;
  s.start();
  test_peer::ServerPair server = test_peer::make_server_pair();
  ASSERT_TRUE(server.source);
  s.station.apply_server("127.0.0.1", "hackme", server.base_port, true);
  EXPECT_EQ(s.station.stream->state, SourceStream::Capturing);
  EXPECT_EQ(s.driver.opened_device, 1u);
  EXPECT_EQ(s.driver.count("close"), 1);
  EXPECT_EQ(s.driver.count("open"), 1);
  EXPECT_TRUE(server.source->wait_until(
      [](auto& c) { return c.size() == 1 && c[0].rfind("hackme\nicy-name:", 0) == 0; }));
  EXPECT_TRUE(server.song->wait_for_closed(1));
  EXPECT_EQ(s.home.read("scserver"), "127.0.0.1\t" + std::to_string(server.base_port) + "\thackme");
}

// A tab is part of a password as typed: it survives the settings file and reaches the
// server in the login line, at the next start as well.
TEST(StationOperations, APasswordKeepsItsTabsThroughTheFileAndTheLogin) {
  test_peer::ServerPair server = test_peer::make_server_pair();
  ASSERT_TRUE(server.source);
  const std::string password = "pa\tss\t\tword";
  const auto logged_in_with = [&](int logins) {
    return server.source->wait_until([&](auto& c) {
      return static_cast<int>(c.size()) == logins && c.back().rfind(password + "\nicy-name:", 0) == 0;
    });
  };
  {
    StreamingStation s;
    s.start();
    s.station.apply_server("127.0.0.1", password, server.base_port, true);
    EXPECT_EQ(s.station.server_password, password);
    EXPECT_EQ(s.station.stream->endpoint.password, password);
    EXPECT_TRUE(logged_in_with(1));
    EXPECT_EQ(s.home.read("scserver"), "127.0.0.1\t" + std::to_string(server.base_port) + "\t" + password);

    // The next start reads the file and logs in with the same password.
    std::optional<ServerSettings> read = read_server_settings(s.home.dir());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->password, password);
    StreamingStation next;
    next.start();
    next.station.apply_server(read->address, read->password, read->port, true);
    EXPECT_TRUE(logged_in_with(2));
  }
}

}  // namespace
