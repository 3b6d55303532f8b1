#include "stream/destination.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "stream/opus_encode.h"
#include "stream/server_endpoint.h"
#include "tests/hanging_lookup.h"
#include "tests/manual_clock.h"
#include "tests/ogg_pages.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Condition>
bool wait_until(Condition condition, int limit_ms = 10000) {
  for (int waited = 0; waited < limit_ms; waited += 5) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

std::vector<unsigned char> bytes_of(std::size_t count, unsigned char value) {
  return std::vector<unsigned char>(count, value);
}

TEST(FrameQueue, DropsTheOldestPiecesToMakeRoomAndAnOversizePieceItself) {
  FrameQueue queue(100);
  auto forty = bytes_of(40, 1);
  EXPECT_EQ(queue.push(forty.data(), forty.size(), 3), 0u);
  forty.assign(40, 2);
  EXPECT_EQ(queue.push(forty.data(), forty.size(), 4), 0u);
  // 80 + 30 > 100: the oldest piece goes, and only that one.
  auto thirty = bytes_of(30, 3);
  EXPECT_EQ(queue.push(thirty.data(), thirty.size(), 5), 3u);
  EXPECT_EQ(queue.bytes(), 70u);
  // Larger than the whole queue: dropped itself, the queue untouched.
  auto huge = bytes_of(101, 4);
  EXPECT_EQ(queue.push(huge.data(), huge.size(), 6), 6u);
  EXPECT_EQ(queue.bytes(), 70u);

  std::vector<unsigned char> piece;
  std::uint32_t frames = 0;
  ASSERT_TRUE(queue.pop(piece, frames, 0));
  EXPECT_EQ(piece, bytes_of(40, 2));
  EXPECT_EQ(frames, 4u);
  ASSERT_TRUE(queue.pop(piece, frames, 0));
  EXPECT_EQ(piece, bytes_of(30, 3));
  EXPECT_FALSE(queue.pop(piece, frames, 0));

  queue.push(thirty.data(), thirty.size(), 7);
  queue.push(thirty.data(), thirty.size(), 8);
  EXPECT_EQ(queue.clear(), 15u);
  EXPECT_EQ(queue.bytes(), 0u);
}

TEST(FrameQueue, APopWaitsForAPushAndAnInterruptEndsTheWait) {
  FrameQueue queue(100);
  std::vector<unsigned char> piece;
  std::uint32_t frames = 0;
  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto one = bytes_of(1, 9);
    queue.push(one.data(), one.size(), 1);
  });
  EXPECT_TRUE(queue.pop(piece, frames, 5000));
  pusher.join();
  EXPECT_EQ(piece, bytes_of(1, 9));

  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.interrupt();
  });
  auto started = Clock::now();
  EXPECT_FALSE(queue.pop(piece, frames, 20000));
  interrupter.join();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  // The interruption is used up: the next wait runs its course.
  EXPECT_FALSE(queue.pop(piece, frames, 20));
}

// A connection whose behaviour the test scripts, at the seam: opens that fail or succeed,
// sends that fail or block until released, and a record of every call.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  bool open_succeeds = true;
  bool refuse = false;
  int retry_after = 0;
  bool send_succeeds = true;
  bool block_sends = false;
  std::vector<Clock::time_point> opens;
  std::vector<std::string> titles;
  std::size_t bytes = 0;
  int sends_blocked = 0;
  Codec codec = Codec::Mp3;
  std::vector<std::vector<unsigned char>> received;  // what each open was sent

  template <typename Condition>
  bool wait_for(Condition condition, int limit_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(limit_ms), condition);
  }
};

class ScriptedConnection final : public Connection {
 public:
  ScriptedConnection(Script& script, DestinationKind kind) : script_(script), kind_(kind) {}
  DestinationKind kind() const override { return kind_; }
  std::string where() const override { return "peer:8000/m"; }
  Opened open(const std::atomic<bool>&) override {
    std::lock_guard<std::mutex> lock(script_.mutex);
    script_.opens.push_back(Clock::now());
    script_.received.emplace_back();
    aborted_ = false;
    script_.changed.notify_all();
    if (script_.open_succeeds) return {};
    return script_.refuse ? Opened::refusal("wrong user or password") : Opened::failure("wrong user or password");
  }
  bool send(const unsigned char* bytes, std::size_t count) override {
    std::unique_lock<std::mutex> lock(script_.mutex);
    ++script_.sends_blocked;
    script_.changed.notify_all();
    script_.changed.wait(lock, [&] { return !script_.block_sends || aborted_; });
    --script_.sends_blocked;
    if (aborted_ || !script_.send_succeeds) return false;
    script_.bytes += count;
    script_.received.back().insert(script_.received.back().end(), bytes, bytes + count);
    script_.changed.notify_all();
    return true;
  }
  std::string loss_text() const override { return "send failed"; }
  bool send_title(const std::string& title, const std::atomic<bool>&) override {
    std::lock_guard<std::mutex> lock(script_.mutex);
    script_.titles.push_back(title);
    script_.changed.notify_all();
    return true;
  }
  void abort() override {
    std::lock_guard<std::mutex> lock(script_.mutex);
    aborted_ = true;
    script_.changed.notify_all();
  }
  void close() override {}
  int retry_after_ms() const override { return script_.retry_after; }
  Codec codec() const override { return script_.codec; }

