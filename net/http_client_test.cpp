#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"

namespace {

// A server on 127.0.0.1 that takes one connection, reads its request head (or a TLS client's
// first bytes), then sends each
// piece with a short pause between them, and closes the connection (or, with hold, keeps it
// open and silent until the test ends).
class ScriptedServer {
 public:
  ScriptedServer(std::vector<std::string> pieces, bool hold = false) : pieces_(std::move(pieces)), hold_(hold) {
    platform::start_network();
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    platform::socket_length length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    done_ = true;
    thread_.join();
    closesocket(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    if (!platform::readable_within(listener_, 5000, done_)) return;
    SOCKET connection = ::accept(listener_, nullptr, nullptr);
    std::string request;
    // A TLS client's hello has no empty line: its first bytes are all there is to wait for.
    while (request.find("\r\n\r\n") == std::string::npos && (request.empty() || request[0] != 0x16) &&
           platform::readable_within(connection, 5000, done_)) {
      char chunk[1024];
      const int got = static_cast<int>(::recv(connection, chunk, sizeof chunk, 0));
      if (got <= 0) break;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    for (const std::string& piece : pieces_) {
      ::send(connection, piece.data(), static_cast<int>(piece.size()), 0);
      platform::sleep_ms(20);
    }
    while (hold_ && !done_) platform::sleep_ms(10);
    closesocket(connection);
  }

  std::vector<std::string> pieces_;
  bool hold_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

OutboundTimes short_times() {
  OutboundTimes times;
  times.receive_ms = 2000;
  return times;
}

struct Exchange {
  HttpRead head_read = HttpRead::Failed;
  HttpRead body_read = HttpRead::Failed;
  int status = 0;
  std::string body;
};

// A GET to the server, its head read within most_head bytes, and its body within most_body.
Exchange exchange(const ScriptedServer& server, std::size_t most_head, std::size_t most_body, int deadline_ms = 2000) {
  Exchange result;
  Outbound connection;
  EXPECT_EQ(connection.open("127.0.0.1", server.port(), TlsPolicy{}, short_times(), nobody_gives_up),
            OutboundFailure::None);
  EXPECT_TRUE(connection.send_all("GET / HTTP/1.0\r\n\r\n"));
  const std::int64_t deadline = deadline_clock_ms() + deadline_ms;
  std::string buffer;
  std::size_t head_end = 0;
  result.head_read = read_http_head(connection, buffer, head_end, most_head, deadline, nobody_gives_up);
  if (result.head_read != HttpRead::Done) return result;
  const std::string head = buffer.substr(0, head_end);
  result.status = http_status(head);
  result.body = buffer.substr(head_end);
  result.body_read =
      read_http_body(connection, result.body, http_content_length(head), most_body, deadline, nobody_gives_up);
  return result;
}

}  // namespace

// The status line and Content-Length as servers write them, and as they must not be read.
TEST(HttpClient, ReadsTheStatusAndTheContentLength) {
  const struct {
    const char* head;
    int status;
    long long length;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, -1},
      {"HTTP/1.0 200\r\nContent-Length: 12\r\n\r\n", 200, 12},
      {"HTTP/1.0 200 OK\r\ncontent-length:\t12\t\r\n\r\n", 200, 12},  // tabs around the value
      {"HTTP/1.0 200 OK\nCONTENT-LENGTH:7\n\n", 200, 7},                 // bare line ends
      {"HTTP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\n", 200, -1},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1 2\r\n\r\n", 200, -1},
      {"HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\n", 200, -1},
      {"HTTP/1.0 200 OK\r\nX-Content-Length: 5\r\n\r\n", 200, -1},
      {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 200, 1LL << 40},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, -1},
      {"HTTP/1.1 20\r\n\r\n", 0, -1},
      {"ICY 200 OK\r\n\r\n", 0, -1},
      {"HTTP/1.1\r\n404 Not Found\r\n\r\n", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(http_status(c.head), c.status);
    EXPECT_EQ(http_content_length(c.head), c.length);
  }
}

// Heads and bodies over loopback: split over several sends, with and without a length,
// beyond their bounds, cut short, not HTTP at all.
TEST(HttpClient, ReadsHeadAndBodyWithinTheirBounds) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    HttpRead head_read;
    HttpRead body_read;
    int status;
    std::string body;
  } cases[] = {
      {"whole", {"HTTP/1.1 200 OK\r\nContent-Length:\t5\r\n\r\nhello"}, HttpRead::Done, HttpRead::Done, 200, "hello"},
      {"split", {"HTT", "P/1.0 404 Not", " Found\r\nContent-Len", "gth: 4\r\n\r", "\nmi", "ss"},
       HttpRead::Done, HttpRead::Done, 404, "miss"},
      {"more than its length", {"HTTP/1.0 200 OK\nContent-Length: 3\n\nabcdef"}, HttpRead::Done, HttpRead::Done, 200, "abc"},
      {"until the close", {"HTTP/1.0 200 OK\r\n\r\nuntil ", "the close"}, HttpRead::Done, HttpRead::Done, 200,
       "until the close"},
      {"length beyond the bound", {"HTTP/1.0 200 OK\r\nContent-Length: 101\r\n\r\n"}, HttpRead::Done,
       HttpRead::TooLarge, 200, ""},
      {"body beyond the bound", {"HTTP/1.0 200 OK\r\n\r\n", std::string(150, 'x')}, HttpRead::Done,
       HttpRead::TooLarge, 200, std::string(150, 'x')},
      {"cut short", {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, HttpRead::Done, HttpRead::Closed, 200, "abc"},
      {"head beyond the bound", {"HTTP/1.0 200 OK\r\nX: " + std::string(300, 'y')}, HttpRead::TooLarge,
       HttpRead::Failed, 0, ""},
      {"closed before a head", {"HTTP/1.0 200 OK\r\n"}, HttpRead::Closed, HttpRead::Failed, 0, ""},
      {"a TLS alert", {std::string("\x15\x03\x01\x00\x02\x02\x46", 7)}, HttpRead::Tls, HttpRead::Failed, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.pieces);
    const Exchange result = exchange(server, 200, 100);
    EXPECT_EQ(result.head_read, c.head_read);
    if (c.head_read != HttpRead::Done) continue;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body_read, c.body_read);
    EXPECT_EQ(result.body, c.body);
  }
}

