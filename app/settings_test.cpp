#include "app/settings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <iterator>

#include "platform/net.h"
#include "tests/temp_home.h"

namespace {

TEST(DeviceSettings, ReadsTheFirstLine) {
  // As long as the by-id names of some USB serial adapters: 116 characters.
  const std::string long_port =
      "/dev/serial/by-id/usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_"
      "3c8f4a5b9e2d11ecb6a1c7e0d2f4a8b1-if00-port0";
  const struct {
    std::string file;
    std::optional<std::int32_t> index;
    std::optional<std::string> port;
  } cases[] = {
      {"3\t\\\\.\\COM2\n", 3, "\\\\.\\COM2"},
      {"  -1\t  /dev/ttyUSB0  \r\n", -1, "/dev/ttyUSB0"},
      {"+7\t/dev/a b\n", 7, "/dev/a b"},
      {"2", 2, std::nullopt},
      {"2\n", 2, std::nullopt},
      {"2\t\n", 2, ""},
      {"x\t/dev/ttyS1", std::nullopt, "/dev/ttyS1"},
      {"\t/dev/ttyS1", std::nullopt, "/dev/ttyS1"},
      {"1\t/dev/x\tmore\n", 1, "/dev/x\tmore"},
      {"1\t/first\n2\t/second\n", 1, "/first"},
      {"0\t" + long_port + "\n", 0, long_port},  // the whole line is read
      {"4294967295\t/p", -1, "/p"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write("device", c.file);
    DeviceSettings read = read_device_settings(home.dir());
    EXPECT_EQ(read.capture_index, c.index) << c.file;
    EXPECT_EQ(read.control_port, c.port) << c.file;
  }
}

TEST(ServerSettings, ReadsAddressPortAndPassword) {
  const std::string long_password =
      "Xq7vR2mK9pL4sT8wN3bC6yH1jF5dG0zAeUiOoPaSdFgHjKlZxCvBnMqWeRtYuIoP"
      "1a2s3d4f5g6h7j8k9l0QwErTyUiOpAsDfGhJkLzXcVbNm1234567890a";
  const struct {
    std::string file;
    std::optional<ServerSettings> server;
  } cases[] = {
      {"radio.example\t8000\tsecret", ServerSettings{"radio.example", 8000, "secret"}},
      {"host\t8000\t  pw  \r\n", ServerSettings{"host", 8000, "pw"}},
      {" host \t 8000 \tp w", ServerSettings{" host ", 8000, "p w"}},
      {"host\t8000\t", ServerSettings{"host", 8000, ""}},
      {"\t8000\tpw", ServerSettings{"", 8000, "pw"}},
      {"host\t65534\tpw", ServerSettings{"host", 65534, "pw"}},
      // A port the source connection (port + 1) cannot reach sets no server.
      {"host\tabc\tpw", std::nullopt},
      {"host\t0\tpw", std::nullopt},
      {"host\t-1\tpw", std::nullopt},
      {"host\t65535\tpw", std::nullopt},
      {"host\t99999\tpw", std::nullopt},
      {"host\t8000\tpw\nsecond line", ServerSettings{"host", 8000, "pw"}},
      // The whole line is read, however long the password.
      {"127.0.0.1\t8000\t" + long_password,
       ServerSettings{"127.0.0.1", 8000, long_password}},
      {std::string(95, 'h') + "\t8000\tpw", ServerSettings{std::string(95, 'h'), 8000, "pw"}},
      {"host\t8000", std::nullopt},
      {"host\t8000\n\tpw", std::nullopt},
      {"host\t\tpw", std::nullopt},  // white space after the first tab swallows the second
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write("scserver", c.file);
    std::optional<ServerSettings> read = read_server_settings(home.dir());
    ASSERT_EQ(read.has_value(), c.server.has_value()) << c.file;
    if (!read) continue;
    EXPECT_EQ(read->address, c.server->address) << c.file;
    EXPECT_EQ(read->port, c.server->port) << c.file;
    EXPECT_EQ(read->password, c.server->password) << c.file;
  }
}

void expect_presets(const std::vector<Preset>& read, const std::vector<Preset>& expected,
                    const std::string& what) {
  ASSERT_EQ(read.size(), expected.size()) << what;
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_DOUBLE_EQ(read[i].frequency, expected[i].frequency) << what << " #" << i;
    EXPECT_EQ(read[i].description, expected[i].description) << what << " #" << i;
  }
}

// One line of the presets file, read by the panel's rule for a frequency: what reads, and
// why the rest does not.
TEST(Presets, ReadEachLineByThePanelsRule) {
  const struct {
    std::string line;
    Band band;           // None: the line does not read
    Preset preset;
    const char* problem;  // for a line that does not read
  } cases[] = {
      {"AM\t594\tHR Info \r", Band::AM, {594, "HR Info"}, ""},
      {"AM\t 1008 \tTalk", Band::AM, {1008, "Talk"}, ""},
      {"AM\t+531.0\t", Band::AM, {531, ""}, ""},
      {"FM\t80.70\t Leading space", Band::FM, {80.7, " Leading space"}, ""},
      {"FM\t88.5\tdesc\twith tab", Band::FM, {88.5, "desc\twith tab"}, ""},
      {"FM\t200\tout of band, but the tuner takes it", Band::FM, {200, "out of band, but the tuner takes it"}, ""},
      {"FM\t88,3\tComma", Band::None, {}, "the frequency \"88,3\" is not a number such as 88.3"},
      {"FM\tabc\tWord", Band::None, {}, "the frequency \"abc\" is not a number such as 88.3"},
      {"AM\t594.9\tPoint", Band::None, {}, "the AM frequency \"594.9\" is not a whole number of kHz"},
      {"AM\tabc\tWord", Band::None, {}, "the frequency \"abc\" is not a number such as 594"},
      {"FM\t1e2\tExponent", Band::None, {}, "the frequency \"1e2\" is not a number such as 88.3"},
      {"FM\tnan\tNot a number", Band::None, {}, "the frequency \"nan\" is not a number such as 88.3"},
      {"FM\t88.3x\tTrailing", Band::None, {}, "the frequency \"88.3x\" is not a number such as 88.3"},
      {"FM\t\tEmpty", Band::None, {}, "the frequency is missing"},
      {"FM\t0\tZero", Band::None, {}, "the frequency \"0\" is not above zero"},
      {"AM\t-5\tNegative", Band::None, {}, "the frequency \"-5\" is not above zero"},
      {"AM\t0.5\tBelow the tuner", Band::None, {}, "the frequency \"0.5\" is beyond the tuner's 1 to 2147483647 kHz"},
      {"FM\t21474836.48\tAbove", Band::None, {}, "the frequency \"21474836.48\" is beyond the tuner's 0.01 to 21474836.47 MHz"},
      {"AM\t1000 no second tab", Band::None, {}, "there is no tab between the frequency and the description"},
      {"am\t600\tlower case keyword", Band::None, {}, "it begins with neither AM<TAB> nor FM<TAB>"},
      {"AM 999\tspace for the tab", Band::None, {}, "it begins with neither AM<TAB> nor FM<TAB>"},
      {"# a note", Band::None, {}, "it begins with neither AM<TAB> nor FM<TAB>"},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write("presets", c.line + "\n");
    testing::internal::CaptureStderr();
    const PresetEntries read = read_presets(home.dir());
    const std::string logged = testing::internal::GetCapturedStderr();
    const std::vector<Preset>* band = c.band == Band::AM ? &read.am : c.band == Band::FM ? &read.fm : nullptr;
    EXPECT_EQ(read.am.size() + read.fm.size(), band ? 1u : 0u) << c.line;
    if (band) {
      expect_presets(*band, {c.preset}, c.line);
      EXPECT_TRUE(read.unreadable.empty()) << c.line;
      EXPECT_EQ(logged, "") << c.line;
      continue;
    }
    ASSERT_EQ(read.unreadable.size(), 1u) << c.line;
    EXPECT_EQ(read.unreadable[0].number, 1u) << c.line;
    EXPECT_EQ(read.unreadable[0].text, c.line);
    EXPECT_EQ(read.unreadable[0].problem, c.problem) << c.line;
    // Logged as the outputs reader logs a line: its number and why, and what was expected.
    EXPECT_TRUE(logged.ends_with(std::string(" settings file presets: line 1 not read: ") + c.problem +
                                 "; expected AM<TAB>kHz<TAB>description or FM<TAB>MHz<TAB>description; the line "
                                 "is kept as it is\n"))
        << logged;
  }
}

TEST(Presets, ReadBothBandsInFileOrderAndNumberTheLinesThatDoNotRead) {
  TempHome home;
  home.write("presets",
             "FM\t90.00\tNinety\n"
             "AM\t594\tHR Info\n"
             "\n"
             "FM\t88,3\tComma\n"
             "   \n"
             "FM\t80.70\tEighty\n"
             "AM\t594.9\tPoint  \n"
             "AM\t531\tlast line without end");
  testing::internal::CaptureStderr();
  const PresetEntries read = read_presets(home.dir());
  const std::string logged = testing::internal::GetCapturedStderr();
  expect_presets(read.am, {{594, "HR Info"}, {531, "last line without end"}}, "AM");
  expect_presets(read.fm, {{90, "Ninety"}, {80.7, "Eighty"}}, "FM");
  ASSERT_EQ(read.unreadable.size(), 2u);
  EXPECT_EQ(read.unreadable[0].number, 4u);
  EXPECT_EQ(read.unreadable[0].text, "FM\t88,3\tComma");
  EXPECT_EQ(read.unreadable[1].number, 7u);
  EXPECT_EQ(read.unreadable[1].text, "AM\t594.9\tPoint  ");  // as it stands, its spaces kept
  EXPECT_NE(logged.find("settings file presets: line 4 not read: the frequency \"88,3\""), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("settings file presets: line 7 not read: the AM frequency \"594.9\""), std::string::npos)
      << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
}

// A line that does not read stays in the file as it stood and where it stood, through every
// save: the presets fill the other lines, and a line past the file's new end comes last.
TEST(Presets, LinesThatDoNotReadSurviveEverySave) {
  TempHome home;
  const std::string comma = "FM\t88,3\tComma";
  const std::string point = "AM\t594.9\tPoint";
  home.write("presets", "AM\t531\tLow\n" + comma + "\nFM\t90.00\tNinety\n" + point + "\n");
  testing::internal::CaptureStderr();
  PresetEntries read = read_presets(home.dir());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(read.unreadable.size(), 2u);

  const struct {
    const char* step;
    std::vector<Preset> am, fm;
    std::string file;
  } saves[] = {
      {"as read", read.am, read.fm, "AM\t531\tLow\n" + comma + "\nFM\t90.00\tNinety\n" + point + "\n"},
      {"an insert", {{531, "Low"}, {1008, "Talk"}}, {{90, "Ninety"}},
       "AM\t531\tLow\n" + comma + "\nAM\t1008\tTalk\n" + point + "\nFM\t90.00\tNinety\n"},
      {"an edit", {{531, "Low end"}, {1008, "Talk"}}, {{90, "Ninety"}},
       "AM\t531\tLow end\n" + comma + "\nAM\t1008\tTalk\n" + point + "\nFM\t90.00\tNinety\n"},
      {"deletes", {}, {{90, "Ninety"}}, "FM\t90.00\tNinety\n" + comma + "\n" + point + "\n"},
      {"no presets", {}, {}, comma + "\n" + point + "\n"},
      // They now stand first; an insert comes after them.
      {"an insert again", {{1008, "Talk"}}, {}, comma + "\n" + point + "\nAM\t1008\tTalk\n"},
  };
  std::vector<UnreadableLine> kept = read.unreadable;
  for (const auto& save : saves) {
    place_unreadable_lines(save.am.size() + save.fm.size(), kept);
    write_presets(home.dir(), save.am, save.fm, kept);
    EXPECT_EQ(home.read("presets"), save.file) << save.step;
    EXPECT_EQ(presets_file_size(save.am, save.fm, kept), home.read_bytes("presets").size()) << save.step;
    // Read again, the file gives the same lists and the same lines at the same numbers.
    testing::internal::CaptureStderr();
    const PresetEntries again = read_presets(home.dir());
    testing::internal::GetCapturedStderr();
    expect_presets(again.am, save.am, save.step);
    expect_presets(again.fm, save.fm, save.step);
    ASSERT_EQ(again.unreadable.size(), kept.size()) << save.step;
    for (std::size_t n = 0; n < kept.size(); ++n) {
      EXPECT_EQ(again.unreadable[n].number, kept[n].number) << save.step;
      EXPECT_EQ(again.unreadable[n].text, kept[n].text) << save.step;
    }
  }
}

TEST(Presets, ReadLongLinesWhole) {
  TempHome home;
  const std::string long_description = std::string(994, 'a') + std::string(3000, 'b');
  home.write("presets", "AM\t1\t" + long_description + "\n" + "AM\t2\t" + std::string(994, 'c') +
                            "FM\t7\tsplit\n");
  const PresetEntries read = read_presets(home.dir());
  expect_presets(read.am, {{1, long_description}, {2, std::string(994, 'c') + "FM\t7\tsplit"}}, "AM");
  EXPECT_TRUE(read.fm.empty());
  EXPECT_TRUE(read.unreadable.empty());
}

// A file is read up to the bound and no further: what lies past it is ignored.
TEST(SettingsFiles, AreReadUpToTheBound) {
  TempHome home;
  // 64-byte lines fill the bound exactly; the line after them is past it.
  const std::string line = "AM\t531\t" + std::string(56, 'd') + "\n";
  ASSERT_EQ(settings_read_limit % line.size(), 0u);
  std::string presets;
  for (std::size_t i = 0; i < settings_read_limit / line.size(); ++i) presets += line;
  home.write("presets", presets + "FM\t80.70\tpast the bound\n");
  testing::internal::CaptureStderr();
  PresetEntries read = read_presets(home.dir());
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read.am.size(), settings_read_limit / line.size());
  EXPECT_TRUE(read.fm.empty());
  // The cut is logged; a file that ends at the bound is whole and is not.
  EXPECT_TRUE(logged.ends_with(" settings file presets cut at 1 MiB: the rest is ignored\n")) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  home.write("presets", presets);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_presets(home.dir()).am.size(), settings_read_limit / line.size());
  logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged, "");

  // A first line longer than the bound ends at it.
  home.write("scserver", "h\t1\t" + std::string(settings_read_limit, 'p'));
  testing::internal::CaptureStderr();
  std::optional<ServerSettings> server = read_server_settings(home.dir());
  logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged.ends_with(" settings file scserver cut at 1 MiB: the rest is ignored\n")) << logged;
  ASSERT_TRUE(server);
  EXPECT_EQ(server->password.size(), settings_read_limit - 4);
  EXPECT_EQ(server->password.find_first_not_of('p'), std::string::npos);
}

