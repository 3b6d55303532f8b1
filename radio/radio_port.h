// RadioPort: the tuner's serial control port and its command set. Each command ends in a
// carriage return, never a line feed: "<kHz>\r" then "am\r" tunes AM, "<MHz*100>\r" then
// "fm\r" tunes FM, "mute\r" silences the tuner. Nothing is read from the tuner. A write that
// the tuner does not take within platform::serial_write_time_limit_ms, or that fails (the
// adapter was unplugged), is dropped and logged ("tuner port PATH write failed: REASON",
// once per command), and the port stays open for the next command.
// The commands fail with that failure's reason (and are ok when the command went out, or the
// port is closed), so that the caller can tell others of it.
// Starts closed; while closed every operation but open does nothing.
// REQUIRES: external synchronization (the station serializes its operations).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial.h"
#include "radio/frequency.h"
#include "text/result.h"

class RadioPort {
 public:
  // Closes an open port first, without muting, then opens the device at path (raw 9600 8N1,
  // no flow control). A device that cannot be opened, an empty path included, leaves the
  // port closed, as does a path that is not a serial device (a file) or a port that another
  // station holds.
  // The failure says why (SerialDevice::open).
  Result open(const std::string& path);
  // Tunes AM: the kHz truncated toward zero, "\r", then "am\r".
  Result tune_am(double kHz);
  // Tunes FM: the MHz times 100, rounded half away from zero, "\r", then "fm\r".
  Result tune_fm(double MHz);
  // Sends "mute\r" and closes the port.
  Result mute_and_close();
  bool is_open() const { return device_.is_open(); }
  // Why the last open failed, as SerialDevice::open says it ("No such file or directory");
  // empty while open, and before the first open.
  const std::string& open_problem() const { return problem_; }

 private:
  Result send_tuning(std::uint32_t number, const char* band_word);
  // Writes the command's pieces in order, all of them even after a failure; logs the first
  // failure and gives it (ok when every piece went).
  Result send_command(std::initializer_list<std::string_view> pieces);

  platform::SerialDevice device_;
  std::string path_;  // of the open port, for the log
  std::string problem_;
};


// The device path of each serial port present, in ascending port number.
std::vector<std::string> enumerate_serial_ports();
