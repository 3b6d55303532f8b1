/*
 * Checks through put and take alone that a line is handed out once to its own browser, that a
 * deleted preset travels with it, and that the bound drops the oldest lines.
 */
#include "app/panel_notices.h"

#include <gtest/gtest.h>

#include <string>

namespace {

PanelNotice line(std::string text) { return PanelNotice{std::move(text), std::nullopt, ""}; }

std::string taken(PanelNotices& notices, const std::string& browser) {
  const std::optional<PanelNotice> notice = notices.take(browser);
  return notice ? notice->text : "(none)";
}

TEST(PanelNotices, EachBrowserTakesItsOwnNewestLineOnce) {
  PanelNotices notices;
  notices.put("a", line("first of a"));
  notices.put("", line("a script's"));
  notices.put("b", line("of b"));
  // This put erases a's first line and appends the second, so the first take below returns the
  // newer and the next finds nothing.
  notices.put("a", line("second of a"));
  notices.put("b", line(""));  // a change that said nothing leaves the earlier line
  EXPECT_EQ(taken(notices, "c"), "(none)");
  EXPECT_EQ(taken(notices, "a"), "second of a");
  EXPECT_EQ(taken(notices, "a"), "(none)");
  EXPECT_EQ(taken(notices, "b"), "of b");
  EXPECT_EQ(taken(notices, ""), "a script's");
  EXPECT_EQ(taken(notices, ""), "(none)");

  PanelNotice deleted{"Preset 80.70MHz FM deleted.", Tuning{Band::FM, 80.7}, "eighty"};
  notices.put("a", deleted);
  const std::optional<PanelNotice> back = notices.take("a");
  // Stops the test here on failure, since the lines below dereference both optionals.
  ASSERT_TRUE(back && back->deleted);
  EXPECT_EQ(back->deleted->frequency, 80.7);
  EXPECT_EQ(back->deleted_description, "eighty");
}

// However many browsers make changes, only the newest max_browsers lines are kept.
TEST(PanelNotices, KeepsTheNewestLinesOfABoundedNumberOfBrowsers) {
  PanelNotices notices;
  // Ten past the bound of 64: putting "64" drops "0", and so on until "73" drops "9", which leaves
  // "10" to "73".
  const std::size_t browsers = PanelNotices::max_browsers + 10;
  for (std::size_t n = 0; n < browsers; ++n) notices.put(std::to_string(n), line("line " + std::to_string(n)));
  for (std::size_t n = 0; n < browsers; ++n)
    EXPECT_EQ(taken(notices, std::to_string(n)), n < 10 ? "(none)" : "line " + std::to_string(n)) << n;
}

}  // namespace