// A directory where a settings file should be is no file at all: every reader yields what it
// yields for a missing file.
TEST(SettingsFiles, ADirectoryInPlaceOfAFileCountsAsMissing) {
  TempHome home;
  for (const char* name : {"device", "scserver", "presets", "wwwport", "tune"})
    ASSERT_TRUE(std::filesystem::create_directory(home.settings_file(name))) << name;
  DeviceSettings device = read_device_settings(home.dir());
  EXPECT_FALSE(device.capture_index);
  EXPECT_FALSE(device.control_port);
  EXPECT_FALSE(read_server_settings(home.dir()));
  PresetEntries presets = read_presets(home.dir());
  EXPECT_TRUE(presets.am.empty());
  EXPECT_TRUE(presets.fm.empty());
  EXPECT_EQ(read_web_port(home.dir()), 8080);
  EXPECT_FALSE(read_tuning(home.dir()));
}

// A settings file that is there but does not read says so at start, with the form it
// expects, and never with the password.
TEST(SettingsReaders, SayWhatAFileThatDoesNotReadShouldHold) {
  const struct {
    const char* file;
    std::string text;
    const char* logged;  // null: nothing
  } cases[] = {
      {"scserver", "radio.example 8000 secret-pw", "settings file scserver: expected address<TAB>port<TAB>password"},
      {"scserver", "radio.example\t8000 secret-pw", "settings file scserver: expected address<TAB>port<TAB>password"},
      {"scserver", "radio.example\t8000\tsecret-pw", nullptr},
      {"device", "0 /dev/ttyUSB0\n", "settings file device: expected index<TAB>port; the port is not read"},
      {"device", "x\t/dev/ttyUSB0\n", "settings file device: expected index<TAB>port; the index is not read"},
      {"device", "0\t/dev/ttyUSB0\n", nullptr},
      {"device", "-1\t\n", nullptr},
      {"tune", "FM 80.70", nullptr},
      {"tune", "fm80.70", "settings file tune: expected AM<kHz> or FM<MHz>"},
      {"tune", "FM-5.00", "settings file tune: FM-5.00 cannot be tuned"},
      {"scserver", "radio.example\t99999\tsecret-pw", "settings file scserver: the port must be a number from 1 to 65534"},
      {"presets", "FM\t80.70\tB3\nFM 90.00 News\nAM 594\n\n", "settings file presets: line 2 not read: it begins"},
      {"presets", "FM\t80.70\tB3\nFM 90.00 News\nAM 594\n\n", "settings file presets: line 3 not read: it begins"},
      {"presets", "FM\t80.70\tB3\n\n", nullptr},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write(c.file, c.text);
    testing::internal::CaptureStderr();
    read_device_settings(home.dir());
    read_server_settings(home.dir());
    read_tuning(home.dir());
    read_presets(home.dir());
    const std::string logged = testing::internal::GetCapturedStderr();
    if (c.logged)
      EXPECT_NE(logged.find(c.logged), std::string::npos) << c.file << ": " << c.text << "\n" << logged;
    else
      EXPECT_EQ(logged.find("settings file"), std::string::npos) << c.file << ": " << c.text << "\n" << logged;
    EXPECT_EQ(logged.find("secret-pw"), std::string::npos) << logged;
  }
}

