#include "panel/page_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The run take() returns is zero-terminated; the check reads the byte past its end.
void expect_text(std::string_view taken, const std::string& expected) {
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(taken.data()[taken.size()], '\0');
}

TEST(PageBuffer, EmptyBufferGivesEmptyText) {
  PageBuffer page;
  expect_text(page.take(), "");
  page.append(nullptr, 10);
  page.append("x", 0);
  page.append_text(nullptr);
  page.append_string("");
  expect_text(page.take(), "");
}

// Within one chunk nothing moves and take() does not copy: the run stays where it was.
TEST(PageBuffer, OneChunkIsNotCopied) {
  PageBuffer page;
  page.append_text("<html>");
  const char* first = page.take().data();
  page.append_string("a\0b"s);
  page.append("</html>xyz", 7);
  expect_text(page.take(), "<html>a\0b</html>"s);
  EXPECT_EQ(page.take().data(), first);

  const std::string big(10000, 'q');  // larger than a chunk: one chunk of its own size
  PageBuffer large;
  large.append_string(big);
  const char* run = large.take().data();
  expect_text(large.take(), big);
  EXPECT_EQ(large.take().data(), run);
}

// Text that crosses chunk boundaries comes back whole and in order, once joined into one run
// that later takes return as it is; appending afterwards goes on after it.
TEST(PageBuffer, ChunksAreJoinedInOrder) {
  for (std::size_t first : {4096u, 4095u, 4000u, 1u}) {
    SCOPED_TRACE(first);
    std::string expected;
    PageBuffer page;
    for (int i = 0; expected.size() < 3 * 4096 + 100; ++i) {
      const std::string piece(i == 0 ? first : 1000 + i, static_cast<char>('a' + i % 26));
      page.append_string(piece);
      expected += piece;
    }
    const std::string_view taken = page.take();
    expect_text(taken, expected);
    EXPECT_EQ(page.take().data(), taken.data());

    page.append_text("<tail>");
    expect_text(page.take(), expected + "<tail>");
  }
}

}  // namespace
