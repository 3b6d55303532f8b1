// Request reading from raw bytes: each input arrives on a local connection, and
// serve_connection reads, answers and closes it as a connection thread does. The server has
// a handler of its own in the panel's place, which answers the "/velvaronix" paths with a
// page built from the query (or a redirect for a change), and takes the POST of a form there,
// so that every other target goes
// on to the directory rule and the file server, over a temporary document root that holds
// files, a directory with an index and one without, and a FIFO that must never be opened.
//
// The answer, when the connection gave one, must be a status line of the status table
// followed by a header block that ends in a blank line.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "panel/query.h"
#include "platform/net.h"
#include "tests/temp_home.h"
#include "text/escape_html.h"
#include "webserver/http_server.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

using namespace httpserver;

const HTTP_Status* panel_page(void*, const char* target, const HTTP_Request& request,
                              HTTP_Response& response) {
  const std::string_view path(target);
  const std::string_view control = "/velvaronix";
  if (path.substr(0, control.size()) != control) return nullptr;
  const std::string_view rest = path.substr(control.size());
  if (!rest.empty() && rest[0] != '?') return nullptr;
  QueryParameters query;
  parse_query(rest.empty() ? rest : rest.substr(1), query);
  if (get_parameter(query, "mode") == "tune" || find_parameter(query, "submit"))
    return redirect(response, "/velvaronix");
  std::string page = "<!DOCTYPE html>\n<html><body><p>" + std::to_string(request.lines.size()) + " lines</p>";
  for (const QueryParameter& pair : query)
    page += "<p>" + escape_html(pair.name) + " = " + escape_html(pair.value) + "</p>";
  page += "</body></html>\n";
  add_content_type(response, "text/html; charset=utf-8");
  response.body = page;
  return find_status(200);
}

class Fixture {
 public:
  Fixture() : home_(false) {
    const std::filesystem::path root = std::filesystem::path(home_.dir()) / "www";
    std::filesystem::create_directories(root / "with-index");
    std::filesystem::create_directories(root / "without-index");
    std::ofstream(root / "index.html", std::ios::binary) << "<p>home</p>";
    std::ofstream(root / "velvaronix.css", std::ios::binary) << "body { margin: 0; }";
    std::ofstream(root / "with-index" / "index.html", std::ios::binary) << "<p>inner</p>";
    std::ofstream(root / "logo.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0", 10);
    std::ofstream(root / "notes", std::ios::binary) << "no extension";
    mkfifo((root / "pipe.txt").c_str(), 0600);
    server.document_root = root.string();
    server.handlers.push_back({panel_page, nullptr});
    server.form_targets = {"/velvaronix"};

    // The connections are Unix-domain ones: to the code under test a stream like TCP's, but
    // without the TIME_WAIT entries that thousands of loopback connections a second would
    // pile up until no port is left. The listener's record gets the listening socket in
    // place of the TCP socket that create made.
    FUZZ_CHECK(listener_.create());
    const int unix_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    FUZZ_CHECK(unix_listener >= 0);
    address_.sun_family = AF_UNIX;
    const std::string path = home_.dir() + "/listener";
    FUZZ_CHECK(path.size() < sizeof address_.sun_path);
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    FUZZ_CHECK(bind(unix_listener, reinterpret_cast<sockaddr*>(&address_), sizeof address_) == 0);
    FUZZ_CHECK(listen(unix_listener, 16) == 0);
    FUZZ_CHECK(dup2(unix_listener, listener_.get()) == listener_.get());
    ::close(unix_listener);
  }
  ~Fixture() { listener_.close(); }

  // Sends the bytes (as many as the connection takes without waiting) and shuts the sending
  // side, has the server serve the connection, and gives what came back; ok is false when
  // the connection was reset, so that the answer may be incomplete.
  std::string exchange(const std::uint8_t* data, std::size_t size, bool& ok) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    FUZZ_CHECK(client >= 0);
    FUZZ_CHECK(connect(client, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0);
    const int flags = fcntl(client, F_GETFL);
    fcntl(client, F_SETFL, flags | O_NONBLOCK);
    for (std::size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(client, SHUT_WR);
    fcntl(client, F_SETFL, flags);

    Socket connection = listener_.accept(nullptr, nullptr);
    FUZZ_CHECK(connection.get() != INVALID_SOCKET);
    serve_connection(server, connection);

    // The server has sent everything and closed its end, so these receives never wait; a
    // connection left open would hang here and show as a time-out.
    std::string answer;
    ok = true;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;  // reset: the server closed with part of the request unread
        break;
      }
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(client);
    return answer;
  }

  HTTP_Server server;

 private:
  TempHome home_;
  Socket listener_;
  sockaddr_un address_{};
};

void check_answer(const std::string& answer) {
  if (answer.empty()) return;  // closed without an answer
  FUZZ_CHECK(answer.compare(0, 9, "HTTP/1.1 ") == 0);
  FUZZ_CHECK(answer.size() >= 13 && answer[12] == ' ');
  const int code = std::stoi(answer.substr(9, 3));
  const HTTP_Status* status = find_status(code);
  FUZZ_CHECK(status != nullptr);
  const std::size_t line_end = answer.find("\r\n");
  FUZZ_CHECK(line_end != std::string::npos);
  FUZZ_CHECK(answer.substr(13, line_end - 13) == status->reason);
  const std::size_t head_end = answer.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos);
  // Every header line is "Name: value", with no bare CR or LF inside it.
  for (std::size_t at = line_end + 2; at < head_end + 2;) {
    const std::size_t end = answer.find("\r\n", at);
    const std::string line = answer.substr(at, end - at);
    FUZZ_CHECK(line.find(": ") != std::string::npos);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    at = end + 2;
  }
  // The handler gives no error answers: each one has the error body.
  if (code >= 400) FUZZ_CHECK(answer.substr(head_end + 4) == std::to_string(code) + " " + status->reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;  // for the whole run; its document root goes at exit
  bool ok = false;
  const std::string answer = fixture.exchange(data, size, ok);
  if (ok) check_answer(answer);
  return 0;
}