TEST(WebPort, ReadsTheFirstLineOr8080) {
  const struct {
    std::optional<std::string> file;
    int port;
    bool told;  // the log says the value is set aside
  } cases[] = {
      {std::nullopt, 8080, false}, {"9000\n", 9000, false}, {" 8081 x", 8081, false},
      {"1", 1, false},              {"65535", 65535, false},  {"", 8080, false},
      {"abc\n", 8080, true},        {"\n8082\n", 8080, true}, {"-5", 8080, true},
      {"0", 8080, true},            {"65536", 8080, true},    {"99999\n", 8080, true},
      {std::string(99, ' ') + "9000", 8080, true},  // only the first 99 characters are looked at
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.file) home.write("wwwport", *c.file);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_web_port(home.dir()), c.port) << c.file.value_or("<missing>");
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("is no port from 1 to 65535; 8080 is used") != std::string::npos, c.told)
        << c.file.value_or("<missing>") << ": " << logged;
  }
}

TEST(WebAddress, ReadsOneNumericAddressOrNone) {
  // IPv6 text is an address on Linux; the Windows build (Winsock 1.1) refuses it.
  const bool v6 = platform::can_listen_on_ipv6;
  const struct {
    std::optional<std::string> file;
    std::string text;  // the address as the reader takes it; empty for every interface
    bool taken;
  } cases[] = {
      {std::nullopt, "", true},
      {"", "", true},
      {" \t\n", "", true},
      {"\n127.0.0.1\n", "", true},  // only the first line counts
      {"127.0.0.1", "127.0.0.1", true},
      {"192.0.2.7\r\n", "192.0.2.7", true},
      {"  10.1.2.3 \nsecond line\n", "10.1.2.3", true},
      {"::1\n", "::1", v6},
      {"fd00::17\r\n", "fd00::17", v6},
      {"localhost\n", "localhost", false},
      {"192.0.2.300", "192.0.2.300", false},
      {"127.0.0.1 8080", "127.0.0.1 8080", false},
      {"[::1]", "[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<missing>"));
    TempHome home;
    if (c.file) home.write("wwwaddress", *c.file);
    const WebAddress web = read_web_address(home.dir());
    EXPECT_EQ(web.address, c.taken ? c.text : "");
    if (c.taken) {
      EXPECT_EQ(web.problem, "");
    } else {
      EXPECT_EQ(web.problem.rfind("\"" + c.text + "\" is no IPv4 ", 0), 0u) << web.problem;
    }
  }
  TempHome home;
  home.write("wwwaddress", "radio.lan\n");
  EXPECT_EQ(read_web_address(home.dir()).problem,
            v6 ? "\"radio.lan\" is no IPv4 or IPv6 address" : "\"radio.lan\" is no IPv4 address");
  home.write("wwwaddress", "::1\n");
  if (!v6) {
    EXPECT_EQ(read_web_address(home.dir()).problem,
              "\"::1\" is no IPv4 address (the Windows build listens on IPv4 only)");
  }
}

