// The server as a whole over loopback, on a port chosen by the system.
#include "webserver/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "tests/http_client.h"
#include "tests/log_lines.h"
#include "tests/manual_clock.h"
#include "tests/temp_home.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

using namespace httpserver;

// Waits up to timeout_ms for the condition; true when it came.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms = 10000) {
  // The condition is tried before the count, so one that already holds returns without a sleep.
  // Only the nominal sleeps are counted: with 10000 that is 5000 sleeps of 2 ms and 5001 tries,
  // which may take longer by the clock.
  for (int waited = 0; !condition(); waited += 2) {
    if (waited >= timeout_ms) return false;
    platform::sleep_ms(2);
  }
  return true;
}

// A server started on port 0 with its own document root; stopped and joined at the end.
class RunningServer {
 public:
  // Port 0 and the document root are set here, before any thread runs; a test adds its own
  // handlers and time-outs between construction and start.
  RunningServer() : home_(false) {
    root_ = std::filesystem::path(home_.dir()) / "www";
    std::filesystem::create_directories(root_);
    server.port = 0;
    server.document_root = root_.string();
  }
  // Joins the server before any member is destroyed. In a test that has called stop_and_wait
  // itself this is the second call, so stop, wait and close have to bear being repeated.
  ~RunningServer() { stop_and_wait(); }

  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a later request asks for it. Binary mode keeps CR LF as given on every platform.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  // Starts the server and waits until it listens; gives its port.
  std::uint16_t start() {
    server.start();
    // bound_port leaves 0 only once the listener listens, so a client may connect as soon as this
    // returns. EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns
    // a value; after a time-out the port given is 0.
    EXPECT_TRUE(eventually([&] { return server.bound_port != 0; }));
    return static_cast<std::uint16_t>(server.bound_port);
  }
  void stop_and_wait() {
    // The stop request comes before the join, which would otherwise wait for a thread that has no
    // reason to end; close comes last, when the thread is done.
    server.stop();
    server.wait();
    server.close();
  }

  HTTP_Server server;

 private:
  TempHome home_;
  std::filesystem::path root_;
};

TEST(HttpServer, ConstructedWithItsDefaults) {
  HTTP_Server server;
  EXPECT_EQ(server.port, 8080);
  EXPECT_TRUE(server.document_root.empty());
  EXPECT_TRUE(server.listener.is_null());
  EXPECT_TRUE(server.handlers.empty());
  EXPECT_EQ(server.content_types.size(), 8u);
  EXPECT_EQ(server.receive_timeout_ms, 10000);
  EXPECT_EQ(server.send_timeout_ms, 10000);
  EXPECT_EQ(server.connection_time_limit_ms, 60000);
}

