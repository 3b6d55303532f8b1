/*
 * Checks the command numbers against a table and limit values, then the port without a tuner: a
 * closed one stays closed through commands and failed opens, and the enumeration repeats no path.
 */
#include "radio/radio_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

TEST(CommandNumbers, AmTruncatesFmRoundsHalfAwayFromZero) {
  const struct {
    double frequency;
    std::uint32_t am;
    std::uint32_t fm;
  } cases[] = {
      {594, 594, 59400},
      {594.9, 594, 59490},
      {80.1, 80, 8010},
      {90, 90, 9000},
      {76.05, 76, 7605},
      {80.125, 80, 8013},   // an exact half goes away from zero
      {-0.5, 0, 4294967246u},   // -50, printed as unsigned
      {-1.5, 4294967295u, 4294967146u},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(am_command_number(c.frequency), c.am) << c.frequency;
    EXPECT_EQ(fm_command_number(c.frequency), c.fm) << c.frequency;
  }
  // Beyond 32 bits and not a number: the x86 conversion's answer, defined.
  EXPECT_EQ(am_command_number(1e12), 0x80000000u);
  // Times 100 this is 3e9, above the signed limit of 2147483647, although 3e7 itself would fit.
  EXPECT_EQ(fm_command_number(3e7), 0x80000000u);
  EXPECT_EQ(am_command_number(std::nan("")), 0x80000000u);
  // The fraction is dropped first, so the largest signed value still fits.
  EXPECT_EQ(am_command_number(2147483647.9), 2147483647u);
}

TEST(RadioPort, ClosedPortIgnoresEverythingButOpen) {
  RadioPort radio;
  EXPECT_FALSE(radio.is_open());
  radio.tune_am(594);
  radio.tune_fm(80.1);
  radio.mute_and_close();
  EXPECT_FALSE(radio.is_open());
  radio.open("");
  EXPECT_FALSE(radio.is_open());
  radio.open("no such device");
  EXPECT_FALSE(radio.is_open());
}

TEST(RadioPort, EnumerationListsEachPortOnce) {
  std::vector<std::string> ports = enumerate_serial_ports();
  for (const std::string& port : ports) EXPECT_FALSE(port.empty());
  // Sorting puts equal paths side by side, where adjacent_find sees them; a machine with no ports
  // passes too.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
}

}  // namespace