TEST(Tuning, ReadsTheBandAndTheNumberAsItIs) {
  const struct {
    std::optional<std::string> file;
    std::optional<Tuning> tuning;
  } cases[] = {
      {"FM80.10", Tuning{Band::FM, 80.1}},  {"AM 594", Tuning{Band::AM, 594}},
      {"AM594.9", Tuning{Band::AM, 594.9}}, {"FM\t80.7\n", Tuning{Band::FM, 80.7}},
      {"FM80.70xyz", Tuning{Band::FM, 80.7}},
      {"FM", std::nullopt},                 {"FM \n", std::nullopt},
      {"fm80.1", std::nullopt},             {"XM80.1", std::nullopt},
      {" FM80.1", std::nullopt},            {"", std::nullopt},
      {std::nullopt, std::nullopt},
      // What the tuner's command cannot carry (a negative tuning saved by older versions).
      {"FM-5.00", std::nullopt},            {"AM0", std::nullopt},
      {"FM99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.file) home.write("tune", *c.file);
    std::optional<Tuning> read = read_tuning(home.dir());
    ASSERT_EQ(read.has_value(), c.tuning.has_value()) << c.file.value_or("<missing>");
    if (!read) continue;
    EXPECT_EQ(read->band, c.tuning->band) << *c.file;
    EXPECT_DOUBLE_EQ(read->frequency, c.tuning->frequency) << *c.file;
  }
}

// The writers' text forms; the file is read as text, so "\n" stands for the system's line end.
TEST(SettingsWriters, WriteTheExactForms) {
  TempHome home;
  write_device_settings(home.dir(), 3, "\\\\.\\COM2");
  EXPECT_EQ(home.read("device"), "3\t\\\\.\\COM2\n");
  write_device_settings(home.dir(), -1, "");
  EXPECT_EQ(home.read("device"), "-1\t\n");

  write_server_settings(home.dir(), "radio.example", 8000, "secret");
  EXPECT_EQ(home.read("scserver"), "radio.example\t8000\tsecret");
  write_server_settings(home.dir(), "", 4294967295u, "");
  EXPECT_EQ(home.read("scserver"), "\t4294967295\t");

  write_presets(home.dir(), {{594.9, "HR Info"}, {531, ""}},
                {{80.7, "B3"}, {76.05, "Low"}, {107.999, "Top"}});
  EXPECT_EQ(home.read("presets"),
            "AM\t594\tHR Info\nAM\t531\t\nFM\t80.70\tB3\nFM\t76.05\tLow\nFM\t108.00\tTop\n");
  write_presets(home.dir(), {}, {});
  EXPECT_EQ(home.read("presets"), "");

  write_tuning(home.dir(), Band::AM, 594.9);
  EXPECT_EQ(home.read("tune"), "AM594");
  write_tuning(home.dir(), Band::FM, 80.1);
  EXPECT_EQ(home.read("tune"), "FM80.10");
  write_tuning(home.dir(), Band::None, 5);
  EXPECT_EQ(home.read("tune"), "FM80.10");

  // Every save went through a temporary file, and none is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(home.dir() + "/settings"))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// The presets file's size as the bounds count it is the size that the writer gives the file
// (CR LF line ends on Windows).
TEST(SettingsWriters, PresetsFileSizeIsTheSizeWritten) {
  const struct {
    std::vector<Preset> am, fm;
  } cases[] = {
      {{}, {}},
      {{{594, "HR Info"}}, {}},
      {{}, {{80.7, "B3\tlive"}, {105.25, ""}}},
      {{{531, std::string(990, 'x')}, {1134.9, "Rock"}}, {{87.5, std::string("cut\0here", 8)}}},
  };
  for (const auto& c : cases) {
    TempHome home;
    write_presets(home.dir(), c.am, c.fm);
    EXPECT_EQ(presets_file_size(c.am, c.fm), home.read_bytes("presets").size());
  }
}

TEST(SettingsWriters, RoundTripThroughTheReaders) {
  TempHome home;
  const std::vector<Preset> am = {{531, "Low end"}, {594, "HR Info  "}, {1000, ""}};
  const std::vector<Preset> fm = {{80.7, " Bayern 3"}, {85.1, "Mix"}, {85.1, "Same frequency"},
                                  {107.95, "Top \t"}};
  write_presets(home.dir(), am, fm);
  PresetEntries read = read_presets(home.dir());
  expect_presets(read.am, {{531, "Low end"}, {594, "HR Info"}, {1000, ""}}, "AM");
  expect_presets(read.fm,
                 {{80.7, " Bayern 3"}, {85.1, "Mix"}, {85.1, "Same frequency"}, {107.95, "Top"}},
                 "FM");

  write_device_settings(home.dir(), 2, "/dev/ttyUSB1");
  DeviceSettings device = read_device_settings(home.dir());
  EXPECT_EQ(device.capture_index, 2);
  EXPECT_EQ(device.control_port, "/dev/ttyUSB1");

  write_server_settings(home.dir(), "10.0.0.1", 8000, "pass word");
  std::optional<ServerSettings> server = read_server_settings(home.dir());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->address, "10.0.0.1");
  EXPECT_EQ(server->port, 8000);
  EXPECT_EQ(server->password, "pass word");

  write_tuning(home.dir(), Band::FM, 76.05);
  std::optional<Tuning> tuning = read_tuning(home.dir());
  ASSERT_TRUE(tuning);
  EXPECT_EQ(tuning->band, Band::FM);
  EXPECT_DOUBLE_EQ(tuning->frequency, 76.05);
}

TEST(SettingsWriters, ReplaceALeftoverTemporaryFile) {
  TempHome home;
  home.write("presets", "AM\t594\tOld\n");
  home.write("presets.tmp", "garbage from an interrupted save");
  write_presets(home.dir(), {{531, "New"}}, {});
  EXPECT_EQ(home.read("presets"), "AM\t531\tNew\n");
  EXPECT_FALSE(home.exists("presets.tmp"));
}

TEST(SettingsWriters, WithoutSettingsDirectoryWriteNothing) {
  TempHome home(false);
  write_device_settings(home.dir(), 1, "/dev/ttyS1");
  write_server_settings(home.dir(), "host", 8000, "pw");
  write_presets(home.dir(), {{594, "x"}}, {{80.7, "y"}});
  write_tuning(home.dir(), Band::AM, 594);
  EXPECT_FALSE(std::filesystem::exists(home.dir() + "/settings"));
  EXPECT_TRUE(std::filesystem::is_empty(home.dir()));

  EXPECT_FALSE(read_device_settings(home.dir()).capture_index);
  EXPECT_FALSE(read_device_settings(home.dir()).control_port);
  EXPECT_FALSE(read_server_settings(home.dir()));
  EXPECT_TRUE(read_presets(home.dir()).am.empty());
  EXPECT_EQ(read_web_port(home.dir()), 8080);
  EXPECT_FALSE(read_tuning(home.dir()));
}

}  // namespace

