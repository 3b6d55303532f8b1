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

// Each command word and what it does, for help and for a word that is none of them.
const char* const usage_text =
    "usage: velvaronix [command]\n"
    "  (none)     print the state of the velvaRoNix service\n"
    "  run        run the station in the foreground until Ctrl-C (or SIGTERM)\n"
    "  install    install the velvaRoNix service, started with the system\n"
    "  uninstall  remove the velvaRoNix service\n"
    "  start      start the service and wait until it runs\n"
    "  stop       stop the service and wait until it has stopped\n"
    "  password   set the password of the web control panel\n"
    "  version    print the version\n"
    "  help       print this list\n";

// An interrupt ends the foreground run: the station shuts down in order and returns.
int run_foreground(WebPagesMaker web_pages) {
  platform::watch_for_stop_request();
  {
    std::unique_ptr<Station> station = create_station();
    station->run(false, web_pages);
  }
  platform::stop_request_handled();
  return 0;
}

}  // namespace

int velvaronix_main(int argc, char** argv, const ProgramParts& parts) {
  platform::configure_allocator();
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

  // Exact, case-sensitive, whole-word comparison. A word that is none of the commands gets
  // the list of them on standard error and exit code 2, the usual one for a usage error.
  const char* word = argv[1];
  if (std::strcmp(word, "version") == 0) {
    print_version();
    return 0;
  }
  if (std::strcmp(word, "run") == 0) return run_foreground(parts.web_pages);
  if (std::strcmp(word, "install") == 0) return install_service(platform::executable_path());
  if (std::strcmp(word, "uninstall") == 0) return uninstall_service();
  if (std::strcmp(word, "start") == 0) return start_service();
  if (std::strcmp(word, "stop") == 0) return stop_service();
  if (std::strcmp(word, "password") == 0)
    return parts.password_command(home_dir_from_executable(platform::executable_path()));
  if (std::strcmp(word, "help") == 0 || std::strcmp(word, "--help") == 0 ||
      std::strcmp(word, "-h") == 0) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  std::fprintf(stderr, "unknown command word \"%s\"\n", word);
  std::fputs(usage_text, stderr);
  return 2;
}
