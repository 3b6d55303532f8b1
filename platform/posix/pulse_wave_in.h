// Capture from a PulseAudio server (or PipeWire's) through its own client library, as a
// Linux wave-in device: the server's default source, in whole buffers of the station.
#pragma once

#include "platform/wave_in.h"

namespace platform::pulse {

// Whether a sound server takes a connection now, asked with a limit of about half a
// second so that a server that hangs cannot hold the caller. No server is started.
bool server_answers();

// Opens a recording stream of the server's default source, 16-bit at the channels and
// rate given, and gives a handle whose capture thread has not started yet (the caller sets
// the callback and starts it). no_server tells that no server took the connection (as
// opposed to one that answered and then refused, or did not answer in time). Fails within
// about a second whatever the server does.
MMRESULT open_device(HWAVEIN* out, unsigned channels, unsigned rate, unsigned frame_bytes, bool& no_server);

}  // namespace platform::pulse