namespace {

// A file that cannot be written is skipped, and the log says which and why; never what the
// file would have held.
TEST(SettingsWriters, AFileThatCannotBeWrittenIsLogged) {
  TempHome home(false);
  testing::internal::CaptureStderr();
  write_tuning(home.dir(), Band::FM, 80.7);
  write_server_settings(home.dir(), "radio.example", 8000, "secret-pw");
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("settings file tune not written: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("settings file scserver not written: "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("secret-pw"), std::string::npos) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
}

}  // namespace

namespace {

OutputSettings icecast(std::string address, std::uint32_t port, std::string mount, std::string user,
                       std::string password) {
  OutputSettings output;
  output.kind = DestinationKind::Icecast2;
  output.address = std::move(address);
  output.port = port;
  output.mount = std::move(mount);
  output.user = std::move(user);
  output.password = std::move(password);
  return output;
}

OutputSettings shoutcast(std::string address, std::uint32_t port, std::string password) {
  OutputSettings output;
  output.kind = DestinationKind::Shoutcast1;
  output.address = std::move(address);
  output.port = port;
  output.password = std::move(password);
  return output;
}

OutputSettings archive(std::string directory, int days) {
  OutputSettings output;
  output.kind = DestinationKind::Archive;
  output.directory = std::move(directory);
  output.days = days;
  return output;
}

OutputSettings opus(OutputSettings output, int kbps) {
  output.codec = Codec::Opus;
  output.kbps = kbps;
  return output;
}

}  // namespace

// Each line of the file is a destination or is skipped with its number and what a line of
// its kind looks like; the passwords (all "secret-pw..." here) never reach the log.
TEST(OutputSettingsFile, ReadsTheLinesThatReadAndLogsTheOthers) {
  OutputSettings named = icecast("ice.example", 8000, "/live", "", "secret-pw1");
  named.name = "Radio Café";
  named.description = "local news";
  named.url = "http://radio.example/";
  named.genre = "talk";
  OutputSettings only_genre = icecast("h", 1, "/a", "u", "secret-pw");
  only_genre.genre = "jazz";
  OutputSettings over_tls = icecast("ice.example", 8443, "/live", "", "secret-pw");
  over_tls.tls.on = true;
  OutputSettings pinned = over_tls;
  for (int i = 0; i < 32; ++i) pinned.tls.pin.push_back(static_cast<char>(i));
  const std::string pin_base64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string pin_hex = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  OutputSettings opus_over_tls = opus(over_tls, 64);
  const struct {
    std::string line;
    std::optional<OutputSettings> read;
    const char* logged;  // for a line that is skipped
  } cases[] = {
      {"icecast2\t127.0.0.1\t8000\t/stream\tsource\tsecret-pw0", icecast("127.0.0.1", 8000, "/stream", "source", "secret-pw0"), nullptr},
      {"icecast2\tice.example\t8000\t/live\t\tsecret-pw1\tRadio Café\tlocal news\thttp://radio.example/\ttalk", named, nullptr},
      {"icecast2\th\t1\t/a\tu\tsecret-pw\t\t\t\tjazz", only_genre, nullptr},
      {"icecast2\th\t65535\t/a\t\t", icecast("h", 65535, "/a", "", ""), nullptr},
      {"icecast2 tls\tice.example\t8443\t/live\t\tsecret-pw", over_tls, nullptr},
      {"icecast2 tls pin=" + pin_base64 + "\tice.example\t8443\t/live\t\tsecret-pw", pinned, nullptr},
      {"icecast2  tls  pin=" + pin_hex + "\tice.example\t8443\t/live\t\tsecret-pw", pinned, nullptr},
      {"icecast2 pin=" + pin_base64 + "\th\t8443\t/a\t\tsecret-pw", std::nullopt, "a pin needs tls"},
      {"icecast2 tls pin=" + pin_hex.substr(1) + "\th\t8443\t/a\t\tsecret-pw", std::nullopt, "the pin must be the SHA-256 of the server's public key, in base64 (44 characters) or hex (64 digits)"},
      {"icecast2 tls verify=none\th\t8443\t/a\t\tsecret-pw", std::nullopt, "after the kind only mp3, opus, opus=, tls and pin= may follow"},
      // The codec: Opus at 96 kbit/s by default or at the rate given, MP3 without a word.
      {"icecast2 opus\th\t8000\t/a.opus\t\tsecret-pw", opus(icecast("h", 8000, "/a.opus", "", "secret-pw"), 96), nullptr},
      {"icecast2 opus=64 tls\tice.example\t8443\t/live\t\tsecret-pw", opus_over_tls, nullptr},
      {"icecast2 tls opus=64\tice.example\t8443\t/live\t\tsecret-pw", opus_over_tls, nullptr},
      {"icecast2 mp3\th\t8000\t/a\t\tsecret-pw", icecast("h", 8000, "/a", "", "secret-pw"), nullptr},
      {"icecast2 opus=16\th\t8000\t/a\t\tsecret-pw", opus(icecast("h", 8000, "/a", "", "secret-pw"), 16), nullptr},
      {"icecast2 opus=256\th\t8000\t/a\t\tsecret-pw", opus(icecast("h", 8000, "/a", "", "secret-pw"), 256), nullptr},
      {"archive opus\t/srv/archive\t30", opus(archive("/srv/archive", 30), 96), nullptr},
      {"archive opus=48", opus(archive("", 7), 48), nullptr},
      {"icecast2 opus=15\th\t8000\t/a\t\tsecret-pw", std::nullopt, "the Opus bitrate must be a whole number of kbit/s from 16 to 256; expected icecast2"},
      {"icecast2 opus=257\th\t8000\t/a\t\tsecret-pw", std::nullopt, "the Opus bitrate must be a whole number of kbit/s from 16 to 256"},
      {"icecast2 opus=\th\t8000\t/a\t\tsecret-pw", std::nullopt, "the Opus bitrate must be a whole number"},
      {"archive opus=96k", std::nullopt, "the Opus bitrate must be a whole number"},
      {"icecast2 opus mp3\th\t8000\t/a\t\tsecret-pw", std::nullopt, "one codec a line"},
      {"icecast2 Opus\th\t8000\t/a\t\tsecret-pw", std::nullopt, "after the kind only mp3, opus, opus=, tls and pin= may follow"},
      {"shoutcast1 opus\th\t8000\tsecret-pw", std::nullopt, "a SHOUTcast v1 server takes MP3 only"},
      {"archive tls", std::nullopt, "only an Icecast2 line takes tls and pin="},
      {"archive flac\t/a\t7", std::nullopt, "after archive only mp3, opus and opus= may follow"},
      {"shoutcast1 tls\th\t8000\tsecret-pw", std::nullopt, "only an Icecast2 line takes tls and pin="},
      {"shoutcast1\tsc.example\t8000\tsecret-pw:#2", shoutcast("sc.example", 8000, "secret-pw:#2"), nullptr},
      {"shoutcast1\th\t65534\t secret-pw\twith tab ", shoutcast("h", 65534, " secret-pw\twith tab "), nullptr},
      {"shoutcast1\th\t1\t", shoutcast("h", 1, ""), nullptr},
      {"archive\t/srv/archive\t30", archive("/srv/archive", 30), nullptr},
      {"archive\t\t", archive("", 7), nullptr},
      {"archive", archive("", 7), nullptr},
      {"archive\tD:\\radio\\archive\t1", archive("D:\\radio\\archive", 1), nullptr},
      {"  ", std::nullopt, ""},  // empty lines are passed over without a word
      {"Icecast2\th\t8000\t/a\tu\tsecret-pw", std::nullopt, "the kind is none of icecast2, shoutcast1 and archive; expected icecast2<TAB>"},
      {"shoutcast\th\t8000\tsecret-pw", std::nullopt, "the kind is none of"},
      {"icecast2\th\t8000\t/a\tsecret-pw", std::nullopt, "an Icecast2 line has from 6 to 10 fields; expected icecast2<TAB>address"},
      {"icecast2\th\t8000\t/a\tu\tsecret-pw\t1\t2\t3\t4\t5", std::nullopt, "an Icecast2 line has from 6 to 10 fields"},
      {"icecast2\th\t0\t/a\tu\tsecret-pw", std::nullopt, "the port must be a whole number from 1 to 65535; expected icecast2"},
      {"icecast2\th\t65536\t/a\tu\tsecret-pw", std::nullopt, "the port must be a whole number from 1 to 65535"},
      {"icecast2\th\t 8000\t/a\tu\tsecret-pw", std::nullopt, "the port must be a whole number"},
      {"icecast2\th\t80x\t/a\tu\tsecret-pw", std::nullopt, "the port must be a whole number"},
      {"icecast2\th\t8000\tlive\tu\tsecret-pw", std::nullopt, "the mount must begin with \"/\""},
      {"icecast2\th\t8000\t\tu\tsecret-pw", std::nullopt, "the mount must begin with \"/\""},
      {"icecast2\th\t8000\t/a b\tu\tsecret-pw", std::nullopt, "the mount must not hold a space"},
      {"icecast2\t\t8000\t/a\tu\tsecret-pw", std::nullopt, "the server needs an address"},
      {"shoutcast1\th\t65535\tsecret-pw", std::nullopt, "the port must be a whole number from 1 to 65534; expected shoutcast1<TAB>address<TAB>port<TAB>password"},
      {"shoutcast1\th\t8000", std::nullopt, "a SHOUTcast v1 line has 4 fields"},
      {"archive\t/a\t0", std::nullopt, "the days must be a whole number from 1 to 36500; expected archive<TAB>directory<TAB>days"},
      {"archive\t/a\t-1", std::nullopt, "the days must be a whole number"},
      {"archive\t/a\t36501", std::nullopt, "the days must be a whole number"},
      {"archive\t/a\t9999999999", std::nullopt, "the days must be a whole number"},
      {"archive\t/a\t7\tx", std::nullopt, "an archive line has at most 3 fields"},
  };
  std::string file;
  for (const auto& c : cases) file += c.line + (&c == &cases[3] ? "\r\n" : "\n");
  TempHome home;
  home.write("outputs", file);
  testing::internal::CaptureStderr();
  const std::vector<OutputSettings> read = read_outputs(home.dir());
  const std::string logged = testing::internal::GetCapturedStderr();

  std::vector<OutputSettings> expected;
  std::size_t skipped = 0;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    if (c.read) expected.push_back(*c.read);
    if (!c.logged) continue;
    const std::string line_number = "settings file outputs: line " + std::to_string(n + 1) + " skipped: ";
    if (*c.logged == '\0') {
      EXPECT_EQ(logged.find(line_number), std::string::npos) << c.line;
      continue;
    }
    ++skipped;
    EXPECT_NE(logged.find(line_number + c.logged), std::string::npos) << c.line << "\n" << logged;
  }
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t n = 0; n < read.size(); ++n) EXPECT_TRUE(read[n] == expected[n]) << "destination " << n;
  EXPECT_EQ(static_cast<std::size_t>(std::count(logged.begin(), logged.end(), '\n')), skipped) << logged;
  EXPECT_EQ(logged.find("secret-pw"), std::string::npos) << logged;
  // The file found is kept, the lines that did not read with it.
  EXPECT_NE(home.read("outputs").find("\n" + cases[std::size(cases) - 1].line + "\n"), std::string::npos);
}

