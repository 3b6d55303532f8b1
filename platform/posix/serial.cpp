#include "platform/serial.h"

namespace platform {
const char* const default_control_port = "/dev/ttyS0";
}  // namespace platform
