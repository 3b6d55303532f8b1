#include "webserver/http_server.h"

namespace httpserver {

void HTTP_Server::run() {
  while (!stop_requested) stop_event.wait(1000);
}

void HTTP_Server::stop() {
  stop_requested = true;
  stop_event.set();
}

}  // namespace httpserver
