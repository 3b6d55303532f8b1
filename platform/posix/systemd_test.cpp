/*
 * Checks the unit file's text, the reading of its state, and install, uninstall, start and stop.
 * Functions that only turn text into text are called directly with tables of input and expected
 * result. The rest run against shell scripts in a temporary directory that take the place of
 * systemctl and useradd: a test writes the output and exit status it wants into files, the code
 * under test runs the script, and the test compares the log of calls, where a missing call matters
 * as much as a made one. One test needs root and creates the real account; the last works on
 * environment variables.
 */
#include "platform/posix/systemd.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service.h"

namespace {

using namespace platform;
using platform::systemd::Unit;
using platform::systemd::UnitConfig;

// A file that cannot be opened reads as an empty string, so a call log that no script has created
// yet compares equal to "" and means that nothing was run.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file, so a later answer or status in a test overrides the earlier one. The
// stream closes on return, so the text is in place before a script spawned next reads it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Uses lstat, so a link reports its own owner and not that of its target. A path that cannot be
// examined gives the highest uid_t value, which matches no expected account.
uid_t owner_of(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// A program's standard output and standard error together, and its exit status.
std::string run_shell(const std::string& command, int& status) {
  std::string output;
  // popen passes on standard output only; the redirection adds standard error. It is appended to
  // the command's end, so it covers a single command, not the earlier ones of a chain.
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    status = -1;
    return output;
  }
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // This is a wait status, not the bare exit code: on Linux an exit with 1 arrives as 256. Compare
  // it with 0, or take it apart with the WEXITSTATUS macros.
  status = pclose(pipe);
  return output;
}

// A temporary directory with stand-ins for systemctl and useradd: each appends its arguments
// as one line to "calls" ("useradd" prefixed for the second), prints the file "answer" (the
// first only) and exits with the number in "status" or "useradd-status" (0 without it). A
// station home "home" with bin/ sits beside them. The unit runs as an account that exists:
// nobody when the test may give files away (as root), else the test's own.
class StandInSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like a missing one; otherwise the directory would be attempted
    // directly under the root.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velvaronix-systemd-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the pattern holds the real name only
    // after this call and dir is copied from it afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    home = dir + "/home";
    executable = home + "/bin/velvaronix";
    // Makes the home as well as bin/. The home has to exist because install makes log/ and
    // archive/ with a plain mkdir, which creates no parents.
    std::filesystem::create_directories(home + "/bin");
    unit.systemctl = dir + "/systemctl";
    unit.useradd = dir + "/useradd";
    unit.unit_path = dir + "/velvaRoNix.service";
    // systemd runs, as far as the unit can tell, until a test removes this.
    unit.systemd_dir = dir + "/run-systemd-system";
    std::filesystem::create_directories(unit.systemd_dir);
    // The script's file names are written in as absolute paths, since it runs in the test's own
    // working directory. "$*" joins the arguments with spaces, so the log does not show where one
    // argument ends. The fixed line on standard error lets tests see whether that stream was
    // captured, dropped or turned into a reason. A missing "answer" does no harm: only the last
    // line decides the exit status.
    write_text(unit.systemctl,
               "#!/bin/sh\n"
               "echo \"$*\" >> '" + dir + "/calls'\n"
               "cat '" + dir + "/answer' 2>/dev/null\n"
               "echo 'stderr is not output' >&2\n"
               "exit $(cat '" + dir + "/status' 2>/dev/null || echo 0)\n");
    // This script logs and exits but creates no account, which is what lets a test pair a status
    // of 0 with an account that still does not exist.
    write_text(unit.useradd,
               "#!/bin/sh\n"
               "echo \"useradd $*\" >> '" + dir + "/calls'\n"
               "exit $(cat '" + dir + "/useradd-status' 2>/dev/null || echo 0)\n");
    // The stream creates files without execute permission; without these calls the spawn would
    // fail with EACCES instead of running the script.
    chmod(unit.systemctl.c_str(), 0755);
    chmod(unit.useradd.c_str(), 0755);
    // Only root may give files to another user. Run as root, the owner checks therefore prove a
    // change from root to nobody; run by anyone else, old and new owner are the same and the
    // checks show only that the calls succeeded. The entry lies in storage that the next lookup
    // may reuse, so the name and id are copied out at once.
    const passwd* account = geteuid() == 0 ? getpwnam("nobody") : getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    unit.account = account->pw_name;
    account_uid = account->pw_uid;
  }
  // The error_code overload does not throw, so a directory that cannot be removed does not fail a
  // test that has passed.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // The log grows from SetUp to the end of the test and is never reset, so a test compares the
  // whole history in order, including the calls of an earlier install.
  std::string calls() const { return read_text(dir + "/calls"); }
  void answer(const std::string& text) const { write_text(dir + "/answer", text); }
  void exit_with(int status) const { write_text(dir + "/status", std::to_string(status) + "\n"); }
  std::uint32_t install() const { return unit.install(executable, home, 8080); }
  // Leaves web_port at its default of 8080, the port that install() above passes, so the text made
  // from this configuration equals the file that install writes.
  UnitConfig config() const {
    UnitConfig c;
    c.executable = executable;
    c.home_dir = home;
    c.account = unit.account;
    return c;
  }

  std::string dir;
  std::string home;
  std::string executable;
  Unit unit;
  uid_t account_uid = 0;
};