 private:
  Script& script_;
  DestinationKind kind_;
  bool aborted_ = false;  // guarded by the script's mutex
};

std::unique_ptr<Connection> scripted(Script& script, DestinationKind kind = DestinationKind::Icecast2) {
  return std::make_unique<ScriptedConnection>(script, kind);
}

// Failed opens are retried after 1 s, doubling to 30 s; a refusal shows as Refused, an
// unreachable peer as Retrying; a login that lasted 30 s starts the back-off afresh, a shorter
// one does not; a connection with its own retry time keeps to it without doubling. The log says
// each step with the destination's kind and place. The test's clock reads each wait as it begins.
TEST(Destination, BacksOffAfterFailedOpensAndShowsARefusal) {
  test_clock::ManualClock clock;
  Script script;
  script.open_succeeds = false;
  script.refuse = true;
  Destination destination(scripted(script));
  testing::internal::CaptureStderr();
  destination.start();
  std::vector<std::int64_t> waits;
  for (std::size_t opens = 1; opens <= 7; ++opens) {
    ASSERT_TRUE(script.wait_for([&] { return script.opens.size() >= opens; }));
    std::optional<std::int64_t> wait = clock.next_wait_ms();
    ASSERT_TRUE(wait);
    if (opens == 1) {
      EXPECT_EQ(destination.state(), Destination::State::Refused);
    }
    waits.push_back(*wait);
    clock.advance(*wait);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  ASSERT_TRUE(script.wait_for([&] { return script.opens.size() >= 8; }));
  ASSERT_EQ(clock.next_wait_ms(), 30000);
  EXPECT_EQ(destination.seconds_to_next_attempt(), 30);

  // Logged in, and lost after 29 s: still 30 s. Logged in again, and lost after 30 s: 1 s.
  auto lose_after = [&](std::int64_t connected_ms) {
    {
      std::lock_guard<std::mutex> lock(script.mutex);
      script.open_succeeds = true;
      script.send_succeeds = false;
    }
    const std::size_t opens = script.opens.size();
    clock.advance_to_next_wait();
    EXPECT_TRUE(script.wait_for([&] { return script.opens.size() > opens; }));
    EXPECT_TRUE(wait_until([&] { return destination.state() == Destination::State::Connected; }));
    clock.advance(connected_ms);
    const auto piece = bytes_of(10, 1);
    destination.push(piece.data(), piece.size(), 1);
    EXPECT_TRUE(wait_until([&] { return destination.state() != Destination::State::Connected; }));
    return clock.next_wait_ms();
  };
  EXPECT_EQ(lose_after(29000), 30000);
  EXPECT_EQ(destination.state(), Destination::State::Retrying);
  EXPECT_EQ(lose_after(30000), 1000);
  destination.stop();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("icecast2 peer:8000/m: login failed: wrong user or password\n"), std::string::npos) << log;
  EXPECT_NE(log.find("icecast2 peer:8000/m: next retry in 2 s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("icecast2 peer:8000/m: next retry in 30 s\n"), std::string::npos) << log;
  EXPECT_EQ(destination.state(), Destination::State::Closed);
  EXPECT_EQ(destination.last_problem(), "send failed");

  Script own;
  own.open_succeeds = false;
  own.retry_after = 100;
  Destination hourly(scripted(own, DestinationKind::Archive));
  testing::internal::CaptureStderr();
  hourly.start();
  waits.clear();
  for (int i = 0; i < 3; ++i) waits.push_back(clock.advance_to_next_wait().value_or(-1));
  EXPECT_EQ(waits, (std::vector<std::int64_t>{100, 100, 100}));
  EXPECT_NE(hourly.state(), Destination::State::Refused);
  hourly.stop();
  testing::internal::GetCapturedStderr();
}

// The title goes out after every open, and a change at most once in TITLE_INTERVAL_MS,
// the last one set winning.
TEST(Destination, SendsTheTitleAfterEachOpenAndRateLimitsChanges) {
  Script script;
  Destination destination(scripted(script));
  destination.set_title("First");
  testing::internal::CaptureStderr();
  destination.start();
  ASSERT_TRUE(script.wait_for([&] { return script.titles.size() == 1; }));
  EXPECT_TRUE(wait_until([&] { return destination.state() == Destination::State::Connected; }));
  const auto opened = script.opens.at(0);
  destination.set_title("Second");
  destination.set_title("Third");
  ASSERT_TRUE(script.wait_for([&] { return script.titles.size() == 2; }));
  const auto second_title = Clock::now();
  EXPECT_GE(second_title - opened, std::chrono::milliseconds(Destination::TITLE_INTERVAL_MS - 50));
  EXPECT_EQ(script.titles, (std::vector<std::string>{"First", "Third"}));

  // A lost connection: the next open sends the title again at once.
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.send_succeeds = false;
  }
  auto piece = bytes_of(10, 1);
  destination.push(piece.data(), piece.size(), 1);
  ASSERT_TRUE(script.wait_for([&] { return script.opens.size() == 2; }));
  ASSERT_TRUE(script.wait_for([&] { return script.titles.size() == 3; }));
  EXPECT_EQ(script.titles.back(), "Third");
  destination.stop();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("icecast2 peer:8000/m: login succeeded\n"), std::string::npos) << log;
  EXPECT_NE(log.find("icecast2 peer:8000/m: title sent\n"), std::string::npos) << log;
  EXPECT_NE(log.find("icecast2 peer:8000/m: connection lost: send failed\n"), std::string::npos) << log;
  EXPECT_EQ(destination.reconnects(), 1u);
}

