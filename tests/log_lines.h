// The lines that a unit test captured from the station's log on standard error: each must
// begin with its UTC time ("2026-12-22T03:15:02Z "), and is given without it. A line that does
// not is a failure of the test (a stray write that bypassed the log). Header-only; used by
// the test program alone.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace test_log {

// Whether text begins with "YYYY-MM-DDTHH:MM:SSZ ".
inline bool has_utc_time(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ ";
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (shape[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(shape[i])) return false;
  }
  return true;
}

inline std::vector<std::string> log_lines(const std::string& captured) {
  std::vector<std::string> lines;
  std::string::size_type begin = 0;
  while (begin < captured.size()) {
    std::string::size_type end = captured.find('\n', begin);
    if (end == std::string::npos) end = captured.size();
    const std::string line = captured.substr(begin, end - begin);
    begin = end + 1;
    if (has_utc_time(line))
      lines.push_back(line.substr(21));
    else
      ADD_FAILURE() << "a line without its time: \"" << line << "\"";
  }
  return lines;
}

}  // namespace test_log