TEST(HttpServer, ServesFilesWholeOverLoopback) {
  RunningServer running;
  running.write("style.css", "h1 { color: red; }\r\n");
  std::string large(6 * 1024 * 1024, '\0');
  // The fixed seed gives the same bytes on each run. Random bytes include zeros, CRs and LFs, so
  // an answer cut at a zero or with changed line ends would differ from the file.
  std::mt19937 random(7);
  for (char& c : large) c = static_cast<char>(random());
  running.write("large.png", large);
  const std::uint16_t port = running.start();

  EXPECT_EQ(test_http::fetch(port, "GET /style.css HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nX-Content-Type-Options: nosniff\r\n\r\nh1 { color: red; }\r\n");
  EXPECT_EQ(test_http::fetch(port, "GET /missing.png HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n\r\n404 Not Found");
  test_http::Answer answer = test_http::parse(test_http::fetch(port, "GET /large.png HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.headers, (std::vector<std::string>{"Content-Type: image/png", "X-Content-Type-Options: nosniff"}));
  EXPECT_EQ(answer.body.size(), large.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 6 MiB; the size
  // check above gives the readable hint.
  EXPECT_TRUE(answer.body == large);
}

// A handler that holds each request until released, counting how many it holds at once.
struct Gate {
  // Guards the fields below while connection threads are in hold.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most_inside = 0;
  int answered = 0;
  // Once true it stays true: requests that arrive later pass through hold without waiting.
  bool open = false;
  std::vector<std::string> targets;

  static const HTTP_Status* hold(void* context, const char* target, const HTTP_Request&, HTTP_Response& response) {
    auto* gate = static_cast<Gate*>(context);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->targets.push_back(target);
    // Counts this request in and keeps the highest count, in one step under the lock: with nine
    // inside, the tenth makes both 10.
    gate->most_inside = std::max(gate->most_inside, ++gate->inside);
    gate->changed.notify_all();
    // The wait gives up the mutex while it blocks, which lets other connection threads enter hold
    // and count_inside look. The predicate sends a thread back to sleep when it was woken merely
    // by another arrival.
    gate->changed.wait(lock, [&] { return gate->open; });
    --gate->inside;
    ++gate->answered;
    response.body = "held";
    return find_status(200);
  }
  int count_inside() {
    std::lock_guard<std::mutex> lock(mutex);
    return inside;
  }
  // Sets open under the mutex, so a handler between testing the predicate and falling asleep
  // cannot miss the wake-up.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(HttpServer, ElevenClientsAtOnceTenServedTogetherTheEleventhWaits) {
  RunningServer running;
  Gate gate;
  running.server.handlers.push_back({&Gate::hold, &gate});
  const std::uint16_t port = running.start();

  // Sized before the threads start: each client writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> answers(11);
  std::vector<std::thread> clients;
  for (int i = 0; i < 11; ++i)
    clients.emplace_back([&, i] { answers[i] = test_http::fetch(port, "GET /c" + std::to_string(i) + " HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(eventually([&] { return gate.count_inside() == 10; }));
  // The eleventh waits its turn while all ten connection threads are busy.
  platform::sleep_ms(200);
  // Still exactly ten after the pause: a server that started a thread for each connection would
  // show 11 here.
  EXPECT_EQ(gate.count_inside(), 10);
  gate.release();
  for (std::thread& client : clients) client.join();
  // The eleventh request enters hold only after one of the ten has left it and its thread is free
  // again, so the highest count stays 10 although 11 were answered.
  EXPECT_EQ(gate.most_inside, 10);
  EXPECT_EQ(gate.answered, 11);
  for (const std::string& answer : answers) EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n\r\nheld");
}

TEST(HttpServer, AClientThatSendsNothingGetsNothingAndNoThreadIsLost) {
  RunningServer running;
  running.write("notes", "n");
  const std::uint16_t port = running.start();
  // More such clients than there are connection threads.
  for (int i = 0; i < 12; ++i) {
    SOCKET s = test_http::connect_to(port);
    ASSERT_NE(s, INVALID_SOCKET);
    // Closes the sending half only: the server's recv reports the end of the data at once, while
    // the client can still receive whatever the server might send.
    shutdown(s, 1);
    EXPECT_EQ(test_http::receive_all(s), "");
    closesocket(s);
  }
  // If each silent client had cost a connection thread, all ten would be gone by now and this
  // request would hang. The file has no extension, hence the general content type.
  EXPECT_EQ(test_http::fetch(port, "GET /notes HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Content-Type-Options: nosniff\r\n\r\nn");
}

TEST(HttpServer, ASecondRequestOnOneConnectionIsNeverRead) {
  RunningServer running;
  Gate gate;
  // Opened before the server starts, so hold records the target and answers without blocking.
  gate.open = true;
  running.server.handlers.push_back({&Gate::hold, &gate});
  const std::uint16_t port = running.start();
  EXPECT_EQ(test_http::fetch(port, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n\r\nheld");
  std::lock_guard<std::mutex> lock(gate.mutex);
  // Both requests went out in one text, so the second may already lie in the reader's buffer; it
  // must still not reach the handler.
  EXPECT_EQ(gate.targets, std::vector<std::string>{"/a"});
}

TEST(HttpServer, PortAbove65535UsesItsLow16Bits) {
  std::uint16_t free_port;
  {
    Socket probe;
    ASSERT_TRUE(probe.create());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    platform::socket_length length = sizeof address;
    // The zeroed address asks for port 0 on every interface; getsockname then tells which port the
    // system chose. The probe is closed before the server binds that port.
    ASSERT_EQ(bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    free_port = ntohs(address.sin_port);
    probe.close();
  }
  RunningServer running;
  // For a free port of 50000 this is 65536 + 50000 = 115536, whose low 16 bits are 50000 again.
  running.server.port = 0x10000 + free_port;
  EXPECT_EQ(running.start(), free_port);
}

// A handler that answers with the client's address as the server saw it.
const HTTP_Status* echo_peer(void*, const char*, const HTTP_Request& request, HTTP_Response& response) {
  response.body = request.peer;
  return find_status(200);
}

// A connection to port at a loopback address given as dotted-decimal text.
bool connects(const char* ipv4, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (!platform::parse_ipv4(ipv4, address.sin_addr)) return false;
  Socket client;
  if (!client.create()) return false;
  // Succeeds as soon as the system completes the connection for a listening socket; no request is
  // sent and no answer awaited.
  const bool connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  client.close();
  return connected;
}

// On one address the server takes connections there and nowhere else: 127.0.0.2 is a
// loopback address too, which a listener on every interface would take.
TEST(HttpServer, ListensOnTheOneAddressGiven) {
  RunningServer running;
  running.server.listen_address = "127.0.0.1";
  running.server.handlers.push_back({&echo_peer, nullptr});
  const std::uint16_t port = running.start();
  EXPECT_EQ(test_http::fetch(port, "GET / HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n\r\n127.0.0.1");
  EXPECT_FALSE(connects("127.0.0.2", port));
  running.stop_and_wait();

  RunningServer everywhere;
  const std::uint16_t any_port = everywhere.start();
  EXPECT_TRUE(connects("127.0.0.2", any_port));
}

TEST(HttpServer, AnAddressItCannotListenOnIsRefusedAndTheRestGoesOn) {
  HTTP_Server server;
  server.port = 0;
  server.listen_address = "radio.lan";
  ::testing::internal::CaptureStderr();
  server.start();
  server.wait();  // the server thread ends by itself
  const std::string refused = ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = test_log::log_lines(refused);
  ASSERT_EQ(lines.size(), 1u) << refused;
  EXPECT_EQ(lines[0].rfind("listen address \"radio.lan\" is no IPv4 ", 0), 0u) << refused;
  EXPECT_TRUE(server.listener.is_null());
  EXPECT_EQ(server.bound_port, 0);
  server.stop();
  server.wait();
  server.close();
}

// A port that another program holds: "bind() failed", the port and the reason in the log,
// and the panel comes up by itself once the port is free; a stop while it waits ends it.
TEST(HttpServer, PortInUseIsTriedAgainUntilItBinds) {
  Socket holder;
  ASSERT_TRUE(holder.create());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  platform::socket_length length = sizeof address;
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder.get(), 1), 0);
  getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  HTTP_Server server;
  server.port = port;
  server.bind_retry_ms = 100;
  ::testing::internal::CaptureStderr();
  server.start();
  platform::sleep_ms(400);
  EXPECT_EQ(server.bound_port, 0);
  holder.close();
  for (int waited = 0; waited < 5000 && server.bound_port == 0; waited += 20) platform::sleep_ms(20);
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(server.bound_port, port);
  // One line for the failure, with the reason and what is done, and one for its end; each
  // with its time.
  const std::vector<std::string> lines = test_log::log_lines(told);
  ASSERT_EQ(lines.size(), 2u) << told;
  EXPECT_EQ(lines[0].rfind("bind() failed: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("; web port " + std::to_string(port) + " not bound, trying again every 1 s"),
            std::string::npos)
      << lines[0];
  EXPECT_GT(lines[0].find("; web port"), std::string("bind() failed: ").size()) << "a reason in words";
  EXPECT_EQ(lines[1], "web port " + std::to_string(port) + " bound");
  server.stop();
  server.wait();
  server.close();

  // Stopped while it waits for the port.
  Socket again;
  ASSERT_TRUE(again.create());
  address.sin_port = htons(static_cast<unsigned short>(port));
  ASSERT_EQ(bind(again.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(again.get(), 1), 0);
  HTTP_Server waiting;
  waiting.port = port;
  ::testing::internal::CaptureStderr();
  waiting.start();
  platform::sleep_ms(200);
  waiting.stop();
  waiting.wait();  // at once, not after the 5 s pause
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(waiting.listener.is_null());
  waiting.close();
  again.close();
}

TEST(HttpServer, StopWaitsForTheRequestBeingAnswered) {
  RunningServer running;
  Gate gate;
  running.server.handlers.push_back({&Gate::hold, &gate});
  const std::uint16_t port = running.start();
  std::string answer;
  std::thread client([&] { answer = test_http::fetch(port, "GET /slow HTTP/1.1\r\n\r\n"); });
  // The request must be inside the handler before stop is called; otherwise the server could end
  // without having accepted it.
  ASSERT_TRUE(eventually([&] { return gate.count_inside() == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    running.stop_and_wait();
    stopped = true;
  });
  platform::sleep_ms(1500);  // past the server thread's one-second look at the flag
  // Still waiting, because the connection thread sits in hold and the join cannot finish until the
  // gate opens.
  EXPECT_FALSE(stopped);
  gate.release();
  stopper.join();
  client.join();
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n\r\nheld");
  // The listener is closed: nothing accepts any more.
  EXPECT_EQ(test_http::connect_to(port), INVALID_SOCKET);
}

// Clients that take 16 KiB every 10 ms never let a send wait for its whole time-out, so only
// the connection's limit ends their answers: the server's own minute, on the test's clock. With
// every connection thread held by one of them, a client that came 5 s later waits; at 59 s the
// answers still flow; once the minute has passed they are let go, and the newcomer is served.
TEST(HttpServer, TrickleReadersAreLetGoAtTheConnectionLimitAndANewcomerIsServedThen) {
  test_clock::ManualClock clock;
  RunningServer running;
  ASSERT_EQ(running.server.connection_time_limit_ms, 60000);
  const std::size_t size = 32 * 1024 * 1024;
  running.write("big.gif", std::string(size, 'g'));
  running.write("small.txt", "small");
  const std::uint16_t port = running.start();

  struct Reader {
    std::atomic<std::size_t> received{0};
    std::atomic<bool> closed{false};
    std::thread thread;
  };
  std::atomic<bool> done{false};
  std::vector<Reader> readers(HTTP_Server::connection_thread_count);
  for (Reader& reader : readers) {
    reader.thread = std::thread([&] {
      SOCKET trickle = test_http::connect_to(port, 4096);
      if (trickle == INVALID_SOCKET || !test_http::send_text(trickle, "GET /big.gif HTTP/1.1\r\n\r\n")) {
        reader.closed = true;
        return;
      }
      char chunk[16384];
      while (!done) {
        const long got = static_cast<long>(::recv(trickle, chunk, sizeof chunk, 0));
        if (got <= 0) {
          reader.closed = true;
          break;
        }
        reader.received += static_cast<std::size_t>(got);
        platform::sleep_ms(10);
      }
      closesocket(trickle);
    });
  }
  struct Join {
    std::atomic<bool>& done;
    std::vector<Reader>& readers;
    ~Join() {
      done = true;
      for (Reader& reader : readers) reader.thread.join();
    }
  } join{done, readers};
  auto all = [&](auto condition) {
    return std::all_of(readers.begin(), readers.end(), [&](const Reader& reader) { return condition(reader); });
  };
  ASSERT_TRUE(eventually([&] { return all([](const Reader& r) { return r.received > 0; }); }));

  clock.advance(5000);
  SOCKET newcomer = test_http::connect_to(port);
  ASSERT_NE(newcomer, INVALID_SOCKET);
  platform::set_connection_timeouts(newcomer, 30000, 30000);
  ASSERT_TRUE(test_http::send_text(newcomer, "GET /small.txt HTTP/1.1\r\n\r\n"));
  std::string answer;
  std::thread answered([&] { answer = test_http::receive_all(newcomer); });

  clock.advance(54000);
  std::vector<std::size_t> at_59_s;
  for (const Reader& reader : readers) at_59_s.push_back(reader.received);
  platform::sleep_ms(500);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    EXPECT_FALSE(readers[i].closed) << "let go before the minute";
    EXPECT_GT(readers[i].received, at_59_s[i]);
  }
  EXPECT_TRUE(answer.empty()) << "served while every thread was taken";

  clock.advance(1000);
  // The sockets' buffers hold what was sent before the limit came.
  EXPECT_TRUE(eventually([&] { return all([](const Reader& r) { return r.closed.load(); }); }, 30000));
  for (const Reader& reader : readers) EXPECT_LT(reader.received, size);
  answered.join();
  closesocket(newcomer);
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n\r\nsmall");
}

TEST(HttpServer, StopCompletesWhileClientsAreSilentOrDoNotRead) {
  RunningServer running;
  // With 300 ms a silent client holds its thread for at most 600 ms. The default of 10000 would
  // allow 20 s, more than the 15 s this test waits for the stop.
  running.server.receive_timeout_ms = 300;
  running.server.send_timeout_ms = 300;
  running.write("big.gif", std::string(16 * 1024 * 1024, 'g'));
  const std::uint16_t port = running.start();

  SOCKET silent = test_http::connect_to(port);
  SOCKET unfinished = test_http::connect_to(port);
  SOCKET not_reading = test_http::connect_to(port, 4096);
  ASSERT_NE(silent, INVALID_SOCKET);
  ASSERT_NE(unfinished, INVALID_SOCKET);
  ASSERT_NE(not_reading, INVALID_SOCKET);
  // The request line is complete but "Host" has no line feed. When the receive times out,
  // read_line gives an empty string, read_request takes that as the end of the header block, and
  // the one line kept is answered.
  test_http::send_text(unfinished, "GET /big.gif HTTP/1.1\r\nHost");
  test_http::send_text(not_reading, "GET /big.gif HTTP/1.1\r\n\r\n");
  // Gives the connection threads time to accept all three before the stop comes.
  platform::sleep_ms(100);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    running.stop_and_wait();
    stopped = true;
  });
  EXPECT_TRUE(eventually([&] { return stopped.load(); }, 15000));
  stopper.join();
  // The silent client got nothing; the unfinished one was answered with the line it sent.
  EXPECT_EQ(test_http::receive_all(silent), "");
  // Only the status line is checked: this client did not read while the server was sending, so the
  // 16 MiB body may have been cut off by the send time-out.
  EXPECT_EQ(test_http::parse(test_http::receive_all(unfinished)).status_line, "HTTP/1.1 200 OK");
  closesocket(silent);
  closesocket(unfinished);
  closesocket(not_reading);
}

// A client connection that closes itself at the end of the test.
struct Client {
  explicit Client(SOCKET s) : socket(s) {}
  ~Client() {
    if (socket != INVALID_SOCKET) closesocket(socket);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  SOCKET socket;
};

// Clients that each send one byte every 20 ms on their own thread, until stopped: a header
// block that never ends.
class Tricklers {
 public:
  void add(SOCKET s) { sockets_.push_back(s); }
  void start() {
    thread_ = std::thread([this] {
      while (!done_) {
        for (SOCKET s : sockets_) ::send(s, "y", 1, 0);
        platform::sleep_ms(20);
      }
    });
  }
  ~Tricklers() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    for (SOCKET s : sockets_) closesocket(s);
  }

 private:
  std::vector<SOCKET> sockets_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

const std::string notes_answer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Content-Type-Options: nosniff\r\n\r\nn";

// Unfinished requests wait for their bytes without a connection thread: with a hundred of
// them held (silent, half a request line, or a header block that trickles on), far more
// than the ten threads, every complete request is answered at once, not after the held ones'
// time-out.
TEST(HttpServer, ACompleteRequestIsAnsweredWhileManyAreUnfinished) {
  RunningServer running;
  running.write("notes", "n");
  const std::uint16_t port = running.start();
  std::vector<std::unique_ptr<Client>> held;
  Tricklers tricklers;
  // Eight from each address, the most each may have.
  for (int i = 0; i < 80; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i / 8);
    SOCKET s = test_http::connect_from(source.c_str(), port);
    ASSERT_NE(s, INVALID_SOCKET) << source;
    if (i % 4 == 3) {
      held.push_back(std::make_unique<Client>(s));  // silent
    } else if (i % 2 == 0) {
      test_http::send_text(s, "GET /no");
      held.push_back(std::make_unique<Client>(s));
    } else {
      test_http::send_text(s, "GET /notes HTTP/1.1\r\nX-Slow: ");
      tricklers.add(s);
    }
  }
  tricklers.start();
  platform::sleep_ms(300);
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test_http::fetch(port, "GET /notes HTTP/1.1\r\n\r\n"), notes_answer) << i;
    // A generous bound, far below the held requests' ten seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << i;
  }
}

// The reading of each request ends at its deadline, however its client paces its bytes: a
// request with a line is answered with what came, anything less is closed unanswered.
TEST(HttpServer, EachRequestIsReadUntilItsDeadlineAtMost) {
  RunningServer running;
  running.write("notes", "n");
  running.server.receive_timeout_ms = 300;
  running.server.form_targets = {"/form"};
  const std::uint16_t port = running.start();
  struct Case {
    const char* name;
    std::string sent;
    bool trickles;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"Silent", "", false, ""},
      {"HalfARequestLine", "GET /not", false, ""},
      {"HalfAHeaderLine", "GET /notes HTTP/1.1\r\nHos", false, notes_answer},
      {"TrickledHeaderLine", "GET /notes HTTP/1.1\r\nX: ", true, notes_answer},
      {"TrickledRequestLine", "GET /notes", true, ""},
      {"FormBodyCutShort",
       "POST /form HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\na=b", false,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n\r\n400 Bad Request"},
  };
  std::vector<std::string> answers(cases.size());
  std::vector<std::chrono::steady_clock::duration> took(cases.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      const auto started = std::chrono::steady_clock::now();
      const std::string source = "127.0.2." + std::to_string(1 + i);
      SOCKET s = test_http::connect_from(source.c_str(), port);
      if (s == INVALID_SOCKET) return;
      test_http::send_text(s, cases[i].sent);
      std::string received;
      for (;;) {
        if (cases[i].trickles) {
          // Bytes until the server has closed the connection (or a send fails).
          timeval wait{0, 20000};
          fd_set readable;
          FD_ZERO(&readable);
          FD_SET(s, &readable);
          if (select(static_cast<int>(s) + 1, &readable, nullptr, nullptr, &wait) == 0) {
            if (::send(s, "y", 1, 0) <= 0) break;
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) break;
            continue;
          }
        }
        char chunk[4096];
        const long got = static_cast<long>(::recv(s, chunk, sizeof chunk, 0));
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
      }
      took[i] = std::chrono::steady_clock::now() - started;
      answers[i] = received;
      closesocket(s);
    });
  }
  for (std::thread& client : clients) client.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].answer) << cases[i].name;
    EXPECT_GE(took[i], std::chrono::milliseconds(250)) << cases[i].name;
    // The silent client may be handed on by the system a second or two after it connected.
    EXPECT_LT(took[i], std::chrono::seconds(6)) << cases[i].name;
  }
}

// One address may have eight requests being read at once; a ninth connection from it is
// reset at once, while other addresses are served, and it may connect again once one of its
// eight has been read.
TEST(HttpServer, AtMostEightRequestsAreReadAtOnceFromOneAddress) {
  RunningServer running;
  running.write("notes", "n");
  const std::uint16_t port = running.start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Client>(test_http::connect_from("127.0.0.3", port)));
    ASSERT_NE(held.back()->socket, INVALID_SOCKET);
    test_http::send_text(held.back()->socket, "GET /notes HTTP/1.1\r\n");
  }
  {
    Client ninth(test_http::connect_from("127.0.0.3", port));
    ASSERT_NE(ninth.socket, INVALID_SOCKET);
    const auto started = std::chrono::steady_clock::now();
    test_http::send_text(ninth.socket, "GET /notes HTTP/1.1\r\n\r\n");
    EXPECT_EQ(test_http::receive_all(ninth.socket), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  }
  Client other(test_http::connect_from("127.0.0.4", port));
  test_http::send_text(other.socket, "GET /notes HTTP/1.1\r\n\r\n");
  EXPECT_EQ(test_http::receive_all(other.socket), notes_answer);

  // The first of the eight ends its header block and is answered; that makes room.
  test_http::send_text(held.front()->socket, "\r\n");
  EXPECT_EQ(test_http::receive_all(held.front()->socket), notes_answer);
  Client again(test_http::connect_from("127.0.0.3", port));
  test_http::send_text(again.socket, "GET /notes HTTP/1.1\r\n\r\n");
  EXPECT_EQ(test_http::receive_all(again.socket), notes_answer);
}

// While as many requests are being read as the server takes, further connections wait to
// be accepted; one is accepted and served once a held one is done.
TEST(HttpServer, PastTheMostUnfinishedRequestsConnectionsWaitTheirTurn) {
  RunningServer running;
  running.write("notes", "n");
  running.server.max_unfinished = 4;
  const std::uint16_t port = running.start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    const std::string source = "127.0.3." + std::to_string(1 + i);
    held.push_back(std::make_unique<Client>(test_http::connect_from(source.c_str(), port)));
    ASSERT_NE(held.back()->socket, INVALID_SOCKET);
    test_http::send_text(held.back()->socket, "GET /notes HTTP/1.1\r\n");
  }
  platform::sleep_ms(200);
  std::string answer;
  std::atomic<bool> answered{false};
  std::thread waiting([&] {
    answer = test_http::fetch(port, "GET /notes HTTP/1.1\r\n\r\n");
    answered = true;
  });
  platform::sleep_ms(500);
  EXPECT_FALSE(answered);
  held.pop_back();  // closed: read to its end and answered with its line
  EXPECT_TRUE(eventually([&] { return answered.load(); }, 5000));
  waiting.join();
  EXPECT_EQ(answer, notes_answer);
}

}  // namespace