// A server that says nothing: the read ends at its deadline, not at the socket's time-out.
TEST(HttpClient, ASilentServerEndsTheReadAtItsDeadline) {
  for (bool after_head : {false, true}) {
    SCOPED_TRACE(after_head ? "silent after the head" : "silent");
    ScriptedServer server(after_head ? std::vector<std::string>{"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nab"}
                                     : std::vector<std::string>{},
                          true);
    const auto start = std::chrono::steady_clock::now();
    const Exchange result = exchange(server, 200, 100, 300);
    const auto took = std::chrono::steady_clock::now() - start;
    if (after_head) {
      EXPECT_EQ(result.head_read, HttpRead::Done);
      EXPECT_EQ(result.body_read, HttpRead::TimedOut);
    } else {
      EXPECT_EQ(result.head_read, HttpRead::TimedOut);
    }
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }
}

// TLS asked of a server that answers in plain HTTP fails in words, and never goes plain.
TEST(Outbound, TlsToAPlainServerFailsInWords) {
  ScriptedServer server({"HTTP/1.0 400 Bad Request\r\n\r\n"});
  Outbound connection;
  TlsPolicy tls;
  tls.on = true;
  EXPECT_EQ(connection.open("127.0.0.1", server.port(), tls, short_times(), nobody_gives_up), OutboundFailure::Tls);
  EXPECT_FALSE(connection.is_open());
  const std::string why = outbound_failure_text(OutboundFailure::Tls, connection);
  if (platform::tls_available())
    EXPECT_TRUE(why.rfind("TLS handshake failed: ", 0) == 0 ||
                why == "the server closed the connection during the TLS handshake")
        << why;
  else
    EXPECT_EQ(why, "TLS is not available in this build");
}

// Pins as the settings write them: base64 with or without its padding, or hex.
TEST(Outbound, ReadsAPinInBase64OrHex) {
  std::string pin;
  for (int i = 0; i < 32; ++i) pin.push_back(static_cast<char>(i));
  const struct {
    std::string text;
    bool read;
  } cases[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", true},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F", true},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", false},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh!=", false},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g", false},
      {"00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14:15", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tls_pin_from_text(c.text), c.read ? pin : std::string());
  }
  EXPECT_EQ(tls_pin_text(pin), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
}
