#include "program/composition.h"

#include <string>

#include "app/settings.h"
#include "log/event_log.h"
#include "panel/access_guard.h"
#include "panel/change_token.h"
#include "panel/control_page.h"
#include "panel/metrics_page.h"
#include "panel/panel_password.h"
#include "panel/status_page.h"
#include "platform/process.h"
#include "text/path.h"
#include "webserver/http_server.h"

namespace {

class PanelPages : public WebPages {
 public:
  explicit PanelPages(Station& station) : home_dir_(station.home_dir) {
    guard_.host_names = platform::own_host_names();
    for (const std::string& name : read_web_hosts(home_dir_)) guard_.host_names.push_back(name);
    // A new token at each start: the panel's pages carry it in every change they make.
    station.panel_token = panel::make_change_token();
    station.web_server->handlers.push_back({panel::access_guard_callback, &guard_});
    // The server and destination forms are sent as POST bodies: a password never stands in
    // an address.
    station.web_server->form_targets = {"/velvaronix"};
    station.web_server->handlers.push_back({panel_callback, &station});
    station.web_server->handlers.push_back({status_callback, &station});
    // The metrics for Prometheus, behind the same guard: a scraper sends the panel password.
    station.web_server->handlers.push_back({panel::metrics_callback, &station});
  }

  void started() override {
    std::string names;
    // The inner parentheses matter: + binds tighter than ?:, so without them names would stay
    // empty.
    for (const std::string& name : guard_.host_names) names += (names.empty() ? "" : ", ") + name;
    eventlog::log_event("panel answers to IP addresses, localhost%s%s", names.empty() ? "" : " and ",
                        names.c_str());
    guard_.lock.load(join_path(home_dir_, "settings/panel"));
  }

 private:
  const std::string home_dir_;
  panel::AccessGuard guard_;
};

}  // namespace

std::unique_ptr<WebPages> make_panel_pages(Station& station) { return std::make_unique<PanelPages>(station); }

ProgramParts program_parts() {
  ProgramParts parts;
  // Stored, not called: no handler is added until web_pages is called with a station.
  parts.web_pages = make_panel_pages;
  parts.password_command = run_password_command;
  return parts;
}
