#include "webserver/http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <list>
#include <stdexcept>
#include <unordered_map>

#include "log/event_log.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/static_files.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace httpserver {

namespace {

// A failure to set up the listener; run logs its message.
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

using Clock = std::chrono::steady_clock;

// serve_request, told whether the connection already has the server's time-outs (from the
// listener).
void serve(const HTTP_Server& server, ReadRequest& read, bool has_timeouts);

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
  if (!listener.create(address.family)) throw SetupFailure("socket() failed: " + platform::last_socket_error());
  const int reuse = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                 sizeof reuse) == SOCKET_ERROR ||
      !platform::prepare_listener(listener.get(), address.family))
    throw SetupFailure("setsockopt() failed: " + platform::last_socket_error());
  if (bind(listener.get(), address.get(), address.length) < 0) throw BindFailure(platform::last_socket_error());
  // A request that comes with its connection is read by one receive right after the accept.
  platform::accept_once_data_arrives(listener.get());
  // The server thread accepts only when the wait says a connection is there, but one that
  // is reset meanwhile must not leave it blocked in accept.
  if (!platform::make_non_blocking(listener.get()))
    throw SetupFailure("setsockopt() failed: " + platform::last_socket_error());
  // The wait for the listener and the connections needs descriptors of its own (Linux).
  if (!waiting_.usable()) throw SetupFailure("socket() failed: no descriptors for the wait");
  // Before listen, so that no connection is ever accepted without them.
  accepted_have_timeouts_ =
      platform::pass_timeouts_to_accepted(listener.get(), receive_timeout_ms, send_timeout_ms);
  if (listen(listener.get(), platform::max_listen_backlog()) == SOCKET_ERROR)
    throw SetupFailure("listen() failed: " + platform::last_socket_error());
  bound_port = platform::local_port(listener.get());
}

// A connection whose request is being read.
struct HTTP_Server::Unfinished {
  explicit Unfinished(const std::vector<std::string>& form_targets) : reader(form_targets) {}

  Socket connection;
  RequestReader reader;  // its request().peer is the client's address
  Clock::time_point accepted;
  Clock::time_point deadline;  // when the reading ends with what came
  // Watched by the wait and counted for its address: it did not come whole with its first
  // receive.
  bool waiting = false;
  std::list<Unfinished>::iterator place;  // in Reading::unfinished_
};

// The server thread's work from the start of the pool to the stop: accepts every connection
// and reads its request as its bytes come, through one wait for the listener and every
// connection being read, with a deadline for each request and the bounds per client address
// and in all; hands each request read whole to the connection threads.
class HTTP_Server::Reading {
 public:
  explicit Reading(HTTP_Server& server)
      : server_(server),
        time_for_request_(std::min(server.receive_timeout_ms, server.connection_time_limit_ms)) {}

