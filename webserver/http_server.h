// httpserver::HTTP_Server: the station's HTTP server and the thread that runs it; and
// httpserver::HTTP_Thread, one of the ten connection threads that accept on its listening
// socket and serve one request per connection.
//
// The owner sets port, listen_address, document_root, handlers (and, if it wants others,
// the time-outs) before start; nothing changes after. Then stop (from any thread) and wait; wait returns
// once every connection thread has finished its current connection.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "net/socket.h"
#include "webserver/thread.h"

namespace httpserver {

class LineReader;
struct HTTP_Request;
struct HTTP_Response;
struct HTTP_Status;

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

  // Opens the listening socket, starts the connection threads and sleeps until stop; then
  // closes the listener and joins the connection threads. A failure to set up the listener
  // is written to standard error ("socket() failed", "setsockopt() failed", "bind() failed",
  // "listen() failed", or "listen address ..." with the reason an address was refused) and
  // ends the thread; the rest of the program goes on.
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

  // Each accepted connection's time-outs. A recv waits at most receive_timeout_ms, and no
  // recv of a request begins later than receive_timeout_ms after the accept, so a silent
  // client or an unfinished header block holds a connection thread for at most twice that.
  // A send that finds no room for send_timeout_ms fails and the connection is reset (the
  // rest of the answer is dropped).
  int receive_timeout_ms = 10000;
  // How long run waits before it tries again to bind a port that was taken.
  int bind_retry_ms = 5000;
  int send_timeout_ms = 10000;
  // The whole connection's time, from the accept: no receive begins after it, no send waits
  // past it, and once it has come the rest of the answer is dropped and the connection
  // reset, however the client paces its reading. (The reading of a request ends within
  // twice receive_timeout_ms anyway, well inside the default.)
  int connection_time_limit_ms = 60000;

  // The port the listener is bound to once it listens (the system's choice for port 0);
  // 0 before that and after a failure to set up.
  std::atomic<int> bound_port{0};

  // The connections that wait while all ten threads are busy queue in the listener's
  // backlog, which is the system's largest (platform::max_listen_backlog): a burst of
  // clients then waits its turn instead of overflowing the queue into the clients' SYN
  // retransmits, a second or more each.
  static constexpr int connection_thread_count = 10;

 private:
  friend class HTTP_Thread;
  void open_listener();
  // True when the listener hands its time-outs on to every connection it accepts, so that
  // no connection needs them set again.
  bool accepted_have_timeouts_ = false;
};

// A connection thread: accepts on its server's listener and serves one request per
// connection until accepting fails after the server was asked to stop.
class HTTP_Thread : public Thread {
 public:
  void run() override;

  // Set by the server thread before start.
  HTTP_Server* server = nullptr;
};

// The answer to the request that reader gives, as serve_connection sends it: the request
// (and the body of a form POST) read, the request-line rules, the handlers and the file
// server, the error body, "X-Content-Type-Options: nosniff". False when nothing is to be
// answered: no complete line came, or the header block passed its bounds.
bool answer_request(const HTTP_Server& server, LineReader& reader, const std::string& peer,
                    const HTTP_Status*& status, HTTP_Response& response);

// Serves one accepted connection: sets its time-outs, reads the request (and the body of a
// form POST), answers it when it holds a line and stays within the bounds of the header
// block, and closes the connection, all within the server's connection_time_limit_ms from
// the call (made right after the accept).
// peer is the client's address as text (HTTP_Request::peer).
void serve_connection(const HTTP_Server& server, Socket connection, const std::string& peer = std::string());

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
