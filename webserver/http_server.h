// httpserver::HTTP_Server: the station's HTTP server and the thread that runs it, which
// accepts every connection and reads its request; and httpserver::HTTP_Thread, one of the ten
// connection threads that answer the requests read whole, one request per connection.
//
// The owner sets port, listen_address, document_root, handlers (and, if it wants others,
// the time-outs and bounds) before start; nothing changes after. Then stop (from any thread)
// and wait; wait returns once every connection thread has finished the requests read before
// the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"
#include "net/socket.h"
#include "webserver/request.h"
#include "webserver/thread.h"

namespace httpserver {

struct HTTP_Response;
struct HTTP_Status;

// A request read whole, on its way to the connection thread that answers it.
struct ReadRequest {
  Socket connection;
  HTTP_Request request;
  // The status that refused a form POST's body (RequestReader::refusal), or null.
  const HTTP_Status* refusal = nullptr;
  // When the connection was accepted: its time limit counts from there.
  std::chrono::steady_clock::time_point accepted;
};

// A request handler: a callback and its context. The callback gets the context, the request
// target (as the request line holds it), the request and the response to fill; it gives a
// status entry, or null to decline the request, leaving the response untouched. Handlers are
// called from several connection threads at once; a handler that changes shared state takes
// care of that itself.
struct HTTP_Handler {
  const HTTP_Status* (*callback)(void* context, const char* target, const HTTP_Request& request,
                                 HTTP_Response& response) = nullptr;
  void* context = nullptr;
};

class HTTP_Server : public Thread {
 public:
  // Port 8080, no document root, no handlers, the eight content types (the seven of the
  // panel's files, and "js" for the status page's script, which nosniff makes browsers
  // run only as JavaScript).
  HTTP_Server();
  // Releases the listener's record without closing its socket. It neither stops nor waits
  // for the thread: the owner calls stop and wait first.
  ~HTTP_Server() override = default;

  // Opens the listening socket and starts the connection threads; then, until stop, accepts
  // each connection and reads its request without waiting on any one client (one wait for
  // the listener and every connection being read), and hands each request read whole to the
  // connection threads. At stop it closes the listener, ends the reading of every request as
  // its time-out would (those with a line are answered with what came, the rest closed), and
  // joins the connection threads once they have answered every request read. A failure to
  // set up the listener is logged ("socket() failed", "setsockopt() failed", "listen()
  // failed", each with the system's words, or "listen address ..." with the reason an
  // address was refused) and ends the thread; the rest of the program goes on. A port that
  // another program holds is logged once ("bind() failed: " and the reason) and tried again
  // every bind_retry_ms.
  void run() override;
  // Records the stop request and wakes the server thread. Any thread may call it.
  void stop() override;

  // The content type of extension (compared exactly), or "" when there is none.
  std::string content_type_for(const std::string& extension) const;

  // The TCP port; its low 16 bits are used, 0 lets the system choose.
  int port = 8080;
  // The one address to listen on, as numeric IPv4 or IPv6 text (platform::make_listen_address
  // tells which this system takes); empty: every IPv4 interface.
  std::string listen_address;
  std::string document_root;
  // The listening socket: null until run creates it, null again after run.
  Socket listener;
  platform::AutoResetEvent stop_event;
  std::vector<HTTP_Handler> handlers;
  // Targets (exact paths, no query) that also take a POST with an urlencoded form body of at
  // most max_form_bytes; every other POST is 405 like any method but GET.
  std::vector<std::string> form_targets;
  std::map<std::string, std::string> content_types;

