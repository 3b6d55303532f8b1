#include "platform/serial.h"

namespace platform {
const char* const default_control_port = "\\\\.\\COM1";
}  // namespace platform
