// The panel's tuning requests against a Station whose tuner is a pseudo-terminal: what the
// tuner receives, what "settings/tune" keeps, and the redirect back to the main page; a
// tuning that cannot be right, or that has no open port to go to, reaches neither the tuner
// nor the file; what the metrics say the tuner was tuned to.
#include <gtest/gtest.h>

#include "app/station.h"
#include "app/status.h"
#include "panel/control_page.h"
#include "panel/metrics_page.h"
#include "tests/pty_tuner.h"
#include "tests/station_fixture.h"
#include "webserver/response.h"

namespace {

TEST(PanelTuning, TuneRequestsReachTheTunerAndTheTuneFile) {
  const struct {
    const char* query;
    std::string received;  // by the tuner, before the "mute\r" of the end
    const char* tune_file;  // null: not written
    Band band;
    double frequency;
  } cases[] = {
      {"mode=tune&band=FM&f=80.7", "8070\rfm\r", "FM80.70", Band::FM, 80.7},
      {"mode=tune&band=fm&f=80.70", "8070\rfm\r", "FM80.70", Band::FM, 80.7},
      {"mode=tune&band=aM&f=594", "594\ram\r", "AM594", Band::AM, 594},
      {"mode=tune&f=%2087.5%20&band=fm", "8750\rfm\r", "FM87.50", Band::FM, 87.5},
      // Outside the broadcast band, but within what the command carries: tuners differ.
      {"mode=tune&band=fm&f=200", "20000\rfm\r", "FM200.00", Band::FM, 200},
      {"mode=tune&band=am&f=99999", "99999\ram\r", "AM99999", Band::AM, 99999},
      // Refused: nothing reaches the tuner or the file.
      {"mode=tune&band=fm", "", nullptr, Band::None, 0},
      {"mode=tune&band=fm&f=abc", "", nullptr, Band::None, 0},
      {"mode=tune&band=fm&f=-5", "", nullptr, Band::None, 0},
      {"mode=tune&band=fm&f=87.5MHz", "", nullptr, Band::None, 0},
      // The tuner's AM command has whole kHz: a fraction would be dropped without a word.
      {"mode=tune&band=am&f=1134.9", "", nullptr, Band::None, 0},
      {"mode=tune&band=fm&f=88,3", "", nullptr, Band::None, 0},
      {"mode=tune&band=am&f=4294967296", "", nullptr, Band::None, 0},
      {"mode=tune&f=954", "", nullptr, Band::None, 0},
      {"mode=tune&band=sw&f=954", "", nullptr, Band::None, 0},
      {"mode=tune&band=fmx&f=954", "", nullptr, Band::None, 0},
      {"mode=tune&band=&f=954", "", nullptr, Band::None, 0},
  };
  for (const auto& c : cases) {
    test_tuner::PtyTuner tuner;
    ASSERT_FALSE(tuner.path().empty());
    test_station::ScriptedStation s;
    Station& station = s.station;
    station.radio.open(tuner.path());
    ASSERT_TRUE(station.radio.is_open());

    httpserver::HTTP_Response response;
    const httpserver::HTTP_Status* status =
        control_page(response, std::string("/velvaronix?") + c.query, station);
    ASSERT_NE(status, nullptr) << c.query;
    if (c.tune_file) {
      EXPECT_EQ(status->code, 303) << c.query;
      // Only the Location header: the tuning request writes no page.
      EXPECT_EQ(response.headers, (std::vector<std::string>{"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'", "Location: /velvaronix"})) << c.query;
      EXPECT_EQ(response.body, "") << c.query;
    } else {
      // The main page again, saying why.
      EXPECT_EQ(status->code, 200) << c.query;
      EXPECT_NE(response.body.find("<p id=refused>"), std::string::npos) << c.query;
    }
    EXPECT_EQ(station.snapshot()->band, c.band) << c.query;
    EXPECT_EQ(station.snapshot()->frequency, c.frequency) << c.query;
    if (c.tune_file)
      EXPECT_EQ(s.home.read_bytes("tune"), c.tune_file) << c.query;
    else
      EXPECT_FALSE(s.home.exists("tune")) << c.query;

    station.radio.mute_and_close();
    EXPECT_EQ(tuner.received_until_closed(), c.received + "mute\r") << c.query;
  }
}

// After a tuning the main page shows it, with the description of a preset of exactly that
// frequency; an AM frequency with a fraction is refused and says why.
TEST(PanelTuning, TheMainPageShowsTheNewTuning) {
  test_tuner::PtyTuner tuner;
  test_station::ScriptedStation s;
  Station& station = s.station;
  s.load_presets({{1134, "Rock"}}, {{80.7, "B3"}});
  station.radio.open(tuner.path());

  const auto main_page = [&] {
    httpserver::HTTP_Response response;
    control_page(response, "/velvaronix", station);
    return response.body;
  };
  httpserver::HTTP_Response response;
  control_page(response, "/velvaronix?mode=tune&band=am&f=1134.9", station);
  EXPECT_NE(response.body.find("<p id=refused>&quot;1134.9&quot; is not a frequency the tuner takes: AM "
                               "frequencies are whole kHz, 594 for example.</p>\n"),
            std::string::npos)
      << response.body;
  EXPECT_EQ(station.snapshot()->band, Band::None);
  control_page(response, "/velvaronix?mode=tune&band=am&f=1134", station);
  EXPECT_NE(main_page().find("<div>1134kHz AM</div>\n<div>\nRock</div>\n"), std::string::npos);
  control_page(response, "/velvaronix?mode=tune&band=fm&f=80.7", station);
  EXPECT_NE(main_page().find("<div>80.70MHz FM</div>\n<div>\nB3</div>\n"), std::string::npos);
  station.radio.mute_and_close();
  EXPECT_EQ(tuner.received_until_closed(), "1134\ram\r8070\rfm\rmute\r");
}

// A tuner port that does not open makes a tuning no tuning: the main page comes back with the
// typed values and the reason, and the tuning and the tune file stay as they were.
TEST(PanelTuning, ATuningWithoutAnOpenTunerPortIsRefusedWithTheReason) {
  test_station::ScriptedStation s;
  Station& station = s.station;
  const std::string port = s.home.dir() + "/ttyUSB9";
  s.load_device(0, port);
  station.radio.open(port);
  ASSERT_FALSE(station.radio.is_open());
  station.publish();

  httpserver::HTTP_Response response;
  const httpserver::HTTP_Status* status = control_page(response, "/velvaronix?mode=tune&band=fm&f=88.3", station);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 200);
  EXPECT_NE(response.body.find("<p id=refused>Not tuned: the tuner port " + port +
                               " is not open: No such file or directory.</p>\n"),
            std::string::npos)
      << response.body;
  EXPECT_NE(response.body.find("<input type=radio name=band value=fm checked>"), std::string::npos);
  EXPECT_NE(response.body.find("<input type=text name=f value='88.3'>"), std::string::npos);
  EXPECT_EQ(response.body.find("id=done"), std::string::npos);
  EXPECT_EQ(station.snapshot()->band, Band::None);
  EXPECT_FALSE(s.home.exists("tune"));