  void run() {
    listen();
    auto next_release = platform::steady_now() + std::chrono::milliseconds(1000);
    void* ready[64];
    while (!server_.stop_requested) {
      // The wait ends for the first deadline of a request, for the listener's pause, and
      // once a second to close the files held open for requests that have stopped coming.
      Clock::time_point until = next_release;
      if (!unfinished_.empty()) until = std::min(until, unfinished_.front().deadline);
      if (paused_) until = std::min(until, resume_);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - platform::steady_now()).count();
      const int count = server_.waiting_.wait(static_cast<int>(std::max<long long>(left, 0)), ready, 64);
      if (server_.stop_requested) break;
      for (int i = 0; i < count; ++i) {
        if (ready[i] == &server_.listener)
          accept_waiting();
        else
          read(*static_cast<Unfinished*>(ready[i]));
      }
      const Clock::time_point now = platform::steady_now();
      while (!unfinished_.empty() && unfinished_.front().deadline <= now) {
        Unfinished& late = unfinished_.front();
        finish(late, late.reader.end());
      }
      if (paused_ && now >= resume_) {
        paused_ = false;
        listen();
      }
      if (now >= next_release) {
        platform::release_idle_files(held_file_idle_ms);
        next_release = now + std::chrono::milliseconds(1000);
      }
    }
    // Nothing is accepted any more; each request being read ends with what came.
    stop_listening();
    closed_ = true;
    platform::close_listener(server_.listener.get());
    while (!unfinished_.empty()) {
      Unfinished& left_over = unfinished_.front();
      finish(left_over, left_over.reader.end());
    }
  }

 private:
  // Watches the listener, unless it is closed, paused, or as many requests as the server
  // takes are being read.
  void listen() {
    if (listening_ || paused_ || closed_ || unfinished_.size() >= static_cast<std::size_t>(server_.max_unfinished))
      return;
    listening_ = server_.waiting_.watch(server_.listener.get(), &server_.listener);
  }

  void stop_listening() {
    if (listening_) server_.waiting_.forget(server_.listener.get());
    listening_ = false;
  }

  // Accepts the connections waiting, a few at a time so that the requests being read are not
  // kept waiting by a flood of new ones.
  void accept_waiting() {
    for (int accepted = 0; accepted < 64; ++accepted) {
      if (unfinished_.size() >= static_cast<std::size_t>(server_.max_unfinished)) {
        stop_listening();
        return;
      }
      // Room for any address family the listener may take.
      alignas(8) unsigned char peer[128];
      platform::socket_length length = sizeof peer;
      Socket connection = server_.listener.accept(reinterpret_cast<sockaddr*>(peer), &length);
      if (connection.get() == INVALID_SOCKET) {
        if (platform::accept_found_none()) return;
        // A client that reset its connection before it was accepted, or no free descriptor
        // for a moment: the listener is looked at again a little later, not at once.
        stop_listening();
        paused_ = true;
        resume_ = platform::steady_now() + std::chrono::milliseconds(50);
        return;
      }
      std::string address = platform::address_text(reinterpret_cast<const sockaddr*>(peer), length);
      const auto counted = per_peer_.find(address);
      if (counted != per_peer_.end() && counted->second >= server_.max_unfinished_per_peer) {
        platform::reset_on_close(connection.get());
        connection.close();
        continue;
      }
      Unfinished& fresh = unfinished_.emplace_back(server_.form_targets);
      fresh.place = std::prev(unfinished_.end());
      fresh.connection = connection;
      connection = Socket();
      fresh.reader.request().peer = std::move(address);
      fresh.accepted = platform::steady_now();
      fresh.deadline = fresh.accepted + std::chrono::milliseconds(time_for_request_);
      // Most requests come with their connection: those are read whole here and never
      // watched.
      read(fresh);
    }
  }

  // Receives what has come on the connection; once its request is read whole or refused, or
  // the client closed, it is finished; otherwise it is watched for more.
  void read(Unfinished& connection) {
    for (;;) {
      RequestReader& reader = connection.reader;
      const long got = platform::receive_now(connection.connection.get(), reader.room(), reader.room_size());
      RequestReader::Progress progress;
      if (got > 0) {
        progress = reader.received(static_cast<std::size_t>(got));
        if (progress == RequestReader::Progress::more) continue;
      } else if (got == platform::receive_nothing) {
        if (!connection.waiting) wait_for_more(connection);
        return;
      } else {
        progress = reader.end();
      }
      finish(connection, progress);
      return;
    }
  }

  void wait_for_more(Unfinished& connection) {
    if (!server_.waiting_.watch(connection.connection.get(), &connection)) {
      finish(connection, connection.reader.end());
      return;
    }
    connection.waiting = true;
    ++per_peer_[connection.reader.request().peer];
  }

  // Hands a complete request on to the connection threads, or closes a refused one.
  void finish(Unfinished& connection, RequestReader::Progress progress) {
    if (connection.waiting) {
      server_.waiting_.forget(connection.connection.get());
      const auto counted = per_peer_.find(connection.reader.request().peer);
      if (counted != per_peer_.end() && --counted->second <= 0) per_peer_.erase(counted);
    }
    if (progress == RequestReader::Progress::complete) {
      ReadRequest read;
      read.connection = connection.connection;
      read.request = std::move(connection.reader.request());
      read.refusal = connection.reader.refusal();
      read.accepted = connection.accepted;
      connection.connection = Socket();
      server_.hand_on(read);
    } else {
      connection.connection.close();
    }
    unfinished_.erase(connection.place);
    listen();
  }

  HTTP_Server& server_;
  const int time_for_request_;
  // In the order of their accept, which is the order of their deadlines.
  std::list<Unfinished> unfinished_;
  // The requests being read from each client address that has any.
  std::unordered_map<std::string, int> per_peer_;
  bool listening_ = false;
  bool paused_ = false;
  bool closed_ = false;  // the listener, at the stop: its number may already be another's
  Clock::time_point resume_;
};

