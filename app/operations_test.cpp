#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "app/settings.h"
#include "app/station.h"
#include "platform/files.h"
#include "stream/source_stream.h"
#include "tests/loopback_peer.h"
#include "tests/station_fixture.h"
#include "tests/temp_home.h"
#include "text/numbers.h"

namespace {

using test_station::ScriptedStation;

// A tuning is kept as given (AM is truncated only on its way to the tuner and into the file)
// and written to "settings/tune"; Band::None changes and writes nothing.
TEST(StationOperations, TuneSetsTheTuningAndWritesTheTuneFile) {
  const struct {
    Tuning tuning;
    Band band;
    double frequency;
    const char* tune_file;
  } cases[] = {
      {{Band::AM, 594.9}, Band::AM, 594.9, "AM594"},
      {{Band::FM, 80.1}, Band::FM, 80.1, "FM80.10"},
      {{Band::FM, 0}, Band::FM, 0, "FM0.00"},
      {{Band::None, 90}, Band::AM, 1134, "as it was"},
  };
  for (const auto& c : cases) {
    ScriptedStation s;
    ASSERT_TRUE(s.open_tuner());
    ASSERT_EQ(s.station.tune({Band::AM, 1134}), "");
    s.home.write("tune", "as it was");
    EXPECT_EQ(s.station.tune(c.tuning), "") << c.tune_file;
    EXPECT_EQ(s.station.snapshot()->band, c.band) << c.tune_file;
    EXPECT_EQ(s.station.snapshot()->frequency, c.frequency) << c.tune_file;
    EXPECT_EQ(s.home.read_bytes("tune"), c.tune_file);
    EXPECT_TRUE(s.station.radio.is_open());
  }
}

// Without an open tuner port a tuning is no tuning: it is refused with the reason, and the
// tuning, the tune file, the tuner's last tuning and the snapshot stay as they were.
TEST(StationOperations, TuneWithoutAnOpenTunerPortIsRefusedWithTheReason) {
  const struct {
    const char* port;  // in the home; empty for none
    bool none_set;
  } cases[] = {{"", true}, {"no-such-tuner", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    ScriptedStation s;
    ASSERT_TRUE(s.open_tuner());
    ASSERT_EQ(s.station.tune({Band::FM, 88.3}), "");
    const std::string port = c.none_set ? std::string() : s.home.dir() + "/" + c.port;
    s.station.apply_device(0, port);
    ASSERT_FALSE(s.station.radio.is_open());

    const std::string refusal = s.station.tune({Band::AM, 594});
    if (c.none_set) {
      EXPECT_EQ(refusal, "no tuner port is set");
    } else {
      EXPECT_FALSE(s.station.radio.open_problem().empty());
      EXPECT_EQ(refusal, "the tuner port " + port + " is not open: " + s.station.radio.open_problem());
    }
    EXPECT_EQ(s.station.snapshot()->band, Band::FM);
    EXPECT_EQ(s.station.snapshot()->frequency, 88.3);
    EXPECT_EQ(s.home.read_bytes("tune"), "FM88.30");
    const std::shared_ptr<const StationSnapshot> snapshot = s.station.snapshot();
    EXPECT_EQ(snapshot->band, Band::FM);
    EXPECT_EQ(snapshot->tuned.frequency, 88.3);
    EXPECT_EQ(snapshot->tuner_state, c.none_set ? TunerState::None : TunerState::Failed);
    EXPECT_EQ(snapshot->tuner_problem, c.none_set ? "" : s.station.radio.open_problem());
  }
}

// The lists as "frequency=description;" in order, as the checks below compare them.
std::string listed(const std::vector<Preset>& presets) {
  std::string text;
  for (const Preset& preset : presets) text += format_text("%g", preset.frequency) + "=" + preset.description + ";";
  return text;
}

// An insert replaces the band's presets of equal frequency, keeps the list in preset order,
// cleans the description for its line and writes both lists; the other band stays as it was.
TEST(StationOperations, InsertPresetReplacesSortsAndWrites) {
  const struct {
    const char* name;
    Tuning preset;
    const char* description;
    const char* am;  // after the insert
    const char* fm;
    const char* file;
  } cases[] = {
      {"new AM between", {Band::AM, 700}, "Mid", "594=Info;700=Mid;1134=Rock;", "80.7=B3;80.7=B3 again;90=Ninety;",
       "AM\t594\tInfo\nAM\t700\tMid\nAM\t1134\tRock\nFM\t80.70\tB3\nFM\t80.70\tB3 again\nFM\t90.00\tNinety\n"},
      {"equal AM replaced", {Band::AM, 594}, "News", "594=News;1134=Rock;", "80.7=B3;80.7=B3 again;90=Ninety;",
       "AM\t594\tNews\nAM\t1134\tRock\nFM\t80.70\tB3\nFM\t80.70\tB3 again\nFM\t90.00\tNinety\n"},
      {"every equal FM replaced", {Band::FM, 80.7}, "One", "594=Info;1134=Rock;", "80.7=One;90=Ninety;",
       "AM\t594\tInfo\nAM\t1134\tRock\nFM\t80.70\tOne\nFM\t90.00\tNinety\n"},
      {"FM first, description cleaned", {Band::FM, 76.5}, "a\tb\r\nc", "594=Info;1134=Rock;",
       "76.5=a\tb  c;80.7=B3;80.7=B3 again;90=Ninety;",
       "AM\t594\tInfo\nAM\t1134\tRock\nFM\t76.50\ta\tb  c\nFM\t80.70\tB3\nFM\t80.70\tB3 again\nFM\t90.00\tNinety\n"},
      {"none", {Band::None, 594}, "x", "594=Info;1134=Rock;", "80.7=B3;80.7=B3 again;90=Ninety;", "as it was"},
  };
  for (const auto& c : cases) {
    ScriptedStation s;
    s.load_presets({{594, "Info"}, {1134, "Rock"}}, {{80.7, "B3"}, {80.7, "B3 again"}, {90, "Ninety"}});
    s.home.write("presets", "as it was");
    const PresetInsertion insertion = s.station.insert_preset(c.preset, c.description);
    EXPECT_EQ(insertion.outcome, PresetInsertion::Outcome::Inserted) << c.name;
    EXPECT_EQ(listed(s.station.snapshot()->am_presets), c.am) << c.name;
    EXPECT_EQ(listed(s.station.snapshot()->fm_presets), c.fm) << c.name;
    EXPECT_EQ(s.home.read("presets"), c.file) << c.name;
  }
}

// count presets of one band at distinct frequencies (kHz from 1000, MHz from 100.00).
std::vector<Preset> full_band(Band band, std::size_t count) {
  std::vector<Preset> presets;
  for (std::size_t i = 0; i < count; ++i)
    presets.push_back({band == Band::AM ? 1000.0 + static_cast<double>(i) : 100.0 + static_cast<double>(i) / 100, "d"});
  return presets;
}

// An insert past a band's bound or the file's bound is refused and says which; nothing is
// changed or written. Replacing a preset of a full band is no insert past the bound.
TEST(StationOperations, InsertPresetRefusesPastItsBounds) {
  using Outcome = PresetInsertion::Outcome;
  const std::string too_long(max_presets_file_bytes, 'x');
  const struct {
    const char* name;
    std::size_t am, fm;
    Tuning preset;
    const std::string& description;
    Outcome outcome;
  } cases[] = {
      {"AM full", max_band_presets, 0, {Band::AM, 531}, "x", Outcome::BandFull},
      {"FM full", 0, max_band_presets, {Band::FM, 90.1}, "x", Outcome::BandFull},
      {"FM one short", 0, max_band_presets - 1, {Band::FM, 90.1}, "x", Outcome::Inserted},
      {"full FM replaces its own", 0, max_band_presets, {Band::FM, 100}, "new", Outcome::Inserted},
      {"full AM leaves FM open", max_band_presets, 0, {Band::FM, 90.1}, "x", Outcome::Inserted},
      {"file full", 1, 1, {Band::FM, 90.1}, too_long, Outcome::FileFull},
  };
  for (const auto& c : cases) {
    ScriptedStation s;
    s.load_presets(full_band(Band::AM, c.am), full_band(Band::FM, c.fm));
    const std::string am_before = listed(s.station.snapshot()->am_presets), fm_before = listed(s.station.snapshot()->fm_presets);
    s.home.write("presets", "as it was");
    const PresetInsertion insertion = s.station.insert_preset(c.preset, c.description);
    EXPECT_EQ(insertion.outcome, c.outcome) << c.name;
    EXPECT_EQ(insertion.description, c.description) << c.name;
    if (c.outcome == Outcome::Inserted) {
      const PresetEntries saved = read_presets(s.home.dir());
      EXPECT_EQ(listed(saved.am), listed(s.station.snapshot()->am_presets)) << c.name;
      EXPECT_EQ(listed(saved.fm), listed(s.station.snapshot()->fm_presets)) << c.name;
      EXPECT_LE(s.station.snapshot()->fm_presets.size(), max_band_presets) << c.name;
    } else {
      EXPECT_EQ(listed(s.station.snapshot()->am_presets), am_before) << c.name;
      EXPECT_EQ(listed(s.station.snapshot()->fm_presets), fm_before) << c.name;
      EXPECT_EQ(s.home.read("presets"), "as it was") << c.name;
    }
  }
}

// A delete removes every preset of the frequency from its band alone, and writes the lists
// also when it found none.
TEST(StationOperations, DeletePresetRemovesAndWrites) {
  const struct {
    Tuning preset;
    const char* file;
  } cases[] = {
      {{Band::FM, 80.7}, "AM\t594\tInfo\nFM\t90.00\tNinety\n"},
      {{Band::AM, 594}, "FM\t80.70\tB3\nFM\t80.70\tB3 again\nFM\t90.00\tNinety\n"},
      {{Band::AM, 90}, "AM\t594\tInfo\nFM\t80.70\tB3\nFM\t80.70\tB3 again\nFM\t90.00\tNinety\n"},
      {{Band::FM, 88}, "AM\t594\tInfo\nFM\t80.70\tB3\nFM\t80.70\tB3 again\nFM\t90.00\tNinety\n"},
      {{Band::None, 594}, "AM\t594\tInfo\nFM\t80.70\tB3\nFM\t80.70\tB3 again\nFM\t90.00\tNinety\n"},
  };
  for (const auto& c : cases) {
    ScriptedStation s;
    s.load_presets({{594, "Info"}}, {{80.7, "B3"}, {80.7, "B3 again"}, {90, "Ninety"}});
    s.home.write("presets", "stale");
    s.station.delete_preset(c.preset);
    EXPECT_EQ(s.home.read("presets"), c.file) << static_cast<int>(c.preset.band) << " " << c.preset.frequency;
    const PresetEntries saved = read_presets(s.home.dir());
    EXPECT_EQ(listed(saved.am), listed(s.station.snapshot()->am_presets));
    EXPECT_EQ(listed(saved.fm), listed(s.station.snapshot()->fm_presets));
  }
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
    ScriptedStation s;
    s.load_presets(am, fm);
    if (c.band != Band::None) {
      ASSERT_TRUE(s.tune_to({c.band, c.frequency}));
    }
    EXPECT_EQ(s.station.current_preset_description(), c.description)
        << static_cast<int>(c.band) << " " << c.frequency;
  }
}

TEST(StationOperations, PresetOrderIsAscendingFrequency) {
  ScriptedStation s;
  TempHome& home = s.home;
  Station& station = s.station;
  home.write("presets", "FM\t90.00\tc\nFM\t80.70\ta\nFM\t85.10\tb\nFM\t85.10\tb2\n");
  station.load_settings();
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
  ScriptedStation s;
  TempHome& home = s.home;
  Station& station = s.station;
  station.apply_server(std::string("host\tname\r\n", 12) + std::string(1, '\0') + "x",
                       std::string("pass\nAUTH", 9), 8000, false);
  EXPECT_EQ(station.snapshot()->server_address, "host name    x");
  EXPECT_EQ(station.stream->endpoint.password, "pass AUTH");
  EXPECT_EQ(station.snapshot()->server_port, 8000u);
  EXPECT_EQ(home.read("scserver"), "host name    x\t8000\tpass AUTH");

  // What was written reads back as the same three values.
  std::optional<ServerSettings> read = read_server_settings(home.dir());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->address, "host name    x");
  EXPECT_EQ(read->password, "pass AUTH");
  EXPECT_EQ(read->port, 8000);
}

