#include "stream/icecast_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/hanging_lookup.h"
#include "tests/loopback_peer.h"

namespace {

// An open as an assertion: a failure's message is its reason.
::testing::AssertionResult opened(const Opened& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.reason();
}

const std::string AGENT = std::string("User-Agent: velvaRoNix/") + VELVARONIX_VERSION + "\r\n";
const std::string ACCEPTED = "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\nHTTP/1.0 200 OK\r\n\r\n";
const std::atomic<bool> never{false};

using test_peer::answer_heads;
using test_peer::RecordingPeer;
using test_peer::Reply;

OutputSettings mount_at(std::uint16_t port, const std::string& mount = "/live") {
  OutputSettings settings;
  settings.kind = DestinationKind::Icecast2;
  settings.address = "127.0.0.1";
  settings.port = port;
  settings.mount = mount;
  settings.password = "hack:me#2";
  return settings;
}

std::string head_of(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n\r\n") + 4); }

// The login's exact lines: the optional ice-* headers only when set, "source" for an empty
// user, and Basic credentials of "user:password" with the password's ":" and "#" kept.
TEST(IcecastEndpoint, LogsInWithPutAndTheStreamHeaders) {
  struct Case {
    const char* what;
    std::string user, name, description, url, genre;
    std::string expected_between;  // the lines from Authorization to ice-audio-info
  };
  const Case cases[] = {
      {"bare", "", "", "", "", "",
       "Authorization: Basic c291cmNlOmhhY2s6bWUjMg==\r\n" + AGENT +
           "Content-Type: audio/mpeg\r\nExpect: 100-continue\r\nice-public: 0\r\n"},
      {"every field", "dj", "Radio One", "Live from the tuner", "http://radio.example/", "Jazz",
       "Authorization: Basic ZGo6aGFjazptZSMy\r\n" + AGENT +
           "Content-Type: audio/mpeg\r\nExpect: 100-continue\r\nice-public: 0\r\n"
           "ice-name: Radio One\r\nice-description: Live from the tuner\r\n"
           "ice-url: http://radio.example/\r\nice-genre: Jazz\r\n"},
      {"genre only", "", "", "", "", "Talk",
       "Authorization: Basic c291cmNlOmhhY2s6bWUjMg==\r\n" + AGENT +
           "Content-Type: audio/mpeg\r\nExpect: 100-continue\r\nice-public: 0\r\nice-genre: Talk\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPeer server(answer_heads({ACCEPTED, false}));
    OutputSettings settings = mount_at(server.port());
    settings.user = c.user;
    settings.name = c.name;
    settings.description = c.description;
    settings.url = c.url;
    settings.genre = c.genre;
    IcecastEndpoint endpoint(settings);
    EXPECT_EQ(endpoint.where(), "127.0.0.1:" + std::to_string(server.port()) + "/live");
    const Opened login = endpoint.open(never);
    ASSERT_TRUE(opened(login));
    EXPECT_EQ(login.reason(), "");
    EXPECT_FALSE(endpoint.uses_source_method());
    const std::string audio("\xFF\xFB\x90\x00" "audio", 9);
    ASSERT_TRUE(endpoint.send(reinterpret_cast<const unsigned char*>(audio.data()), audio.size()));
    ASSERT_TRUE(server.wait_until([](const std::vector<std::string>& got) {
      return got.size() == 1 && got[0].size() > 5 && got[0].compare(got[0].size() - 5, 5, "audio") == 0;
    }));
    const std::string expected = "PUT /live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" +
                                 c.expected_between +
                                 "ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2\r\n\r\n" +
                                 audio;
    EXPECT_EQ(server.connections()[0], expected);
    endpoint.close();
  }
}

// Settings come from a file and the panel: no field can add a header line or split the
// request line. Header values go out in ISO-8859-1, as Icecast2 reads them.
TEST(IcecastEndpoint, NoFieldCanAddALineToTheRequest) {
  RecordingPeer server(answer_heads({ACCEPTED, false}));
  OutputSettings settings = mount_at(server.port(), "/live\r\nice-public: 1\r\nX: y z?#%");
  settings.name = "Radio\r\nice-public: 1";
  settings.description = "tab\there\x01\x7F" "end";
  settings.url = "http://x/\nHost: evil";
  settings.genre = "Caf\xC3\xA9 \xE2\x98\x83 \xC3";  // é, a snowman, a broken sequence
  IcecastEndpoint endpoint(settings);
  ASSERT_TRUE(opened(endpoint.open(never)));
  ASSERT_TRUE(server.wait_until([](const std::vector<std::string>& got) { return got.size() == 1; }));
  const std::string head = head_of(server.connections()[0]);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "PUT /live%0D%0Aice-public:%201%0D%0AX:%20y%20z%3F%23%25 HTTP/1.1");
  EXPECT_NE(head.find("\r\nice-name: Radio  ice-public: 1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nice-description: tab here  end\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nice-url: http://x/ Host: evil\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nice-genre: Caf\xE9 ? ?\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nice-public: 1"), std::string::npos);
  EXPECT_EQ(head.find("\r\nHost: evil"), std::string::npos);
  EXPECT_EQ(head.find("\nX:"), std::string::npos);
  EXPECT_EQ(endpoint.where().find_first_of("\r\n"), std::string::npos);
  endpoint.close();
}

// A server before 2.4 refuses PUT: the login goes out again as SOURCE on a new connection,
// and the next login goes out as SOURCE at once.
TEST(IcecastEndpoint, FallsBackToSourceAndRemembersIt) {
  for (const char* status : {"405 Method Not Allowed", "400 Bad Request", "501 Not Implemented"}) {
    SCOPED_TRACE(status);
    const std::string refusal = std::string("HTTP/1.0 ") + status + "\r\n\r\n";
    RecordingPeer server(answer_heads([refusal](std::size_t, const std::string& head) {
      if (head.compare(0, 4, "PUT ") == 0) return Reply{refusal, true};
      return Reply{"HTTP/1.0 200 OK\r\n\r\n", false};
    }));
    IcecastEndpoint endpoint(mount_at(server.port()));
    ASSERT_TRUE(opened(endpoint.open(never)));
    EXPECT_TRUE(endpoint.uses_source_method());
    endpoint.close();
    ASSERT_TRUE(opened(endpoint.open(never)));
    endpoint.close();
    ASSERT_TRUE(server.wait_until([](const std::vector<std::string>& got) { return got.size() == 3; }));
    const auto got = server.connections();
    EXPECT_EQ(got[0].substr(0, 20), "PUT /live HTTP/1.1\r\n");
    for (std::size_t i : {1, 2}) {
      const std::string head = head_of(got[i]);
      EXPECT_EQ(head, "SOURCE /live HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                          "\r\nAuthorization: Basic c291cmNlOmhhY2s6bWUjMg==\r\n" + AGENT +
                          "Content-Type: audio/mpeg\r\nice-public: 0\r\n"
                          "ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2\r\n\r\n");
    }
  }
}

// Each answer of a server that will not take the source, in words; the password never shows,
// even when the server repeats it.
TEST(IcecastEndpoint, TellsEachRefusalInWords) {
  const std::string long_text(400, 'x');
  struct Case {
    std::string answer;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP/1.0 401 Authentication Required\r\nWWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\n\r\n"
       "You need to authenticate\r\n",
       "wrong user or password"},
      {"HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nMountpoint in use",
       "mount in use or too many sources: Mountpoint in use"},
      {"HTTP/1.0 403 Forbidden\r\n\r\ntoo many sources connected", "mount in use or too many sources: too many sources connected"},
      {"HTTP/1.0 403 Forbidden\r\nContent-Length: 17\r\n\r\nMountpoint in use<html>more",
       "mount in use or too many sources: Mountpoint in use"},
      {"HTTP/1.0 403 Forbidden\r\n\r\nsource hack:me#2\r\n\tis busy", "mount in use or too many sources: source is busy"},
      {"HTTP/1.0 403 Forbidden\r\n\r\n" + long_text,
       "mount in use or too many sources: " + long_text.substr(0, IcecastEndpoint::MOST_SERVER_TEXT)},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", "mount in use or too many sources"},
      {"HTTP/1.1 409 Conflict\r\n\r\n", "mount in use"},
      {"HTTP/1.1 415 Unsupported Media Type\r\n\r\n", "content type refused"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", "refused (HTTP 500)"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\n\r\n", "mount in use or too many sources"},
      {"ICY 401 Service Unavailable\r\n\r\n", "refused"},
      {"", "refused"},  // closed without an answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    RecordingPeer server(answer_heads({c.answer, true}));
    IcecastEndpoint endpoint(mount_at(server.port()));
    const Opened login = endpoint.open(never);
    EXPECT_FALSE(login);
    EXPECT_EQ(login.reason(), c.text);
    EXPECT_TRUE(login.refused());
    EXPECT_FALSE(endpoint.send(reinterpret_cast<const unsigned char*>("x"), 1));
  }

  // A server that refuses SOURCE with 400 refuses the content type.
  RecordingPeer old_server(answer_heads({"HTTP/1.0 400 Bad Request\r\n\r\n", true}));
  IcecastEndpoint endpoint(mount_at(old_server.port()));
  const Opened login = endpoint.open(never);
  EXPECT_FALSE(login);
  EXPECT_EQ(login.reason(), "content type refused");
  EXPECT_TRUE(endpoint.uses_source_method());
}

// Failures before any answer, which are not refusals.
TEST(IcecastEndpoint, TellsAServerOutOfReach) {
  struct Case {
    OutputSettings settings;
    platform::HostLookup lookup;
    std::string text;
    bool refused;
  };
  OutputSettings named = mount_at(8000);
  named.address = "nowhere.example";
  const Case cases[] = {
      {mount_at(test_peer::unused_port()), platform::system_host_lookup, "no connection", false},
      {named, [](const std::string&, in_addr&) { return false; }, "name not resolved", false},
      {mount_at(0), platform::system_host_lookup, "no server", false},
      {mount_at(8000, "live"), platform::system_host_lookup, "mount does not begin with /", true},
      {mount_at(8000, ""), platform::system_host_lookup, "mount does not begin with /", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IcecastEndpoint endpoint(c.settings);
    endpoint.host_lookup = c.lookup;
    const Opened login = endpoint.open(never);
    EXPECT_FALSE(login);
    EXPECT_EQ(login.reason(), c.text);
    EXPECT_EQ(login.refused(), c.refused);
  }
}

// A server that takes the connection and never answers, and a name whose lookup never
// answers: the owner's give-up ends the open within about 50 ms.
TEST(IcecastEndpoint, GivesUpAtOnceWhenAsked) {
  test_peer::StalledPeer silent;
  test_lookup::HangingLookup hanging;
  OutputSettings named = mount_at(8000);
  named.address = "hangs.example";
  struct Case {
    const char* what;
    OutputSettings settings;
    platform::HostLookup lookup;
  };
  const Case cases[] = {
      {"silent server", mount_at(silent.port()), platform::system_host_lookup},
      {"silent name server", named, hanging.function()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IcecastEndpoint endpoint(c.settings);
    endpoint.host_lookup = c.lookup;
    std::atomic<bool> give_up{false};
    std::atomic<std::int64_t> set_at{0};
    std::thread owner([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      set_at = std::chrono::steady_clock::now().time_since_epoch().count();
      give_up = true;
    });
    const Opened login = endpoint.open(give_up);
    EXPECT_FALSE(login);
    const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
    owner.join();
    EXPECT_EQ(login.reason(), "cancelled");
    EXPECT_FALSE(login.refused());
    // About 50 ms; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::duration(ended - set_at), std::chrono::milliseconds(250));
  }
}

// The title on a connection of its own: the mount and the title percent-encoded (the title's
// UTF-8 bytes), the destination's credentials; true on a 2xx answer only.
TEST(IcecastEndpoint, SendsTheTitleAsAMetadataRequest) {
  RecordingPeer server(answer_heads([](std::size_t index, const std::string&) {
    return Reply{index == 0 ? "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"
                            : "HTTP/1.0 401 Authentication Required\r\n\r\n",
                 true};
  }));
  OutputSettings settings = mount_at(server.port(), "/a b&c");
  settings.user = "dj";
  settings.password = "pw";
  IcecastEndpoint endpoint(settings);
  EXPECT_TRUE(endpoint.send_title("Radio Caf\xC3\xA9 & 88.30MHz FM", never));
  EXPECT_FALSE(endpoint.send_title("again", never));
  const auto got = server.connections();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "GET /admin/metadata?mount=/a%20b%26c&mode=updinfo&song=Radio%20Caf%C3%A9%20%26%2088.30MHz%20FM"
                    "&charset=UTF-8 HTTP/1.0\r\nHost: 127.0.0.1:" +
                        std::to_string(server.port()) + "\r\nAuthorization: Basic ZGo6cHc=\r\n" + AGENT + "\r\n");

  IcecastEndpoint nowhere(mount_at(test_peer::unused_port()));
  EXPECT_FALSE(nowhere.send_title("x", never));
}

// A server that closes the source connection is noticed by the next send; one that stops
// reading holds a send at most until an abort from another thread (Linux at once; Winsock lets
// the send run to its time-out).
TEST(IcecastEndpoint, ALostConnectionFailsTheSend) {
  const auto* byte = reinterpret_cast<const unsigned char*>("x");
  {
    RecordingPeer server(answer_heads({ACCEPTED, false}));
    IcecastEndpoint endpoint(mount_at(server.port()));
    EXPECT_FALSE(endpoint.send(byte, 1));  // not open
    ASSERT_TRUE(endpoint.open(never));
    ASSERT_TRUE(endpoint.send(byte, 1));
    ASSERT_TRUE(server.wait_until([](const std::vector<std::string>& got) {
      return got.size() == 1 && got[0].back() == 'x';
    }));
    server.close_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(endpoint.send(byte, 1));
    EXPECT_EQ(endpoint.loss_text(), "send failed");
    EXPECT_FALSE(endpoint.send(byte, 1));
    endpoint.close();
  }
  {
    test_peer::StalledPeer stalled(ACCEPTED);
    IcecastEndpoint endpoint(mount_at(stalled.port()));
    ASSERT_TRUE(opened(endpoint.open(never)));
    const std::string piece(8 << 20, 'x');
    std::atomic<bool> result{true};
    std::thread sender(
        [&] { result = endpoint.send(reinterpret_cast<const unsigned char*>(piece.data()), piece.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    endpoint.abort();
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(IcecastEndpoint::SEND_TIMEOUT_MS + 1000));
    EXPECT_FALSE(result);
    EXPECT_TRUE(endpoint.loss_text() == "aborted" || endpoint.loss_text() == "send timed out") << endpoint.loss_text();
    endpoint.close();
  }
}

}  // namespace
