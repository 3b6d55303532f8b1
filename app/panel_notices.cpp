/*
 * Holds the waiting notices in one deque, searched linearly by browser key, where position alone
 * records age.
 */
#include "app/panel_notices.h"

#include <algorithm>

namespace {

template <typename Kept>
auto find_browser(Kept& kept, const std::string& browser) {
  return std::find_if(kept.begin(), kept.end(), [&](const auto& entry) { return entry.first == browser; });
}

}  // namespace

void PanelNotices::put(const std::string& browser, PanelNotice notice) {
  if (notice.text.empty()) return;
  // Erasing the browser's earlier line before the size check means that a replacement in a full
  // deque pushes out no other browser's line.
  if (const auto earlier = find_browser(kept_, browser); earlier != kept_.end()) kept_.erase(earlier);
  if (kept_.size() >= max_browsers) kept_.pop_front();
  kept_.emplace_back(browser, std::move(notice));
}

std::optional<PanelNotice> PanelNotices::take(const std::string& browser) {
  const auto found = find_browser(kept_, browser);
  if (found == kept_.end()) return std::nullopt;
  PanelNotice notice = std::move(found->second);
  kept_.erase(found);
  return notice;
}
