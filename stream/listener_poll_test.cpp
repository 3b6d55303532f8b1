/*
 * Checks the status parser on its own and then the whole poll against servers on the loopback
 * address. The parser test runs a table of texts through icecast_listeners. The poll tests start a
 * StatusPeer with a fixed answer, run a ListenerPoll at a short interval, and look at three
 * things: the requests the peer recorded, the figures that fill gives, and the log lines captured
 * from stderr. Capturing begins before start and is read after stop, so the lines of all the
 * rounds are in it and no thread is still writing.
 */
#include "stream/listener_poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <functional>
#include <memory>

#include "tests/loopback_peer.h"

namespace {

using Counts = std::map<std::string, std::int64_t>;

// What the listeners of status-json.xsl answers read as, from a server's real shapes to
// garbage.
TEST(IcecastListeners, ReadsEveryShapeOfTheStatus) {
  // The bare dash after "title" makes this invalid JSON, so the count of 2 is reached only through
  // the second parse, with the dash read as null.
  const std::string one_source =
      R"({"icestats":{"admin":"a@b","host":"127.0.0.1","server_id":"Icecast 2.4.4","source":)"
      R"({"audio_info":"bitrate=128","genre":"various","listener_peak":3,"listeners":2,)"
      R"("listenurl":"http://127.0.0.1:8000/live","server_name":"Radio","stream_start":"Tue, 22 Dec 2026",)"
      R"("title":-,"dummy":null}}})";
  // Only the first two entries count: 0 is a valid count, and "7" is a string of digits whose URL
  // loses its "?x=1". The others fail one check each: a negative count, no count, no URL, not an
  // object, a fraction.
  const std::string several =
      R"({"icestats":{"source":[{"listeners":0,"listenurl":"http://radio.example:8000/stream"},)"
      R"({"listeners":"7","listenurl":"http://radio.example:8000/a/live?x=1"},)"
      R"({"listeners":-1,"listenurl":"http://radio.example:8000/bad"},)"
      R"({"listenurl":"http://radio.example:8000/none"},)"
      R"({"listeners":5},"text",)"
      R"({"listeners":1.5,"listenurl":"http://radio.example:8000/half"}]}})";
  struct Case {
    std::string json;
    std::optional<Counts> counts;
  };
  // The title "a:-,b" is valid JSON and has to pass untouched by the dash replacement. The run of
  // 200000 brackets checks that deep nesting gives nothing instead of a crash, and the byte 0xff
  // is not valid UTF-8, which the parser refuses.
  const Case cases[] = {
      {one_source, Counts{{"/live", 2}}},
      {several, Counts{{"/stream", 0}, {"/a/live", 7}}},
      {R"({"icestats":{"admin":"a@b","dummy":null}})", Counts{}},  // no source at all
      {R"({"icestats":{"source":{"listeners":4,"listenurl":"/m"}}})", Counts{{"/m", 4}}},
      {R"({"icestats":{"source":{"title":"a:-,b","listeners":4,"listenurl":"http://h/m"}}})", Counts{{"/m", 4}}},
      {R"({"icestats":[]})", std::nullopt},
      {R"({"other":{}})", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {"<html><body>Not found</body></html>", std::nullopt},
      {R"({"icestats":{"source":{"listeners":4,"listenurl":"http://h/m"})", std::nullopt},  // cut short
      {"", std::nullopt},
      {std::string(200000, '['), std::nullopt},
      {"{\"icestats\":{\"source\":{\"title\":\"\xff\",\"listeners\":1,\"listenurl\":\"/m\"}}}", std::nullopt},
  };
  // The message is cut to 200 characters because one of the texts has 200000.
  for (const Case& c : cases) EXPECT_EQ(icecast_listeners(c.json), c.counts) << c.json.substr(0, 200);
}

OutputSettings mount_at(std::uint16_t port, const std::string& mount) {
  OutputSettings settings;
  settings.kind = DestinationKind::Icecast2;
  settings.address = "127.0.0.1";
  settings.port = port;
  settings.mount = mount;
  // A marker text: the request is searched for it later, to show that the poll does not send the
  // password.
  settings.password = "never sent";
  return settings;
}

std::vector<DestinationFigures> figures_for(const std::vector<OutputSettings>& outputs) {
  std::vector<DestinationFigures> figures;
  for (const OutputSettings& output : outputs) {
    DestinationFigures figure;
    figure.kind = output.kind;
    figure.where = output.address + ":" + std::to_string(output.port) + output.mount;
    figures.push_back(figure);
  }
  return figures;
}

// A stand-in for an Icecast2 server's status page on 127.0.0.1: it answers each request head
// with the same bytes and closes the connection. Every request is recorded.
class StatusPeer {
 public:
  explicit StatusPeer(const std::string& answer, std::uint16_t port = 0)
      : peer_(test_peer::answer_heads({answer, true}), port) {}

  bool listening() const { return peer_.listening(); }
  std::uint16_t port() const { return peer_.port(); }
  // The request heads that arrived whole, in the order of their connections.
  std::vector<std::string> requests() {
    std::vector<std::string> heads;
    for (const std::string& bytes : peer_.connections())
      if (bytes.find("\r\n\r\n") != std::string::npos) heads.push_back(bytes);
    return heads;
  }
  // Counts through requests(), not by the connections passed in, so that a connection whose head
  // has not arrived whole is not taken for a request.
  bool wait_for_requests(std::size_t count) {
    return peer_.wait_until([&](const std::vector<std::string>&) { return requests().size() >= count; }, 10000);
  }

 private:
  test_peer::RecordingPeer peer_;
};

std::string http_answer(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Tries every 5 ms, up to 1000 times, since the counts are stored by another thread at a moment
// the test cannot know.
bool eventually(const std::function<bool()>& condition) {
  for (int waited = 0; waited < 5000; waited += 5) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// One request per server for all its mounts, each round; the counts land in the figures by
// place; an unknown mount and the other kinds are left alone.
TEST(ListenerPoll, AsksEachServerOnceAndFillsTheFigures) {
  // The URLs name a host and port that differ from the peer's: only their path is matched to a
  // mount.
  StatusPeer server(
      http_answer(R"({"icestats":{"source":[{"listeners":3,"listenurl":"http://x:1/live"},)"
                     R"({"listeners":1,"listenurl":"http://x:1/b"}]}})"));
  ASSERT_TRUE(server.listening());
  std::vector<OutputSettings> outputs = {mount_at(server.port(), "/live"), mount_at(server.port(), "/b"),
                                         mount_at(server.port(), "/gone")};
  OutputSettings archive;
  archive.kind = DestinationKind::Archive;
  outputs.push_back(archive);

  // A short interval, so that the second round the test waits for comes soon.
  ListenerPoll poll(100);
  poll.set_outputs(outputs);
  std::vector<DestinationFigures> figures = figures_for(outputs);
  poll.fill(figures);
  EXPECT_EQ(figures[0].listeners, -1);  // not asked yet
  testing::internal::CaptureStderr();
  poll.start();
  ASSERT_TRUE(eventually([&] {
    poll.fill(figures);
    return figures[0].listeners == 3;
  }));
  // fill reads under the lock that a server's counts are stored under, so the fill that saw the 3
  // has this mount's count from the same answer.
  EXPECT_EQ(figures[1].listeners, 1);
  // The answer does not list "/gone", so its count stays unknown instead of becoming 0.
  EXPECT_EQ(figures[2].listeners, -1);
  EXPECT_EQ(figures[3].listeners, -1);
  // A second request shows that the rounds repeat; the empty log below then covers more than the
  // first.
  ASSERT_TRUE(server.wait_for_requests(2));
  poll.stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string request = server.requests()[0];
  EXPECT_TRUE(request.starts_with("GET /status-json.xsl HTTP/1.0\r\nHost: 127.0.0.1:" +
                                  std::to_string(server.port()) + "\r\n"))
      << request;
  EXPECT_EQ(request.find("never sent"), std::string::npos);
}

// A server that answers garbage, too much, an error or nothing is logged once when it starts
// failing, its counts unknown meanwhile, and once when it works again.
TEST(ListenerPoll, FailsQuietlyAndBounded) {
  struct Case {
    std::string answer;
    const char* why;
  };
  // Each answer fails at another point: the JSON, the status, the size, the status line. The
  // 3000000 spaces exceed the 1048576 bytes of MOST_ANSWER_BYTES, once announced by a
  // Content-Length and once not.
  const Case cases[] = {
      {http_answer("not json"), "the answer is not Icecast2 status JSON"},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP 404"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, ' '), "answer too large"},
      {"HTTP/1.0 200 OK\r\n\r\n" + std::string(3000000, ' '), "answer too large"},  // told by its length alone
      {"SOURCE what\r\n\r\n", "not an HTTP answer"},
  };
  for (const Case& c : cases) {
    auto server = std::make_unique<StatusPeer>(c.answer);
    ASSERT_TRUE(server->listening());
    const std::uint16_t port = server->port();
    ListenerPoll poll(50);
    poll.set_outputs({mount_at(port, "/live")});
    testing::internal::CaptureStderr();
    poll.start();
    // Rounds run one after another, so a fourth request means that three have failed completely,
    // enough to show a repeated log line. The fourth may be cut short by the stop, which logs
    // nothing.
    ASSERT_TRUE(server->wait_for_requests(4)) << c.why;
    poll.stop();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "icecast2 127.0.0.1:" + std::to_string(port) + ": listener counts not read: " + c.why;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last place of the line are the same only if it occurs once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once:\n" << log;
    std::vector<DestinationFigures> figures = figures_for({mount_at(port, "/live")});
    // The stored counts can still be read after the thread has ended.
    poll.fill(figures);
    EXPECT_EQ(figures[0].listeners, -1);
  }

  // Nobody listening, then a server that answers: one line each.
  auto probe = std::make_unique<StatusPeer>("");
  const std::uint16_t port = probe->port();
  // Closing the peer frees a port that is known to have been usable, so the first rounds find
  // nobody listening there.
  probe.reset();
  ListenerPoll poll(50);
  poll.set_outputs({mount_at(port, "/live")});
  testing::internal::CaptureStderr();
  poll.start();
  // At an interval of 50 ms this leaves time for several failing rounds before the server appears.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  StatusPeer server(http_answer(R"({"icestats":{"source":{"listeners":9,"listenurl":"/live"}}})"), port);
  std::vector<DestinationFigures> figures = figures_for({mount_at(port, "/live")});
  // If the port could not be bound again, the wait is left out and the test is skipped further
  // down.
  const bool counted = server.listening() && eventually([&] {
    poll.fill(figures);
    return figures[0].listeners == 9;
  });
  poll.stop();
  const std::string log = testing::internal::GetCapturedStderr();
  // Skipped only after the poll has stopped and the capture has been collected, so that neither is
  // left open.
  if (!server.listening()) GTEST_SKIP() << "the port was taken meanwhile";
  EXPECT_TRUE(counted);
  const std::string place = "icecast2 127.0.0.1:" + std::to_string(port) + ": listener counts ";
  EXPECT_NE(log.find(place + "not read: no connection\n"), std::string::npos) << log;
  // Several rounds failed, yet the failure may stand in the log only once.
  EXPECT_EQ(log.find(place + "not read"), log.rfind(place + "not read")) << log;
  EXPECT_NE(log.find(place + "read again\n"), std::string::npos) << log;
}

}  // namespace
