#include "radio/radio_port.h"

#include <cstdio>

#include "log/event_log.h"
#include "radio/frequency.h"

void RadioPort::open(const std::string& path, std::string* error) {
  problem_.clear();
  device_.open(path, &problem_);
  if (error) *error = problem_;
  path_ = path;
}

std::string RadioPort::tune_am(double kHz) { return send_tuning(am_command_number(kHz), "am\r"); }

std::string RadioPort::tune_fm(double MHz) { return send_tuning(fm_command_number(MHz), "fm\r"); }

// The number and its carriage return go in one write, the band word in a second.
std::string RadioPort::send_tuning(std::uint32_t number, const char* band_word) {
  if (!is_open()) return {};
  char text[16];
  int length = std::snprintf(text, sizeof text, "%u\r", static_cast<unsigned>(number));
  return send_command({std::string_view(text, static_cast<std::size_t>(length)), std::string_view(band_word, 3)});
}

std::string RadioPort::mute_and_close() {
  if (!is_open()) return {};
  std::string failure = send_command({"mute\r"});
  device_.close();
  return failure;
}

std::string RadioPort::send_command(std::initializer_list<std::string_view> pieces) {
  std::string first_failure;
  for (std::string_view piece : pieces) {
    std::string error;
    if (!device_.write(piece.data(), piece.size(), &error) && first_failure.empty()) first_failure = error;
  }
  if (!first_failure.empty())
    eventlog::log_event("tuner port %s write failed: %s", path_.c_str(), first_failure.c_str());
  return first_failure;
}

bool enumerate_serial_ports(std::vector<std::string>& list) {
  platform::list_serial_ports(list);
  return true;
}
