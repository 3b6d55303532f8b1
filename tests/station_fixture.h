// A Station for unit tests: its home a fresh temporary directory (with "settings"), its
// capture the scripted wave-in driver. The driver stays still until the test lets it run
// (driver.run_freely) or hands buffers back itself; the stream is closed before the station
// and the driver go. Header-only; used by the test program alone.
#pragma once

#include <mutex>

#include "app/settings.h"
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
    station.stream->open(station.snapshot()->capture_device);
    station.stream->start_capture();
    driver.forget_calls();
  }

  // Gives the station an open tuner port that takes every command (a station tunes only
  // with one), as its control port: set in "settings/device" and read as a start reads it.
  // False when none could be opened.
  bool open_tuner() {
    write_device_settings(home.dir(), station.snapshot()->capture_device, tuner.path());
    station.load_settings();
    platform::MutexLock lock(station.mutex);
    station.radio.open(tuner.path());
    station.publish();
    return station.radio.is_open();
  }

  // Tunes the station as the panel does, opening the tuner port first when it is not open.
  // False when it did not tune.
  bool tune_to(const Tuning& tuning) {
    if (!station.radio.is_open() && !open_tuner()) return false;
    platform::MutexLock lock(station.mutex);
    return station.tune(tuning).empty();
  }

  // Stores the presets in "settings/presets" and has the station read its settings, as a
  // start does (the lists are put into preset order).
  void load_presets(const std::vector<Preset>& am, const std::vector<Preset>& fm,
                    const std::vector<UnreadableLine>& unreadable = {}) {
    write_presets(home.dir(), am, fm, unreadable);
    station.load_settings();
  }

  // Stores the capture device and the tuner port in "settings/device" and has the station
  // read its settings (the port is not opened).
  void load_device(std::int32_t device, const std::string& port) {
    write_device_settings(home.dir(), device, port);
    station.load_settings();
  }

  platform::testing::TunerStandIn tuner;
};

}  // namespace test_station
