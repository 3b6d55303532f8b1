// A Station for unit tests: its home a fresh temporary directory (with "settings"), its
// capture the scripted wave-in driver. The driver stays still until the test lets it run
// (driver.run_freely) or hands buffers back itself; the stream is closed before the station
// and the driver go. Header-only; used by the test program alone.
#pragma once

#include <mutex>

#include "app/station.h"
#include "platform/test_support.h"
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

  // Gives the station an open tuner port that takes every command (a station tunes only
  // with one), as its control port. False when none could be opened.
  bool open_tuner() {
    platform::MutexLock lock(station.mutex);
    station.control_port = tuner.path();
    station.radio.open(tuner.path());
    station.publish();
    return station.radio.is_open();
  }

  platform::testing::TunerStandIn tuner;
};

}  // namespace test_station
