#include "webserver/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webserver/response.h"

namespace {

using httpserver::HTTP_Request;
using httpserver::RequestReader;
using Lines = std::vector<std::string>;
using Progress = RequestReader::Progress;

struct ReadCase {
  const char* name;
  std::string bytes;
  Lines lines;
};

// Gives bytes to the reader at most piece bytes a receive, as a client sends them, and then
// the end of the bytes, as when the client closes its sending side.
Progress read_pieces(RequestReader& reader, std::string_view bytes, std::size_t piece) {
  while (!bytes.empty() && reader.progress() == Progress::more) {
    const std::size_t count = std::min({piece, bytes.size(), reader.room_size()});
    std::memcpy(reader.room(), bytes.data(), count);
    bytes.remove_prefix(count);
    reader.received(count);
  }
  return reader.end();
}

const std::vector<std::string> no_form_targets;

// What the server reads from bytes sent by the client, in one piece or one byte per
// receive, the client's sending side then closed: the lines of a request to answer, none
// for one refused.
Lines read_sent(const std::string& bytes, bool one_byte_per_send, bool* within_bounds = nullptr) {
  RequestReader reader(no_form_targets);
  const Progress progress = read_pieces(reader, bytes, one_byte_per_send ? 1 : bytes.size());
  if (within_bounds) *within_bounds = progress == Progress::complete;
  return progress == Progress::complete ? reader.request().lines : Lines{};
}

const std::string request_line = "GET / HTTP/1.1";

std::vector<ReadCase> read_cases() {
  return {
      {"CrLf", "GET / HTTP/1.0\r\n\r\n", {"GET / HTTP/1.0"}},
      {"BareLineFeeds", "GET /x HTTP/1.1\nHost: a\nAccept: */*\n\nlater", {"GET /x HTTP/1.1", "Host: a", "Accept: */*"}},
      {"TrailingSpaceAndTabsGoLeadingStays",
       "GET / HTTP/1.1 \t \r\n  Folded: x\t\r\n\r\n", {"GET / HTTP/1.1", "  Folded: x"}},
      {"BlankLineOfSpacesEndsTheBlock", "GET / HTTP/1.1\r\nA: 1\r\n   \r\nB: 2\r\n\r\n", {"GET / HTTP/1.1", "A: 1"}},
      {"ClosedBeforeTheBlankLine", "GET / HTTP/1.1\r\nHost: a\r\nHos", {"GET / HTTP/1.1", "Host: a"}},
      {"ClosedInTheRequestLine", "GET / HTT", {}},
      {"NothingSent", "", {}},
      {"ZeroBytesAreKept", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), {std::string("GET /a\0b HTTP/1.1", 17)}},
      // 1023 bytes and the line feed fill the buffer exactly.
      {"LineOf1024BytesIsReadWhole", std::string(1023, 'a') + "\n\n", {std::string(1023, 'a')}},
      // The second line starts inside the first receive and is moved to the buffer's start.
      {"HeaderLineOf1024BytesAfterTheRequestLine",
       request_line + "\r\nX: " + std::string(1019, 'b') + "\n\r\n", {request_line, "X: " + std::string(1019, 'b')}},
      {"OverLongRequestLineGivesNoRequest", std::string(1024, 'a') + "\nHost: a\r\n\r\n", {}},
      {"OverLongHeaderLineEndsTheBlock",
       request_line + "\r\nA: 1\r\nB: " + std::string(2000, 'c') + "\r\nC: 3\r\n\r\n", {request_line, "A: 1"}},
  };
}

