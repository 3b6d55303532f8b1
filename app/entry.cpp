#include "app/entry.h"

#include <cstdio>
#include <cstring>

#include "app/service.h"
#include "app/station.h"
#include "platform/process.h"

namespace {

void print_version() {
  std::printf("velvaRoNix %s, radio tuner live source for SHOUTcast servers\n", VELVARONIX_VERSION);
  std::printf("MP3 encoding by the LAME library; written by the velvaRoNix team\n");
}

void run_foreground(WebPagesMaker web_pages) {
  std::unique_ptr<Station> station = create_station();
  station->run(false, web_pages);
}

}  // namespace

int velvaronix_main(int argc, char** argv, const ProgramParts& parts) {
  // A process that the service manager launched is the service whatever its command line.
  if (started_by_service_manager()) return run_service_dispatcher(parts.web_pages);

  if (argc == 1) {
    print_service_state();
    return 0;
  }
  if (argc != 2) {
    std::fputs("argument count incorrect\n", stderr);
    return 1;
  }

  // Exact, case-sensitive, whole-word comparison, in this order; other words do nothing.
  const char* word = argv[1];
  if (std::strcmp(word, "version") == 0) {
    print_version();
  } else if (std::strcmp(word, "run") == 0) {
    run_foreground(parts.web_pages);
  } else if (std::strcmp(word, "install") == 0) {
    install_service(platform::executable_path());
  } else if (std::strcmp(word, "uninstall") == 0) {
    uninstall_service();
  } else if (std::strcmp(word, "start") == 0) {
    start_service();
  } else if (std::strcmp(word, "stop") == 0) {
    stop_service();
  } else if (std::strcmp(word, "password") == 0) {
    return parts.password_command(home_dir_from_executable(platform::executable_path()));
  }
  return 0;
}