// No capture device (Off, below -1) and no port: nothing is opened, and the file keeps the
// choice for the next start, which reads it back as off.
TEST(StationOperations, ApplyDeviceWithNoDeviceAndNoPortOpensNothing) {
  ScriptedStation s;
  s.station.apply_device(-2, "");
  EXPECT_FALSE(s.station.radio.is_open());
  EXPECT_EQ(s.station.stream->state, SourceStream::Closed);
  EXPECT_EQ(s.driver.count("open"), 0);
  EXPECT_EQ(s.home.read("device"), "-2\t\n");
  const DeviceSettings read = read_device_settings(s.home.dir());
  EXPECT_EQ(read.capture_index, -2);
  EXPECT_EQ(read.control_port, "");
}

// A device change moves the capture alone: the server's login stays, whether the new device
// is another one, the system's default (-1) or off (below -1, which closes the device and
// writes itself for the next start).
TEST(StationOperations, ApplyDeviceSwitchesTheCaptureUnderTheRunningStream) {
  ScriptedStation s;
  test_peer::ServerPair server = test_peer::make_server_pair();
  ASSERT_TRUE(server.source);
  s.station.apply_server("127.0.0.1", "hackme", server.base_port, false);
  s.load_device(0, "");
  s.driver.run_freely(5);
  s.start_capture();
  ASSERT_TRUE(server.source->wait_until([](auto& c) { return c.size() == 1 && c[0].size() > 2000; }));

  const struct {
    std::int32_t device;
    SourceStream::State state;
    int closes;
    int opens;
    UINT opened;
    const char* file;
  } cases[] = {
      {2, SourceStream::Capturing, 1, 1, 2u, "2\t\n"},
      {-1, SourceStream::Capturing, 1, 1, WAVE_MAPPER, "-1\t\n"},
      {-2, SourceStream::Closed, 1, 0, WAVE_MAPPER, "-2\t\n"},
      {0, SourceStream::Capturing, 0, 1, 0u, "0\t\n"},  // from off: nothing to close
  };
  for (const auto& c : cases) {
    s.driver.forget_calls();
    s.station.apply_device(c.device, "");
    EXPECT_EQ(s.station.stream->state, c.state) << c.device;
    EXPECT_EQ(s.driver.count("close"), c.closes) << c.device;
    EXPECT_EQ(s.driver.count("open"), c.opens) << c.device;
    EXPECT_EQ(s.driver.count("start"), c.opens) << c.device;
    EXPECT_EQ(s.driver.opened_device, c.opened) << c.device;
    EXPECT_EQ(s.station.snapshot()->capture_device, c.device);
    EXPECT_EQ(s.home.read("device"), c.file);
  }
  EXPECT_EQ(s.station.stream->server_destination().state(), Destination::State::Connected);
  EXPECT_EQ(server.source->connections().size(), 1u);
  EXPECT_EQ(server.source->closed(), 0);
}

