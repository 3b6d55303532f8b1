// The process-wide service status record and the handle it is reported with, shared by the
// service primitives and the unit tests' reset lever.
#pragma once

#include <windows.h>

namespace platform {

// Reported to the service manager as a whole. Its current-state field is shared between
// the control handler and the waiting loop and is only accessed atomically; every other
// field is written under the report lock.
extern SERVICE_STATUS service_status;
// Set when service_main registers the control handler; null until then.
extern SERVICE_STATUS_HANDLE service_status_handle;

}  // namespace platform
