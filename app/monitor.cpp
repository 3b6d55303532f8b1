#include "app/monitor.h"

#include "app/station.h"

const char* station_event_word(StationEvent event) {
  switch (event) {
    case StationEvent::StationStarted: return "station_started";
    case StationEvent::StationStopping: return "station_stopping";
    case StationEvent::DeadAirStarted: return "dead_air_started";
    case StationEvent::DeadAirEnded: return "dead_air_ended";
    case StationEvent::DestinationDown: return "destination_down";
    case StationEvent::DestinationBack: return "destination_back";
    case StationEvent::CaptureStalled: return "capture_stalled";
    case StationEvent::CaptureFlowing: return "capture_flowing";
    case StationEvent::CaptureDeviceFailed: return "capture_device_failed";
    case StationEvent::CaptureDeviceWorks: return "capture_device_works";
    case StationEvent::TunerWriteFailed: return "tuner_write_failed";
  }
  return "station_started";
}

Monitor::Monitor(Station& station) : station_(station) {}
Monitor::~Monitor() { stop(); }
void Monitor::start() {}
void Monitor::stop() {}
void Monitor::note(StationEvent, const std::string&, const std::string&) {}
void Monitor::set_tuning(const std::string&) {}
MonitorFigures Monitor::figures() const { return {}; }