// The expected text is written out in full instead of being built from the code's own pieces, so a
// change to unit_file_text has to be repeated here by hand. The paths are those of opt_config, and
// the account is the default of UnitConfig.
const char* const sandboxed_unit =
    "[Unit]\n"
    "Description=velvaRoNix streaming data source service\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=\"/opt/velvaronix/bin/velvaronix\"\n"
    "Restart=on-failure\n"
    "User=velvaronix\n"
    "SupplementaryGroups=audio dialout\n"
    "UMask=0077\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n"
    "ReadWritePaths=\"-/opt/velvaronix/settings\" \"-/opt/velvaronix/log\" \"-/opt/velvaronix/archive\"\n"
    "PrivateTmp=yes\n"
    "PrivateMounts=yes\n"
    "PrivateIPC=yes\n"
    "RemoveIPC=yes\n"
    "KeyringMode=private\n"
    "DevicePolicy=closed\n"
    "DeviceAllow=char-alsa rw\n"
    "DeviceAllow=char-ttyS rw\n"
    "DeviceAllow=char-ttyUSB rw\n"
    "DeviceAllow=char-ttyACM rw\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallErrorNumber=EPERM\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

UnitConfig opt_config(const std::string& executable = "/opt/velvaronix/bin/velvaronix",
                      const std::string& home = "/opt/velvaronix", int web_port = 8080) {
  UnitConfig config;
  config.executable = executable;
  config.home_dir = home;
  config.web_port = web_port;
  return config;
}

// Compares the whole text, so a sandbox line that is dropped, added, altered or moved fails here.
TEST(UnitFile, RunsTheNotifyServiceAsItsAccountInItsSandbox) {
  EXPECT_EQ(systemd::unit_file_text(opt_config()), sandboxed_unit);
}

TEST(UnitFile, KeepsTheBindCapabilityOnlyForAPortBelow1024) {
  // Both lines are looked for as one string: they must follow each other directly and carry the
  // same value.
  const std::string none = "CapabilityBoundingSet=\nAmbientCapabilities=\n";
  const std::string bind =
      "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  // 1 and 1023 are the ends of the range that keeps the capability; 0 and 1024 are the first ports
  // outside it. -80 shows that a negative number is not taken for a low port, and 70000 that a
  // number beyond the valid ports is simply not low.
  const struct {
    int port;
    bool bind;
  } cases[] = {{80, true}, {1, true}, {1023, true}, {1024, false}, {8080, false},
               {0, false}, {-80, false}, {70000, false}};
  for (const auto& c : cases) {
    std::string text = systemd::unit_file_text(opt_config("/opt/velvaronix/bin/velvaronix",
                                                           "/opt/velvaronix", c.port));
    // The found lines are replaced by the empty pair before the final comparison. For a port
    // without the capability that changes nothing, so both kinds of case can be held against the
    // same expected unit.
    const std::string& lines = c.bind ? bind : none;
    ASSERT_NE(text.find(lines), std::string::npos) << c.port << "\n" << text;
    // Nothing else differs.
    text.replace(text.find(lines), lines.size(), none);
    EXPECT_EQ(text, sandboxed_unit) << c.port;
  }
}

