#include "app/service.h"

#include <cstdio>

#include "app/settings.h"
#include "app/station.h"

void install_service(const std::string& binary_path) {
  // The home and its panel port as the installed station will find them.
  const std::string home_dir = home_dir_from_executable(binary_path);
  if (std::uint32_t error = platform::create_service(binary_path, home_dir, read_web_port(home_dir)))
    std::fprintf(stderr, "error 0x%08x in install_service()\n", static_cast<unsigned>(error));
}

void uninstall_service() {
  if (std::uint32_t error = platform::delete_service())
    std::fprintf(stderr, "error 0x%08x in uninstall_service()\n", static_cast<unsigned>(error));
}

bool start_service() {
  std::unique_ptr<platform::ServiceStatusReader> service = platform::request_service_start();
  if (!service) return false;
  // A start request comes back with no state of its own: polling begins from none.
  return poll_service_state(platform::service_state::unknown, platform::service_state::running, *service);
}

bool stop_service() {
  std::uint32_t state = platform::service_state::unknown;
  std::unique_ptr<platform::ServiceStatusReader> service = platform::request_service_stop(state);
  if (!service) return false;
  return poll_service_state(state, platform::service_state::stopped, *service);
}

bool poll_service_state(std::uint32_t state, std::uint32_t target,
                        platform::ServiceStatusReader& reader) {
  for (int reads = 0; reads < 10; ++reads) {
    if (state == target) return true;
    reader.wait_ms(100);
    if (!reader.read_state(state)) return false;
  }
  return true;
}

const char* service_state_word(std::uint32_t state) {
  switch (state) {
    case platform::service_state::stopped: return "stopped";
    case platform::service_state::start_pending: return "start pending";
    case platform::service_state::stop_pending: return "stop pending";
    case platform::service_state::running: return "running";
    case platform::service_state::continue_pending: return "continue pending";
    case platform::service_state::pause_pending: return "pause pending";
    case platform::service_state::paused: return "paused";
    default: return "unknown";
  }
}

void print_service_state() {
  std::uint32_t state = platform::service_state::unknown;
  if (!platform::query_service_state(state)) state = platform::service_state::unknown;
  std::printf("velvaronix service: %s\n", service_state_word(state));
}

bool started_by_service_manager() { return platform::launched_by_service_manager(); }

int run_service_dispatcher(const WebPagesMaker& web_pages) {
  platform::ServiceRoutines routines;
  routines.main = service_main;
  routines.context = &web_pages;
  routines.control_handler = service_control_handler;
  return platform::run_service_dispatcher(routines);
}

void service_main(int, char**, const void* context) {
  if (!platform::register_service_control_handler()) return;
  const WebPagesMaker web_pages = *static_cast<const WebPagesMaker*>(context);
  std::unique_ptr<Station> station = create_station();
  station->run(true, web_pages);
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
  // A system shutdown ends the station like a stop request, so the radio is muted and
  // everything stops in order. Power events need nothing from the station.
  if (control == platform::service_control::stop || control == platform::service_control::shutdown)
    platform::report_service_status(platform::service_state::stop_pending, 0, 0);
  return platform::service_control_result;
}

