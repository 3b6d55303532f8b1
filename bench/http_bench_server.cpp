// The HTTP server for the web benchmark: serves DOCUMENT_ROOT on a port chosen by the system,
// and a page of 1 KiB from a registered handler at "/page". Prints the port on a line of its
// own, then serves until its standard input closes.
//
// usage: velvaronix_http_bench_server DOCUMENT_ROOT
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/net.h"
#include "platform/thread.h"
#include "webserver/http_server.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

const httpserver::HTTP_Status* page(void*, const char* target, const httpserver::HTTP_Request&,
                                    httpserver::HTTP_Response& response) {
  if (std::strcmp(target, "/page") != 0) return nullptr;
  httpserver::add_content_type(response, "text/html");
  response.body = "<!DOCTYPE html>\n<title>page</title>\n<p>";
  response.body.append(1024 - response.body.size() - 5, 'x');
  response.body += "</p>\n";
  return httpserver::find_status(200);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DOCUMENT_ROOT\n", argv[0]);
    return 2;
  }
  platform::start_network();
  httpserver::HTTP_Server server;
  server.port = 0;
  server.document_root = argv[1];
  server.handlers.push_back({&page, nullptr});
  server.start();
  for (int waited = 0; server.bound_port == 0; ++waited) {
    if (waited == 5000) return 1;
    platform::sleep_ms(1);
  }
  std::printf("%d\n", server.bound_port.load());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  server.stop();
  server.wait();
  return 0;
}