TEST(UnitFile, QuotesThePathsSoEachStaysOneWordOnOneLine) {
  const std::string plain = sandboxed_unit;
  // Each backslash in the unit file appears twice in these literals. A quote in the path becomes
  // \" in the file, "100%/$HOME" becomes "100%%/$$HOME" in ExecStart=, and a line end becomes the
  // four characters \x0a, so "[Service]" in a path stays inside the quotes and opens no section.
  const struct {
    const char* path;
    const char* home;
    const char* line;
  } cases[] = {
      {"/opt/radio station/bin/velvaronix", "/opt/radio station",
       "ExecStart=\"/opt/radio station/bin/velvaronix\"\n"},
      {"/opt/a\"b/velvaronix", "/opt", "ExecStart=\"/opt/a\\\"b/velvaronix\"\n"},
      {"/opt/a\\b/velvaronix", "/opt", "ExecStart=\"/opt/a\\\\b/velvaronix\"\n"},
      {"/opt/100%/$HOME/velvaronix", "/opt", "ExecStart=\"/opt/100%%/$$HOME/velvaronix\"\n"},
      {"/opt/x\n[Service]\nUser=root/v", "/opt", "ExecStart=\"/opt/x\\x0a[Service]\\x0aUser=root/v\"\n"},
      {"/srv/radio station/bin/velvaronix", "/srv/radio station",
       "ReadWritePaths=\"-/srv/radio station/settings\" \"-/srv/radio station/log\" \"-/srv/radio station/archive\"\n"},
      // No variables here: only the specifier sign is doubled.
      {"/srv/a\"b\\c%d$e/bin/velvaronix", "/srv/a\"b\\c%d$e",
       "ReadWritePaths=\"-/srv/a\\\"b\\\\c%%d$e/settings\" \"-/srv/a\\\"b\\\\c%%d$e/log\" \"-/srv/a\\\"b\\\\c%%d$e/archive\"\n"},
  };
  for (const auto& c : cases) {
    // The executable reaches only ExecStart= and the home only ReadWritePaths=, so a row checks
    // the one line that its unusual characters affect.
    const std::string text = systemd::unit_file_text(opt_config(c.path, c.home));
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // Still the lines of the plain unit.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'))
        << text;
  }
}

