// Service control. Not yet connected to the service manager: the state reads as unknown,
// the process is never taken for the service, and the commands do nothing.
#include "app/service.h"

#include <cstdio>

void install_service(const std::string&) {}
void uninstall_service() {}
bool start_service() { return false; }
bool stop_service() { return false; }
void print_service_state() { std::printf("velvaronix service: %s\n", "unknown"); }
bool started_by_service_manager() { return false; }
int run_service_dispatcher() { return 1; }
void service_main(int, char**) {}
void report_service_start_pending() {}
void report_service_running() {}
void report_service_stopped() {}
bool service_stop_pending() { return false; }