TEST(StationOperations, ApplyServerWithoutRestartLeavesTheRunningStreamAlone) {
  ScriptedStation s;
  s.driver.run_freely(5);
  s.start_capture();
  // Nothing listens there, so that a retry of the link could not reach anything either.
  const std::uint16_t port = test_peer::unused_port();
  s.station.apply_server("127.0.0.1", "new pass", port, false);
  // The device is neither stopped nor opened again. (The driver's own thread goes on handing
  // buffers back, and the stream queues a replacement for each: "prepare" and "add".)
  for (const char* call : {"stop", "reset", "close", "open", "start"})
    EXPECT_EQ(s.driver.count(call), 0) << call;
  EXPECT_EQ(s.station.stream->state, SourceStream::Capturing);
  // The endpoint holds the new values for the next open.
  EXPECT_EQ(s.station.stream->endpoint.host, "127.0.0.1");
  EXPECT_EQ(s.station.stream->endpoint.port, port);
  EXPECT_EQ(s.station.stream->endpoint.password, "new pass");
  EXPECT_EQ(s.home.read("scserver"), "127.0.0.1\t" + number_text(port) + "\tnew pass");
}

// A new server logs in at once, without touching the capture; the same server again
// (address, port and password as stored) changes and writes nothing and keeps its login; a
// new password alone is a change.
TEST(StationOperations, ApplyServerWithRestartLogsInToTheNewServer) {
  ScriptedStation s;
  s.driver.run_freely(5);
  s.load_device(1, s.station.snapshot()->tuner_port);
  s.start_capture();
  test_peer::ServerPair server = test_peer::make_server_pair();
  ASSERT_TRUE(server.source);
  EXPECT_TRUE(s.station.apply_server("127.0.0.1", "hackme", server.base_port, true));
  EXPECT_EQ(s.station.stream->state, SourceStream::Capturing);
  for (const char* call : {"stop", "reset", "close", "open", "start"}) EXPECT_EQ(s.driver.count(call), 0) << call;
  EXPECT_TRUE(server.source->wait_until(
      [](auto& c) { return c.size() == 1 && c[0].rfind("hackme\nicy-name:", 0) == 0; }));
  EXPECT_TRUE(server.song->wait_for_closed(1));
  EXPECT_EQ(s.home.read("scserver"), "127.0.0.1\t" + std::to_string(server.base_port) + "\thackme");

  s.home.write("scserver", "as it was");
  EXPECT_FALSE(s.station.apply_server("127.0.0.1", "hackme", server.base_port, true));
  EXPECT_EQ(s.home.read("scserver"), "as it was");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.source->connections().size(), 1u);
  EXPECT_EQ(server.source->closed(), 0);

  EXPECT_TRUE(s.station.apply_server("127.0.0.1", "changed", server.base_port, true));
  EXPECT_TRUE(server.source->wait_until(
      [](auto& c) { return c.size() == 2 && c[1].rfind("changed\nicy-name:", 0) == 0; }));
  EXPECT_EQ(server.source->closed(), 1);
  EXPECT_EQ(s.home.read("scserver"), "127.0.0.1\t" + std::to_string(server.base_port) + "\tchanged");
  for (const char* call : {"stop", "reset", "close", "open", "start"}) EXPECT_EQ(s.driver.count(call), 0) << call;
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
    ScriptedStation s;
    s.driver.run_freely(5);
    s.start_capture();
    s.station.apply_server("127.0.0.1", password, server.base_port, true);
    EXPECT_EQ(read_server_settings(s.home.dir())->password, password);
    EXPECT_EQ(s.station.stream->endpoint.password, password);
    EXPECT_TRUE(logged_in_with(1));
    EXPECT_EQ(s.home.read("scserver"), "127.0.0.1\t" + std::to_string(server.base_port) + "\t" + password);

    // The next start reads the file and logs in with the same password.
    std::optional<ServerSettings> read = read_server_settings(s.home.dir());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->password, password);
    ScriptedStation next;
    next.driver.run_freely(5);
    next.start_capture();
    next.station.apply_server(read->address, read->password, read->port, true);
    EXPECT_TRUE(logged_in_with(2));
  }
}

