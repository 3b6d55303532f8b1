#include "panel/panel_password.h"

#include <cstdio>
#include <optional>

#include "panel/panel_lock.h"
#include "platform/console.h"
#include "platform/static_files.h"
#include "text/path.h"

namespace {

int not_changed(const std::string& reason) {
  std::fprintf(stderr, "panel password not changed: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int run_password_command(const std::string& home_dir) {
  const std::string settings = join_path(home_dir, "settings");
  if (!platform::path_exists(settings)) return not_changed("there is no settings directory " + settings);

  std::optional<std::string> password;
  if (platform::input_is_terminal()) {
    password = platform::read_hidden_line("new panel password (empty removes it): ");
    if (!password) return not_changed("no password typed");
    std::optional<std::string> again = platform::read_hidden_line("the same again: ");
    if (!again || *again != *password) return not_changed("the two passwords differ");
  } else {
    password = platform::read_hidden_line("");
    if (!password) return not_changed("no line on standard input");
  }

  const std::string path = join_path(settings, "panel");
  const Result stored = panel::store_panel_password(path, *password);
  if (!stored) return not_changed(stored.reason());
  std::printf(password->empty() ? "panel password removed: the panel is open from the station's next start\n"
                                : "panel password set: the panel asks for it from the station's next start\n");
  return 0;
}
