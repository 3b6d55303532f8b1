// The monitor of a Station whose tuner is a pseudo-terminal and whose settings/alert names a
// receiver of the test's own: the station's start, a tuner write that failed (with the tuning
// it was for) and the stop reach the receiver as alerts, in that order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/monitor.h"
#include "app/station.h"
#include "tests/loopback_peer.h"
#include "tests/pty_tuner.h"
#include "tests/station_fixture.h"

namespace {

// The 4 skips the blank line's \r\n\r\n, so the body starts right after the headers. With no blank
// line find gives npos, and npos + 4 wraps round to 3: the result is then the request from its
// fourth character on.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(MonitorOfAStation, AlertsTheStartATunerWriteFailureAndTheStop) {
  test_peer::RecordingPeer receiver(0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(receiver.listening());
  test_tuner::PtyTuner tuner;
  ASSERT_FALSE(tuner.path().empty());
  test_station::ScriptedStation s;
  Station& station = s.station;
  // The receiver was made with port 0, so the address for settings/alert is put together from
  // port() once it listens. Both files are in place before the monitor starts, since the log lines
  // checked below depend on them.
  s.home.write("alert", "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook\n");
  s.home.write("silence", "off\n");
  s.load_device(0, tuner.path());
  station.radio.open(tuner.path());
  ASSERT_TRUE(station.radio.is_open());

  testing::internal::CaptureStderr();
  station.monitor->start();
  // The port is opened first and hung up afterwards, so the tune below fails in the write, with
  // EIO, and not in the open.
  tuner.hang_up();
  station.tune({Band::FM, 88.3});
  // The start and the failed write make two alerts. Waiting for both, ten seconds at most, keeps
  // the stop from coming before either of them.
  ASSERT_TRUE(receiver.wait_until([](const auto& requests) { return requests.size() >= 2; }, 10000));
  station.monitor->stop();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("alerts go to http://127.0.0.1:" + std::to_string(receiver.port())), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("dead air is not watched (settings/silence: off)"), std::string::npos) << logged;

  const std::vector<std::string> requests = receiver.connections();
  ASSERT_EQ(requests.size(), 3u) << "the stop's alert went out before stop returned";
  const std::string station_name = "\"station\":\"" + s.home.dir() + "\"";
  EXPECT_NE(body_of(requests[0]).find("\"event\":\"station_started\""), std::string::npos) << requests[0];
  const std::string failed = body_of(requests[1]);
  EXPECT_NE(failed.find("\"text\":\"" + s.home.dir() + ": Tuner port write failed: " + tuner.path() +
                        ": Input/output error.\",\"event\":\"tuner_write_failed\""),
            std::string::npos)
      << failed;
  // The tuning carries two decimals: 88.3 becomes 88.30.
  EXPECT_NE(failed.find("\"tuning\":\"88.30 MHz FM\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("\"detail\":\"" + tuner.path() + ": Input/output error\""), std::string::npos) << failed;
  EXPECT_NE(failed.find(station_name), std::string::npos) << failed;
  EXPECT_NE(body_of(requests[2]).find("\"event\":\"station_stopping\""), std::string::npos) << requests[2];

  const MonitorFigures figures = station.monitor->figures();
  EXPECT_TRUE(figures.alerts_set);
  EXPECT_EQ(figures.alerts_sent, 3u);
  EXPECT_FALSE(figures.silence.enabled);
  station.radio.mute_and_close();
}

}  // namespace
