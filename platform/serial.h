// Serial ports, for the tuner's control port.
#pragma once

namespace platform {

// The control port used when the settings name none: the first serial port
// ("\\.\COM1" on Windows, "/dev/ttyS0" on Linux).
extern const char* const default_control_port;

}  // namespace platform