void HTTP_Server::run() {
  // A port that cannot be bound is tried again every bind_retry_ms until it can, so that the
  // panel comes up by itself once the port is free; the first failure is told, and the end
  // of it, in one log line with the reason. Any other set-up failure is logged and ends the
  // thread.
  for (bool told = false;;) {
    try {
      open_listener();
      if (told) eventlog::log_event("web port %d bound", port & 0xFFFF);
      break;
    } catch (const BindFailure& failure) {
      listener.close();
      if (!told) {
        eventlog::log_event("%s: %s; web port %d not bound, trying again every %d s", failure.what(),
                            failure.why.c_str(), port & 0xFFFF, (bind_retry_ms + 999) / 1000);
        told = true;
      }
      stop_event.wait(static_cast<unsigned>(bind_retry_ms));
      if (stop_requested) return;
    } catch (const SetupFailure& failure) {
      // The socket that was made is not left open for the rest of the process.
      listener.close();
      eventlog::log_event("%s", failure.what());
      return;
    }
  }

  // The pool: copies of one unstarted prototype, all pointed at this server before any
  // starts. The vector is not resized after this, so each thread keeps its address.
  HTTP_Thread prototype;
  std::vector<HTTP_Thread> connection_threads(connection_thread_count, prototype);
  for (HTTP_Thread& thread : connection_threads) thread.server = this;
  for (HTTP_Thread& thread : connection_threads) thread.start();

  Reading(*this).run();

  // Every request read is in the queue: the connection threads answer them and end.
  close_queue();
  for (HTTP_Thread& thread : connection_threads) thread.wait();
  connection_threads.clear();
  platform::release_idle_files(0);
  listener = Socket();
  bound_port = 0;
}

void HTTP_Server::stop() {
  stop_requested = true;
  stop_event.set();
  waiting_.wake();
}

void HTTP_Server::hand_on(ReadRequest& read) {
  {
    // The one handle of the connection goes into the queue: read's copy is released here,
    // under the lock, so the connection thread that takes it is its only holder.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(read));
    read = ReadRequest();
  }
  queue_count_.release();
}

bool HTTP_Server::next_request(ReadRequest& read) {
  // One count for each request queued, and one for each thread once the queue is closed.
  queue_count_.acquire();
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (queue_.empty()) return false;
  read = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void HTTP_Server::close_queue() { queue_count_.release(connection_thread_count); }

void HTTP_Thread::run() {
  ReadRequest read;
  while (server->next_request(read)) {
    serve(*server, read, server->accepted_have_timeouts_);
    // The closed connection's handle goes here, on this thread.
    read = ReadRequest();
  }
}

const HTTP_Status* answer_request(const HTTP_Server& server, const HTTP_Request& request,
                                  const HTTP_Status* refusal, HTTP_Response& response) {
  const HTTP_Status* status = refusal ? refusal : process_request(response, request, server);
  apply_error_body(*status, response);
  // No browser may take a page, a file or an error text for another type than it is.
  response.headers.push_back("X-Content-Type-Options: nosniff");
  return status;
}

void serve_request(const HTTP_Server& server, ReadRequest& read) { serve(server, read, false); }

namespace {

void serve(const HTTP_Server& server, ReadRequest& read, bool has_timeouts) {
  Socket& connection = read.connection;
  const Clock::time_point deadline = read.accepted + std::chrono::milliseconds(server.connection_time_limit_ms);
  platform::make_accepted_blocking(connection.get());
  if (!has_timeouts)
    platform::set_connection_timeouts(connection.get(), server.receive_timeout_ms, server.send_timeout_ms);
  HTTP_Response response;
  const HTTP_Status* status = answer_request(server, read.request, read.refusal, response);
  // A client that takes the answer a little at a time, each piece within the send time-out,
  // must not keep the thread past the connection's limit.
  const SendLimit limit{server.send_timeout_ms, deadline, server.send_timeout_ms};
  const bool sent = send_answer(*status, response, connection, &limit);
  // The rest of an answer that was given up is dropped, not left for the system to deliver
  // at the client's pace after the close.
  if (!sent) platform::reset_on_close(connection.get());
  connection.close();
}

}  // namespace

}  // namespace httpserver
