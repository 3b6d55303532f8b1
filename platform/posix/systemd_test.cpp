#include "platform/posix/systemd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/service.h"

namespace {

using namespace platform;
using platform::systemd::Unit;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// A temporary directory with a stand-in systemctl: it appends its arguments as one line to
// "calls", prints the file "answer" and exits with the number in "status" (0 without it).
class StandInSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velvaronix-systemd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    unit.systemctl = dir + "/systemctl";
    unit.unit_path = dir + "/velvaRoNix.service";
    write_text(unit.systemctl,
               "#!/bin/sh\n"
               "echo \"$*\" >> '" + dir + "/calls'\n"
               "cat '" + dir + "/answer' 2>/dev/null\n"
               "echo 'stderr is not output' >&2\n"
               "exit $(cat '" + dir + "/status' 2>/dev/null || echo 0)\n");
    chmod(unit.systemctl.c_str(), 0755);
  }
  void TearDown() override {
    for (const char* name : {"/systemctl", "/calls", "/answer", "/status", "/velvaRoNix.service"})
      unlink((dir + name).c_str());
    rmdir(dir.c_str());
  }

  std::string calls() const { return read_text(dir + "/calls"); }
  void answer(const std::string& text) const { write_text(dir + "/answer", text); }
  void exit_with(int status) const { write_text(dir + "/status", std::to_string(status) + "\n"); }

  std::string dir;
  Unit unit;
};

