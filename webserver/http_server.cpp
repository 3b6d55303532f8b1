#include "webserver/http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "log/event_log.h"
#include "platform/net.h"
#include "platform/static_files.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace httpserver {

namespace {

// A failure to set up the listener; run writes its message to standard error.
struct SetupFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The port is taken (another program, or an earlier station not yet gone): worth another try.
struct BindFailure : SetupFailure {
  BindFailure(const std::string& reason) : SetupFailure("bind() failed"), why(reason) {}
  std::string why;
};

// How long a file held open for requests stays open once none asks for it.
constexpr int held_file_idle_ms = 2000;

// serve_connection, told whether the connection already has the server's time-outs (from
// the listener).
void serve(const HTTP_Server& server, Socket connection, const std::string& peer, bool has_timeouts);

}  // namespace

HTTP_Server::HTTP_Server()
    : content_types{{"txt", "text/plain"},  {"html", "text/html"},  {"css", "text/css"},
                    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},
                    {"gif", "image/gif"},   {"js", "text/javascript"}} {}

std::string HTTP_Server::content_type_for(const std::string& extension) const {
  auto found = content_types.find(extension);
  return found == content_types.end() ? std::string() : found->second;
}

void HTTP_Server::open_listener() {
  platform::ListenAddress address;
  std::string refused;
  if (!platform::make_listen_address(listen_address, static_cast<std::uint16_t>(port & 0xFFFF), address, refused))
    throw SetupFailure("listen address " + refused);
  if (!listener.create(address.family)) throw SetupFailure("socket() failed");
  const int reuse = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                 sizeof reuse) == SOCKET_ERROR ||
      !platform::prepare_listener(listener.get(), address.family))
    throw SetupFailure("setsockopt() failed");
  if (bind(listener.get(), address.get(), address.length) < 0) throw BindFailure(platform::last_socket_error());
  // A request that comes with its connection is read by one receive, with no wait for it.
  platform::accept_once_data_arrives(listener.get());
  // Before listen, so that no connection is ever accepted without them.
  accepted_have_timeouts_ =
      platform::pass_timeouts_to_accepted(listener.get(), receive_timeout_ms, send_timeout_ms);
  if (listen(listener.get(), platform::max_listen_backlog()) == SOCKET_ERROR) throw SetupFailure("listen() failed");
  bound_port = platform::local_port(listener.get());
}

void HTTP_Server::run() {
  // A port that cannot be bound is tried again every bind_retry_ms until it can, so that the
  // panel comes up by itself once the port is free; the first failure is told, and the end
  // of it. Any other set-up failure ends the thread.
  for (bool told = false;;) {
    try {
      open_listener();
      if (told) eventlog::log_event("web port %d bound", port & 0xFFFF);
      break;
    } catch (const BindFailure& failure) {
      listener.close();
      if (!told) {
        std::fprintf(stderr, "%s\n", failure.what());
        eventlog::log_event("web port %d not bound: %s; trying again every %d s", port & 0xFFFF,
                            failure.why.c_str(), (bind_retry_ms + 999) / 1000);
        told = true;
      }
      stop_event.wait(static_cast<unsigned>(bind_retry_ms));
      if (stop_requested) return;
    } catch (const SetupFailure& failure) {
      // The socket that was made is not left open for the rest of the process.
      listener.close();
      std::fprintf(stderr, "%s\n", failure.what());
      return;
    }
  }

  // The pool: copies of one unstarted prototype, all pointed at this server before any
  // starts. The vector is not resized after this, so each thread keeps its address.
  HTTP_Thread prototype;
  std::vector<HTTP_Thread> connection_threads(connection_thread_count, prototype);
  for (HTTP_Thread& thread : connection_threads) thread.server = this;
  for (HTTP_Thread& thread : connection_threads) thread.start();

  // The event wakes the loop at once after stop; the time-out makes it look at the flag
  // again even without the event.
  // Each wake also closes the files held open for requests that have stopped coming.
  while (!stop_requested) {
    stop_event.wait(1000);
    platform::release_idle_files(held_file_idle_ms);
  }

  // Every accept fails from now on, so each connection thread ends once it has finished its
  // current connection. The listener's record stays until all of them have ended: they read
  // it on their way back to accept.
  platform::close_listener(listener.get());
  for (HTTP_Thread& thread : connection_threads) thread.wait();
  connection_threads.clear();
  platform::release_idle_files(0);
  listener = Socket();
  bound_port = 0;
}

