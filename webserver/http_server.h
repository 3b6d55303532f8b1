// httpserver::HTTP_Server: the control panel's HTTP server and the thread that runs it.
// The owner sets port, document_root and handlers before start; nothing changes after.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "webserver/socket.h"
#include "webserver/thread.h"

namespace httpserver {

struct HTTP_Request;
struct HTTP_Response;
struct HTTP_Status;

// A request handler: a callback and its context. The callback gives a status entry, or
// null to decline the request.
struct HTTP_Handler {
  const HTTP_Status* (*callback)(void* context, const char* target, const HTTP_Request& request,
                                 HTTP_Response& response) = nullptr;
  void* context = nullptr;
};

class HTTP_Server : public Thread {
 public:
  HTTP_Server() = default;
  ~HTTP_Server() override = default;

  // Sleeps until stop is called.
  void run() override;
  // Records the stop request and wakes the server thread. Any thread may call it.
  void stop() override;

  int port = 8080;
  std::string document_root;
  Socket listener;
  platform::AutoResetEvent stop_event;
  std::vector<HTTP_Handler> handlers;
  std::map<std::string, std::string> content_types;
};

}  // namespace httpserver
