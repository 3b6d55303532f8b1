#include "app/station.h"

#include "app/service.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/thread.h"

Station::Station() : stream(new SourceStream), control_port(platform::default_control_port) {}

// The radio and the stream were closed by the shut-down steps; here they are only released.
// The server, the first member, goes last.
Station::~Station() { delete stream; }

std::string home_dir_from_executable(const std::string& executable) {
  std::string dir = executable;
  for (int cut = 0; cut < 2; ++cut) {
    std::string::size_type at = dir.find_last_of(platform::path_separators);
    if (at == std::string::npos) break;
    dir.erase(at);
  }
  return dir;
}

Station* create_station() {
  Station* station = new Station;
  station->home_dir = home_dir_from_executable(platform::executable_path());
  return station;
}

void Station::run(bool as_service) {
  // Loading.
  platform::start_network();
  if (as_service) report_service_start_pending();
  // Serial ports, device settings, server settings and presets: not yet connected.
  // The web port setting: not yet connected; the server keeps its default port.
  // Document root and the panel's handler: not yet connected.

  // Starting.
  server.start();
  // Stream open and capture start, radio port and the restored tuning: not yet connected.

  if (as_service) report_service_running();
  wait_until_stopped(as_service);
  shut_down(as_service);
}

void Station::wait_until_stopped(bool as_service) {
  for (;;) {
    if (as_service && service_stop_pending()) return;
    platform::sleep_ms(1000);
  }
}

void Station::shut_down(bool as_service) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Mute and close the radio, drain and stop capture, close the stream: not yet connected.
  }
  server.stop();
  server.wait();
  if (as_service) report_service_stopped();
}