void HTTP_Server::stop() {
  stop_requested = true;
  stop_event.set();
}

void HTTP_Thread::run() {
  platform::ConnectionWait wait(server->listener.get());
  for (;;) {
    // The wait gives up each second to look at the stop flag, should the listener's
    // shut-down not have woken it.
    if (!wait.ready(1000)) {
      if (server->stop_requested) return;
      continue;
    }
    // Room for any address family the listener may take.
    alignas(8) unsigned char peer[128];
    platform::socket_length length = sizeof peer;
    Socket connection = server->listener.accept(reinterpret_cast<sockaddr*>(peer), &length);
    if (connection.get() == INVALID_SOCKET) {
      // Normally the listener was closed at shut-down. Any other failure (a client that
      // reset its connection before it was accepted, no free descriptor for a moment) must
      // not take a thread out of the pool for the rest of the station's run.
      if (server->stop_requested) return;
      // Another thread took the connection that woke this one.
      if (platform::ConnectionWait::nothing_to_accept()) continue;
      platform::sleep_ms(50);
      continue;
    }
    serve(*server, connection, platform::address_text(reinterpret_cast<const sockaddr*>(peer), length),
          server->accepted_have_timeouts_);
  }
}

bool answer_request(const HTTP_Server& server, LineReader& reader, const std::string& peer,
                    const HTTP_Status*& status, HTTP_Response& response) {
  HTTP_Request request;
  request.peer = peer;
  // A header block past its bounds is closed without an answer; so is a connection that gave
  // no complete line.
  if (!read_request(reader, request) || request.lines.empty()) return false;
  status = nullptr;
  if (is_form_post(request.lines.front(), server.form_targets)) status = read_form_body(reader, request);
  if (!status) status = process_request(response, request, server);
  apply_error_body(*status, response);
  // No browser may take a page, a file or an error text for another type than it is.
  response.headers.push_back("X-Content-Type-Options: nosniff");
  return true;
}

void serve_connection(const HTTP_Server& server, Socket connection, const std::string& peer) {
  serve(server, connection, peer, false);
}

namespace {

void serve(const HTTP_Server& server, Socket connection, const std::string& peer, bool has_timeouts) {
  const LineReader::Clock::time_point accepted = LineReader::Clock::now();
  const LineReader::Clock::time_point deadline =
      accepted + std::chrono::milliseconds(server.connection_time_limit_ms);
  if (!has_timeouts)
    platform::set_connection_timeouts(connection.get(), server.receive_timeout_ms, server.send_timeout_ms);
  {
    SocketSource source(connection);
    LineReader reader(source, std::min(deadline, accepted + std::chrono::milliseconds(server.receive_timeout_ms)));
    HTTP_Response response;
    const HTTP_Status* status = nullptr;
    if (answer_request(server, reader, peer, status, response)) {
      // A client that takes the answer a little at a time, each piece within the send
      // time-out, must not keep the thread past the connection's limit.
      const SendLimit limit{server.send_timeout_ms, deadline, server.send_timeout_ms};
      const bool sent = send_answer(*status, response, connection, &limit);
      // The rest of an answer that was given up is dropped, not left for the system to
      // deliver at the client's pace after the close.
      if (!sent) platform::reset_on_close(connection.get());
    }
    connection.close();
  }
}

}  // namespace

}  // namespace httpserver
