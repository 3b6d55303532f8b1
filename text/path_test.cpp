/*
 * Checks join_path against a table of directories, names and expected results, covering the
 * separator that is added or dropped, white space at either end, and names returned without the
 * directory.
 */
#include "text/path.h"

#include <gtest/gtest.h>

namespace {

TEST(JoinPath, JoinsWithOneSlash) {
  const struct {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"C:\\radio", "settings/device", "C:\\radio/settings/device"},
      {"C:\\radio\\", "settings/device", "C:\\radio/settings/device"},
      {"/opt/radio/", "www", "/opt/radio/www"},
      {"C:\\radio\\\\", "www", "C:\\radio\\/www"},  // only one separator is dropped
      {"C:\\radio", "/x", "/x"},
      {"C:\\radio", "\\x", "\\x"},
      {"C:\\radio", "  /x ", "/x "},
      {" C:\\radio", "www", "C:\\radio/www"},
      {"C:\\radio", " \t www", "C:\\radio/www"},
      {"C:\\radio ", "www ", "C:\\radio /www "},  // trailing white space is kept
      {"C:\\radio", "D:\\x", "C:\\radio/D:\\x"},  // a drive letter is not absolute
      {"", "www", "/www"},
      {"   ", "www", "/www"},
  };
  // Both inputs are printed in quotes so that the blanks which tell several cases apart show in a
  // failure.
  for (const auto& c : cases)
    EXPECT_EQ(join_path(c.dir, c.name), c.joined) << '"' << c.dir << "\" + \"" << c.name << '"';
}

}  // namespace
