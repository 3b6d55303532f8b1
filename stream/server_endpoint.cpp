#include "stream/server_endpoint.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned BIT_RATE = 128;
constexpr std::size_t ANSWER_SIZE = 1000;
// One send call takes at most this much, so the count fits the int of Winsock's send.
constexpr std::size_t MOST_PER_SEND = 1 << 30;

long send_some(SOCKET socket, const char* bytes, std::size_t count) {
  return static_cast<long>(::send(socket, bytes, static_cast<int>(std::min(count, MOST_PER_SEND)), 0));
}

// One send, as the protocol's lines go out. True when every byte went.
bool send_whole(SOCKET socket, const std::string& text) {
  return send_some(socket, text.data(), text.size()) == static_cast<long>(text.size());
}

// The host's first IPv4 address with the given port. False when it does not resolve.
bool resolve(const std::string& host, std::uint16_t port, sockaddr_in& address) {
  hostent* entry = gethostbyname(host.c_str());
  if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list || !entry->h_addr_list[0])
    return false;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
  return true;
}

bool connect_to(const Socket& socket, const std::string& host, std::uint16_t port) {
  sockaddr_in address;
  if (!resolve(host, port, address)) return false;
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Every byte other than an ASCII letter, digit, "-", ".", "_" and "~" as "%" and two
// upper-case hexadecimal digits.
std::string percent_encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    }
  }
  return out;
}

// The server's answer to the password: at least 4 bytes, "OK2", then CR or LF.
bool accepted(const char* answer, long length) {
  return length >= 4 && answer[0] == 'O' && answer[1] == 'K' && answer[2] == '2' &&
         (answer[3] == '\r' || answer[3] == '\n');
}

}  // namespace

std::uint16_t source_port(std::uint32_t base_port) { return static_cast<std::uint16_t>(base_port + 1); }

bool ServerEndpoint::login() {
  if (port == 0) return false;
  if (!socket.create()) {
    std::fputs("socket() failed\n", stderr);
    return false;
  }
  if (!connect_to(socket, host, source_port(port))) {
    std::fputs("connect() failed\n", stderr);
    socket.close();
    return false;
  }
  // The texts are composed at their full length, so a long password cannot overrun
  // anything; it goes out whole.
  if (!send_whole(socket.get(), password + "\n")) return false;

  char answer[ANSWER_SIZE];
  long received = static_cast<long>(::recv(socket.get(), answer, sizeof answer, 0));
  if (!accepted(answer, received)) return false;

  char headers[200];
  std::snprintf(headers, sizeof headers,
                "icy-name:Unnamed Server\nicy-genre:\nicy-url:\nicy-aim:\nicy-irc:\nicy-br:%u\n"
                "content-type:audio/mpeg\n\n",
                BIT_RATE);
  if (!send_whole(socket.get(), headers)) return false;

  update_song();
  return true;
}

bool ServerEndpoint::update_song() {
  Socket request_socket;
  if (!request_socket.create()) {
    std::fputs("socket() failed\n", stderr);
    request_socket.close();
    return false;
  }
  if (!connect_to(request_socket, host, static_cast<std::uint16_t>(port))) {
    std::fputs("connect() failed\n", stderr);
    request_socket.close();
    return false;
  }
  std::string request = "GET /admin.cgi?pass=" + percent_encode(password) +
                        "&mode=updinfo&song=Unnamed%20Song&url= HTTP/1.0\r\n"
                        "User-Agent: Kestrune(Mozilla Compatible)\r\n"
                        "\r\n";
  bool sent = send_whole(request_socket.get(), request);
  request_socket.close();
  return sent;
}

void ServerEndpoint::send_audio(const unsigned char* bytes, std::size_t count) {
  if (socket.is_null() || socket.get() == INVALID_SOCKET || count == 0) return;
  const char* data = reinterpret_cast<const char*>(bytes);
  std::size_t sent = 0;
  while (sent < count) {
    long result = send_some(socket.get(), data + sent, count - sent);
    if (result < 1) return;
    sent += static_cast<std::size_t>(result);
  }
}
