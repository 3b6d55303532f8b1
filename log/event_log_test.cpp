// The log's lines carry no control character but the tab, whatever text they were built from.
#include "log/event_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/temp_home.h"

namespace {

TEST(EventLog, ControlCharactersButTheTabBecomeSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"tab\tstays", "tab\tstays"},
      {"\x1b[31mred\x1b[0m", " [31mred [0m"},       // an ANSI colour sequence
      {"\x1b]0;title\x07", " ]0;title "},            // a terminal title with its bell
      {"one\rtwo\nthree", "one two three"},
      {std::string("a\0b", 3), "a b"},
      {"\x01\x08\x0b\x0c\x1f", "     "},
      {"del\x7f", "del "},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 is kept
      {"\xc2\x9b\xff\x80", "\xc2\x9b\xff\x80"},  // so is every byte from 0x80 up
      {" !~", " !~"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(eventlog::printable_line(text), expected) << testing::PrintToString(text);
}

// The file log (the Windows service's) and standard error write through the same step.
TEST(EventLog, ALineWithAnEscapeSequenceIsWrittenWithSpaces) {
  TempHome home(false);
  ASSERT_TRUE(eventlog::log_to_file(home.dir()));
  eventlog::log_event("tuner port %s could not be opened", "/dev/\x1b[2Jtty\r\nforged line");
  eventlog::log_to_standard_error();
  testing::internal::CaptureStderr();
  eventlog::log_event("desc %s", "\x1b]2;x\x07");
  const std::string error_output = testing::internal::GetCapturedStderr();

  std::ifstream file(home.dir() + "/velvaronix.log", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string written = text.str();
  ASSERT_EQ(written.find('\n'), written.size() - 1) << written;
  EXPECT_TRUE(written.ends_with(" tuner port /dev/ [2Jtty  forged line could not be opened\n")) << written;
  EXPECT_TRUE(error_output.ends_with("desc  ]2;x \n")) << error_output;
}

}  // namespace