// A destination is added at the end and removed by its position; each change writes the file
// and says in the log what changed, never the password. A refused add changes nothing.
TEST(StationOperations, AddAndRemoveOutputsWriteTheFileAndLogTheChange) {
  ScriptedStation s;
  OutputSettings server;
  server.kind = DestinationKind::Shoutcast1;
  server.address = "sc.example";
  server.port = 8000;
  server.password = "secret:#2";
  OutputSettings mount = server;
  mount.kind = DestinationKind::Icecast2;
  mount.mount = "/live";
  mount.password = "secret-ice";
  OutputSettings store;
  store.kind = DestinationKind::Archive;
  store.days = 3;

  testing::internal::CaptureStderr();
  EXPECT_TRUE(s.station.add_output(server));
  EXPECT_TRUE(s.station.add_output(mount));
  EXPECT_TRUE(s.station.add_output(store));
  OutputSettings bad = mount;
  bad.mount = "live";
  EXPECT_EQ(s.station.add_output(bad).reason(), "the mount must begin with \"/\"");
  EXPECT_EQ(s.home.read("outputs"), "shoutcast1\tsc.example\t8000\tsecret:#2\n"
                                    "icecast2\tsc.example\t8000\t/live\t\tsecret-ice\n"
                                    "archive\t\t3\n");
  EXPECT_FALSE(s.station.remove_output(3));
  EXPECT_TRUE(s.station.remove_output(1));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.station.snapshot()->outputs.size(), 2u);
  EXPECT_TRUE(s.station.snapshot()->outputs[1] == store);
  EXPECT_EQ(s.home.read("outputs"), "shoutcast1\tsc.example\t8000\tsecret:#2\narchive\t\t3\n");
  for (const std::string& line : std::vector<std::string>{"destination added: shoutcast1 sc.example:8000 (1 further destination)\n",
                                 "destination added: icecast2 sc.example:8000/live (2 further destinations)\n",
                                 "destination added: archive " + join_path(s.home.dir(), "archive") +
                                     ", 3 days (3 further destinations)\n",
                                 "destination not added: the mount must begin with \"/\"\n",
                                 "destination removed: icecast2 sc.example:8000/live (2 further destinations)\n"})
    EXPECT_NE(logged.find(line), std::string::npos) << line << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 5) << logged;
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;

  // The bound of the file's reader holds for the panel's adds as well.
  testing::internal::CaptureStderr();
  while (s.station.snapshot()->outputs.size() < max_outputs) ASSERT_TRUE(s.station.add_output(store));
  EXPECT_EQ(s.station.add_output(store).reason(), "there are 32 destinations already");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_outputs(s.home.dir()).size(), max_outputs);
}

