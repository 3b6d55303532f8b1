// Linux side of the settings files: access modes, a save that runs out of room, readers that
// meet a FIFO or a device in place of a file, and root that meets a link or another
// account's file.
#include "platform/files.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "app/settings.h"
#include "panel/panel_lock.h"
#include "tests/temp_home.h"

namespace {

// An archive's directory must name one place, whatever the current directory.
TEST(Paths, AbsoluteIsThePlatformsOwnRule) {
  const struct {
    const char* path;
    bool absolute;
  } cases[] = {
      {"/srv/archive", true}, {"/", true},         {"srv/archive", false},
      {"./archive", false},   {"", false},         {"C:\\archive", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_absolute_path(c.path), c.absolute) << c.path;
}

mode_t mode_of(const std::string& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

TEST(SettingsFileModes, ServerSettingsAreForTheOwnerOnly) {
  TempHome home;
  // A leftover temporary file that others could read must not lend its mode to the new file.
  home.write("scserver.tmp", "old");
  chmod(home.settings_file("scserver.tmp").c_str(), 0666);
  home.write("scserver", "old\t1\told");
  chmod(home.settings_file("scserver").c_str(), 0644);
  const mode_t saved = umask(0);
  write_server_settings(home.dir(), "host", 8000, "secret");
  write_presets(home.dir(), {{594, "x"}}, {});
  umask(saved);
  EXPECT_EQ(mode_of(home.settings_file("scserver")), 0600u);
  EXPECT_EQ(home.read("scserver"), "host\t8000\tsecret");
  EXPECT_EQ(mode_of(home.settings_file("presets")), 0666u);  // as fopen creates it
  EXPECT_FALSE(home.exists("scserver.tmp"));
}

// A server file that does not read may still hold a password: it is made owner-only at start
// all the same, its text kept.
TEST(SettingsFileModes, AServerFileThatDoesNotReadIsMadeOwnerOnly) {
  TempHome home;
  home.write("scserver", "radio.example 8000 secret");
  chmod(home.settings_file("scserver").c_str(), 0644);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_server_settings(home.dir()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(mode_of(home.settings_file("scserver")), 0600u);
  EXPECT_EQ(home.read("scserver"), "radio.example 8000 secret");
}

// The destinations file holds passwords too: written owner-only, and a file written by hand
// is made so when it is read, its text kept.
TEST(SettingsFileModes, TheOutputsAreForTheOwnerOnly) {
  TempHome home;
  OutputSettings output;
  output.address = "h";
  output.port = 8000;
  output.password = "pw:#2";
  const mode_t saved = umask(0);
  write_outputs(home.dir(), {output});
  umask(saved);
  EXPECT_EQ(mode_of(home.settings_file("outputs")), 0600u);
  EXPECT_EQ(home.read("outputs"), "shoutcast1\th\t8000\tpw:#2\n");

  home.write("outputs", "shoutcast1\th\t8000\tpw\nbad line\n");
  chmod(home.settings_file("outputs").c_str(), 0644);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_outputs(home.dir()).size(), 1u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(mode_of(home.settings_file("outputs")), 0600u);
  EXPECT_EQ(home.read("outputs"), "shoutcast1\th\t8000\tpw\nbad line\n");
}

TEST(SettingsFileModes, TheTemporaryFileIsNotFollowedThroughALink) {
  TempHome home;
  const std::string target = home.dir() + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), home.settings_file("scserver.tmp").c_str()), 0);
  write_server_settings(home.dir(), "host", 8000, "secret");
  EXPECT_EQ(home.read("scserver"), "host\t8000\tsecret");
  EXPECT_EQ(access(target.c_str(), F_OK), -1);
}

// Root writing an owner-only file into the service account's settings/ (the panel password
// set by an administrator) writes it for that account; a normal file and root's own
// directory keep root as the owner.
TEST(SettingsFileModes, RootWritesOwnerOnlyFilesForTheDirectorysAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempHome home;
  const std::string settings = home.dir() + "/settings";
  const uid_t account = 65534;  // nobody
  const gid_t group = 65534;
  ASSERT_EQ(chown(settings.c_str(), account, group), 0);
  ASSERT_TRUE(platform::replace_file(settings + "/panel", "hash\n", platform::FileAccess::OwnerOnly));
  ASSERT_TRUE(platform::replace_file(settings + "/presets", "FM\t80.70\tB3\n", platform::FileAccess::Normal));
  struct stat info{};
  ASSERT_EQ(stat((settings + "/panel").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, account);
  EXPECT_EQ(info.st_gid, group);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((settings + "/presets").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  ASSERT_EQ(chown(settings.c_str(), 0, 0), 0);
  ASSERT_TRUE(platform::replace_file(settings + "/panel", "hash\n", platform::FileAccess::OwnerOnly));
  ASSERT_EQ(stat((settings + "/panel").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

// A disk that fills up in the middle of a save: in a child process the file size limit is
// set below the size of the new presets file, so its writes fail part-way (SIGXFSZ ignored,
// so the write returns an error instead of ending the process).
TEST(SettingsSave, ASaveThatFailsHalfWayKeepsTheOldFileWhole) {
  TempHome home;
  const std::string old_presets = "AM\t594\tHR Info\nFM\t80.70\tBayern 3\n";
  home.write("presets", old_presets);

  std::vector<Preset> many;
  for (int i = 0; i < 400; ++i) many.push_back({87.5 + i * 0.05, std::string(60, 'd')});
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 4096;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    write_presets(home.dir(), {}, many);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the save ended the process";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(home.read("presets"), old_presets);
  EXPECT_FALSE(home.exists("presets.tmp"));

  // Without the limit the same save goes through.
  write_presets(home.dir(), {}, many);
  EXPECT_EQ(read_presets(home.dir()).fm.size(), many.size());
}

TEST(ReadRegularFile, ReadsOnlyARegularFileAndAtMostTheLimit) {
  TempHome home;
  home.write("text", "line one\r\nline two\n");
  home.write("empty", "");
  ASSERT_EQ(symlink(home.settings_file("text").c_str(), home.settings_file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(home.settings_file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", home.settings_file("zero").c_str()), 0);
  ASSERT_EQ(mkdir(home.settings_file("dir").c_str(), 0700), 0);
  const struct {
    const char* name;
    std::size_t limit;
    std::optional<std::string> text;
  } cases[] = {
      {"text", 100, "line one\r\nline two\n"},  // the bytes as they are
      {"text", 10, "line one\r\n"},
      {"text", 0, ""},
      // A link to a regular file is followed, except by root (see the test below).
      {"link", 100, geteuid() == 0 ? std::nullopt : std::optional<std::string>("line one\r\nline two\n")},
      {"empty", 100, ""},
      {"missing", 100, std::nullopt},
      {"fifo", 100, std::nullopt},
      {"zero", 100, std::nullopt},
      {"dir", 100, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::read_regular_file(home.settings_file(c.name), c.limit), c.text)
        << c.name << " " << c.limit;
}

// Root (install, or a station run as root) reads settings/ that the station's account can
// write: a link planted there, to a file of root's or to one inside, is not followed, nor is
// a file of a third account read, and the log says why without a word of the file. Files of
// root and of the directory's owner are read. A write replaces a link, never writes through.
TEST(SettingsReaders, RootFollowsNoLinkAndReadsNoThirdAccountsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempHome home;
  const std::string settings = home.dir() + "/settings";
  const uid_t account = 65534;  // nobody: the station's account, which owns settings/
  ASSERT_EQ(chown(settings.c_str(), account, account), 0);
  const std::string secret = home.dir() + "/secret";
  {
    std::FILE* file = std::fopen(secret.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("hunter2 is the root password\n", file);
    std::fclose(file);
  }
  const std::string link_reason = "it is a symbolic link, and no link in settings is followed when running as root";
  const struct {
    const char* name;
    const char* text;        // the file's text, or the target of a link
    bool link;
    uid_t owner;
    std::function<bool(const std::string&)> reads;  // true when the text was taken
    std::string reason;      // what the log says; empty: nothing
  } cases[] = {
      {"wwwport", nullptr, true, 0, [](const std::string& h) { return read_web_port(h) != 8080; }, link_reason},
      {"scserver", nullptr, true, 0, [](const std::string& h) { return read_server_settings(h).has_value(); },
       link_reason},
      {"outputs", nullptr, true, 0, [](const std::string& h) { return !read_outputs(h).empty(); }, link_reason},
      {"wwwhosts", nullptr, true, 0, [](const std::string& h) { return !read_web_hosts(h).empty(); }, link_reason},
      {"device", "inside", true, 0,
       [](const std::string& h) { return read_device_settings(h).capture_index.has_value(); }, link_reason},
      {"presets", "FM\t80.70\tB3\n", false, 1234,
       [](const std::string& h) { return !read_presets(h).fm.empty(); },
       "it belongs to account 1234, neither root nor its directory's owner, and is not read when running as root"},
      {"tune", "FM80.70", false, account, [](const std::string& h) { return read_tuning(h).has_value(); }, ""},
      {"wwwport", "8123\n", false, 0, [](const std::string& h) { return read_web_port(h) == 8123; }, ""},
  };
  for (const auto& c : cases) {
    const std::string path = home.settings_file(c.name);
    std::remove(path.c_str());
    if (c.link) {
      if (c.text) home.write(c.text, "3\t/dev/ttyS0\n");
      ASSERT_EQ(symlink(c.text ? c.text : secret.c_str(), path.c_str()), 0) << c.name;
    } else {
      home.write(c.name, c.text);
      ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0) << c.name;
    }
    testing::internal::CaptureStderr();
    const bool read = c.reads(home.dir());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read, c.reason.empty()) << c.name;
    if (c.reason.empty()) {
      EXPECT_EQ(log.find("not read"), std::string::npos) << c.name << ": " << log;
    } else {
      EXPECT_NE(log.find(std::string("settings file ") + c.name + " not read: " + c.reason), std::string::npos)
          << c.name << ": " << log;
    }
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << c.name << ": " << log;
    // Left as it was: no write went through a link, and none replaced one.
    struct stat entry{};
    ASSERT_EQ(lstat(path.c_str(), &entry), 0) << c.name;
    EXPECT_EQ(S_ISLNK(entry.st_mode), c.link) << c.name;
    std::remove(path.c_str());
  }

  // The panel password through a link: locked against every password, and said so.
  {
    const std::string hashed = home.dir() + "/hash";
    ASSERT_TRUE(panel::store_panel_password(hashed, "sesame"));
    ASSERT_EQ(symlink(hashed.c_str(), home.settings_file("panel").c_str()), 0);
    panel::PanelLock lock;
    testing::internal::CaptureStderr();
    lock.load(home.settings_file("panel"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(lock.is_locked());
    EXPECT_NE(log.find("panel password file not read: " + link_reason), std::string::npos) << log;
    std::remove(home.settings_file("panel").c_str());
  }

  // Writes as root replace a planted link with the file; what it pointed at stays as it was.
  for (const char* name : {"scserver", "presets"}) {
    ASSERT_EQ(symlink(secret.c_str(), home.settings_file(name).c_str()), 0) << name;
  }
  write_server_settings(home.dir(), "host", 8000, "pw");
  write_presets(home.dir(), {}, {{80.7, "B3"}});
  for (const char* name : {"scserver", "presets"}) {
    struct stat entry{};
    ASSERT_EQ(lstat(home.settings_file(name).c_str(), &entry), 0) << name;
    EXPECT_TRUE(S_ISREG(entry.st_mode)) << name;
  }
  EXPECT_EQ(home.read("scserver"), "host\t8000\tpw");
  std::FILE* file = std::fopen(secret.c_str(), "r");
  ASSERT_NE(file, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
  std::fclose(file);
  EXPECT_STREQ(line, "hunter2 is the root password\n");
}

// Runs body in a child process. "finished" when it returned true, "wrong result" when it
// returned false, and "did not return" when it was still running after ten seconds (it is then
// killed): a reader that waits for a FIFO's writer or reads a device for ever.
std::string outcome_in_child(const std::function<bool()>& body) {
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) _exit(body() ? 0 : 1);
  int status = 0;
  pid_t ended = 0;
  for (int waited_ms = 0; waited_ms < 10000 && ended == 0; waited_ms += 10) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) poll(nullptr, 0, 10);
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return "did not return";
  }
  if (ended != child || !WIFEXITED(status)) return "ended abnormally";
  return WEXITSTATUS(status) == 0 ? "finished" : "wrong result";
}

// A FIFO in place of a settings file (opening it for reading waits for a writer) or a link to
// /dev/zero (which never ends) reads as a missing file, at once.
TEST(SettingsReaders, AFifoOrADeviceInPlaceOfAFileCountsAsMissing) {
  const struct {
    const char* name;
    std::function<bool(const std::string&)> reads_as_missing;
  } readers[] = {
      {"device",
       [](const std::string& home) {
         DeviceSettings device = read_device_settings(home);
         return !device.capture_index && !device.control_port;
       }},
      {"scserver", [](const std::string& home) { return !read_server_settings(home); }},
      {"presets",
       [](const std::string& home) {
         PresetEntries presets = read_presets(home);
         return presets.am.empty() && presets.fm.empty();
       }},
      {"wwwport", [](const std::string& home) { return read_web_port(home) == 8080; }},
      {"tune", [](const std::string& home) { return !read_tuning(home); }},
  };
  for (const bool fifo : {true, false}) {
    for (const auto& reader : readers) {
      TempHome home;
      const std::string path = home.settings_file(reader.name);
      ASSERT_EQ(fifo ? mkfifo(path.c_str(), 0600) : symlink("/dev/zero", path.c_str()), 0);
      EXPECT_EQ(outcome_in_child([&] { return reader.reads_as_missing(home.dir()); }), "finished")
          << reader.name << (fifo ? " as a FIFO" : " linked to /dev/zero");
    }
  }
}

// The archive's files: bytes go at the end of a regular file; a FIFO, a link or a directory
// in its place is refused, and a FIFO without a reader does not hold up the open.
TEST(AppendFile, OpensOnlyARegularFileAndNeverWaits) {
  TempHome home;
  home.write("plain", "ab");
  home.write("target", "kept");
  ASSERT_EQ(mkfifo(home.settings_file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(home.settings_file("target").c_str(), home.settings_file("link").c_str()), 0);
  ASSERT_EQ(mkdir(home.settings_file("dir").c_str(), 0700), 0);
  const struct {
    const char* name;
    bool opens;
  } cases[] = {{"plain", true}, {"new", true}, {"fifo", false}, {"link", false}, {"dir", false}};
  for (const auto& c : cases) {
    const std::string path = home.settings_file(c.name);
    EXPECT_EQ(outcome_in_child([&] {
                platform::AppendFile file;
                const Result opened = file.open(path);
                return opened.ok() == c.opens && (opened ? file.write("cd", 2).ok() : !opened.reason().empty());
              }),
              "finished")
        << c.name;
  }
  EXPECT_EQ(home.read("plain"), "abcd");
  EXPECT_EQ(home.read("new"), "cd");
  EXPECT_EQ(home.read("target"), "kept");
}

}  // namespace
