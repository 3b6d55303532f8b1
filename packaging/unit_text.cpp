// Prints the systemd unit that the program's own install writes, for a given executable and
// data directory: the Debian package ships this text as its unit, so the package and
// "velvaronix install" can never differ in the sandbox they give the station.
//   velvaronix_unit_text EXECUTABLE DATA_DIR
// DATA_DIR is the directory whose settings/, log/ and archive/ the service may write: the
// station home itself, or (for the package) the directory under /var/lib those names of the
// home link to. systemd is given the real directories, never the links.
#include <cstdio>
#include <string>

#include "platform/posix/systemd.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velvaronix_unit_text EXECUTABLE DATA_DIR\n");
    return 2;
  }
  platform::systemd::UnitConfig config;
  config.executable = argv[1];
  config.home_dir = argv[2];
  const std::string text = platform::systemd::unit_file_text(config);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
