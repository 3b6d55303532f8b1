// A running Station whose tuner port is missing at the start: the port is tried again every
// 5 s of the test's clock, and once a pseudo-terminal appears behind its path it is opened and tuned to the
// current tuning; the monitor tells the alert receiver of the failure and of the port open
// again, and the log says what was done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "app/station.h"
#include "app/status.h"
#include "log/event_log.h"
#include "platform/test_support.h"
#include "tests/loopback_peer.h"
#include "tests/manual_clock.h"
#include "tests/pty_tuner.h"
#include "tests/scripted_wave_in.h"
#include "tests/temp_home.h"

namespace {

template <typename Condition>
bool wait_until(Condition condition, int limit_ms) {
  for (int waited = 0; waited < limit_ms; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::string file_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(TunerRetry, AMissingPortIsTriedEveryFiveSecondsAndTunedOnceItOpens) {
  test_peer::RecordingPeer receiver(0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(receiver.listening());
  test_tuner::PtyTuner tuner;
  ASSERT_FALSE(tuner.path().empty());
  TempHome home;
  const std::string port = home.dir() + "/tuner";
  home.write("device", "0\t" + port + "\n");
  home.write("wwwport", "0\n");
  home.write("wwwaddress", "127.0.0.1\n");
  home.write("tune", "FM88.30");
  home.write("silence", "off\n");
  home.write("alert", "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook\n");
  TempHome logs(false);
  const std::string log_path = logs.dir() + "/velvaronix.log";
  test_clock::ManualClock clock;
  test_driver::ScriptedWaveIn driver;
  driver.run_freely(2);
  Station station(driver);
  station.home_dir = home.dir();

  ASSERT_TRUE(eventlog::log_to_file(logs.dir()));
  platform::testing::reset_service_status();
  std::thread running([&station] { station.run(true); });
  struct Stop {
    std::thread& running;
    ~Stop() {
      service_control_handler(platform::service_control::stop, 0, nullptr, nullptr);
      if (running.joinable()) running.join();
      eventlog::log_to_standard_error();
      platform::testing::reset_service_status();
    }
  } stop{running};

  const std::string failed_line =
      "tuner port " + port + " could not be opened: No such file or directory (trying again every 5 s)";
  ASSERT_TRUE(wait_until([&] { return file_text(log_path).find(failed_line) != std::string::npos; }, 10000))
      << file_text(log_path);
  StationStatus status = read_status(station);
  EXPECT_EQ(status.tuner_state, "failed");
  EXPECT_EQ(status.tuner_problem, "No such file or directory");
  // The tuning of the tune file is the station's all the same, to be sent once the port opens.
  EXPECT_EQ(status.band, Band::FM);
  EXPECT_EQ(status.frequency, 88.3);

  // The monitor has seen the failure (it looks once a second) before the clock moves on.
  ASSERT_TRUE(receiver.wait_until(
      [](const auto& requests) {
        for (const std::string& request : requests)
          if (request.find("\"event\":\"tuner_port_failed\"") != std::string::npos) return true;
        return false;
      },
      10000))
      << file_text(log_path);

  // On the test's clock: no retry before 5 s; the first, at 5 s, still finds nothing; the port
  // appears after it, and the second retry, 5 s later, opens and tunes it.
  const std::string still_line = "tuner port " + port + " still could not be opened: No such file or directory";
  clock.advance(4990);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(file_text(log_path).find(still_line), std::string::npos) << "tried again before 5 s";
  clock.advance(10);
  ASSERT_TRUE(wait_until([&] { return file_text(log_path).find(still_line) != std::string::npos; }, 8000))
      << file_text(log_path);
  ASSERT_EQ(symlink(tuner.path().c_str(), port.c_str()), 0);
  clock.advance(5000);
  EXPECT_EQ(tuner.received_until("fm\r"), "8830\rfm\r");
  // The bytes are out a moment before the station publishes that the tuner took them.
  EXPECT_TRUE(wait_until([&] { return read_status(station).tuned.band == Band::FM; }, 2000));
  status = read_status(station);
  EXPECT_EQ(status.tuner_state, "open");
  EXPECT_EQ(status.tuned.band, Band::FM);
  EXPECT_EQ(status.tuned.frequency, 88.3);

  ASSERT_TRUE(receiver.wait_until(
      [](const auto& requests) {
        for (const std::string& request : requests)
          if (request.find("\"event\":\"tuner_port_open\"") != std::string::npos) return true;
        return false;
      },
      10000))
      << file_text(log_path);
  const std::vector<std::string> requests = receiver.connections();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(body_of(requests[0]).find("\"event\":\"station_started\""), std::string::npos) << requests[0];
  EXPECT_NE(body_of(requests[1]).find("\"text\":\"" + home.dir() + ": Tuner port " + port +
                                      " failed: No such file or directory.\",\"event\":\"tuner_port_failed\""),
            std::string::npos)
      << requests[1];
  EXPECT_NE(body_of(requests[2]).find("\"event\":\"tuner_port_open\""), std::string::npos) << requests[2];
  EXPECT_NE(body_of(requests[2]).find("\"text\":\"" + home.dir() + ": Tuner port " + port + " open again after "),
            std::string::npos)
      << requests[2];

  const std::string logged = file_text(log_path);
  EXPECT_NE(logged.find("tuner port " + port + " open again after 10 s: tuning it to "), std::string::npos) << logged;
  EXPECT_NE(logged.find(": tuning it to 88.30MHz FM again"), std::string::npos) << logged;
}

}  // namespace
