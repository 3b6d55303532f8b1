// Loopback helpers for the HTTP server's unit tests: a connected pair of TCP sockets, a
// client that sends a request and reads everything until the server closes, and the parts of
// an answer. Header-only; used by the test program alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"
#include "net/socket.h"

namespace test_http {

// A client socket with time-outs, so that a test fails instead of hanging.
inline SOCKET connect_to(std::uint16_t port, int receive_buffer = 0) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  platform::set_connection_timeouts(s, 10000, 10000);
  if (receive_buffer > 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
               sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// A client socket like connect_to's, bound first to the loopback address source ("127.0.0.2"),
// so that the server sees the connection come from there.
inline SOCKET connect_from(const char* source, std::uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  platform::set_connection_timeouts(s, 10000, 10000);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (!platform::parse_ipv4(source, address.sin_addr) ||
      bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// The client end and the accepted end of one loopback connection.
struct ConnectedPair {
  ConnectedPair() {
    Socket listener;
    listener.create();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    platform::socket_length length = sizeof address;
    bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener.get(), 1);
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    client = connect_to(ntohs(address.sin_port));
    server = listener.accept(nullptr, nullptr);
    listener.close();
  }
  ~ConnectedPair() {
    if (client != INVALID_SOCKET) closesocket(client);
    server.close();
  }
  ConnectedPair(const ConnectedPair&) = delete;
  ConnectedPair& operator=(const ConnectedPair&) = delete;

  // Ends the client's sending side: the server reads the end of the connection.
  void finish_sending() { shutdown(client, 1); }

  SOCKET client = INVALID_SOCKET;
  Socket server;
};

inline bool send_text(SOCKET s, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    long sent = static_cast<long>(::send(s, text.data() + done, static_cast<int>(text.size() - done), 0));
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// Everything the peer sends until it closes the connection (or a receive times out).
inline std::string receive_all(SOCKET s) {
  std::string received;
  char chunk[65536];
  for (;;) {
    long got = static_cast<long>(::recv(s, chunk, sizeof chunk, 0));
    if (got <= 0) return received;
    received.append(chunk, static_cast<std::size_t>(got));
  }
}

// Sends request on a new connection to port and gives all that comes back.
inline std::string fetch(std::uint16_t port, const std::string& request) {
  SOCKET s = connect_to(port);
  if (s == INVALID_SOCKET) return "<no connection>";
  send_text(s, request);
  std::string answer = receive_all(s);
  closesocket(s);
  return answer;
}

// An answer taken apart at its first empty line.
struct Answer {
  std::string status_line;
  std::vector<std::string> headers;
  std::string body;
  bool has_head = false;  // a CR LF CR LF was found
};

inline Answer parse(const std::string& raw) {
  Answer answer;
  std::string::size_type end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.has_head = true;
  std::string head = raw.substr(0, end + 2);
  answer.body = raw.substr(end + 4);
  std::string::size_type start = 0;
  for (std::string::size_type eol; (eol = head.find("\r\n", start)) != std::string::npos; start = eol + 2) {
    std::string line = head.substr(start, eol - start);
    if (answer.status_line.empty())
      answer.status_line = line;
    else
      answer.headers.push_back(line);
  }
  return answer;
}

}  // namespace test_http