  const StationStatus figures = read_status(station);
  EXPECT_EQ(figures.tuner_state, "failed");
  EXPECT_EQ(figures.tuner_port, port);
  EXPECT_EQ(figures.tuner_problem, "No such file or directory");
  EXPECT_NE(panel::metrics_text(figures, {}).find("velvaronix_tuner_open{port=\"" + port + "\"} 0\n"),
            std::string::npos);
}

// The tuned frequency of the metrics is what the tuner last took whole: a tuning whose write
// fails (the tuner went away) is shown as the tuning, but does not move it.
TEST(TunedFrequency, IsWhatTheTunerWasLastSentSuccessfully) {
  test_tuner::PtyTuner tuner;
  ASSERT_FALSE(tuner.path().empty());
  test_station::ScriptedStation s;
  Station& station = s.station;
  s.load_device(0, tuner.path());
  station.radio.open(tuner.path());
  ASSERT_TRUE(station.radio.is_open());
  auto metrics = [&] { return panel::metrics_text(read_status(station), {}); };
  EXPECT_EQ(metrics().find("velvaronix_tuned_frequency_hertz"), std::string::npos) << "nothing sent yet";

  ASSERT_EQ(station.tune({Band::FM, 88.3}), "");
  EXPECT_EQ(tuner.received_until("fm\r"), "8830\rfm\r");
  EXPECT_NE(metrics().find("velvaronix_tuned_frequency_hertz{band=\"FM\"} 88300000\n"), std::string::npos);

  tuner.hang_up();
  ASSERT_EQ(station.tune({Band::AM, 594}), "");
  const StationStatus status = read_status(station);
  EXPECT_EQ(status.band, Band::AM);
  EXPECT_EQ(status.frequency, 594);
  EXPECT_EQ(status.tuner_state, "open") << "the port is kept for the next command";
  const std::string text = panel::metrics_text(status, {});
  EXPECT_NE(text.find("velvaronix_tuned_frequency_hertz{band=\"FM\"} 88300000\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("band=\"AM\""), std::string::npos) << text;
  station.radio.mute_and_close();
}

}  // namespace