TEST(UnitState, MapsActiveStatesOfALoadedUnit) {
  // The rows also pin the parsing: the two properties may come in either order, the last line
  // needs no line end, and a value must match exactly, so "active " with a trailing space is
  // unknown. An empty ActiveState= is present and therefore readable, while a missing one is not.
  const struct {
    const char* show;
    bool readable;
    std::uint32_t state;
  } cases[] = {
      {"LoadState=loaded\nActiveState=activating\n", true, service_state::start_pending},
      {"LoadState=loaded\nActiveState=active\n", true, service_state::running},
      {"ActiveState=deactivating\nLoadState=loaded\n", true, service_state::stop_pending},
      {"LoadState=loaded\nActiveState=inactive\n", true, service_state::stopped},
      {"LoadState=loaded\nActiveState=failed", true, service_state::failed},
      {"LoadState=loaded\nActiveState=reloading\n", true, service_state::unknown},
      {"LoadState=loaded\nActiveState=maintenance\n", true, service_state::unknown},
      {"LoadState=loaded\nActiveState=\n", true, service_state::unknown},
      {"LoadState=loaded\nActiveState=active \n", true, service_state::unknown},
      // No such unit: systemd still calls it inactive.
      {"LoadState=not-found\nActiveState=inactive\n", false, 0},
      {"LoadState=bad-setting\nActiveState=inactive\n", false, 0},
      {"LoadState=loaded\n", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // Starts from a value that no row expects, so a row that expects unknown passes only if the
    // function has stored it.
    std::uint32_t state = 99;
    EXPECT_EQ(systemd::state_from_show(c.show, state), c.readable) << c.show;
    // An unreadable output leaves state without a meaning, so it is not compared.
    if (c.readable) {
      EXPECT_EQ(state, c.state) << c.show;
    }
  }
}

TEST_F(StandInSystemctl, StateIsReadThroughShow) {
  answer("LoadState=loaded\nActiveState=active\n");
  std::uint32_t state = 0;
  EXPECT_TRUE(unit.read_state(state));
  EXPECT_EQ(state, service_state::running);
  // The property list is part of the contract: state_from_show needs both LoadState and
  // ActiveState in the answer.
  EXPECT_EQ(calls(), "show --property=LoadState,ActiveState velvaRoNix.service\n");

  // No systemd, no permission: systemctl fails and the state is unreadable.
  exit_with(1);
  // The answer file still describes a running unit; the exit status alone makes read_state give up
  // before it parses anything.
  EXPECT_FALSE(unit.read_state(state));
}

TEST_F(StandInSystemctl, WhatAnUnreadableStateMeans) {
  // systemd knows no such unit: not installed. One it could not load: its load state.
  const struct {
    const char* show;
    bool not_installed;
    const char* reason;
  } cases[] = {
      {"LoadState=not-found\nActiveState=inactive\n", true, "systemd has no unit velvaRoNix.service"},
      {"LoadState=bad-setting\nActiveState=inactive\n", false,
       "systemd could not load velvaRoNix.service (LoadState=bad-setting)"},
      {"", false, "systemd could not load velvaRoNix.service (LoadState=none)"},
  };
  // systemctl exits with 0 in these rows, so the difference between them comes from the LoadState
  // text alone.
  for (const auto& c : cases) {
    answer(c.show);
    std::uint32_t state = 0;
    // A fresh object for each row: describing a failure sets not_installed and no_service_manager
    // to true where they apply but does not clear them, so a reused one would carry the first
    // row's flag along.
    ServiceFailure failure;
    EXPECT_FALSE(unit.read_state(state, &failure)) << c.show;
    EXPECT_EQ(failure.not_installed, c.not_installed) << c.show;
    EXPECT_FALSE(failure.no_service_manager) << c.show;
    EXPECT_EQ(failure.reason, c.reason) << c.show;
  }
  // systemctl failed: its own words.
  exit_with(1);
  ServiceFailure failure;
  std::uint32_t state = 0;
  EXPECT_FALSE(unit.read_state(state, &failure));
  // The script's message ends in a line end, which one_line turns into "; " and then trims from
  // the end, leaving the bare words after the name of the call.
  EXPECT_EQ(failure.reason, "systemctl show: stderr is not output");
  EXPECT_FALSE(failure.not_installed);
}

TEST_F(StandInSystemctl, WithoutSystemdRunningNothingIsAskedAndTheFailureSaysSo) {
  // A container or a chroot: systemctl is there, systemd is not running.
  std::filesystem::remove(unit.systemd_dir);
  // A good answer is laid out on purpose: if the check for systemd were skipped, read_state would
  // succeed and the test would notice.
  answer("LoadState=loaded\nActiveState=active\n");
  std::uint32_t state = 0;
  ServiceFailure read_failure;
  EXPECT_FALSE(unit.read_state(state, &read_failure));
  ServiceFailure start_failure;
  EXPECT_FALSE(unit.request("start", &start_failure));
  ServiceFailure stop_failure;
  EXPECT_FALSE(unit.request("stop", &stop_failure));
  for (const ServiceFailure* failure : {&read_failure, &start_failure, &stop_failure}) {
    EXPECT_TRUE(failure->no_service_manager);
    EXPECT_FALSE(failure->needs_rights);
    EXPECT_EQ(failure->reason, "systemd is not running here (no " + unit.systemd_dir + ")");
  }
  // Both functions look for the directory before they run anything, so not one of the three calls
  // reached the script.
  EXPECT_EQ(calls(), "");
  // A file in its place is no running systemd either.
  write_text(unit.systemd_dir, "");
  EXPECT_FALSE(unit.systemd_running());
}

TEST_F(StandInSystemctl, TheForegroundRunIsTheAccountsWhenItOwnsTheSettings) {
  // The account reaches the settings through a link, as the package's home does.
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data + "/settings");
  std::filesystem::create_directories(dir + "/linked");
  ASSERT_EQ(symlink((data + "/settings").c_str(), (dir + "/linked/settings").c_str()), 0);
  // As root the directory was created for root and has to be given to the account first; otherwise
  // the test's user owns it already. The group is left as it is.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((data + "/settings").c_str(), account_uid, static_cast<gid_t>(-1)), 0);
  }
  // As root the settings went to nobody, so root is the account that does not own them; otherwise
  // they are the test user's, and nobody takes that part.
  const std::string other = geteuid() == 0 ? "root" : "nobody";
  const struct {
    std::string home;
    std::string account;
    std::string command;
  } cases[] = {
      {dir + "/linked", unit.account, "runuser -u " + unit.account + " -- velvaronix run"},
      // Settings of another owner, or none: the program's own run.
      {dir + "/linked", other, "velvaronix run"},
      {dir + "/nowhere", unit.account, "velvaronix run"},
      // An account that does not exist.
      {dir + "/linked", "velvaronix-no-such-account", "velvaronix run"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(systemd::foreground_command("velvaronix", c.home, c.account), c.command)
        << c.home << " " << c.account;
}

TEST_F(StandInSystemctl, StartAndStopDoNotWaitForTheJob) {
  EXPECT_TRUE(unit.request("start"));
  EXPECT_TRUE(unit.request("stop"));
  // --no-block makes systemctl return once the job is queued, so a true result means that the
  // request was accepted, not that the unit has started or stopped.
  EXPECT_EQ(calls(), "start --no-block velvaRoNix.service\nstop --no-block velvaRoNix.service\n");
  exit_with(5);
  ServiceFailure failure;
  EXPECT_FALSE(unit.request("start", &failure));
  // systemctl's own message is the reason.
  EXPECT_EQ(failure.code, 5u);
  EXPECT_EQ(failure.reason, "systemctl start: stderr is not output");
  // For a systemctl failure this flag depends only on the caller's effective user, not on the
  // message or status, so the expected value depends on who runs the test.
  EXPECT_EQ(failure.needs_rights, geteuid() != 0);
}

TEST_F(StandInSystemctl, InstallHandsSettingsAndLogToTheAccountThenWritesAndEnablesTheUnit) {
  std::filesystem::create_directories(home + "/settings");
  write_text(home + "/settings/tune", "FM80.70");
  write_text(home + "/settings/scserver", "radio.example.org\t8000\thackme");
  // Install changes owners, not the modes of existing files. This mode differs from the usual
  // default, so the check at the end shows that it survived.
  chmod((home + "/settings/scserver").c_str(), 0600);
  // A link in settings/ changes owner itself; what it points to stays as it was.
  write_text(dir + "/elsewhere", "not the station's\n");
  ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (home + "/settings/link").c_str()), 0);

  EXPECT_EQ(install(), 0u);
  EXPECT_EQ(read_text(unit.unit_path), systemd::unit_file_text(config()));
  struct stat info;
  ASSERT_EQ(stat(unit.unit_path.c_str(), &info), 0);
  // Install sets the mode with fchmod after creating the file, so it is exactly 0644 whatever the
  // umask.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // The account exists: useradd is not run.
  EXPECT_EQ(calls(), "enable velvaRoNix.service\n");

  for (const char* name : {"/settings", "/settings/tune", "/settings/scserver", "/settings/link", "/log"})
    EXPECT_EQ(owner_of(home + name), account_uid) << name;
  // Following the link would have given this file to the account. The check tells the two apart
  // only as root, where the account is not the test's own user.
  EXPECT_EQ(owner_of(dir + "/elsewhere"), geteuid());
  ASSERT_EQ(stat((home + "/log").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // mkdir asks for 0750 and the umask may take bits away; 022 and 027 take none of these.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  ASSERT_EQ(stat((home + "/settings/scserver").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(StandInSystemctl, InstallLeavesAMissingSettingsDirectoryMissing) {
  EXPECT_EQ(install(), 0u);
  // settings/ is handed over without the create flag, so its absence counts as success, while log/
  // and archive/ are made.
  EXPECT_FALSE(std::filesystem::exists(home + "/settings"));
  EXPECT_EQ(owner_of(home + "/log"), account_uid);
  // The archive's default directory is made for the account: the sandbox keeps the station
  // from making it.
  EXPECT_EQ(owner_of(home + "/archive"), account_uid);
}

TEST_F(StandInSystemctl, AMissingAccountIsCreatedByUseraddFirst) {
  // Install looks the account up before useradd and again after it; this name fails both lookups.
  unit.account = "velvaronix-no-such-account";
  // The display name is a single argument in the real call; the log shows it without quotes
  // because the script joins its arguments.
  const std::string useradd_call =
      "useradd --system --user-group --no-create-home --home-dir " + home +
      " --shell /usr/sbin/nologin --groups audio,dialout"
      " --comment velvaRoNix streaming data source service velvaronix-no-such-account\n";
  // useradd fails (9: the name is taken): its status is the answer, and nothing is left.
  write_text(dir + "/useradd-status", "9\n");
  EXPECT_EQ(install(), 9u);
  // useradd says that it succeeded, yet there is no such account.
  write_text(dir + "/useradd-status", "0\n");
  // ENOENT also proves that the first attempt removed its unit file: had it stayed, the exclusive
  // create would have answered EEXIST before useradd was run.
  EXPECT_EQ(install(), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(calls(), useradd_call + useradd_call);
  EXPECT_NE(access(unit.unit_path.c_str(), F_OK), 0);
  // Directories are handed over only once the account is known, so neither attempt got as far as
  // making log/.
  EXPECT_FALSE(std::filesystem::exists(home + "/log"));
}

TEST_F(StandInSystemctl, InstallRefusesWhatCannotBeHandedOverSafely) {
  // The first two cases fail while a directory is being opened. For the plain file, mkdir reports
  // EEXIST, which is accepted, and opening it as a directory then gives ENOTDIR. The line end in
  // the home is refused before the unit file is created.
  const struct {
    const char* name;
    const char* settings_link;  // settings/ is a link to this directory
    const char* log_file;       // log is a plain file with this text
    const char* home_suffix;
    std::uint32_t error;
  } cases[] = {
      {"settings/ is a link", "/target", nullptr, "", ENOTDIR},
      {"log is a file", nullptr, "a file\n", "", ENOTDIR},
      {"a line end in the home", nullptr, nullptr, "\n[Service]", EINVAL},
  };
  for (const auto& c : cases) {
    const std::string target = dir + "/target";
    std::filesystem::create_directories(target);
    if (c.settings_link) {
      ASSERT_EQ(symlink(target.c_str(), (home + "/settings").c_str()), 0);
    }
    if (c.log_file) write_text(home + "/log", c.log_file);
    EXPECT_EQ(unit.install(executable, home + c.home_suffix, 8080), c.error) << c.name;
    EXPECT_NE(access(unit.unit_path.c_str(), F_OK), 0) << c.name;
    // The link's target keeps its owner: the link was refused, not followed.
    EXPECT_EQ(owner_of(target), geteuid()) << c.name;
    EXPECT_EQ(calls(), "") << c.name;
    // Clears the way for the next row. remove deletes the link and not its target, and does
    // nothing when the path is absent.
    std::filesystem::remove(home + "/settings");
    std::filesystem::remove(home + "/log");
  }
}

TEST_F(StandInSystemctl, InstallOverAnExistingUnitFailsAndChangesNothing) {
  write_text(unit.unit_path, "an operator's own unit\n");
  ServiceFailure failure;
  EXPECT_EQ(unit.install(executable, home, 8080, &failure), static_cast<std::uint32_t>(EEXIST));
  EXPECT_EQ(failure.reason, "the service is already installed (" + unit.unit_path + " exists)");
  // More rights would not help here, so the failure must not suggest them.
  EXPECT_FALSE(failure.needs_rights);
  EXPECT_EQ(read_text(unit.unit_path), "an operator's own unit\n");
  EXPECT_EQ(calls(), "");
  // Creating the unit file is install's first change, so a refusal there leaves the home
  // untouched.
  EXPECT_FALSE(std::filesystem::exists(home + "/log"));
}

TEST_F(StandInSystemctl, AFailedEnableLeavesNoUnitFile) {
  exit_with(1);
  ServiceFailure failure;
  EXPECT_EQ(unit.install(executable, home, 8080, &failure), 1u);
  EXPECT_EQ(failure.reason, "systemctl enable: stderr is not output");
  EXPECT_NE(access(unit.unit_path.c_str(), F_OK), 0);
  // The second install can succeed only because the failed one removed its unit file. The log/ and
  // archive/ directories it made are still there, and install accepts them.
  exit_with(0);
  EXPECT_EQ(install(), 0u);
}

TEST_F(StandInSystemctl, InstallWhereTheFileCannotBeCreated) {
  unit.unit_path = dir + "/no-such-dir/velvaRoNix.service";
  // This ENOENT comes from creating the unit file, not from a missing account: the fixture's
  // account exists.
  EXPECT_EQ(install(), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(calls(), "");
}

TEST_F(StandInSystemctl, UninstallDisablesRemovesAndReloadsAndLeavesTheFiles) {
  std::filesystem::create_directories(home + "/settings");
  ASSERT_EQ(install(), 0u);
  EXPECT_EQ(unit.uninstall(), 0u);
  EXPECT_NE(access(unit.unit_path.c_str(), F_OK), 0);
  // disable comes first, while the unit file still exists, and the reload comes last, so that
  // systemd drops a unit whose file is gone.
  EXPECT_EQ(calls(), "enable velvaRoNix.service\ndisable velvaRoNix.service\ndaemon-reload\n");
  EXPECT_EQ(owner_of(home + "/settings"), account_uid);
  EXPECT_EQ(owner_of(home + "/log"), account_uid);

  // Uninstalled already: no unit file, and systemd is not asked.
  ServiceFailure failure;
  EXPECT_EQ(unit.uninstall(&failure), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(failure.reason, "the service is not installed (no " + unit.unit_path + ")");
  EXPECT_EQ(calls(), "enable velvaRoNix.service\ndisable velvaRoNix.service\ndaemon-reload\n");
}

TEST_F(StandInSystemctl, AFailedDisableKeepsTheUnitFile) {
  ASSERT_EQ(install(), 0u);
  exit_with(4);
  // The status of the failed disable is returned before the file is removed, so the unit stays
  // installed and uninstall can be tried again.
  EXPECT_EQ(unit.uninstall(), 4u);
  EXPECT_EQ(access(unit.unit_path.c_str(), F_OK), 0);
}

TEST_F(StandInSystemctl, UninstallByACallerWhoMayNotRemoveTheFileAsksSystemdNothing) {
  ASSERT_EQ(install(), 0u);
  // The unit's file can be seen but its directory not written: as another account when the
  // test runs as root (which may write anywhere), else with the directory made read-only.
  chmod(dir.c_str(), 0555);
  // Giving up root cannot be undone, so a child does it and the parent keeps the rights it needs
  // for cleaning up. Mode 0555 lets the child search the directory and find the unit file, so
  // uninstall gets past its first check and stops at the one for write permission.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      // The group is changed first, because after setuid the process may no longer change it. Exit
      // code 100 means that the switch failed, 101 that uninstall gave the wrong answer.
      if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
    }
    ServiceFailure failure;
    const std::uint32_t code = unit.uninstall(&failure);
    // _exit leaves without running the test framework's cleanup or flushing output buffers copied
    // from the parent. The exit status is the child's only report.
    _exit(code == EACCES && failure.needs_rights ? 0 : 101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Write permission has to come back before TearDown, or a user who is not root could not delete
  // the directory's contents.
  chmod(dir.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(calls(), "enable velvaRoNix.service\n");
  EXPECT_EQ(access(unit.unit_path.c_str(), F_OK), 0);
}

TEST_F(StandInSystemctl, RunCanCaptureStandardErrorAndSaysWhyAProgramDidNotStart) {
  std::string output;
  std::string errors;
  // show_errors is false, yet the text is captured: a given errors string takes precedence over
  // it.
  EXPECT_EQ(systemd::run_program(unit.systemctl, {"x"}, &output, false, &errors), 0);
  EXPECT_EQ(errors, "stderr is not output\n");
  errors.clear();
  EXPECT_EQ(systemd::run_program(dir + "/missing", {}, nullptr, false, &errors), ENOENT);
  // No program ran, so this text is built by run_program itself from the program's name and
  // strerror's words.
  EXPECT_EQ(errors, dir + "/missing could not be run: No such file or directory");
}

TEST_F(StandInSystemctl, RunCapturesStandardOutputOnly) {
  answer("first\nsecond\n");
  std::string output;
  EXPECT_EQ(systemd::run_program(unit.systemctl, {"a", "b c"}, &output), 0);
  EXPECT_EQ(output, "first\nsecond\n");
  // "b c" was passed as one argument; the log cannot show that. Had a shell split the line, the
  // log would look the same.
  EXPECT_EQ(calls(), "a b c\n");
  exit_with(3);
  EXPECT_EQ(systemd::run_program(unit.systemctl, {}, nullptr), 3);
}

TEST_F(StandInSystemctl, RunWithoutAProgramGivesTheSystemsError) {
  std::string output;
  // The errno shares its range with exit statuses: ENOENT is 2 on Linux, just like a program that
  // exits with 2. A caller who must tell them apart needs the errors text.
  EXPECT_EQ(systemd::run_program(dir + "/missing", {"show"}, &output), ENOENT);
  EXPECT_EQ(output, "");
  EXPECT_EQ(systemd::run_program(dir + "/missing", {"show"}, nullptr), ENOENT);
}

// The "Overall exposure level for velvaRoNix.service: 1.5 OK" figure; -1 without one.
double exposure_level(const std::string& report) {
  const std::string marker = "Overall exposure level for velvaRoNix.service: ";
  std::size_t at = report.find(marker);
  // -1 fails the caller's lower bound of 0, so a report without the figure is not mistaken for a
  // very good one.
  if (at == std::string::npos) return -1;
  // atof stops at the first character that is not part of the number: "1.5 OK" gives 1.5.
  return std::atof(report.c_str() + at + marker.size());
}

// The real install for the real account, as root: useradd creates velvaronix when it is
// missing (and the test removes it again), the home's directories go to it, and the unit
// written for the built program stays within its exposure target and passes systemd's own
// check, with and without the bind capability.
TEST_F(StandInSystemctl, TheRealAccountAndTheWrittenUnitPassSystemdsChecks) {
  if (geteuid() != 0) GTEST_SKIP() << "creating the service account needs root";
  // Back to the defaults, which brings in the real useradd and the velvaronix account. systemctl
  // and the unit path are then pointed at the temporary directory again, so the machine's own
  // systemd is not changed.
  unit = Unit();
  unit.systemctl = dir + "/systemctl";
  unit.unit_path = dir + "/velvaRoNix.service";
  // The built program, where ExecStart= names it, so that the check finds it executable.
  ASSERT_EQ(symlink(VELVARONIX_TEST_PROGRAM, executable.c_str()), 0);
  std::filesystem::create_directories(home + "/settings");
  // Recorded before the first install. An account that was there already keeps its own shell, home
  // and groups, so these are not checked, and it is not removed.
  const bool existed = getpwnam("velvaronix") != nullptr;
  // Removes the account on every path, when this test made it.
  struct AccountRemoval {
    bool made;
    ~AccountRemoval() {
      // Install may have failed before useradd made the account; then there is nothing to remove.
      if (!made || !getpwnam("velvaronix")) return;
      int status = 0;
      const std::string removed = run_shell("/usr/sbin/userdel velvaronix", status);
      EXPECT_EQ(status, 0) << removed;
    }
  } removal{!existed};

  // The first round creates the account if it is missing and the second finds it. 80 is the round
  // that keeps the bind capability.
  for (int web_port : {8080, 80}) {
    ASSERT_EQ(unit.install(executable, home, web_port), 0u) << web_port;
    const passwd* account = getpwnam("velvaronix");
    ASSERT_NE(account, nullptr);
    if (!existed) {
      EXPECT_STREQ(account->pw_shell, "/usr/sbin/nologin");
      EXPECT_EQ(account->pw_dir, home);
      EXPECT_LT(account->pw_uid, 1000u);  // a system account
      gid_t groups[64];
      // Going in, this is the array's capacity; coming back, the number of groups found. With more
      // than 64 the call returns -1 and the assertion stops the test.
      int count = 64;
      ASSERT_GE(getgrouplist("velvaronix", account->pw_gid, groups, &count), 0);
      for (const char* name : {"audio", "dialout"}) {
        const group* wanted = getgrnam(name);
        ASSERT_NE(wanted, nullptr) << name;
        EXPECT_NE(std::find(groups, groups + count, wanted->gr_gid), groups + count) << name;
      }
    }
    EXPECT_EQ(owner_of(home + "/settings"), account->pw_uid);
    EXPECT_EQ(owner_of(home + "/log"), account->pw_uid);

    int status = 0;
    // With --offline=true the file itself is analysed, so the unit need not be loaded. The exit
    // status is not looked at; the figure in the report decides.
    const std::string report =
        run_shell("systemd-analyze security --offline=true '" + unit.unit_path + "'", status);
    const double level = exposure_level(report);
    EXPECT_GE(level, 0.0) << report;
    EXPECT_LE(level, 2.0) << report;
    const std::string verified = run_shell("systemd-analyze verify '" + unit.unit_path + "'", status);
    EXPECT_EQ(status, 0) << verified;
    // Silence is required too: a complaint that leaves the exit status at 0 still fails the test.
    EXPECT_EQ(verified, "") << web_port;
    // Removes the unit file, without which the next round's install would stop with EEXIST.
    ASSERT_EQ(unit.uninstall(), 0u);
  }
}

// The environment is the process's own: set and restore around each case.
class Environment {
 public:
  // Keeps the name as a pointer, so it must outlive the object, as a string literal does. The
  // value is copied, since a later setenv may invalidate what getenv returned. had_ is kept apart
  // from saved_ so that a variable set to an empty string is restored as such and not removed.
  explicit Environment(const char* name) : name_(name) {
    const char* value = std::getenv(name);
    if (value) saved_ = value;
    had_ = value != nullptr;
  }
  ~Environment() {
    if (had_)
      setenv(name_, saved_.c_str(), 1);
    else
      unsetenv(name_);
  }
  // Null removes the variable, which is a different case from setting it to an empty string.
  void set(const char* value) const {
    if (value)
      setenv(name_, value, 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

TEST(LaunchedByServiceManager, NeedsBothNotifySocketAndInvocationId) {
  // The test itself may run under a service manager that has set these two; the guards put the old
  // values back even when an assertion ends the test early.
  Environment notify_socket("NOTIFY_SOCKET");
  Environment invocation_id("INVOCATION_ID");
  const struct {
    const char* notify;
    const char* invocation;
    bool launched;
  } cases[] = {
      {"/run/systemd/notify", "0123456789abcdef0123456789abcdef", true},
      {"/run/systemd/notify", nullptr, false},
      {nullptr, "0123456789abcdef0123456789abcdef", false},
      {nullptr, nullptr, false},
      {"", "0123456789abcdef0123456789abcdef", false},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed in each row, so nothing carries over from the one before.
    // The last row shows that an empty socket path counts as none.
    notify_socket.set(c.notify);
    invocation_id.set(c.invocation);
    EXPECT_EQ(launched_by_service_manager(), c.launched)
        << (c.notify ? c.notify : "(unset)") << " " << (c.invocation ? c.invocation : "(unset)");
  }
}

}  // namespace
