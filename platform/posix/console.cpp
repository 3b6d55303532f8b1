#include "platform/console.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace platform {
namespace {

// The terminal's settings from before the read, for the signal handler that puts them back
// when the process is interrupted while echo is off.
struct termios saved_terminal;
volatile sig_atomic_t echo_is_off = 0;
constexpr int restoring_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_and_reraise(int number) {
  if (echo_is_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  signal(number, SIG_DFL);
  raise(number);
}

// The bytes of standard input up to a line feed or its end, without the line end.
std::optional<std::string> read_line() {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

std::optional<std::string> read_hidden_line(const char* prompt) {
  if (!input_is_terminal() || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return read_line();

  struct sigaction previous[sizeof restoring_signals / sizeof restoring_signals[0]];
  struct sigaction handler = {};
  handler.sa_handler = restore_and_reraise;
  sigemptyset(&handler.sa_mask);
  for (std::size_t i = 0; i < sizeof restoring_signals / sizeof restoring_signals[0]; ++i)
    sigaction(restoring_signals[i], &handler, &previous[i]);

  struct termios quiet = saved_terminal;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ECHONL;  // the line end still shows, so the next output starts on a new line
  echo_is_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  std::optional<std::string> line = read_line();
  if (echo_is_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  echo_is_off = 0;

  for (std::size_t i = 0; i < sizeof restoring_signals / sizeof restoring_signals[0]; ++i)
    sigaction(restoring_signals[i], &previous[i], nullptr);
  return line;
}

}  // namespace platform
