// Station: the application object, one per process. It ties together the control panel's
// HTTP server, the source stream, the tuner's control port, the settings and the presets.
// Its run is the whole life of the program.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/preset.h"
#include "radio/radio_port.h"
#include "stream/source_stream.h"
#include "webserver/http_server.h"

class Station {
 public:
  Station();
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // The run sequence: load the settings, start the server, the capture and the radio, wait,
  // and shut down in order. as_service is true when the service main calls it; in the
  // foreground it never returns. A station is run once.
  void run(bool as_service);

  httpserver::HTTP_Server server;
  SourceStream* stream;  // owned: created closed here, deleted by the destructor
  RadioPort radio;
  std::string home_dir;
  std::vector<std::string> serial_ports;
  std::int32_t capture_device = 0;
  std::string control_port;
  std::string server_address;
  std::uint32_t server_port = 0;
  std::string server_password;
  Band band = Band::None;
  double frequency = 0;
  std::vector<Preset> am_presets;
  std::vector<Preset> fm_presets;

  // Keeps the station's operations from overlapping: held for the whole of a panel request
  // that reads or changes the station, and by the shut-down steps that touch the radio and
  // the stream. The capture callback never takes it.
  std::mutex mutex;

 private:
  void wait_until_stopped(bool as_service);
  void shut_down(bool as_service);
};

// The parent of the directory that holds the executable: the path cut at its last separator
// (dropping the file name), then again (dropping the directory). Where no separator is left
// the path stays as it is.
std::string home_dir_from_executable(const std::string& executable);

// A new station with its initial values and its home directory set from the executable's
// path. The caller deletes it after run returns.
Station* create_station();
