// Request reading from raw bytes: each input is read from memory through the server's own
// reader, in one piece and again a byte at a time (both must give the same request), and
// answered as answer_request answers a connection. The server has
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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "panel/query.h"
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
  }

  // The bytes that would go back to the client for the input.
  std::string exchange(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RequestReader whole(server.form_targets);
    const RequestReader::Progress progress = read(whole, bytes, bytes.size());
    RequestReader bytewise(server.form_targets);
    FUZZ_CHECK(read(bytewise, bytes, 1) == progress);
    if (progress != RequestReader::Progress::complete) return std::string();
    FUZZ_CHECK(bytewise.request().lines == whole.request().lines);
    FUZZ_CHECK(bytewise.request().form == whole.request().form);
    FUZZ_CHECK(bytewise.refusal() == whole.refusal());
    whole.request().peer = "127.0.0.1";
    HTTP_Response response;
    const HTTP_Status* status = answer_request(server, whole.request(), whole.refusal(), response);
    return head_text(*status, response) + response.body;
  }

  // Reads bytes into reader at most piece bytes a receive, as they would come from a client
  // that then closes its connection.
  static RequestReader::Progress read(RequestReader& reader, std::string_view bytes, std::size_t piece) {
    while (!bytes.empty() && reader.progress() == RequestReader::Progress::more) {
      const std::size_t count = std::min({piece, bytes.size(), reader.room_size()});
      std::memcpy(reader.room(), bytes.data(), count);
      bytes.remove_prefix(count);
      reader.received(count);
    }
    return reader.end();
  }

  HTTP_Server server;

 private:
  TempHome home_;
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
  check_answer(fixture.exchange(data, size));
  return 0;
}