TEST(UnitFile, DescribesANotifyServiceWantedByMultiUser) {
  EXPECT_EQ(systemd::unit_file_text("/opt/velvaronix/bin/velvaronix"),
            "[Unit]\n"
            "Description=velvaRoNix streaming data source service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/velvaronix/bin/velvaronix\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitFile, QuotesThePathSoItStaysOneWordOnOneLine) {
  const struct {
    const char* path;
    const char* exec_start;
  } cases[] = {
      {"/opt/radio station/bin/velvaronix", "ExecStart=\"/opt/radio station/bin/velvaronix\"\n"},
      {"/opt/a\"b/velvaronix", "ExecStart=\"/opt/a\\\"b/velvaronix\"\n"},
      {"/opt/a\\b/velvaronix", "ExecStart=\"/opt/a\\\\b/velvaronix\"\n"},
      {"/opt/100%/$HOME/velvaronix", "ExecStart=\"/opt/100%%/$$HOME/velvaronix\"\n"},
      {"/opt/x\n[Service]\nUser=root/v", "ExecStart=\"/opt/x\\x0a[Service]\\x0aUser=root/v\"\n"},
  };
  for (const auto& c : cases) {
    const std::string text = systemd::unit_file_text(c.path);
    EXPECT_NE(text.find(c.exec_start), std::string::npos) << text;
    // Still the nine lines of the plain unit.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << text;
  }
}

TEST(UnitState, MapsActiveStatesOfALoadedUnit) {
  const struct {
    const char* show;
    bool readable;
    std::uint32_t state;
  } cases[] = {
      {"LoadState=loaded\nActiveState=activating\n", true, service_state::start_pending},
      {"LoadState=loaded\nActiveState=active\n", true, service_state::running},
      {"ActiveState=deactivating\nLoadState=loaded\n", true, service_state::stop_pending},
      {"LoadState=loaded\nActiveState=inactive\n", true, service_state::stopped},
      {"LoadState=loaded\nActiveState=failed", true, service_state::stopped},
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
    std::uint32_t state = 99;
    EXPECT_EQ(systemd::state_from_show(c.show, state), c.readable) << c.show;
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
  EXPECT_EQ(calls(), "show --property=LoadState,ActiveState velvaRoNix.service\n");

  // No systemd, no permission: systemctl fails and the state is unreadable.
  exit_with(1);
  EXPECT_FALSE(unit.read_state(state));
}

TEST_F(StandInSystemctl, StartAndStopDoNotWaitForTheJob) {
  EXPECT_TRUE(unit.request("start"));
  EXPECT_TRUE(unit.request("stop"));
  EXPECT_EQ(calls(), "start --no-block velvaRoNix.service\nstop --no-block velvaRoNix.service\n");
  exit_with(5);
  EXPECT_FALSE(unit.request("start"));
}

TEST_F(StandInSystemctl, InstallWritesTheUnitAndEnablesIt) {
  EXPECT_EQ(unit.install("/opt/velvaronix/bin/velvaronix"), 0u);
  EXPECT_EQ(read_text(unit.unit_path), systemd::unit_file_text("/opt/velvaronix/bin/velvaronix"));
  struct stat info;
  ASSERT_EQ(stat(unit.unit_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(calls(), "enable velvaRoNix.service\n");
}

TEST_F(StandInSystemctl, InstallOverAnExistingUnitFailsAndChangesNothing) {
  write_text(unit.unit_path, "an operator's own unit\n");
  EXPECT_EQ(unit.install("/opt/velvaronix/bin/velvaronix"), static_cast<std::uint32_t>(EEXIST));
  EXPECT_EQ(read_text(unit.unit_path), "an operator's own unit\n");
  EXPECT_EQ(calls(), "");
}

TEST_F(StandInSystemctl, AFailedEnableLeavesNoUnitFile) {
  exit_with(1);
  EXPECT_EQ(unit.install("/opt/velvaronix/bin/velvaronix"), 1u);
  EXPECT_NE(access(unit.unit_path.c_str(), F_OK), 0);
  exit_with(0);
  EXPECT_EQ(unit.install("/opt/velvaronix/bin/velvaronix"), 0u);
}

TEST_F(StandInSystemctl, InstallWhereTheFileCannotBeCreated) {
  unit.unit_path = dir + "/no-such-dir/velvaRoNix.service";
  EXPECT_EQ(unit.install("/opt/velvaronix/bin/velvaronix"), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(calls(), "");
}

TEST_F(StandInSystemctl, UninstallDisablesRemovesAndReloads) {
  ASSERT_EQ(unit.install("/opt/velvaronix/bin/velvaronix"), 0u);
  EXPECT_EQ(unit.uninstall(), 0u);
  EXPECT_NE(access(unit.unit_path.c_str(), F_OK), 0);
  EXPECT_EQ(calls(), "enable velvaRoNix.service\ndisable velvaRoNix.service\ndaemon-reload\n");

  // Uninstalled already: no unit file, and systemd is not asked.
  EXPECT_EQ(unit.uninstall(), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(calls(), "enable velvaRoNix.service\ndisable velvaRoNix.service\ndaemon-reload\n");
}

TEST_F(StandInSystemctl, AFailedDisableKeepsTheUnitFile) {
  ASSERT_EQ(unit.install("/opt/velvaronix/bin/velvaronix"), 0u);
  exit_with(4);
  EXPECT_EQ(unit.uninstall(), 4u);
  EXPECT_EQ(access(unit.unit_path.c_str(), F_OK), 0);
}

TEST_F(StandInSystemctl, RunCapturesStandardOutputOnly) {
  answer("first\nsecond\n");
  std::string output;
  EXPECT_EQ(systemd::run_systemctl(unit.systemctl, {"a", "b c"}, &output), 0);
  EXPECT_EQ(output, "first\nsecond\n");
  EXPECT_EQ(calls(), "a b c\n");
  exit_with(3);
  EXPECT_EQ(systemd::run_systemctl(unit.systemctl, {}, nullptr), 3);
}

TEST_F(StandInSystemctl, RunWithoutAProgramGivesTheSystemsError) {
  std::string output;
  EXPECT_EQ(systemd::run_systemctl(dir + "/missing", {"show"}, &output), ENOENT);
  EXPECT_EQ(output, "");
  EXPECT_EQ(systemd::run_systemctl(dir + "/missing", {"show"}, nullptr), ENOENT);
}

// The environment is the process's own: set and restore around each case.
class Environment {
 public:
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
    notify_socket.set(c.notify);
    invocation_id.set(c.invocation);
    EXPECT_EQ(launched_by_service_manager(), c.launched)
        << (c.notify ? c.notify : "(unset)") << " " << (c.invocation ? c.invocation : "(unset)");
  }
}

}  // namespace
