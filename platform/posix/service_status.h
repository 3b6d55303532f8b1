// The process-wide service status record, shared by the service primitives and the unit
// tests' reset lever. On Linux the record is its current state alone: systemd takes the
// state as notification lines, with no checkpoint or wait hint.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Shared between the control handler (the main thread) and the waiting loop (the service
// thread). Starts as start-pending.
extern std::atomic<std::uint32_t> current_service_state;

}  // namespace platform
