#include "webserver/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "tests/http_client.h"

namespace {

using httpserver::HTTP_Request;
using httpserver::LineReader;
using Lines = std::vector<std::string>;

struct ReadCase {
  const char* name;
  std::string bytes;
  Lines lines;
};

// What the server reads from bytes sent by the client, in one piece or one byte per
// receive, the client's sending side then closed.
Lines read_sent(const std::string& bytes, bool one_byte_per_send, bool* within_bounds = nullptr) {
  httpserver::MemorySource source(bytes, one_byte_per_send ? 1 : bytes.size());
  LineReader reader(source);
  HTTP_Request request;
  bool kept = httpserver::read_request(reader, request);
  if (within_bounds) *within_bounds = kept;
  return request.lines;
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

TEST(LineReader, LinesThatArriveTogetherComeOneByOneAndTheRestStaysUnread) {
  httpserver::MemorySource source("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\n");
  LineReader reader(source);
  HTTP_Request request;
  ASSERT_TRUE(httpserver::read_request(reader, request));
  EXPECT_EQ(request.lines, (Lines{"GET /a HTTP/1.1", "Host: a"}));
  // What followed the blank line is still in the reader, not consumed by the request.
  EXPECT_EQ(reader.read_line(), "GET /b HTTP/1.1");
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

// A client that sends a byte now and then but never finishes its header block: the reading
// ends at the deadline although no single receive times out.
TEST(LineReader, NoReceiveBeginsAfterTheDeadline) {
  test_http::ConnectedPair pair;
  platform::set_connection_timeouts(pair.server.get(), 5000, 5000);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    test_http::send_text(pair.client, "GET / HTTP/1.1\r\nX: ");
    while (!done) {
      test_http::send_text(pair.client, "y");
      platform::sleep_ms(20);
    }
  });
  httpserver::SocketSource source(pair.server);
  LineReader reader(source, LineReader::Clock::now() + std::chrono::milliseconds(300));
  HTTP_Request request;
  EXPECT_TRUE(httpserver::read_request(reader, request));
  done = true;
  trickle.join();
  EXPECT_EQ(request.lines, Lines{"GET / HTTP/1.1"});
}

// A silent client: the receive time-out ends the wait.
TEST(LineReader, ReceiveTimeOutEndsTheReadingOfASilentClient) {
  test_http::ConnectedPair pair;
  platform::set_connection_timeouts(pair.server.get(), 200, 200);
  ASSERT_TRUE(test_http::send_text(pair.client, "GET / HTTP/1.1\r\nHost"));
  httpserver::SocketSource source(pair.server);
  LineReader reader(source);
  HTTP_Request request;
  EXPECT_TRUE(httpserver::read_request(reader, request));
  EXPECT_EQ(request.lines, Lines{"GET / HTTP/1.1"});
}

// A form body after the header block: what came with the header block first, the rest from
// later receives, never more than the length.
TEST(LineReader, ReadsABodyAfterTheLines) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    httpserver::MemorySource source("POST / HTTP/1.1\r\n\r\nfirst=1&second=2NEXT", piece);
    LineReader reader(source);
    HTTP_Request request;
    ASSERT_TRUE(httpserver::read_request(reader, request));
    std::string body;
    EXPECT_TRUE(reader.read_bytes(16, body)) << piece;
    EXPECT_EQ(body, "first=1&second=2") << piece;
    EXPECT_TRUE(reader.read_bytes(4, body)) << piece;
    EXPECT_EQ(body, "NEXT") << piece;
    EXPECT_FALSE(reader.read_bytes(1, body)) << piece;  // the source is closed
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