// A send that blocks (a server that stopped reading) never holds the capture callback's
// push: the queue takes what fits, drops its oldest, and counts the frames dropped.
TEST(Destination, AStalledSendNeverHoldsAPush) {
  Script script;
  script.block_sends = true;
  Destination destination(scripted(script));
  destination.start();
  ASSERT_TRUE(wait_until([&] { return destination.state() == Destination::State::Connected; }));
  const auto piece = bytes_of(4000, 7);
  destination.push(piece.data(), piece.size(), 10);
  ASSERT_TRUE(script.wait_for([&] { return script.sends_blocked == 1; }));
  // The first piece is stuck in the send; these all return while it stays stuck.
  for (int i = 0; i < 20; ++i) destination.push(piece.data(), piece.size(), 10);
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    EXPECT_EQ(script.sends_blocked, 1);
  }
  const std::size_t fits = Destination::QUEUE_BYTES / piece.size();
  EXPECT_EQ(destination.frames_dropped(), (20 - fits) * 10);
  // Stop cuts the stuck send off instead of waiting for it.
  destination.stop();
  EXPECT_EQ(destination.state(), Destination::State::Closed);
  EXPECT_EQ(destination.bytes_sent(), 0u);

  // Not connected: every piece is dropped and counted.
  Destination idle(scripted(script));
  idle.push(piece.data(), piece.size(), 10);
  EXPECT_EQ(idle.frames_dropped(), 10u);
}

