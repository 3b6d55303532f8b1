// A tuner for the unit tests on Linux: a pseudo-terminal whose slave the station opens as its
// control port, while the test reads from the master exactly what a tuner would receive.
// Header-only; used by the test program alone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace test_tuner {

class PtyTuner {
 public:
  PtyTuner() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~PtyTuner() {
    if (master_ >= 0) close(master_);
  }
  PtyTuner(const PtyTuner&) = delete;
  PtyTuner& operator=(const PtyTuner&) = delete;

  // The slave's path; empty when no pseudo-terminal could be made.
  const std::string& path() const { return path_; }

  // The tuner goes away: the slave's writes fail from now on, as with an unplugged adapter.
  void hang_up() {
    close(master_);
    master_ = -1;
  }

  // What the tuner says to the station. True when every byte was written.
  bool send(const std::string& bytes) {
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Everything received until the last holder of the slave has closed it (the master then
  // reads the rest and reports the hang-up), or until five seconds pass without a byte.
  std::string received_until_closed() { return received_until(""); }

  // Everything received until the bytes end in ending (never, when it is empty) or the
  // line hangs up, or until five seconds pass without a byte.
  std::string received_until(const std::string& ending) {
    std::string bytes;
    for (;;) {
      if (!ending.empty() && bytes.ends_with(ending)) break;
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, 5000) <= 0) break;
      char buffer[4096];
      ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace test_tuner
