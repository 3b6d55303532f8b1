/*
 * Checks the JSON text on its own, then runs a real AlertSender against a peer on the loopback
 * address that records what it receives. The sender works on its own thread, so a test queues an
 * alert, waits for a counter or a connection to show progress, stops the sender and then looks at
 * the requests and the captured log. Most timing is shortened through AlertTimes; the test of the
 * real pauses replaces the clock instead.
 */
#include "app/alerts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/loopback_peer.h"
#include "tests/manual_clock.h"

namespace {

using test_peer::RecordingPeer;

constexpr const char* NO_CONTENT = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

AlertReceiver receiver_at(std::uint16_t port, const std::string& target = "/") {
  AlertReceiver receiver;
  receiver.host = "127.0.0.1";
  receiver.port = port;
  receiver.target = target;
  return receiver;
}

// Short pauses, so that a test of four tries does not wait the real back-off.
AlertTimes quick_times(int answer_ms = 5000) {
  AlertTimes times;
  times.answer_ms = answer_ms;
  // The pauses become 10, 20 and 40 ms, 70 ms in all for four tries.
  times.retry = {10, 2, 40};
  return times;
}

// Polls every 5 ms, because the sender's counters offer nothing to wait on. The condition is
// tested before the deadline, so one that already holds succeeds even with a time-out of 0.
bool wait_for(const std::function<bool()>& condition, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  // The peer is destroyed on return, after its port was read, which leaves a port number that was
  // free a moment ago.
  RecordingPeer peer;
  return peer.port();
}

TEST(AlertJson, CarriesTheSentenceAndTheMachineFields) {
  EventNote note;
  note.event = StationEvent::DestinationDown;
  // 20809 whole days and 50585 seconds after the epoch, which is 14:03:05 on the day expected
  // below.
  note.unix_time = 1797948185;
  note.text = "Destination icecast2 127.0.0.1:8000/live down for 30 s: no connection.";
  note.destination = "127.0.0.1:8000/live";
  note.detail = "no connection";
  EXPECT_EQ(alert_json(note, "/srv/radio", "88.30 MHz FM"),
            "{\"text\":\"/srv/radio: Destination icecast2 127.0.0.1:8000/live down for 30 s: no connection.\","
            "\"event\":\"destination_down\",\"time\":\"2026-12-22T14:03:05Z\",\"station\":\"/srv/radio\","
            "\"tuning\":\"88.30 MHz FM\",\"destination\":\"127.0.0.1:8000/live\",\"detail\":\"no connection\","
            "\"duration\":null}");
  // The opposite case: no tuning, destination or detail, but a duration. The backslash of the
  // station path must come out doubled in the JSON, hence four in the literal.
  EventNote ended;
  ended.event = StationEvent::DeadAirEnded;
  ended.unix_time = 0;
  ended.text = "Dead air ended after 95 s.";
  ended.duration = 95;
  EXPECT_EQ(alert_json(ended, "C:\\radio", ""),
            "{\"text\":\"C:\\\\radio: Dead air ended after 95 s.\",\"event\":\"dead_air_ended\","
            "\"time\":\"1970-01-01T00:00:00Z\",\"station\":\"C:\\\\radio\",\"tuning\":null,\"destination\":null,"
            "\"detail\":null,\"duration\":95}");
}

TEST(AlertSender, PostsTheJsonToTheReceiversPath) {
  RecordingPeer receiver(0, NO_CONTENT);
  ASSERT_TRUE(receiver.listening());
  AlertSender sender(receiver_at(receiver.port(), "/hooks/radio?key=1"), quick_times());
  sender.start();
  const std::string body = "{\"text\":\"x\"}";
  sender.queue("station_started", body);
  ASSERT_TRUE(wait_for([&] { return sender.sent() == 1; }));
  const std::string request = receiver.connections().at(0);
  // rfind with position 0 can match just at the start, so this is a test for a prefix. The query
  // must survive as part of the target.
  EXPECT_EQ(request.rfind("POST /hooks/radio?key=1 HTTP/1.1\r\n", 0), 0u) << request;
  // The peer's port is not the default one for HTTP, so it has to stay in the Host line.
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(receiver.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\n" + body)) << request;
  sender.stop(2000);
  EXPECT_EQ(sender.failed(), 0u);
  EXPECT_EQ(sender.dropped(), 0u);
}

TEST(AlertSender, AReceiverThatFailsIsTriedFourTimesThenGivenUp) {
  struct Case {
    const char* name;
    std::string answer;  // empty: a receiver that never answers
    bool down;
    const char* why;
  };
  for (const Case& c : {Case{"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", false, "answered 500"},
                        Case{"never answers", "", false, "no answer within 1 s"},
                        Case{"down", "", true, "no connection"}}) {
    SCOPED_TRACE(c.name);
    RecordingPeer receiver(0, c.answer);
    const std::uint16_t port = c.down ? closed_port() : receiver.port();
    // With 300 ms for the answer, the silent receiver takes about 4 x 300 + 70 = 1270 ms to be
    // given up, well within wait_for's 10 s.
    AlertSender sender(receiver_at(port), quick_times(300));
    testing::internal::CaptureStderr();
    sender.start();
    sender.queue("dead_air_started", "{}");
    // The result is kept and asserted after the capture has ended: a failing ASSERT returns at
    // once and would leave stderr captured.
    const bool given_up = wait_for([&] { return sender.failed() == 1; });
    sender.stop(0);
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(given_up);
    EXPECT_EQ(sender.sent(), 0u);
    // In the down case the sender was pointed at another port, so this peer has no connections to
    // count.
    if (!c.down) {
      EXPECT_EQ(receiver.connections().size(), 4u);
    }
    EXPECT_NE(logged.find("alert dead_air_started to http://127.0.0.1:" + std::to_string(port) +
                          " given up after 4 tries: " + c.why),
              std::string::npos)
        << logged;
  }
}

// The real pauses, on the test's clock: 1 s, 2 s and 4 s between the four tries.
TEST(AlertSender, ThePausesBetweenTheTriesDoubleFromOneSecond) {
  // Declared first and so destroyed last: the manual clock outlives the sender whose pauses it
  // drives.
  test_clock::ManualClock clock;
  RecordingPeer receiver(0, "HTTP/1.1 500 Internal Server Error\r\n\r\n");
  AlertSender sender(receiver_at(receiver.port()));
  testing::internal::CaptureStderr();
  sender.start();
  sender.queue("dead_air_started", "{}");
  // Three rounds for four tries, since no pause follows the last. Waiting for the connection first
  // makes sure that the try has begun before the clock moves; the shift then expects 1000, 2000
  // and 4000 ms.
  for (std::size_t tries = 1; tries <= 3; ++tries) {
    ASSERT_TRUE(receiver.wait_until([&](const auto& connections) { return connections.size() >= tries; }));
    EXPECT_EQ(clock.advance_to_next_wait(), static_cast<std::int64_t>(1000) << (tries - 1)) << "after try " << tries;
  }
  const bool given_up = wait_for([&] { return sender.failed() == 1; });
  sender.stop(0);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(given_up) << logged;
  EXPECT_EQ(receiver.connections().size(), 4u);
  EXPECT_NE(logged.find("given up after 4 tries: answered 500"), std::string::npos) << logged;
}

TEST(AlertSender, StopGivesUpAReceiverThatHangs) {
  RecordingPeer receiver;  // takes the connection, never answers
  AlertSender sender(receiver_at(receiver.port()));  // the real times: 5 s for the answer
  sender.start();
  sender.queue("station_stopping", "{}");
  // Without this wait the stop could come before the alert was taken, and no try would be cut off.
  ASSERT_TRUE(receiver.wait_until([](const auto& connections) { return !connections.empty(); }));
  testing::internal::CaptureStderr();
  const auto before = std::chrono::steady_clock::now();
  sender.stop(100);
  const auto took = std::chrono::steady_clock::now() - before;
  const std::string logged = testing::internal::GetCapturedStderr();
  // The bound lies between the 100 ms of draining and the 5 s answer time, with room for a slow
  // machine.
  EXPECT_LT(took, std::chrono::seconds(3)) << "stop waited for the answer's time-out";
  // An alert cut off by the stop is neither sent nor failed; it shows up just in the log line
  // checked next.
  EXPECT_EQ(sender.sent() + sender.failed(), 0u);
  EXPECT_NE(logged.find("1 not sent at stop"), std::string::npos) << logged;
}

TEST(AlertSender, AFullQueueDropsTheOldestAndSaysSoOncePerBurst) {
  RecordingPeer receiver;  // never answers: each alert takes its answer time
  AlertTimes times = quick_times(300);
  // A single try, so that no retry of an alert lengthens the test.
  times.tries = 1;
  times.most_queued = 3;
  AlertSender sender(receiver_at(receiver.port()), times);
  sender.start();
  testing::internal::CaptureStderr();
  sender.queue("first", "first");
  // The thread has taken the first alert: the queue is empty again.
  ASSERT_TRUE(receiver.wait_until([](const auto& connections) { return !connections.empty(); }));
  // These five must be queued while "first" still waits for its 300 ms answer. a, b and c fill the
  // three places, d pushes out a, and e pushes out b.
  for (const char* body : {"a", "b", "c", "d", "e"}) sender.queue(body, body);
  EXPECT_EQ(sender.dropped(), 2u);
  // "first" and the three that stayed queued, c, d and e.
  ASSERT_TRUE(wait_for([&] { return sender.failed() == 4; }));
  sender.stop(0);
  const std::string logged = testing::internal::GetCapturedStderr();
  std::vector<std::string> bodies;
  // The body starts 4 characters after the start of the blank line's "\r\n\r\n".
  for (const std::string& request : receiver.connections()) bodies.push_back(request.substr(request.find("\r\n\r\n") + 4));
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "c", "d", "e"}));
  const std::string full = "3 queued, the oldest are dropped";
  ASSERT_NE(logged.find(full), std::string::npos) << logged;
  // Searching again from one past the first match finds a second line if there is one.
  EXPECT_EQ(logged.find(full, logged.find(full) + 1), std::string::npos) << "logged once per burst:\n" << logged;
}

}  // namespace