class ReadRequest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequest, GivesTheLinesInOnePieceAndOneBytePerSend) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(read_sent(c.bytes, false), c.lines);
  EXPECT_EQ(read_sent(c.bytes, true), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadRequest, ::testing::ValuesIn(read_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RequestReader, TheBytesAfterTheBlankLineAreNotTaken) {
  RequestReader reader(no_form_targets);
  const std::string bytes = "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\n";
  std::memcpy(reader.room(), bytes.data(), bytes.size());
  // Complete with the receive that brought the blank line, whatever came after it.
  EXPECT_EQ(reader.received(bytes.size()), Progress::complete);
  EXPECT_EQ(reader.request().lines, (Lines{"GET /a HTTP/1.1", "Host: a"}));
  EXPECT_EQ(reader.end(), Progress::complete);
  EXPECT_EQ(reader.request().lines, (Lines{"GET /a HTTP/1.1", "Host: a"}));
}

// A request whose bytes stop coming: its lines so far, until the end is told.
TEST(RequestReader, AnUnfinishedBlockWaitsForMoreUntilTheEnd) {
  RequestReader reader(no_form_targets);
  const std::string bytes = "GET / HTTP/1.1\r\nHost";
  std::memcpy(reader.room(), bytes.data(), bytes.size());
  EXPECT_EQ(reader.received(bytes.size()), Progress::more);
  EXPECT_GE(reader.room_size(), 1u);
  EXPECT_EQ(reader.end(), Progress::complete);
  EXPECT_EQ(reader.request().lines, Lines{"GET / HTTP/1.1"});
}

TEST(ReadRequest, HeaderBlockIsBoundedInLinesAndBytes) {
  auto block = [](int lines, std::size_t line_length) {
    std::string bytes = "GET / HTTP/1.1\r\n";
    for (int i = 1; i < lines; ++i) bytes += "X: " + std::string(line_length - 3, 'x') + "\r\n";
    return bytes + "\r\n";
  };
  bool within = false;
  EXPECT_EQ(read_sent(block(100, 10), false, &within).size(), 100u);
  EXPECT_TRUE(within);
  read_sent(block(101, 10), false, &within);
  EXPECT_FALSE(within);
  // Sixteen lines of 1000 bytes and the request line stay under 16 KiB; seventeen do not.
  EXPECT_EQ(read_sent(block(17, 1000), false, &within).size(), 17u);
  EXPECT_TRUE(within);
  read_sent(block(18, 1000), false, &within);
  EXPECT_FALSE(within);
}

// A form body after the header block: what came with the header block first, the rest from
// later receives, never more than the length; a body cut short is refused with 400.
TEST(RequestReader, ReadsAFormBodyAfterTheLines) {
  const std::vector<std::string> form_targets = {"/"};
  const std::string head =
      "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 16\r\n\r\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    RequestReader reader(form_targets);
    EXPECT_EQ(read_pieces(reader, head + "first=1&second=2NEXT", piece), Progress::complete) << piece;
    EXPECT_EQ(reader.refusal(), nullptr) << piece;
    EXPECT_EQ(reader.request().form, std::optional<std::string>("first=1&second=2")) << piece;
    EXPECT_EQ(reader.request().lines.size(), 3u) << piece;

    RequestReader short_one(form_targets);
    EXPECT_EQ(read_pieces(short_one, head + "first=1", piece), Progress::complete) << piece;
    ASSERT_NE(short_one.refusal(), nullptr) << piece;
    EXPECT_EQ(short_one.refusal()->code, 400) << piece;
    EXPECT_FALSE(short_one.request().form) << piece;
  }
}

TEST(SplitWords, RunsOfNonWhiteSpaceInOrder) {
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"GET / HTTP/1.1", {"GET", "/", "HTTP/1.1"}},
      {"  GET\t/x \v HTTP/1.0 extra  ", {"GET", "/x", "HTTP/1.0", "extra"}},
      {"", {}},
      {" \t\r\n\f", {}},
      {std::string("GET /a\0b HTTP/1.1", 17), {"GET", "/a"}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(httpserver::split_words(line), words) << line;
}

TEST(IsSafeTarget, RefusesBackslashDotDotDoubleSlashAndSlashDot) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},
      {"/velvaronix?mode=tune&f=80.70", true},
      {"/a.b/c.css", true},
      {"/my%20file.txt", true},
      {"/a/../b", false},
      {"..", false},
      {"/velvaronix?x=a..b", false},
      {"//x", false},
      {"http://host/x", false},
      {"/.hidden", false},
      {"/dir/.x", false},
      {"/a\\b", false},
      {"*", true},  // safe, but refused for not beginning with "/"
  };
  for (const auto& [target, safe] : cases) EXPECT_EQ(httpserver::is_safe_target(target), safe) << target;
}

}  // namespace
