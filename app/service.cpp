/*
 * Carries out the service commands (install, uninstall, start, stop, show the state) and hosts the
 * station when the service manager launches the process. A start or stop request yields a status
 * reader, which poll_service_state reads until the target, a failure or the read limit;
 * wait_for_state turns that outcome into an exit code and a line on standard error. In service
 * mode run_service_dispatcher hands over service_main and service_control_handler, which run on
 * different threads and share the recorded service status and the stop event.
 */
#include "app/service.h"

#include <cstdio>
#include <cstring>

#include "app/service_reports.h"
#include "app/settings.h"
#include "app/station.h"
#include "platform/process.h"

namespace {

// The reason line of a failed command: what did not happen, why, and what to do.
void report_failure(const char* what, const platform::ServiceFailure& failure) {
  // Without a reason in words the number stands in, as in "velvaRoNix could not be started: error
  // 5".
  std::string line = std::string("velvaRoNix ") + what + ": " +
                     (failure.reason.empty() ? "error " + std::to_string(failure.code) : failure.reason);
  if (failure.needs_rights) {
    // The system's sentence ends in a full stop: the advice follows it as a clause.
    if (!line.empty() && line.back() == '.') line.pop_back();
    line += std::string("; ") + platform::service_rights_advice;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The wait after a start or stop request, and a line on standard error when it did not end
// in the target state.
int wait_for_state(std::uint32_t state, std::uint32_t target, platform::ServiceStatusReader& reader,
                   const char* verb) {
  // The call updates this function's own copy of state, so the timeout line below names the last
  // state read, not the one the wait began with.
  const PollOutcome outcome = poll_service_state(state, target, reader);
  switch (outcome) {
    case PollOutcome::reached:
      return 0;
    case PollOutcome::timed_out:
      // Reads are 100 ms apart, so 300 / 10 gives 30 s. This holds because the call above leaves
      // max_reads at service_poll_reads.
      std::fprintf(stderr, "velvaRoNix did not %s within %d s: its state is %s\n", verb,
                   service_poll_reads / 10, service_state_word(state));
      break;
    case PollOutcome::unreadable:
      std::fprintf(stderr, "velvaRoNix was asked to %s, but its state could not be read\n", verb);
      break;
    case PollOutcome::failed:
      std::fprintf(stderr, "velvaRoNix did not %s: its state is failed (see its log)\n", verb);
      break;
  }
  return 1;
}

// The station home of this program, whose foreground run the lines below give.
std::string own_home() { return home_dir_from_executable(platform::executable_path()); }

}  // namespace

int install_service(const std::string& binary_path) {
  // The home and its panel port as the installed station will find them.
  const std::string home_dir = home_dir_from_executable(binary_path);
  // read_web_port answers 8080 for a missing or unusable port file, so neither stops the
  // installation.
  const platform::ServiceFailure failure =
      platform::create_service(binary_path, home_dir, read_web_port(home_dir));
  if (failure.code == 0) return 0;
  std::fprintf(stderr, "error 0x%08x in install_service()\n", static_cast<unsigned>(failure.code));
  report_failure("could not be installed", failure);
  return 1;
}

int uninstall_service() {
  const platform::ServiceFailure failure = platform::delete_service();
  if (failure.code == 0) return 0;
  std::fprintf(stderr, "error 0x%08x in uninstall_service()\n", static_cast<unsigned>(failure.code));
  report_failure("could not be uninstalled", failure);
  return 1;
}

int start_service() {
  platform::ServiceFailure failure;
  std::unique_ptr<platform::ServiceStatusReader> service = platform::request_service_start(failure);
  if (!service) {
    // The hint is joined to the reason before the report, so that it lands in the same sentence
    // and ahead of any advice about rights.
    if (failure.no_service_manager)
      failure.reason += ", so there is no service to start. To run the station in the foreground: " +
                        platform::foreground_command(own_home());
    report_failure("could not be started", failure);
    return 1;
  }
  // A start request comes back with no state of its own: polling begins from none.
  return wait_for_state(platform::service_state::unknown, platform::service_state::running, *service,
                        "start");
}

int stop_service() {
  // The request gets this by reference and polling begins from what it left there: a service
  // already stopped then counts as reached without a single read.
  std::uint32_t state = platform::service_state::unknown;
  platform::ServiceFailure failure;
  std::unique_ptr<platform::ServiceStatusReader> service = platform::request_service_stop(state, failure);
  if (!service) {
    if (failure.no_service_manager)
      failure.reason += ", so there is no service to stop. A station run in the foreground (" +
                        platform::foreground_command(own_home()) + ") stops with Ctrl-C or SIGTERM";
    report_failure("could not be stopped", failure);
    return 1;
  }
  return wait_for_state(state, platform::service_state::stopped, *service, "stop");
}

// The state is judged before each wait, so the last read is still judged before time is up. With
// max_reads 5 there are five waits and five reads, then one last look; with 0 only the state
// passed in is judged. max_reads must not be negative, since the count rises from 0 and is
// compared for equality.
PollOutcome poll_service_state(std::uint32_t& state, std::uint32_t target,
                               platform::ServiceStatusReader& reader, int max_reads) {
  const bool stopping = target == platform::service_state::stopped;
  for (int reads = 0;; ++reads) {
    if (state == target) return PollOutcome::reached;
    if (state == platform::service_state::failed) {
      if (stopping) return PollOutcome::reached;
      // reads is the number of reads done so far. With service_failed_from_read at 5, a failed
      // state after reads 1 to 4 keeps the wait going, and one after the fifth ends it. This
      // stands ahead of the time limit, so a failure on the last read is told as failed, not as
      // timed out.
      if (reads >= service_failed_from_read) return PollOutcome::failed;
    }
    if (reads == max_reads) return PollOutcome::timed_out;
    reader.wait_ms(100);
    if (!reader.read_state(state)) return PollOutcome::unreadable;
  }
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
    case platform::service_state::failed: return "failed";
    default: return "unknown";
  }
}

std::string unknown_state_explanation(bool read, const platform::ServiceFailure& failure,
                                      const std::string& program, const std::string& foreground) {
  if (read) return "unknown: the service manager gives the service a state that has no word here";
  // not_installed is asked before no_service_manager, and the general line with the system's words
  // comes last, so the advice fits the narrowest cause known.
  if (failure.not_installed)
    return "unknown: no velvaRoNix service is installed. To install and start one (" +
           std::string(platform::service_rights_advice) + "): " + program + " install, then " +
           program + " start; to run the station in the foreground: " + foreground;
  if (failure.no_service_manager)
    return "unknown: " + failure.reason +
           ", so there is no service to ask. To run the station in the foreground: " + foreground;
  std::string line = "unknown: the service's state could not be read: " +
                     (failure.reason.empty() ? "error " + std::to_string(failure.code) : failure.reason);
  if (failure.needs_rights) {
    // The line begins with fixed text, so back() has a character to look at.
    if (line.back() == '.') line.pop_back();
    line += std::string("; ") + platform::service_rights_advice;
  }
  return line;
}

void print_service_state() {
  std::uint32_t state = platform::service_state::unknown;
  platform::ServiceFailure failure;
  const bool read = platform::query_service_state(state, &failure);
  // Whatever a failed query left in state must not be shown as a real state.
  if (!read) state = platform::service_state::unknown;
  const char* word = service_state_word(state);
  std::printf("velvaronix service: %s\n", word);
  // The word is compared, not the number, because any number without a word of its own also reads
  // "unknown" and needs the explanation.
  if (std::strcmp(word, "unknown") != 0) return;
  // The state line first where both streams go to one pipe, as the Windows setup reads them.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n",
               unknown_state_explanation(read, failure, platform::program_command(),
                                         platform::foreground_command(own_home()))
                   .c_str());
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
  // Registration comes before the station is built, so that a stop request arriving during
  // start-up already has a handler.
  if (!platform::register_service_control_handler()) return;
  // The station works with a copy of its own, taken on this thread.
  const WebPagesMaker web_pages = *static_cast<const WebPagesMaker*>(context);
  std::unique_ptr<Station> station = create_station();
  station->run(true, web_pages);
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
  // A system shutdown ends the station like a stop request, so the radio is muted and
  // everything stops in order. Power events need nothing from the station.
  if (control == platform::service_control::stop || control == platform::service_control::shutdown) {
    // The record is set before the event. wait_for_service_stop looks at the record again once it
    // is woken, so with the order reversed it could wake, find no stop pending and answer false.
    platform::report_service_status(platform::service_state::stop_pending, 0, 0);
    tell_service_stop_request();
  }
  return platform::service_control_result;
}

