// The Linux serial port list, with its two roots as parameters so that tests can give it a
// tree of their own.
#pragma once

#include <string>
#include <vector>

namespace platform::posix {

// Appends dev_dir + "/" + name for each name in dev_dir that is "ttyS", "ttyUSB" or "ttyACM"
// followed by digits and has a device behind it in sysfs_tty_dir (its "device" entry exists,
// and its "type" entry, where there is one, is not 0: the serial core's placeholder for a
// port without a UART). Order: ttyS, then ttyUSB, then ttyACM, each by number.
void list_serial_ports_in(const std::string& dev_dir, const std::string& sysfs_tty_dir,
                          std::vector<std::string>& list);

}  // namespace platform::posix
