#include "stream/server_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"
#include "tests/hanging_lookup.h"
#include "tests/log_lines.h"
#include "tests/loopback_peer.h"

namespace {

using test_peer::make_server_pair;
using test_peer::ServerPair;

const std::string HEADERS =
    "icy-name:Unnamed Server\nicy-genre:\nicy-url:\nicy-aim:\nicy-irc:\nicy-br:128\n"
    "content-type:audio/mpeg\n\n";

std::string song_request(const std::string& encoded_password, const std::string& encoded_title = "Unnamed%20Song") {
  return "GET /admin.cgi?pass=" + encoded_password + "&mode=updinfo&song=" + encoded_title +
         "&url= HTTP/1.0\r\n"
         "User-Agent: Kestrune(Mozilla Compatible)\r\n\r\n";
}

void point_at(ServerEndpoint& endpoint, const ServerPair& server, const std::string& password) {
  endpoint.configure("127.0.0.1", server.base_port, password);
}

// The one line logged, which must be a failed connect() with the reason in words.
void expect_failed_connect(const std::string& captured, const std::string& reason = "") {
  const std::vector<std::string> lines = test_log::log_lines(captured);
  ASSERT_EQ(lines.size(), 1u) << captured;
  EXPECT_EQ(lines[0].substr(0, 18), "connect() failed: ") << lines[0];
  if (reason.empty()) {
    EXPECT_GT(lines[0].size(), 18u) << lines[0];
  } else {
    EXPECT_EQ(lines[0], "connect() failed: " + reason);
  }
}

bool has_bytes(const std::vector<std::string>& connections, std::size_t index, std::size_t count) {
  return connections.size() > index && connections[index].size() >= count;
}

TEST(ServerEndpoint, LogsInOnPortPlusOneAndSendsTheSongRequestToTheBasePort) {
  ServerPair server = make_server_pair();
  ASSERT_TRUE(server.source);
  // A space and an ampersand go out unchanged on the source line, encoded in the request.
  ServerEndpoint endpoint;
  point_at(endpoint, server, "a b&c");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(endpoint.login());
  // The destination's next step after a login.
  EXPECT_TRUE(endpoint.send_title("Unnamed Song", std::atomic<bool>{false}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(endpoint.socket.is_null());

  const std::string source_bytes = "a b&c\n" + HEADERS;
  EXPECT_TRUE(server.source->wait_until([&](auto& c) { return has_bytes(c, 0, source_bytes.size()); }));
  EXPECT_EQ(server.source->connections().at(0), source_bytes);
  // The song request's connection is closed once the request is sent.
  EXPECT_TRUE(server.song->wait_for_closed(1));
  ASSERT_EQ(server.song->connections().size(), 1u);
  EXPECT_EQ(server.song->connections()[0], song_request("a%20b%26c"));

  // MP3 data follows on the source connection; nothing is read from it again.
  const unsigned char audio[] = {0xFF, 0xFB, 0x90, 0x64, 0x00};
  endpoint.send_audio(audio, sizeof audio);
  EXPECT_TRUE(server.source->wait_until([&](auto& c) { return has_bytes(c, 0, source_bytes.size() + 5); }));
  EXPECT_EQ(server.source->connections()[0].substr(source_bytes.size()),
            std::string(reinterpret_cast<const char*>(audio), sizeof audio));
  endpoint.close();
  EXPECT_TRUE(server.source->wait_for_closed(1));
}

TEST(ServerEndpoint, EncodesEveryByteButTheUnreservedOnesInTheSongRequest) {
  ServerPair server = make_server_pair();
  ASSERT_TRUE(server.source);
  ServerEndpoint endpoint;
  point_at(endpoint, server, "AZaz09-._~/%+\xE9");
  EXPECT_TRUE(endpoint.update_song());
  EXPECT_TRUE(server.song->wait_for_closed(1));
  EXPECT_EQ(server.song->connections().at(0), song_request("AZaz09-._~%2F%25%2B%E9"));
  EXPECT_TRUE(server.source->connections().empty());
}

// The title goes out in Latin-1, the v1 song request's character set: UTF-8 letters of
// Latin-1 become their one byte, anything beyond (or not UTF-8 at all) a question mark.
TEST(ServerEndpoint, TheSongRequestCarriesTheTitleInLatin1) {
  const struct {
    const char* title;
    const char* query;
  } cases[] = {
      {"Unnamed Song", "Unnamed%20Song"},
      {"Radio Caf\xC3\xA9", "Radio%20Caf%E9"},
      {"88.30MHz FM", "88.30MHz%20FM"},
      {"\xC3\xBF \xC2\xA0&=", "%FF%20%A0%26%3D"},
      {"\xE2\x82\xAC 5", "%3F%205"},             // the euro sign
      {"\xF0\x9F\x93\xBB!", "%3F%21"},          // a radio, beyond the BMP
      {"\xE9t\xC3", "%3Ft%3F"},                   // Latin-1 bytes, a sequence cut short
      {"\xC0\xA9", "%3F%3F"},                     // an overlong form of the copyright sign
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(song_title_query(c.title), c.query);
  }
  // On the wire, after a login whose SHOUTcast v2 password (stream 2) goes out unchanged.
  ServerPair server = make_server_pair();
  ASSERT_TRUE(server.source);
  ServerEndpoint endpoint;
  point_at(endpoint, server, "pass:#2");
  ASSERT_TRUE(endpoint.login());
  EXPECT_TRUE(endpoint.send_title("Radio Caf\xC3\xA9", std::atomic<bool>{false}));
  EXPECT_TRUE(server.song->wait_for_closed(1));
  EXPECT_EQ(server.song->connections().at(0), song_request("pass%3A%232", "Radio%20Caf%E9"));
  EXPECT_TRUE(server.source->wait_until([&](auto& c) { return has_bytes(c, 0, 8 + HEADERS.size()); }));
  EXPECT_EQ(server.source->connections().at(0), "pass:#2\n" + HEADERS);
  endpoint.close();
}

TEST(ServerEndpoint, AcceptsOnlyOK2FollowedByCarriageReturnOrLineFeed) {
  struct Case {
    const char* answer;
    bool accepted;
  };
  const Case cases[] = {
      {"OK2\r\nicy-caps:11\r\n\r\n", true},
      {"OK2\n", true},
      {"OK2\r", true},
      {"OK2", false},
      {"OK2 ", false},
      {"OK\r\n", false},
      {"OK1\r\n", false},
      {"ok2\r\n", false},
      {"invalid password\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ServerPair server = make_server_pair(c.answer);
    ASSERT_TRUE(server.source);
    ServerEndpoint endpoint;
  point_at(endpoint, server, "hackme");
    const Opened login = endpoint.login();
    EXPECT_EQ(login.ok(), c.accepted);
    EXPECT_EQ(endpoint.connected(), c.accepted);
    EXPECT_EQ(login.reason(), c.accepted ? "" : "refused");
    EXPECT_EQ(login.refused(), !c.accepted);
    // A refused connection is closed at once and carries no audio.
    EXPECT_EQ(endpoint.socket.is_null(), !c.accepted);
    endpoint.send_audio(reinterpret_cast<const unsigned char*>("MP3"), 3);
    const std::string expected = c.accepted ? "hackme\n" + HEADERS + "MP3" : "hackme\n";
    EXPECT_TRUE(server.source->wait_until([&](auto& conns) { return has_bytes(conns, 0, expected.size()); }));
    if (!c.accepted) {
      EXPECT_TRUE(server.source->wait_for_closed(1));
    }
    EXPECT_EQ(server.source->connections().at(0), expected);
    // The login itself makes no song request: that is the destination's next step.
    EXPECT_TRUE(server.song->connections().empty());
    endpoint.close();
  }
}

TEST(ServerEndpoint, RefusesWhenTheServerClosesWithoutAnswer) {
  // A listener that takes the connection and closes it at once, as a busy server might.
  test_peer::RecordingPeer song;
  ServerEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  Socket listener;
  ASSERT_TRUE(listener.create());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(source_port(song.port()));
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    listener.close();
    GTEST_SKIP() << "the port above the song listener is taken";
  }
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  endpoint.port = song.port();
  std::thread closer([&] {
    Socket accepted = listener.accept(nullptr, nullptr);
    accepted.close();
  });
  const Opened login = endpoint.login();
  EXPECT_FALSE(login);
  EXPECT_EQ(login.reason(), "refused");
  EXPECT_TRUE(login.refused());
  closer.join();
  EXPECT_TRUE(endpoint.socket.is_null());
  listener.close();
}

TEST(ServerEndpoint, PortZeroMakesNoSocket) {
  ServerEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.password = "hackme";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(endpoint.login());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(endpoint.socket.is_null());
  endpoint.send_audio(reinterpret_cast<const unsigned char*>("x"), 1);  // nothing to send on
}

// A failed connect is logged with the system's reason ("connect() failed: Connection
// refused"), with its time like every line of the log.
TEST(ServerEndpoint, AFailedConnectIsReportedAndLeavesNoSocket) {
  ServerEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  // Nothing listens one above a port that was just free.
  endpoint.port = static_cast<std::uint16_t>(test_peer::unused_port() - 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(endpoint.login());
  const std::string login_line = testing::internal::GetCapturedStderr();
  expect_failed_connect(login_line);
  // The system's words for the refusal, not the status's "no connection".
  EXPECT_EQ(login_line.find("failed: no connection"), std::string::npos) << login_line;
  EXPECT_TRUE(endpoint.socket.is_null());

  testing::internal::CaptureStderr();
  EXPECT_FALSE(endpoint.update_song());
  expect_failed_connect(testing::internal::GetCapturedStderr());
}

TEST(ServerEndpoint, AFailedSocketIsReported) {
  ServerEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = 8000;
  testing::internal::CaptureStderr();
  {
    platform::testing::SocketCreationBlocked blocked;
    EXPECT_FALSE(endpoint.login());
    EXPECT_FALSE(endpoint.update_song());
  }
  const std::vector<std::string> lines = test_log::log_lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.substr(0, 17), "socket() failed: ") << line;
    EXPECT_GT(line.size(), 17u) << line;
  }
  EXPECT_TRUE(endpoint.socket.is_null());
  endpoint.send_audio(reinterpret_cast<const unsigned char*>("x"), 1);  // no connection: nothing
}

TEST(ServerEndpoint, SourcePortIsTheBasePortPlusOneIn16Bits) {
  EXPECT_EQ(source_port(8000), 8001);
  EXPECT_EQ(source_port(65534), 65535);
  EXPECT_EQ(source_port(65535), 0);
  EXPECT_EQ(source_port(0x18000), 0x8001);  // only the low 16 bits are a port
}

TEST(ServerEndpoint, LongPasswordsGoOutWhole) {
  ServerPair server = make_server_pair();
  ASSERT_TRUE(server.source);
  const std::string password(3000, 'p');
  ServerEndpoint endpoint;
  point_at(endpoint, server, password);
  EXPECT_TRUE(endpoint.login());
  EXPECT_TRUE(endpoint.update_song());
  const std::string expected = password + "\n" + HEADERS;
  EXPECT_TRUE(server.source->wait_until([&](auto& c) { return has_bytes(c, 0, expected.size()); }));
  EXPECT_EQ(server.source->connections().at(0), expected);
  EXPECT_TRUE(server.song->wait_for_closed(1));
  EXPECT_EQ(server.song->connections().at(0), song_request(password));
  endpoint.close();
}

TEST(ServerEndpoint, SendAudioSendsLargePiecesWhole) {
  ServerPair server = make_server_pair();
  ASSERT_TRUE(server.source);
  ServerEndpoint endpoint;
  point_at(endpoint, server, "pw");
  ASSERT_TRUE(endpoint.login());
  std::string piece(1 << 20, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7);
  endpoint.send_audio(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  endpoint.send_audio(reinterpret_cast<const unsigned char*>(piece.data()), 0);  // nothing
  const std::string expected = "pw\n" + HEADERS + piece;
  EXPECT_TRUE(server.source->wait_until([&](auto& c) { return has_bytes(c, 0, expected.size()); }));
  EXPECT_TRUE(server.source->connections().at(0) == expected);
  endpoint.close();
}

// A login to a server that takes the connection and never answers ends after the answer's
// time-out; one whose owner gives up ends at once. Neither keeps a socket.
TEST(ServerEndpoint, ASilentServerCannotHoldTheLogin) {
  test_peer::StalledPeer silent;
  ServerEndpoint endpoint;
  endpoint.configure("127.0.0.1", static_cast<std::uint32_t>(silent.port() - 1), "hackme");
  Opened login = endpoint.login();
  EXPECT_FALSE(login);
  EXPECT_EQ(login.reason(), "no answer");
  EXPECT_FALSE(login.refused());
  EXPECT_TRUE(endpoint.socket.is_null());

  test_peer::StalledPeer other;
  endpoint.configure("127.0.0.1", static_cast<std::uint32_t>(other.port() - 1), "hackme");
  std::atomic<bool> give_up{false};
  std::thread owner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    give_up = true;
  });
  auto started = std::chrono::steady_clock::now();
  login = endpoint.login(give_up);
  EXPECT_FALSE(login);
  auto took = std::chrono::steady_clock::now() - started;
  owner.join();
  EXPECT_EQ(login.reason(), "cancelled");
  EXPECT_LT(took, std::chrono::milliseconds(ServerEndpoint::ANSWER_TIMEOUT_MS));
}

// A server that stops reading: the send runs out of time and the connection is lost instead
// of blocking for ever; later audio is dropped without waiting. An abort from another thread
// frees a blocked send at once.
TEST(ServerEndpoint, AServerThatStopsReadingLosesTheConnection) {
  const std::string piece(8 << 20, 'x');
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  {
    test_peer::StalledPeer stalled("OK2\r\n");
    ServerEndpoint endpoint;
    endpoint.configure("127.0.0.1", static_cast<std::uint32_t>(stalled.port() - 1), "pw");
    testing::internal::CaptureStderr();  // the song port below it refuses
    ASSERT_TRUE(endpoint.login());
    testing::internal::GetCapturedStderr();
    endpoint.send_audio(bytes, piece.size());
    EXPECT_FALSE(endpoint.connected());
    EXPECT_STREQ(endpoint.loss_reason(), "send timed out");
    EXPECT_LT(endpoint.bytes_sent(), piece.size());
    endpoint.send_audio(bytes, 1);  // dropped at once
    endpoint.close();
    EXPECT_TRUE(endpoint.socket.is_null());
  }
  {
    test_peer::StalledPeer stalled("OK2\r\n");
    ServerEndpoint endpoint;
    endpoint.configure("127.0.0.1", static_cast<std::uint32_t>(stalled.port() - 1), "pw");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(endpoint.login());
    testing::internal::GetCapturedStderr();
    std::thread callback([&] { endpoint.send_audio(bytes, piece.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    endpoint.abort_sending();
    callback.join();
    // Linux ends the blocked send at once; Winsock lets it run to its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(ServerEndpoint::SEND_TIMEOUT_MS + 1000));
    EXPECT_FALSE(endpoint.connected());
    EXPECT_TRUE(std::string(endpoint.loss_reason()) == "aborted" ||
                std::string(endpoint.loss_reason()) == "send timed out")
        << endpoint.loss_reason();
    endpoint.close();
  }
}

// A port whose listener's queue is full drops connection attempts, as a firewall does: the
// connect runs out of time instead of waiting minutes.
TEST(ServerEndpoint, AServerThatDropsConnectionAttemptsIsGivenUp) {
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  platform::socket_length length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Fill the queue: these connections are never accepted.
  std::vector<SOCKET> fillers;
  for (int i = 0; i < 4; ++i) {
    SOCKET filler = ::socket(AF_INET, SOCK_STREAM, 0);
    std::atomic<bool> never{false};
    platform::connect_within(filler, address, 300, never);
    fillers.push_back(filler);
  }
  std::atomic<bool> never{false};
  SOCKET probe = ::socket(AF_INET, SOCK_STREAM, 0);
  bool queue_full = !platform::connect_within(probe, address, 1500, never);
  closesocket(probe);
  if (queue_full) {
    ServerEndpoint endpoint;
    endpoint.configure("127.0.0.1", static_cast<std::uint32_t>(ntohs(address.sin_port)), "pw");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(endpoint.update_song());
    expect_failed_connect(testing::internal::GetCapturedStderr());
  }
  for (SOCKET filler : fillers) closesocket(filler);
  closesocket(listener);
  if (!queue_full) GTEST_SKIP() << "this system accepts beyond the listen queue";
}

// A server named by its host name: the name is looked up for the login, and again for the
// song request.
TEST(ServerEndpoint, LogsInToAServerNamedByItsHostName) {
  ServerPair server = make_server_pair();
  ASSERT_TRUE(server.source);
  ServerEndpoint endpoint;
  auto lookups = std::make_shared<std::atomic<int>>(0);
  endpoint.host_lookup = [lookups](const std::string& host, in_addr& address) {
    ++*lookups;
    return platform::system_host_lookup(host, address);
  };
  endpoint.configure("localhost", server.base_port, "pw");
  ASSERT_TRUE(endpoint.login());
  EXPECT_TRUE(endpoint.update_song());
  EXPECT_TRUE(server.song->wait_for_closed(1));
  EXPECT_EQ(*lookups, 2);
  endpoint.close();
}

// A host name that has no address, and one whose lookup never answers: the login fails
// with its own reason (the standard error line is the failed connect's), at the lookup's
// deadline at the latest, and at once when the owner gives up.
TEST(ServerEndpoint, AHostThatDoesNotResolveFailsTheLoginWithoutHoldingIt) {
  ServerEndpoint endpoint;
  endpoint.host_lookup = [](const std::string&, in_addr&) { return false; };
  endpoint.configure("nowhere.example", 8000, "pw");
  testing::internal::CaptureStderr();
  Opened login = endpoint.login();
  EXPECT_FALSE(login);
  expect_failed_connect(testing::internal::GetCapturedStderr(), "name not resolved");
  EXPECT_EQ(login.reason(), "name not resolved");

  test_lookup::HangingLookup hanging;
  endpoint.host_lookup = hanging.function();
  endpoint.resolve_timeout_ms = 300;
  endpoint.configure("hangs.example", 8000, "pw");
  testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  login = endpoint.login();
  EXPECT_FALSE(login);
  auto took = std::chrono::steady_clock::now() - started;
  expect_failed_connect(testing::internal::GetCapturedStderr());
  EXPECT_EQ(login.reason(), "name lookup timed out");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(ServerEndpoint::RESOLVE_TIMEOUT_MS));
  EXPECT_TRUE(endpoint.socket.is_null());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(endpoint.update_song());
  expect_failed_connect(testing::internal::GetCapturedStderr());

  endpoint.resolve_timeout_ms = ServerEndpoint::RESOLVE_TIMEOUT_MS;
  std::atomic<bool> give_up{false};
  std::thread owner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    give_up = true;
  });
  testing::internal::CaptureStderr();
  started = std::chrono::steady_clock::now();
  login = endpoint.login(give_up);
  EXPECT_FALSE(login);
  took = std::chrono::steady_clock::now() - started;
  owner.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(login.reason(), "cancelled");
  EXPECT_LT(took, std::chrono::milliseconds(ServerEndpoint::RESOLVE_TIMEOUT_MS));
}

}  // namespace