// What is written reads back the same, passwords byte for byte whatever they hold, and the
// file holds one line a destination in the panel's order.
TEST(OutputSettingsFile, WritesWhatReadsBack) {
  OutputSettings full = icecast("ice.example", 8000, "/live", "dj", "p:#2 #x");
  full.name = "Radio Café";
  full.url = "http://radio.example/";
  OutputSettings no_user = icecast("::1", 8443, "/m.mp3", "", "ä\"'<>&%");
  OutputSettings over_tls = icecast("ice.example", 8443, "/tls", "", "pw");
  over_tls.tls.on = true;
  OutputSettings pinned = over_tls;
  pinned.tls.pin = std::string(32, '\xff');
  const std::vector<OutputSettings> outputs = {
      full, shoutcast("sc.example", 8000, "password:#2"), archive("", 7), no_user,
      shoutcast("h", 65534, "tab\tin # it "), archive("/srv/a", 36500), over_tls, pinned,
      opus(over_tls, 96), opus(icecast("h", 1, "/o", "", "pw"), 256), opus(archive("", 7), 32),
  };
  TempHome home;
  write_outputs(home.dir(), outputs);
  EXPECT_EQ(home.read("outputs"),
            "icecast2\tice.example\t8000\t/live\tdj\tp:#2 #x\tRadio Café\t\thttp://radio.example/\n"
            "shoutcast1\tsc.example\t8000\tpassword:#2\n"
            "archive\t\t7\n"
            "icecast2\t::1\t8443\t/m.mp3\t\tä\"'<>&%\n"
            "shoutcast1\th\t65534\ttab\tin # it \n"
            "archive\t/srv/a\t36500\n"
            "icecast2 tls\tice.example\t8443\t/tls\t\tpw\n"
            "icecast2 tls pin=//////////////////////////////////////////8=\tice.example\t8443\t/tls\t\tpw\n"
            "icecast2 opus tls\tice.example\t8443\t/tls\t\tpw\n"
            "icecast2 opus=256\th\t1\t/o\t\tpw\n"
            "archive opus=32\t\t7\n");
  testing::internal::CaptureStderr();
  const std::vector<OutputSettings> read = read_outputs(home.dir());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(read.size(), outputs.size());
  for (std::size_t n = 0; n < read.size(); ++n) EXPECT_TRUE(read[n] == outputs[n]) << "destination " << n;

  write_outputs(home.dir(), {});
  EXPECT_EQ(home.read("outputs"), "");
  EXPECT_TRUE(read_outputs(home.dir()).empty());
}

