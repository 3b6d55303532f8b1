// Why a tuner port could not be opened, in the words the log gives.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/serial.h"
#include "tests/pty_tuner.h"
#include "tests/temp_home.h"

namespace {

TEST(SerialDeviceOnLinux, SaysWhyAPortCannotBeOpened) {
  TempHome home;
  const std::string file = home.dir() + "/not-a-port";
  std::ofstream(file) << "x";
  test_tuner::PtyTuner held;
  ASSERT_FALSE(held.path().empty());
  // Stays open through the loop below, so a second open of the same path is refused in the same
  // words either way: EBUSY for ordinary users, the held lock for root.
  platform::SerialDevice holder;
  ASSERT_TRUE(holder.open(held.path()));

  // The plain file and /dev/null do open and then fail the terminal check; the directory fails in
  // the open itself, which asks for writing.
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {home.dir() + "/missing", "No such file or directory"},
      {file, "not a serial port"},
      {"/dev/null", "not a serial port"},
      {home.dir(), "Is a directory"},
      {held.path(), "in use by another program"},
  };
  for (const auto& c : cases) {
    platform::SerialDevice device;
    const Result opened = device.open(c.path);
    EXPECT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.reason(), c.why) << c.path;
    EXPECT_FALSE(device.is_open()) << c.path;
  }
  // A second pty, since holder still has the first one locked.
  test_tuner::PtyTuner free_port;
  platform::SerialDevice device;
  const Result opened = device.open(free_port.path());
  EXPECT_TRUE(opened);
  EXPECT_EQ(opened.reason(), "");
}

}  // namespace
