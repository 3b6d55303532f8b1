/*
 * Turns a frequency or a mute into text commands and writes them to the serial device. Both
 * tunings pass through send_tuning, which shares send_command with the mute, so writing, logging
 * and the choice of the reported failure happen in one place.
 */
#include "radio/radio_port.h"

#include <cstdio>

#include "log/event_log.h"
#include "radio/frequency.h"

Result RadioPort::open(const std::string& path) {
  Result opened = device_.open(path);
  problem_ = opened.reason();
  path_ = path;
  return opened;
}

Result RadioPort::tune_am(double kHz) { return send_tuning(am_command_number(kHz), "am\r"); }

Result RadioPort::tune_fm(double MHz) { return send_tuning(fm_command_number(MHz), "fm\r"); }

// The number and its carriage return go in one write, the band word in a second.
Result RadioPort::send_tuning(std::uint32_t number, const char* band_word) {
  if (!is_open()) return {};
  char text[16];
  // A 32-bit number has at most ten digits, so with "\r" and the terminator it needs 12 of the 16
  // bytes.
  int length = std::snprintf(text, sizeof text, "%u\r", static_cast<unsigned>(number));
  return send_command({std::string_view(text, static_cast<std::size_t>(length)), std::string_view(band_word, 3)});
}

Result RadioPort::mute_and_close() {
  if (!is_open()) return {};
  Result muted = send_command({"mute\r"});
  // Runs even when the mute failed; the caller still gets that failure.
  device_.close();
  return muted;
}

Result RadioPort::send_command(std::initializer_list<std::string_view> pieces) {
  Result first_failure;
  for (std::string_view piece : pieces) {
    Result written = device_.write(piece.data(), piece.size());
    // first_failure starts ok and turns false at the first failed write, so later failures cannot
    // replace it.
    if (!written && first_failure) first_failure = written;
  }
  if (!first_failure)
    eventlog::log_event("tuner port %s write failed: %s", path_.c_str(), first_failure.reason().c_str());
  return first_failure;
}

std::vector<std::string> enumerate_serial_ports() {
  std::vector<std::string> ports;
  platform::list_serial_ports(ports);
  return ports;
}