  // Each accepted connection's time-outs. Its request (the header block, and the body of a
  // form POST) must have come within receive_timeout_ms of the accept; then the reading ends
  // with what came, as when the client closes. No connection thread waits for it meanwhile.
  // A send that finds no room for send_timeout_ms fails and the connection is reset (the
  // rest of the answer is dropped).
  int receive_timeout_ms = 10000;
  // How long run waits before it tries again to bind a port that was taken.
  int bind_retry_ms = 5000;
  int send_timeout_ms = 10000;
  // The whole connection's time, from the accept: no receive begins after it, no send waits
  // past it, and once it has come the rest of the answer is dropped and the connection
  // reset, however the client paces its reading. (The reading of a request ends within
  // receive_timeout_ms anyway, well inside the default.)
  int connection_time_limit_ms = 60000;
  // The requests being read at once from one client address (its text, as in
  // HTTP_Request::peer): a further connection from it is reset at once, so that no one
  // client can take the room of all the others.
  int max_unfinished_per_peer = 8;
  // The requests being read at once from all clients: while there are as many, no further
  // connection is accepted (they wait in the listener's backlog), so that the held
  // connections cannot run the process out of descriptors.
  int max_unfinished = 4096;

  // The port the listener is bound to once it listens (the system's choice for port 0);
  // 0 before that and after a failure to set up.
  std::atomic<int> bound_port{0};

  // Requests read whole wait for a free connection thread in the server's queue. The
  // listener's backlog is the system's largest (platform::max_listen_backlog), so that a
  // burst of clients waits its turn to be accepted instead of overflowing the queue into
  // the clients' SYN retransmits, a second or more each.
  static constexpr int connection_thread_count = 10;

 private:
  friend class HTTP_Thread;
  struct Unfinished;
  class Reading;
  void open_listener();
  // Puts a request read whole in the queue for the connection threads.
  void hand_on(ReadRequest& read);
  // The next request to answer, waiting for one; false once the queue was closed and is
  // empty.
  bool next_request(ReadRequest& read);
  // Called once nothing more will be queued: each connection thread ends once the queue is
  // empty.
  void close_queue();

  // True when the listener hands its time-outs on to every connection it accepts, so that
  // no connection needs them set again.
  bool accepted_have_timeouts_ = false;
  // The server thread's wait for the listener and the connections being read; stop wakes it.
  platform::SocketWait waiting_;
  std::mutex queue_mutex_;
  std::deque<ReadRequest> queue_;  // guarded by queue_mutex_
  // A count for each request in the queue, so that a connection thread sleeps only while
  // there is none, and is woken alone for each one.
  platform::Semaphore queue_count_;
};

// A connection thread: answers the requests that its server has read, one at a time, until
// the server closes its queue.
class HTTP_Thread : public Thread {
 public:
  void run() override;

  // Set by the server thread before start.
  HTTP_Server* server = nullptr;
};

// The answer to a request read whole, as serve_request sends it: the refusal of its form
// body when there is one, otherwise the request-line rules, the handlers and the file server;
// then the error body and "X-Content-Type-Options: nosniff". Gives the status.
const HTTP_Status* answer_request(const HTTP_Server& server, const HTTP_Request& request,
                                  const HTTP_Status* refusal, HTTP_Response& response);

// What a connection thread does with a request read whole: makes its connection blocking with
// the server's time-outs, answers it and closes the connection, sending no longer than the
// server's connection_time_limit_ms from read.accepted; an answer given up is dropped with a
// reset.
void serve_request(const HTTP_Server& server, ReadRequest& read);

// process_request: the request-line rules, then each handler in order (the first that gives
// a status answers), then the directory rule (a target ending in "/" is redirected to its
// "index.html" when that exists, 403 otherwise), then the file server. The request holds at
// least one line.
const HTTP_Status* process_request(HTTP_Response& response, const HTTP_Request& request,
                                   const HTTP_Server& server);

// The file server: the file named by target (its leading "/" dropped) under document_root,
// with the content type of extension ("application/octet-stream" for an unknown or empty
// one). 200 with the file's bytes; 404 when it is missing, is not a regular file, resolves
// outside document_root (a link leading out of it), cannot be opened or names a device; 500
// with an empty body when fewer bytes could be read than its size.
const HTTP_Status* serve_file(const HTTP_Server& server, const std::string& target,
                              const std::string& extension, HTTP_Response& response);

}  // namespace httpserver