// An archive the station could not record into is refused at add, with the reason, and
// nothing is kept or started; the home's own archive/ is made and taken.
TEST(StationOperations, AnArchiveThatCannotRecordIsRefusedAtAdd) {
  ScriptedStation s;
  s.home.write("plain-file", "x");
  const struct {
    std::string directory;
    const char* refusal;  // the start of it; null: added
    bool applies;
  } cases[] = {
      {"relative/dir", "the directory must be an absolute path", true},
      {"/proc/nope", "the directory cannot be created: ",
       platform::is_absolute_path("/proc") && std::filesystem::exists("/proc/self")},
      {join_path(s.home.dir(), "settings/plain-file/archive"), "the directory cannot be created: ", true},
      {"", nullptr, true},
  };
  for (const auto& c : cases) {
    if (!c.applies) continue;
    OutputSettings store;
    store.kind = DestinationKind::Archive;
    store.directory = c.directory;
    testing::internal::CaptureStderr();
    const Result added = s.station.add_output(store);
    const std::string& problem = added.reason();
    const std::string logged = testing::internal::GetCapturedStderr();
    if (!c.refusal) {
      EXPECT_TRUE(added) << c.directory << ": " << problem;
      EXPECT_TRUE(std::filesystem::is_directory(join_path(s.home.dir(), "archive")));
      continue;
    }
    EXPECT_EQ(problem.rfind(c.refusal, 0), 0u) << c.directory << ": " << problem;
    EXPECT_NE(logged.find("destination not added: " + problem), std::string::npos) << logged;
    EXPECT_TRUE(s.station.snapshot()->outputs.empty()) << c.directory;
    EXPECT_FALSE(s.home.exists("outputs")) << c.directory;
  }
  EXPECT_EQ(s.station.snapshot()->outputs.size(), 1u);
}

}  // namespace

