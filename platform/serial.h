// Serial ports, for the tuner's control port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/result.h"

namespace platform {

// The control port used when the settings name none: the first serial port
// ("\\.\COM1" on Windows, "/dev/ttyS0" on Linux).
extern const char* const default_control_port;

// How long one write may wait for the driver to take its bytes. A command's bytes take
// about 1 ms each at 9600 baud, so a write that waits this long goes to a tuner that is not
// taking anything: a full buffer, a line held off, a hung adapter. A tuning is two writes,
// so a tuner that takes nothing holds the station up for at most twice this.
constexpr int serial_write_time_limit_ms = 2000;

// A serial device opened for writing tuner commands. The line is raw at 9600 baud, 8 data
// bits, no parity, one stop bit, without flow control of either kind (the tuner's bytes,
// XOFF among them, neither stop the output nor come back as echo; CTS/DSR are not waited
// for); receiving is on, carrier detect ignored. Nothing is ever read from it. One owner:
// the destructor closes an open device (without writing).
// REQUIRES: external synchronization.
class SerialDevice {
 public:
  SerialDevice() = default;
  ~SerialDevice();
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Closes an open device first. Opens the device at path for reading and writing, without
  // becoming the controlling terminal, and sets the line. Only a serial device is taken (a
  // terminal on Linux, a character device on Windows): a file or anything else named as the
  // port is closed again untouched. The device is held exclusively. Windows opens it
  // unshared. Linux takes an advisory flock(LOCK_EX | LOCK_NB) on the device node (links
  // to it lead to the same node), which no second SerialDevice gets, in this process or
  // another, root's included; and it sets TIOCEXCL, so that other programs' opens fail with
  // EBUSY (the kernel lets root, CAP_SYS_ADMIN, past TIOCEXCL but not past the lock). close
  // clears TIOCEXCL again. Fails and stays closed when the device cannot be opened, is not a
  // serial device or is held already, the reason being the system's description ("No such
  // file or directory", "Permission denied"), "not a serial port", or "in use by another
  // program"; the line-setting results are not checked.
  Result open(const std::string& path);
  // Hands the bytes to the driver, waiting at most serial_write_time_limit_ms for room.
  // Ok when every byte was taken. Otherwise the write is dropped: the bytes not yet sent are
  // flushed from the driver (so that the next write finds room), the device stays open, and
  // the failure says why ("timed out", or the system's description of the failure, as for a
  // port whose adapter was unplugged). Does nothing and fails ("not open") while closed.
  Result write(const char* bytes, std::size_t count);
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
