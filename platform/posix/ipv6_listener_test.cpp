// The HTTP server on an IPv6 address (Linux; the Windows build listens on IPv4 only).
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>

#include "platform/thread.h"
#include "tests/http_client.h"
#include "webserver/http_server.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

const httpserver::HTTP_Status* echo_peer(void*, const char*, const httpserver::HTTP_Request& request,
                                         httpserver::HTTP_Response& response) {
  response.body = request.peer;
  return httpserver::find_status(200);
}

// A client connection to [::1]:port; INVALID_SOCKET when there is none.
SOCKET connect_ipv6_loopback(std::uint16_t port) {
  SOCKET s = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  platform::set_connection_timeouts(s, 10000, 10000);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Whether this machine has an IPv6 loopback to bind to.
bool has_ipv6_loopback() {
  SOCKET s = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  closesocket(s);
  return bound;
}

// On ::1 the server takes IPv6 connections and names their peer as IPv6 text; IPv4 ones do
// not reach it.
TEST(HttpServerOnLinux, ListensOnAnIpv6Address) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  httpserver::HTTP_Server server;
  server.port = 0;
  server.listen_address = "::1";
  server.handlers.push_back({&echo_peer, nullptr});
  server.start();
  for (int waited = 0; server.bound_port == 0 && waited < 5000; ++waited) platform::sleep_ms(1);
  ASSERT_NE(server.bound_port, 0);
  const auto port = static_cast<std::uint16_t>(server.bound_port);

  SOCKET client = connect_ipv6_loopback(port);
  ASSERT_NE(client, INVALID_SOCKET);
  ASSERT_TRUE(test_http::send_text(client, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(test_http::receive_all(client), "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n\r\n::1");
  closesocket(client);
  SOCKET ipv4 = test_http::connect_to(port);
  EXPECT_EQ(ipv4, INVALID_SOCKET);
  if (ipv4 != INVALID_SOCKET) closesocket(ipv4);

  server.stop();
  server.wait();
  server.close();
}

}  // namespace
