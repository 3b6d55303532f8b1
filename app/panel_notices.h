// What the panel's changes did, kept for the browser that made each one until that browser
// shows its main page: a line such as "Tuned to 88.30MHz FM." belongs to whoever made the
// change, not to whoever loads the page next.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "app/preset.h"

// What one change did: one line for the operator, and for a preset that was deleted, the
// preset itself, so that the line can offer to insert it back.
struct PanelNotice {
  std::string text;
  std::optional<Tuning> deleted;    // the deleted preset's band and frequency
  std::string deleted_description;  // and its description
};

// The notices not yet shown, one per browser, by the browser's key (the panel's browser
// cookie; the empty key stands for every request that carries none, as scripts send them).
// A browser's newer notice replaces its older one. At most max_browsers are kept, the
// oldest dropped first, so that no number of browsers can make it grow.
// REQUIRES: external synchronization (the station keeps it under Station::mutex).
class PanelNotices {
 public:
  static constexpr std::size_t max_browsers = 64;

  // Keeps notice for browser; a notice with an empty text keeps nothing.
  void put(const std::string& browser, PanelNotice notice);
  // The browser's notice, which is then gone; none when it has none.
  std::optional<PanelNotice> take(const std::string& browser);

 private:
  std::deque<std::pair<std::string, PanelNotice>> kept_;  // oldest first
};