// An Ogg destination sends no link's audio without that link's headers before it: a queue
// that dropped a link's first run sends the headers first, and so does every login that
// meets a link mid-way. The title travels in the stream, never as a title request.
TEST(Destination, OggAudioFollowsItsLinksHeadersAfterDropsAndLogins) {
  Script script;
  script.codec = Codec::Opus;
  script.block_sends = true;
  Destination destination(scripted(script));
  destination.start();
  ASSERT_TRUE(wait_until([&] { return destination.state() == Destination::State::Connected; }));

  OpusEncode encode(96, "Before");
  const std::vector<unsigned char> silence(11520 * 4, 0);
  std::int64_t now_ms = 0;
  std::vector<OggPages> runs;
  auto encode_buffers = [&](int count) {
    for (int n = 0; n < count; ++n, now_ms += 261) {
      runs.clear();
      encode.encode(silence.data(), 11520, now_ms, runs);
      for (const OggPages& run : runs) destination.push(run);
    }
  };
  // The first run (with link 1's headers) is stuck in its send; link 1's end and link 2's
  // start are dropped from the full queue behind it.
  encode_buffers(1);
  ASSERT_TRUE(script.wait_for([&] { return script.sends_blocked == 1; }));
  encode_buffers(8);
  encode.set_title("After");
  encode_buffers(3 * Destination::QUEUE_BYTES / 3000);
  EXPECT_GT(destination.frames_dropped(), 0u);
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.block_sends = false;
    script.changed.notify_all();
  }
  ASSERT_TRUE(wait_until([&] { return destination.bytes_sent() > 0 && script.sends_blocked == 0; }));
  // A lost connection, and a login that meets link 2 mid-way.
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.send_succeeds = false;
  }
  encode_buffers(1);
  ASSERT_TRUE(script.wait_for([&] { return script.opens.size() == 2; }));
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.send_succeeds = true;
  }
  ASSERT_TRUE(wait_until([&] { return destination.state() == Destination::State::Connected; }));
  encode_buffers(2);
  ASSERT_TRUE(script.wait_for([&] { return !script.received[1].empty(); }));
  destination.stop();

  const struct {
    std::size_t open;
    std::vector<std::string> titles;  // of the links, in order
  } cases[] = {{0, {"Before", "After"}}, {1, {"After"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    bool ok = false;
    const std::vector<ogg_test::Page> pages = ogg_test::read_pages(script.received[c.open], ok);
    EXPECT_TRUE(ok);
    ASSERT_FALSE(pages.empty());
    std::vector<std::string> titles;
    std::uint32_t serial = 0;
    for (std::size_t n = 0; n < pages.size(); ++n) {
      if (n > 0 && pages[n].serial == serial) continue;
      // A page of a link not seen before: the link's first, with its headers after it.
      serial = pages[n].serial;
      EXPECT_TRUE(pages[n].bos) << "page " << n;
      ASSERT_EQ(pages[n].packets.size(), 1u);
      EXPECT_TRUE(ogg_test::starts_with(pages[n].packets[0], "OpusHead"));
      ASSERT_LT(n + 1, pages.size());
      ASSERT_FALSE(pages[n + 1].packets.empty());
      std::string vendor;
      for (const std::string& comment : ogg_test::opus_comments(pages[n + 1].packets[0], vendor))
        if (comment.rfind("TITLE=", 0) == 0) titles.push_back(comment.substr(6));
    }
    EXPECT_EQ(titles, c.titles);
  }
  EXPECT_TRUE(script.titles.empty());
}

// The stream's own server logs as it always has, with no kind in front; a name server that
// never answers fails each login at the lookup's deadline, and a stop while a lookup hangs
// takes no longer than the destination's other waits.
TEST(Destination, TheFirstServerLogsItsOwnLinesAndALookupThatHangsHoldsNoStop) {
  test_lookup::HangingLookup hanging;
  auto endpoint = std::make_unique<ServerEndpoint>();
  endpoint->host_lookup = hanging.function();
  endpoint->resolve_timeout_ms = 1000;
  endpoint->configure("hangs.example", 8000, "pw");
  Destination destination(std::move(endpoint), true);
  testing::internal::CaptureStderr();
  destination.start();
  // The retry after the first failure is the second lookup.
  const bool retried = wait_until([&] { return hanging.hosts() == "hangs.example\nhangs.example\n"; });
  auto stopping = Clock::now();
  destination.stop();
  auto took = Clock::now() - stopping;
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(retried) << log;
  EXPECT_NE(log.find("login to hangs.example:8000 (source port 8001) failed: name lookup timed out\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("next retry in 1 s\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("shoutcast1"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw"), std::string::npos) << log;
  // Well inside the lookup's deadline: the stop did not wait for the lookup.
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_EQ(destination.state(), Destination::State::Closed);
}

// A source server on loopback that accepts every login (answering its first bytes) and hangs
// up the first source connection a moment later, while the station sends nothing; later
// source connections stay open. Requests for the title ("GET ...") are answered and closed.
class HangingUpServer {
 public:
  explicit HangingUpServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    platform::socket_length length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HangingUpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (SOCKET s : kept_) closesocket(s);
    closesocket(listener_);
  }
  std::uint16_t port() const { return port_; }
  int logins() const { return logins_; }
  // When the first source connection was hung up.
  Clock::time_point hung_up_at() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hung_up_at_;
  }

 private:
  void run() {
    while (!stop_) {
      if (!platform::readable_within(listener_, 20, stop_)) continue;
      SOCKET accepted = ::accept(listener_, nullptr, nullptr);
      if (accepted == INVALID_SOCKET) continue;
      char first[4096];
      long got = platform::readable_within(accepted, 2000, stop_)
                     ? static_cast<long>(::recv(accepted, first, sizeof first, 0))
                     : 0;
      if (got <= 0) {
        closesocket(accepted);
        continue;
      }
      ::send(accepted, answer_.data(), static_cast<int>(answer_.size()), 0);
      if (std::string(first, 4) == "GET ") {
        closesocket(accepted);
        continue;
      }
      if (++logins_ > 1) {
        kept_.push_back(accepted);
        continue;
      }
      // The rest of the login (the stream's headers) is read, then nothing comes from the
      // station until the hang-up.
      const auto end = Clock::now() + std::chrono::milliseconds(300);
      while (Clock::now() < end)
        if (platform::readable_within(accepted, 20, stop_)) ::recv(accepted, first, sizeof first, 0);
      closesocket(accepted);
      std::lock_guard<std::mutex> lock(mutex_);
      hung_up_at_ = Clock::now();
    }
  }

  std::string answer_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> logins_{0};
  std::vector<SOCKET> kept_;  // the server thread's own
  std::mutex mutex_;
  Clock::time_point hung_up_at_{};
};

// A server that hangs up while nothing is sent is noticed within about a second (the
// connection shows as lost, not as connected), and the destination logs in again; on air
// only while audio goes out. Both kinds of server share the source connection's look.
TEST(Destination, AServerThatHangsUpWhileNothingIsSentIsNoticedAndLoggedInAgain) {
  struct Case {
    DestinationKind kind;
    const char* answer;
  };
  for (const Case& c : {Case{DestinationKind::Shoutcast1, "OK2\r\nicy-caps:11\r\n\r\n"},
                        Case{DestinationKind::Icecast2, "HTTP/1.0 200 OK\r\n\r\n"}}) {
    SCOPED_TRACE(destination_kind_text(c.kind));
    HangingUpServer server(c.answer);
    ASSERT_NE(server.port(), 0);
    OutputSettings settings;
    settings.kind = c.kind;
    settings.address = "127.0.0.1";
    // A SHOUTcast server's source port is the one above its base port.
    settings.port = c.kind == DestinationKind::Shoutcast1 ? server.port() - 1u : server.port();
    settings.mount = "/live";
    settings.password = "pw";
    Destination destination(make_connection(settings, ""));
    testing::internal::CaptureStderr();
    destination.start();
    ASSERT_TRUE(wait_until([&] { return destination.state() == Destination::State::Connected; }, 5000));
    EXPECT_FALSE(destination.on_air()) << "connected, but no audio went out";

    ASSERT_TRUE(wait_until([&] { return destination.state() != Destination::State::Connected; }, 5000));
    const auto noticed = Clock::now();
    EXPECT_LT(noticed - server.hung_up_at(), std::chrono::milliseconds(2000));
    EXPECT_EQ(destination.last_problem(), "the server closed the connection");
    EXPECT_FALSE(destination.on_air());
    EXPECT_GE(destination.seconds_off_air(), 0);

    ASSERT_TRUE(wait_until([&] { return server.logins() == 2 && destination.state() == Destination::State::Connected; }));
    EXPECT_EQ(destination.reconnects(), 1u);
    const auto piece = bytes_of(417, 0xFF);
    ASSERT_TRUE(wait_until([&] {
      destination.push(piece.data(), piece.size(), 1);
      return destination.on_air();
    }, 3000));
    EXPECT_EQ(destination.seconds_off_air(), 0);
    destination.stop();
    EXPECT_FALSE(destination.on_air());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("connection lost: the server closed the connection\n"), std::string::npos) << log;
  }
}

TEST(OutputSettings, EqualOnlyWhenEveryFieldIs) {
  OutputSettings a;
  a.kind = DestinationKind::Icecast2;
  a.address = "127.0.0.1";
  a.port = 8000;
  a.mount = "/live";
  a.password = "x";
  OutputSettings b = a;
  EXPECT_TRUE(a == b);
  b.password = "y";
  EXPECT_FALSE(a == b);
  b = a;
  b.genre = "news";
  EXPECT_FALSE(a == b);
  b = a;
  b.days = 8;
  EXPECT_FALSE(a == b);
  // The bitrate tells Opus destinations apart only.
  b = a;
  b.kbps = 64;
  EXPECT_TRUE(a == b);
  b.codec = Codec::Opus;
  EXPECT_FALSE(a == b);
  a.codec = Codec::Opus;
  EXPECT_FALSE(a == b);
  a.kbps = 64;
  EXPECT_TRUE(a == b);
  EXPECT_STREQ(destination_kind_text(DestinationKind::Archive), "archive");
  EXPECT_STREQ(destination_state_text(Destination::State::Refused), "refused");
}

}  // namespace