namespace {

TEST(StationTitle, IsThePresetsDescriptionElseTheTuningElseUnnamedSong) {
  const struct {
    Tuning tuning;
    const char* description;
    const char* title;
  } cases[] = {
      {{Band::FM, 88.3}, "Radio Caf\xC3\xA9", "Radio Caf\xC3\xA9"},
      {{Band::FM, 88.3}, "", "88.30MHz FM"},
      {{Band::AM, 1008}, "", "1008kHz AM"},
      {{Band::None, 0}, "", "Unnamed Song"},
  };
  for (const auto& c : cases) EXPECT_EQ(station_title(c.tuning, c.description), c.title);
}

// Tuning, and inserting or deleting the tuned preset, give the server the title anew.
TEST(StationOperations, TheTitleFollowsTheTuningAndTheTunedPreset) {
  ScriptedStation s;
  test_peer::ServerPair server = test_peer::make_server_pair();
  ASSERT_TRUE(server.source);
  s.station.apply_server("127.0.0.1", "pw", server.base_port, false);
  ASSERT_TRUE(s.open_tuner());
  s.start_capture();
  ASSERT_TRUE(server.song->wait_until([](auto& c) { return c.size() == 1; }));
  s.station.tune({Band::FM, 88.3});
  s.station.insert_preset({Band::FM, 88.3}, "Radio Caf\xC3\xA9");
  // At most one title in two seconds: the last one wins.
  ASSERT_TRUE(server.song->wait_until([](auto& c) { return c.size() == 2; }, 5000));
  s.station.delete_preset({Band::FM, 88.3});
  ASSERT_TRUE(server.song->wait_until([](auto& c) { return c.size() == 3; }, 5000));
  s.station.stream->close();
  const auto requests = server.song->connections();
  ASSERT_EQ(requests.size(), 3u);
  const char* titles[] = {"Unnamed%20Song", "Radio%20Caf%E9", "88.30MHz%20FM"};
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(requests[i].find(std::string("&song=") + titles[i] + "&"), std::string::npos) << requests[i];
}

}  // namespace
