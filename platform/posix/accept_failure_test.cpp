// A connection thread outlives a failed accept: with no free descriptor the pending
// connection cannot be accepted for a while, and it is served once there is one again.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/test_support.h"
#include "platform/thread.h"
#include "tests/http_client.h"
#include "webserver/http_server.h"
#include "webserver/response.h"

namespace {

const httpserver::HTTP_Status* hello(void*, const char*, const httpserver::HTTP_Request&,
                                     httpserver::HTTP_Response& response) {
  response.body = "hello";
  return httpserver::find_status(200);
}

TEST(HttpServerOnLinux, AFailedAcceptDoesNotEndTheConnectionThreads) {
  httpserver::HTTP_Server server;
  server.port = 0;
  server.handlers.push_back({&hello, nullptr});
  server.start();
  for (int waited = 0; server.bound_port == 0 && waited < 5000; ++waited) platform::sleep_ms(1);
  ASSERT_NE(server.bound_port, 0);
  const auto port = static_cast<std::uint16_t>(server.bound_port);
  // One request served before the block: UBSan checks a virtual call's object once per type
  // and needs a descriptor for that first check, which it would not get inside the block.
  ASSERT_EQ(test_http::fetch(port, "GET / HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n\r\nhello");

  // The client's socket is made first and connected only once no descriptor is left, so no
  // connection thread can have taken the connection (and be reading it) before the block.
  SOCKET client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(client, INVALID_SOCKET);
  platform::set_connection_timeouts(client, 10000, 10000);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  {
    // Every connection thread wakes for the pending connection and fails to accept it.
    platform::testing::SocketCreationBlocked no_descriptors;
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(test_http::send_text(client, "GET / HTTP/1.1\r\n\r\n"));
    platform::sleep_ms(300);
  }
  EXPECT_EQ(test_http::receive_all(client), "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n\r\nhello");
  closesocket(client);
  EXPECT_EQ(test_http::fetch(port, "GET / HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n\r\nhello");

  server.stop();
  server.wait();
  server.close();
}

}  // namespace
