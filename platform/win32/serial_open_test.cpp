// Why a tuner port could not be opened, in the words the log gives (the Windows build).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/serial.h"
#include "tests/temp_home.h"

namespace {

TEST(SerialDeviceOnWindows, SaysWhyAPortCannotBeOpened) {
  TempHome home;
  const std::string file = home.dir() + "\\not-a-port";
  std::ofstream(file) << "x";
  platform::SerialDevice device;
  std::string why;
  EXPECT_FALSE(device.open(file, &why));
  EXPECT_EQ(why, "not a serial port");
  why.clear();
  EXPECT_FALSE(device.open("\\\\.\\COM231", &why));
  EXPECT_FALSE(why.empty());
  EXPECT_NE(why, "not a serial port");
  EXPECT_EQ(why.find("error "), std::string::npos) << why;  // words, not a number
}

}  // namespace
