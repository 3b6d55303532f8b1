#include "app/station.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "log/event_log.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "stream/source_stream.h"
#include "tests/hanging_lookup.h"
#include "tests/lame_probe.h"
#include "tests/scripted_wave_in.h"
#include "tests/temp_home.h"

namespace {

struct HomeCase {
  const char* executable;
  const char* home;
};

TEST(HomeDir, CutsTheFileAndItsDirectory) {
  // Backslashes are separators on both systems; the slash only where the system uses it.
  const HomeCase cases[] = {
      {"C:\\radio\\bin\\velvaronix.exe", "C:\\radio"},
      {"C:\\velvaronix.exe", "C:"},
      {"velvaronix.exe", "velvaronix.exe"},
      {"C:\\a\\b\\c\\velvaronix.exe", "C:\\a\\b"},
      {"\\\\server\\share\\bin\\v.exe", "\\\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(home_dir_from_executable(c.executable), c.home) << c.executable;
}

TEST(HomeDir, FollowsTheSystemsSeparators) {
  const std::string unix_path = "/opt/velvaronix/bin/velvaronix";
  if (std::string(platform::path_separators).find('/') != std::string::npos)
    EXPECT_EQ(home_dir_from_executable(unix_path), "/opt/velvaronix");
  else
    EXPECT_EQ(home_dir_from_executable(unix_path), unix_path);
}

// Until its run a station touches nothing: making one and letting it go opens no capture
// device and no control port and writes no settings file.
TEST(Station, MadeAndDroppedWithoutARunItOpensAndWritesNothing) {
  TempHome home;
  {
    test_driver::ScriptedWaveIn driver;
    {
      Station station(driver);
      station.home_dir = home.dir();
      EXPECT_EQ(station.stream->state, SourceStream::Closed);
      EXPECT_FALSE(station.radio.is_open());
    }
    EXPECT_EQ(driver.calls(), std::vector<std::string>());
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.settings_file("")));
}

TEST(Station, CreateStationTakesItsHomeFromTheExecutable) {
  std::unique_ptr<Station> station = create_station();
  EXPECT_EQ(station->home_dir, home_dir_from_executable(platform::executable_path()));
  EXPECT_FALSE(station->home_dir.empty());
}

template <typename Condition>
bool wait_until(Condition condition, int limit_ms = 15000) {
  for (int waited = 0; waited < limit_ms; waited += 5) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The station's run sequence in service mode on a thread of the test's own; on every path
// the stop is asked for and the run waited for, and the log goes back to standard error.
struct RunningStation {
  explicit RunningStation(Station& station) {
    platform::testing::reset_service_status();
    thread = std::thread([&station] { station.run(true); });
  }
  ~RunningStation() {
    request_stop();
    if (thread.joinable()) thread.join();
    eventlog::log_to_standard_error();
    platform::testing::reset_service_status();
  }
  static void request_stop() { service_control_handler(platform::service_control::stop, 0, nullptr, nullptr); }
  std::thread thread;
};

// The station's server is a host name that the name service never answers: a panel change
// of the server and the station's stop complete within a second or two, well inside the
// lookup's deadline of 5 s, while the lookups are left behind.
TEST(Station, APanelChangeAndTheStopDoNotWaitForTheNameService) {
  lame_probe::Scope probe;
  test_lookup::HangingLookup hanging;
  TempHome home;
  home.write("device", "0\t\n");
  home.write("wwwport", "0\n");
  home.write("wwwaddress", "127.0.0.1\n");
  home.write("scserver", "hangs.example\t8000\tpw");
  test_driver::ScriptedWaveIn driver;
  driver.run_freely(2);
  Station station(driver);
  station.home_dir = home.dir();
  station.stream->endpoint.host_lookup = hanging.function();
  ASSERT_EQ(station.stream->endpoint.resolve_timeout_ms, 5000);

  RunningStation running(station);
  ASSERT_TRUE(wait_until([&] { return hanging.hosts() == "hangs.example\n"; })) << hanging.hosts();

  auto started = std::chrono::steady_clock::now();
  {
    platform::MutexLock lock(station.mutex);
    station.apply_server("other.example", "pw", 8000, true);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  ASSERT_TRUE(wait_until([&] { return hanging.hosts() == "hangs.example\nother.example\n"; }))
      << hanging.hosts();
  EXPECT_EQ(home.read("scserver"), "other.example\t8000\tpw");

  // The waiting loop looks for the stop once a second.
  started = std::chrono::steady_clock::now();
  RunningStation::request_stop();
  running.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  EXPECT_EQ(station.stream->server_destination().state(), Destination::State::Closed);
}

}  // namespace
