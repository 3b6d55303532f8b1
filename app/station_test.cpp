#include "app/station.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "stream/source_stream.h"

namespace {

struct HomeCase {
  const char* executable;
  const char* home;
};

TEST(HomeDir, CutsTheFileAndItsDirectory) {
  // Backslashes are separators on both systems; the slash only where the system uses it.
  const HomeCase cases[] = {
      {"C:\\radio\\bin\\velvaronix.exe", "C:\\radio"},
      {"C:\\velvaronix.exe", "C:"},
      {"velvaronix.exe", "velvaronix.exe"},
      {"C:\\a\\b\\c\\velvaronix.exe", "C:\\a\\b"},
      {"\\\\server\\share\\bin\\v.exe", "\\\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(home_dir_from_executable(c.executable), c.home) << c.executable;
}

TEST(HomeDir, FollowsTheSystemsSeparators) {
  const std::string unix_path = "/opt/velvaronix/bin/velvaronix";
  if (std::string(platform::path_separators).find('/') != std::string::npos)
    EXPECT_EQ(home_dir_from_executable(unix_path), "/opt/velvaronix");
  else
    EXPECT_EQ(home_dir_from_executable(unix_path), unix_path);
}

TEST(Station, StartsWithTheInitialValues) {
  Station station;
  EXPECT_EQ(station.server.port, 8080);
  EXPECT_TRUE(station.server.document_root.empty());
  EXPECT_TRUE(station.server.handlers.empty());
  ASSERT_NE(station.stream, nullptr);
  EXPECT_EQ(station.stream->state, SourceStream::Closed);
  EXPECT_FALSE(station.radio.is_open());
  EXPECT_TRUE(station.serial_ports.empty());
  EXPECT_EQ(station.capture_device, 0);
  EXPECT_FALSE(station.control_port.empty());
  EXPECT_TRUE(station.server_address.empty());
  EXPECT_EQ(station.server_port, 0u);
  EXPECT_TRUE(station.server_password.empty());
  EXPECT_EQ(station.band, Band::None);
  EXPECT_EQ(station.frequency, 0);
  EXPECT_TRUE(station.am_presets.empty());
  EXPECT_TRUE(station.fm_presets.empty());
}

TEST(Station, CreateStationTakesItsHomeFromTheExecutable) {
  std::unique_ptr<Station> station = create_station();
  EXPECT_EQ(station->home_dir, home_dir_from_executable(platform::executable_path()));
  EXPECT_FALSE(station->home_dir.empty());
}

}  // namespace