// The station reads the file trying each archive's directory at once: one that could not
// record is logged as not used, with its line and why, and left out; the file reader alone
// takes it as written.
TEST(OutputSettingsFile, AnArchiveThatCannotRecordIsNotUsed) {
  TempHome home;
  home.write("plain-file", "x");
  const std::string under_a_file = join_path(home.dir(), "settings/plain-file/archive");
  const std::string elsewhere = join_path(home.dir(), "elsewhere");
  home.write("outputs", "archive\trelative/dir\t7\n"
                        "archive\t\t7\n" +
                            ("archive\t" + under_a_file + "\t7\n") +
                            ("archive\t" + elsewhere + "\t3\n") +
                            "shoutcast1\th\t8000\tsecret-pw\n");
  testing::internal::CaptureStderr();
  const std::vector<OutputSettings> used = read_outputs(home.dir(), check_output_use);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_EQ(used.size(), 3u) << logged;
  EXPECT_EQ(used[0].directory, "");
  EXPECT_EQ(used[1].directory, elsewhere);
  EXPECT_EQ(used[2].kind, DestinationKind::Shoutcast1);
  // Tried: made, and nothing left in them.
  EXPECT_TRUE(std::filesystem::is_empty(join_path(home.dir(), "archive")));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_NE(logged.find(" settings file outputs: line 1 not used: the directory must be an absolute path\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" settings file outputs: line 3 not used: the directory cannot be created: "),
            std::string::npos)
      << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;

  testing::internal::CaptureStderr();
  EXPECT_EQ(read_outputs(home.dir()).size(), 5u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Past max_outputs the lines are skipped, with one line in the log that says how many.
TEST(OutputSettingsFile, TakesAtMostTheBound) {
  std::string file;
  for (std::size_t n = 0; n < max_outputs + 3; ++n) file += "archive\t/a" + std::to_string(n) + "\t7\n";
  TempHome home;
  home.write("outputs", file);
  testing::internal::CaptureStderr();
  const std::vector<OutputSettings> read = read_outputs(home.dir());
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_EQ(read.size(), max_outputs);
  EXPECT_EQ(read.back().directory, "/a" + std::to_string(max_outputs - 1));
  EXPECT_TRUE(logged.ends_with(" settings file outputs: 3 lines after the first 32 destinations skipped\n")) << logged;
}

// What the station's add checks beyond the file's own fields: what a form could bring in
// that no line could hold.
TEST(OutputSettingsFile, AFieldThatCannotStandInItsLineIsRefused) {
  OutputSettings name_with_tab = icecast("h", 8000, "/a", "", "pw");
  name_with_tab.name = "a\tb";
  const struct {
    OutputSettings output;
    const char* problem;
  } cases[] = {
      {icecast("h", 8000, "/a", "", "p\tw"), "the password must not hold a tab"},
      {shoutcast("h", 8000, "p\tw"), ""},
      {shoutcast("h", 8000, "p\nw"), "the password must not hold a line break"},
      {icecast("h\r", 8000, "/a", "", "pw"), "the address must not hold a line break"},
      {icecast("h", 8000, "/a", "u\t", "pw"), "the user must not hold a tab"},
      {name_with_tab, "the name must not hold a tab"},
      {archive(std::string("/a\0b", 4), 7), "the directory must not hold a line break"},
      {shoutcast("", 8000, "pw"), "the server needs an address"},
      {archive("/a", 0), "the days must be a whole number from 1 to 36500"},
      {archive("", 36500), ""},
      {opus(shoutcast("h", 8000, "pw"), 96), "a SHOUTcast v1 server takes MP3 only"},
      {opus(icecast("h", 8000, "/a", "", "pw"), 8), "the Opus bitrate must be a whole number of kbit/s from 16 to 256"},
      {opus(archive("", 7), 300), "the Opus bitrate must be a whole number of kbit/s from 16 to 256"},
      {opus(archive("", 7), 16), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check_output(c.output).reason(), c.problem) << c.problem;
}

namespace {

TEST(SilenceSettings, ReadsThresholdAndSecondsOrOff) {
  const struct {
    std::optional<std::string> file;
    bool enabled;
    double threshold;
    int seconds;
    bool told;  // the log says the file does not read
  } cases[] = {
      {std::nullopt, true, -50, 30, false},
      {"-50\t30\n", true, -50, 30, false},
      {"-40.5\t20\r\n", true, -40.5, 20, false},
      {"-120\t1", true, -120, 1, false},
      {"off\n", false, -50, 30, false},
      {"off  \r\n", false, -50, 30, false},
      {"-50 30\n", true, -50, 30, true},      // a space, not a tab
      {"-50\t0\n", true, -50, 30, true},      // no time
      {"-50\t86401\n", true, -50, 30, true},  // longer than a day
      {"0\t30\n", true, -50, 30, true},       // full scale is no silence
      {"-121\t30\n", true, -50, 30, true},
      {"-50dB\t30\n", true, -50, 30, true},
      {"-50\t30s\n", true, -50, 30, true},
      {"OFF\n", true, -50, 30, true},
      {"", true, -50, 30, false},  // an empty file is a missing one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<missing>"));
    TempHome home;
    if (c.file) home.write("silence", *c.file);
    testing::internal::CaptureStderr();
    const SilenceSettings silence = read_silence_settings(home.dir());
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(silence.enabled, c.enabled);
    EXPECT_EQ(silence.threshold_dbfs, c.threshold);
    EXPECT_EQ(silence.seconds, c.seconds);
    EXPECT_EQ(logged.find("settings file silence: expected THRESHOLD<TAB>SECONDS") != std::string::npos, c.told)
        << logged;
  }
}

TEST(LoudnessSettings, ReadsTargetToleranceCeilingSecondsAndClippedSecondsOrOff) {
  const struct {
    std::optional<std::string> file;
    LoudnessSettings read;
    bool told;  // the log says the file does not read
  } cases[] = {
      {std::nullopt, {}, false},
      {"-23\t5\t-1\t120\t10\n", {}, false},
      {"-16\t2.5\t-2\t5\t0\r\n", {true, -16, 2.5, -2, 5, 0}, false},
      {"-60\t0.5\t-20\t1\t59", {true, -60, 0.5, -20, 1, 59}, false},
      {"-5\t20\t+3\t86400\t3\n", {true, -5, 20, 3, 86400, 3}, false},
      {"off\n", {false, -23, 5, -1, 120, 10}, false},
      {"-23\t5\t-1\t120\n", {}, true},           // a field missing
      {"-23\t5\t-1\t120\t10\t1\n", {}, true},     // one too many
      {"-23 5 -1 120 10\n", {}, true},              // spaces, not tabs
      {"-4\t5\t-1\t120\t10\n", {}, true},          // a target too loud
      {"-23\t0\t-1\t120\t10\n", {}, true},         // no tolerance
      {"-23\t5\t4\t120\t10\n", {}, true},          // a ceiling above +3 dBTP
      {"-23\t5\t-1\t0\t10\n", {}, true},           // no time
      {"-23\t5\t-1\t120\t60\n", {}, true},         // every second of a minute
      {"-23LUFS\t5\t-1\t120\t10\n", {}, true},
      {"-2.3e1\t5\t-1\t120\t10\n", {}, true},      // decimal numbers only
      {"nan\t5\t-1\t120\t10\n", {}, true},
      {"-23.\t5\t-1\t120\t10\n", {}, true},
      {"OFF\n", {}, true},
      {"", {}, false},  // an empty file is a missing one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<missing>"));
    TempHome home;
    if (c.file) home.write("loudness", *c.file);
    testing::internal::CaptureStderr();
    const LoudnessSettings loudness = read_loudness_settings(home.dir());
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loudness.enabled, c.read.enabled);
    EXPECT_EQ(loudness.target_lufs, c.read.target_lufs);
    EXPECT_EQ(loudness.tolerance_lu, c.read.tolerance_lu);
    EXPECT_EQ(loudness.ceiling_dbtp, c.read.ceiling_dbtp);
    EXPECT_EQ(loudness.seconds, c.read.seconds);
    EXPECT_EQ(loudness.clipped_seconds, c.read.clipped_seconds);
    EXPECT_EQ(logged.find("settings file loudness: expected TARGET<TAB>TOLERANCE<TAB>CEILING<TAB>SECONDS<TAB>CLIPPED") !=
                  std::string::npos,
              c.told)
        << logged;
  }
}

// The gain reads as a decimal from -20 to 20 dB; anything else is no gain, and logged. What
// the writer writes reads back.
TEST(GainSetting, ReadsADecimalWithinTwentyDecibelsAndWritesWhatReadsBack) {
  const struct {
    std::optional<std::string> file;
    double gain;
    bool told;
  } cases[] = {
      {std::nullopt, 0, false}, {"6\n", 6, false},      {"-3.5\r\n", -3.5, false}, {"+20", 20, false},
      {"-20\n", -20, false},    {"20.01\n", 0, true},   {"-21\n", 0, true},        {"6 dB\n", 0, true},
      {"6,5\n", 0, true},       {"1e1\n", 0, true},     {"inf\n", 0, true},        {".5\n", 0, true},
      {"\t6\n", 0, true},       {"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<missing>"));
    TempHome home;
    if (c.file) home.write("gain", *c.file);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_gain(home.dir()), c.gain);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("settings file gain: expected a gain from -20 to 20 dB") != std::string::npos, c.told)
        << logged;
  }
  for (double gain : {0.0, 6.0, -3.5, 0.25, -20.0, 19.99, -0.001}) {
    TempHome home;
    write_gain(home.dir(), gain);
    EXPECT_NEAR(read_gain(home.dir()), gain, 0.005) << gain;
  }
}

TEST(AlertReceiver, TakesOneHttpOrHttpsUrlAndRefusesTheRest) {
  // 32 bytes 0, 1, ... 31 as a pin, in base64 and in hex.
  const std::string pin_base64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string pin_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string pin;
  for (int i = 0; i < 32; ++i) pin.push_back(static_cast<char>(i));
  const struct {
    std::string file;
    std::string host;  // empty: refused
    std::uint16_t port;
    std::string target;
    std::string problem;
    bool tls = false;
    bool pinned = false;
  } cases[] = {
      {"http://127.0.0.1:9000/hooks/radio\n", "127.0.0.1", 9000, "/hooks/radio", ""},
      {"  HTTP://alerts.lan/a?b=c#part \r\n", "alerts.lan", 80, "/a?b=c", ""},
      {"http://alerts.lan", "alerts.lan", 80, "/", ""},
      {"http://alerts.lan?x=1", "alerts.lan", 80, "/?x=1", ""},
      {"https://alerts.lan/hook", "alerts.lan", 443, "/hook", "", true},
      {"https://127.0.0.1:8443/h pin=" + pin_base64, "127.0.0.1", 8443, "/h", "", true, true},
      {"HTTPS://alerts.lan/h \t pin=" + pin_hex + " \n", "alerts.lan", 443, "/h", "", true, true},
      {"https://alerts.lan/h pin=" + pin_base64.substr(0, 43), "alerts.lan", 443, "/h", "", true, true},
      {"http://alerts.lan/ pin=" + pin_base64, "", 0, "", "a pin needs an https:// URL"},
      {"https://alerts.lan/ pin=" + pin_hex.substr(2), "", 0, "", "the pin must be the SHA-256 of the server's public key"},
      {"https://alerts.lan/ pin=" + pin_base64.substr(1) + "A", "", 0, "", "the pin must be the SHA-256"},
      {"https://alerts.lan/ pin=", "", 0, "", "the pin must be the SHA-256"},
      {"https://alerts.lan/ verify=no", "", 0, "", "after the URL only pin= may follow"},
      {"ftp://alerts.lan/", "", 0, "", "expected an http:// or https:// URL"},
      {"alerts.lan:9000", "", 0, "", "expected an http:// or https:// URL"},
      {"http://user:secret-pw@alerts.lan/", "", 0, "", "a URL with credentials (user:password@) is refused"},
      {"https://user:secret-pw@alerts.lan/", "", 0, "", "a URL with credentials (user:password@) is refused"},
      {"http://alerts.lan:0/", "", 0, "", "the port must be a whole number from 1 to 65535"},
      {"http://alerts.lan:65536/", "", 0, "", "the port must be a whole number from 1 to 65535"},
      {"http://[::1]:9000/", "", 0, "", "the URL needs a host name or an IPv4 address"},
      {"http:///path", "", 0, "", "the URL needs a host name or an IPv4 address"},
      {"http://alerts.lan/a b", "", 0, "", "after the URL only pin= may follow"},
      {"http://alerts.lan/a\x01b", "", 0, "", "no white space or control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempHome home;
    home.write("alert", c.file);
    testing::internal::CaptureStderr();
    const std::optional<AlertReceiver> receiver = read_alert_receiver(home.dir());
    const std::string logged = testing::internal::GetCapturedStderr();
    if (c.host.empty()) {
      EXPECT_FALSE(receiver);
      EXPECT_NE(logged.find("settings file alert: "), std::string::npos);
      EXPECT_NE(logged.find(c.problem), std::string::npos) << logged;
      EXPECT_NE(logged.find("no alerts are sent"), std::string::npos) << logged;
      EXPECT_EQ(logged.find("secret-pw"), std::string::npos) << logged;
      EXPECT_EQ(logged.find("AAECAwQF"), std::string::npos) << logged;
    } else {
      ASSERT_TRUE(receiver);
      EXPECT_EQ(receiver->host, c.host);
      EXPECT_EQ(receiver->port, c.port);
      EXPECT_EQ(receiver->target, c.target);
      EXPECT_EQ(receiver->tls.on, c.tls);
      EXPECT_EQ(receiver->tls.pin, c.pinned ? pin : std::string());
      EXPECT_EQ(receiver->shown(), (c.tls ? "https://" : "http://") + c.host + ":" + std::to_string(c.port));
      EXPECT_EQ(logged, "");
    }
  }
  TempHome home;
  EXPECT_FALSE(read_alert_receiver(home.dir())) << "no file, no alerts";
  home.write("alert", "\n");
  EXPECT_FALSE(read_alert_receiver(home.dir())) << "an empty file, no alerts";
}

}  // namespace
