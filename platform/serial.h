// Serial ports, for the tuner's control port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The control port used when the settings name none: the first serial port
// ("\\.\COM1" on Windows, "/dev/ttyS0" on Linux).
extern const char* const default_control_port;

// A serial device opened for writing tuner commands: 9600 baud, 8 data bits, no parity, one
// stop bit, parity check off; every other line setting stays as the driver has it. Nothing is
// ever read from it. One owner: the destructor closes an open device (without writing).
// REQUIRES: external synchronization.
class SerialDevice {
 public:
  SerialDevice() = default;
  ~SerialDevice();
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Closes an open device first. Opens the device at path for reading and writing, not
  // shared and without becoming the controlling terminal, and sets the line. Returns false
  // and stays closed when the device cannot be opened; the line-setting results are not
  // checked.
  bool open(const std::string& path);
  // Writes synchronously; a failing or short write is not reported. Does nothing while closed.
  void write(const char* bytes, std::size_t count);
  void close();
  bool is_open() const { return handle_ != -1; }

 private:
  // The file descriptor or the HANDLE; -1 (INVALID_HANDLE_VALUE on Windows) when closed.
  std::intptr_t handle_ = -1;
};

// Empties list, then appends the device path of every serial port present, in ascending
// order. Windows: "\\.\COM1" to "\\.\COM255", including ports that exist but are busy.
// Linux: the /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* with a device behind them in sysfs.
void list_serial_ports(std::vector<std::string>& list);

}  // namespace platform
