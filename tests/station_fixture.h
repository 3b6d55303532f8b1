// A Station for unit tests: its home a fresh temporary directory (with "settings"), its
// capture the scripted wave-in driver. The driver stays still until the test lets it run
// (driver.run_freely) or hands buffers back itself; the stream is closed before the station
// and the driver go. Header-only; used by the test program alone.
#pragma once

#include "app/station.h"
#include "stream/source_stream.h"
#include "tests/scripted_wave_in.h"
#include "tests/temp_home.h"

namespace test_station {

struct ScriptedStation {
  TempHome home;
  test_driver::ScriptedWaveIn driver;
  Station station{driver};

  ScriptedStation() { station.home_dir = home.dir(); }
  ~ScriptedStation() { station.stream->close(); }
  ScriptedStation(const ScriptedStation&) = delete;
  ScriptedStation& operator=(const ScriptedStation&) = delete;

  // Starts capturing as the run sequence does, on the station's capture device, and
  // forgets the driver calls that took.
  void start_capture() {
    station.stream->open(station.capture_device);
    station.stream->start_capture();
    driver.forget_calls();
  }
};

}  // namespace test_station
