// process_request, the file server and the error-body rule against a temporary document
// root, and one request served over a loopback connection to see the bytes on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/http_client.h"
#include "tests/temp_home.h"
#include "webserver/http_server.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

using namespace httpserver;
using Lines = std::vector<std::string>;

// Makes the missing parent directories first, since an ofstream creates a file but no directory.
// Binary mode keeps "\r\n" and the other bytes as given, so a difference in an answer does not
// come from the writing.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that a text-mode read or write would change.
const std::string style_bytes = "body { color: red; }\r\nh1 {}\n\r\x1a\x00end";

// A document root holding the named entries of the cases below.
class DocumentRoot {
 public:
  // with_index decides what a request for "/" meets: a redirect when index.html is there, a 403
  // when it is not. The other entries are the same either way.
  explicit DocumentRoot(bool with_index) : home_(false) {
    root_ = std::filesystem::path(home_.dir()) / "www";
    // The extra byte is the terminating null that data() has just past size(). The file therefore
    // ends in a zero byte, which handling the content as a C string would lose.
    write_file(root_ / "style.css", std::string(style_bytes.data(), style_bytes.size() + 1));
    // Extensions are compared exactly, so "PNG" finds no type and the file goes out as
    // application/octet-stream.
    write_file(root_ / "picture.PNG", "png bytes");
    write_file(root_ / "notes", "some notes");
    write_file(root_ / "empty.txt", "");
    // The characters %20 are really in the name: a server that decoded the target would look for
    // "my file.txt" and miss it.
    write_file(root_ / "my%20file.txt", "percent");
    // The dot belongs to the directory: for /a.b/c the extension is taken as "b/c", which has no
    // content type.
    write_file(root_ / "a.b" / "c", "inside a.b");
    write_file(root_ / "sub" / "index.html", "<p>sub</p>");
    write_file(root_ / "page.html", "<p>page</p>");
    if (with_index) write_file(root_ / "index.html", "<p>index</p>");
  }
  std::string dir() const { return root_.string(); }

 private:
  TempHome home_;
  std::filesystem::path root_;
};

// Holds copies, so that the outcome outlives the response, which is local to answer.
struct Answered {
  std::int32_t code = 0;
  Lines headers;
  std::string body;
};

// What the connection thread would send for the request line: process_request, then the
// error-body rule.
Answered answer(const HTTP_Server& server, const std::string& request_line) {
  // No form is set, so the target goes on without an added query.
  HTTP_Request request;
  request.lines = {request_line, "Host: localhost"};
  HTTP_Response response;
  const HTTP_Status* status = process_request(response, request, server);
  // The status pointer is followed unchecked, so a request line given to answer must end in an
  // entry of the status table. The nosniff header is absent from these results because
  // answer_request, which adds it, is not called here.
  apply_error_body(*status, response);
  return {status->code, response.headers, response.body};
}

// with_index goes to DocumentRoot and the target into a GET line; the last three fields are the
// answer as it stands after the error-body rule.
struct TargetCase {
  const char* name;
  bool with_index;
  std::string target;
  std::int32_t code;
  Lines headers;
  std::string body;
};

const Lines plain_text = {"Content-Type: text/plain"};
const Lines octets = {"Content-Type: application/octet-stream"};

// Two rows worked through: "/sub/" ends in a slash, so index.html is added, found and redirected
// to with 303. "/style.css?v=1" gives the extension "css?v=1", so application/octet-stream is set
// first; then no file of that whole name is found, and the error-body rule replaces the header
// with text/plain under the 404.
std::vector<TargetCase> target_cases() {
  return {
      {"RootWithIndex", true, "/", 303, {"Location: /index.html"}, ""},
      {"RootWithoutIndex", false, "/", 403, plain_text, "403 Forbidden"},
      {"SubdirectoryWithIndex", false, "/sub/", 303, {"Location: /sub/index.html"}, ""},
      {"StyleSheetBytesUnchanged", false, "/style.css", 200, {"Content-Type: text/css"},
       std::string(style_bytes.data(), style_bytes.size() + 1)},
      {"Html", false, "/page.html", 200, {"Content-Type: text/html"}, "<p>page</p>"},
      {"ExtensionIsCaseSensitive", false, "/picture.PNG", 200, octets, "png bytes"},
      {"NoExtension", false, "/notes", 200, octets, "some notes"},
      {"Missing", false, "/missing.png", 404, plain_text, "404 Not Found"},
      {"QueryIsPartOfTheName", false, "/style.css?v=1", 404, plain_text, "404 Not Found"},
      {"ExtensionAfterTheLastDotAnywhere", false, "/a.b/c", 200, octets, "inside a.b"},
      {"DirectoryWithoutSlash", false, "/sub", 404, plain_text, "404 Not Found"},
      {"EmptyFile", false, "/empty.txt", 200, plain_text, ""},
      {"PercentEscapesAreNotDecoded", false, "/my%20file.txt", 200, plain_text, "percent"},
      {"IndexOfAMissingDirectory", false, "/nothing/", 403, plain_text, "403 Forbidden"},
  };
}

class Targets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Targets, AreAnsweredFromTheDocumentRoot) {
  const TargetCase& c = GetParam();
  // Built anew for each case, because the cases differ in whether index.html exists.
  DocumentRoot root(c.with_index);
  // No handler is registered, so a target that passes the request-line check goes straight to the
  // file server.
  HTTP_Server server;
  server.document_root = root.dir();
  Answered got = answer(server, "GET " + c.target + " HTTP/1.1");
  EXPECT_EQ(got.code, c.code);
  EXPECT_EQ(got.headers, c.headers);
  EXPECT_EQ(got.body, c.body);
}

// The row's name becomes the end of the test's name. GoogleTest wants it unique and made of
// letters, digits and underscores, so a new row needs such a name.
INSTANTIATE_TEST_SUITE_P(Cases, Targets, ::testing::ValuesIn(target_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A handler that takes every request and records the target it was given.
struct Recorder {
  std::vector<std::string> targets;
  // Static, so that it can be registered as a plain function. The context must be the Recorder
  // registered beside it, since the cast checks nothing.
  static const HTTP_Status* take(void* context, const char* target, const HTTP_Request&,
                                 HTTP_Response& response) {
    // Stores a copy of the text: the pointer comes from a string local to process_request and is
    // dead once that returns.
    static_cast<Recorder*>(context)->targets.push_back(target);
    response.body = "handled";
    return find_status(200);
  }
};

struct LineCase {
  std::string request_line;
  std::int32_t code;        // the answer
  std::string passed_target;  // what the handler got; empty when it was not called
};

// The rows also settle the order and reach of the rules. "POST /../x" gets 405 and not 400, so the
// method is judged before the path; "/velvaronix?x=a..b" gets 400, so ".." is refused in the query
// of a GET too. Words after the protocol are ignored, but a missing protocol is a 400.
TEST(RequestLineRules, RefuseOrPassTheTargetOnUnchanged) {
  const std::vector<LineCase> cases = {
      {"GET / HTTP/1.0", 200, "/"},
      {"GET / HTTP/1.1 extra words", 200, "/"},
      {"GET /", 400, ""},
      {"GET", 400, ""},
      {"get / HTTP/1.1", 405, ""},
      {"GETX / HTTP/1.1", 405, ""},
      {"POST /../x HTTP/1.1", 405, ""},
      {"GET /a/../b HTTP/1.1", 400, ""},
      {"GET //x HTTP/1.1", 400, ""},
      {"GET /.hidden HTTP/1.1", 400, ""},
      {"GET /dir/.x HTTP/1.1", 400, ""},
      {"GET /velvaronix?x=a..b HTTP/1.1", 400, ""},
      {"GET /a\\b HTTP/1.1", 400, ""},
      {"GET * HTTP/1.1", 400, ""},
      {"GET http://host/x HTTP/1.1", 400, ""},
      {"GET x HTTP/1.1", 400, ""},
      {"GET /my%20file.txt HTTP/1.1", 200, "/my%20file.txt"},
      {"GET /velvaronix?mode=tune&band=fm&f=80.70+x HTTP/1.1", 200, "/velvaronix?mode=tune&band=fm&f=80.70+x"},
  };
  for (const LineCase& c : cases) {
    // Fresh for each row, so that a target recorded for an earlier line does not count in a later
    // one.
    Recorder recorder;
    HTTP_Server server;
    server.handlers.push_back({&Recorder::take, &recorder});
    Answered got = answer(server, c.request_line);
    EXPECT_EQ(got.code, c.code) << c.request_line;
    if (c.passed_target.empty()) {
      EXPECT_TRUE(recorder.targets.empty()) << c.request_line;
      // A refusal carries the text body.
      EXPECT_EQ(got.headers, plain_text) << c.request_line;
    } else {
      // Comparing with a list of one also shows that the handler was called exactly once.
      EXPECT_EQ(recorder.targets, Lines{c.passed_target}) << c.request_line;
    }
  }
}

// Handlers that count their calls; each answers with its own status, or declines.
struct Counting {
  // Null makes the handler decline, which sends process_request on to the next one; any other
  // value ends the search as the answer.
  const HTTP_Status* status;
  int calls = 0;
  bool saw_untouched_response = true;
  static const HTTP_Status* call(void* context, const char*, const HTTP_Request&, HTTP_Response& response) {
    auto* self = static_cast<Counting*>(context);
    ++self->calls;
    // process_request hands the same response object to one handler after another, so anything a
    // declining handler wrote would be found here by the next.
    if (!response.headers.empty() || !response.body.empty()) self->saw_untouched_response = false;
    // The header is added only together with an answer, so that a declining handler leaves the
    // response as it got it.
    if (self->status) add_content_type(response, "text/html");
    return self->status;
  }
};

// /style.css exists in the root with a body and the type text/css, so an answer of text/html with
// an empty body shows that the file server was not reached.
TEST(Handlers, FirstThatAnswersWinsAndComesBeforeTheFiles) {
  DocumentRoot root(false);
  Counting declining{nullptr}, first{find_status(200)}, second{find_status(200)};
  HTTP_Server server;
  server.document_root = root.dir();
  // Handlers are asked in this order. The declining one stands first so that the next can check
  // what it left behind; the last must stay at 0 calls, since the loop returns at the first
  // status.
  server.handlers = {{&Counting::call, &declining}, {&Counting::call, &first}, {&Counting::call, &second}};
  Answered got = answer(server, "GET /style.css HTTP/1.1");
  EXPECT_EQ(declining.calls, 1);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
  EXPECT_TRUE(first.saw_untouched_response);
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.headers, Lines{"Content-Type: text/html"});
  // The body stays empty because the error-body rule starts at 400.
  EXPECT_EQ(got.body, "");
}

// Once the loop runs out of handlers, the target is looked up in the root as if none were
// registered.
TEST(Handlers, WhenAllDeclineTheFileServerAnswers) {
  DocumentRoot root(false);
  Counting one{nullptr}, two{nullptr};
  HTTP_Server server;
  server.document_root = root.dir();
  server.handlers = {{&Counting::call, &one}, {&Counting::call, &two}};
  Answered got = answer(server, "GET /notes HTTP/1.1");
  EXPECT_EQ(one.calls + two.calls, 2);
  EXPECT_TRUE(two.saw_untouched_response);
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "some notes");
}

// In the first row both content type lines go, whatever their letter case, X-Kept stays, and one
// text/plain line is added at the end. The 500 already has a body, so it keeps that and its type;
// 303 and 200 lie below 400 and are left alone.
TEST(ErrorBody, OnlyForAnEmptyBodyOf400AndAboveWithOneContentTypeLine) {
  struct Case {
    std::int32_t code;
    Lines headers;
    std::string body;
    Lines want_headers;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {404, {"Content-Type: text/css", "X-Kept: 1", "content-type: text/html"}, "",
       {"X-Kept: 1", "Content-Type: text/plain"}, "404 Not Found"},
      {505, {}, "", {"Content-Type: text/plain"}, "505 HTTP Version not supported"},
      {500, {"Content-Type: text/html"}, "oops", {"Content-Type: text/html"}, "oops"},
      {303, {"Location: /x"}, "", {"Location: /x"}, ""},
      {200, {}, "", {}, ""},
  };
  for (const Case& c : cases) {
    HTTP_Response response{c.headers, c.body};
    // find_status gives null for a code outside the table, so a new row must use a listed code.
    apply_error_body(*find_status(c.code), response);
    EXPECT_EQ(response.headers, c.want_headers) << c.code;
    EXPECT_EQ(response.body, c.want_body) << c.code;
  }
}

// Compares the whole list of codes, so an entry added, dropped or moved fails here.
TEST(StatusTable, ThirtyEightEntriesInOrder) {
  std::vector<std::int32_t> codes;
  for (const HTTP_Status& entry : status_table) codes.push_back(entry.code);
  EXPECT_EQ(codes, (std::vector<std::int32_t>{100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303,
                                              304, 305, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410,
                                              411, 412, 413, 414, 415, 429, 500, 501, 502, 503, 504, 505}));
  // The wording matters to clients: on an error the reason is sent in the status line and, if the
  // body was empty, again as its text.
  EXPECT_STREQ(find_status(303)->reason, "See Other");
  EXPECT_STREQ(find_status(408)->reason, "Request Time-out");
  EXPECT_STREQ(find_status(414)->reason, "Request-URI Too Large");
  EXPECT_STREQ(find_status(429)->reason, "Too Many Requests");
  EXPECT_EQ(find_status(418), nullptr);
  HTTP_Response response;
  // Compares addresses: redirect returns the table's own entry for 303, not a copy of it.
  EXPECT_EQ(redirect(response, "/velvaronix"), find_status(303));
  EXPECT_EQ(response.headers, Lines{"Location: /velvaronix"});
}

TEST(ContentTypes, EightExtensionsComparedExactly) {
  HTTP_Server server;
  // Makes a new entry show up here even when no row below names it. In the rows an empty type
  // means none was found, and serve_file then puts application/octet-stream in its place.
  EXPECT_EQ(server.content_types.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"txt", "text/plain"}, {"html", "text/html"}, {"css", "text/css"},  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"gif", "image/gif"}, {"js", "text/javascript"}, {"PNG", ""},
      {"htm", ""},          {"", ""},               {"css?v=1", ""}};
  for (const auto& [extension, type] : cases) EXPECT_EQ(server.content_type_for(extension), type) << extension;
}

// The bytes on the wire for one connection: its request read as the server thread reads it
// (the client then closing its sending side), answered by the connection thread's routine.
std::string served(const HTTP_Server& server, const std::string& request_bytes) {
  test_http::ConnectedPair pair;
  RequestReader reader(server.form_targets);
  std::string_view bytes = request_bytes;
  // Ends when the bytes run out or as soon as the reader wants no more; bytes after that point are
  // not given to it.
  while (!bytes.empty() && reader.progress() == RequestReader::Progress::more) {
    // Takes no more than the reader has room for, so a long request goes in over several rounds,
    // as it would from a socket.
    const std::size_t count = std::min(bytes.size(), reader.room_size());
    std::memcpy(reader.room(), bytes.data(), count);
    bytes.remove_prefix(count);
    reader.received(count);
  }
  // end stands for the client's close. A refused request can be complete too: its refusal travels
  // in the ReadRequest, and serve_request answers with that status without asking a handler.
  if (reader.end() == RequestReader::Progress::complete) {
    // The connection's time limit is counted from this moment, so the reading above takes nothing
    // from the time for the answer.
    ReadRequest read{pair.server, reader.request(), reader.refusal(), std::chrono::steady_clock::now()};
    serve_request(server, read);
  } else {
    // Closed without a byte, as the server thread does with a request that did not become
    // complete.
    pair.server.close();
  }
  // The answer was sent in full before this reads any of it, on the same thread, so the expected
  // answers must stay small enough for the connection's buffers.
  return test_http::receive_all(pair.client);
}

// No length header is sent, so the close is what ends the body. X-Content-Type-Options comes last
// because answer_request adds it after the rest of the answer is made.
TEST(Wire, StatusLineHeadersBlankLineThenTheBodyUntilClose) {
  DocumentRoot root(true);
  HTTP_Server server;
  server.document_root = root.dir();
  EXPECT_EQ(served(server, "GET /notes HTTP/1.1\r\nHost: a\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Content-Type-Options: nosniff\r\n\r\nsome notes");
  EXPECT_EQ(served(server, "GET / HTTP/1.1\r\n\r\n"), "HTTP/1.1 303 See Other\r\nLocation: /index.html\r\nX-Content-Type-Options: nosniff\r\n\r\n");
  // Lines ended by a bare "\n" are taken as well, and a request of HTTP/1.0 still gets a status
  // line of HTTP/1.1.
  EXPECT_EQ(served(server, "GET /missing HTTP/1.0\n\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n\r\n404 Not Found");
  // No complete line: nothing is sent.
  EXPECT_EQ(served(server, ""), "");
  EXPECT_EQ(served(server, std::string(1100, 'G')), "");
}

TEST(Wire, A200WithAnEmptyBodySendsTheHeadOnly) {
  struct Empty {
    static const HTTP_Status* ok(void*, const char*, const HTTP_Request&, HTTP_Response&) { return find_status(200); }
  };
  HTTP_Server server;
  // The handler uses no context, so null is enough here.
  server.handlers.push_back({&Empty::ok, nullptr});
  const std::string wire = served(server, "GET /anything HTTP/1.1\r\n\r\n");
  EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\n\r\n");
  // find gives 15, the length of "HTTP/1.1 200 OK"; the line end adds 2.
  EXPECT_EQ(wire.find("\r\n") + 2, 17u);  // the status line of a 200 answer
}

// A form POST to a form target reaches the handlers with its body as the target's query;
// every other POST, and a body out of bounds, is refused before any handler sees it.
TEST(Wire, AFormPostReachesTheHandlersAsTheTargetsQuery) {
  struct Echo {
    static const HTTP_Status* target(void*, const char* t, const HTTP_Request& request, HTTP_Response& response) {
      // The added " form" tells a posted form from a GET whose query reads the same.
      response.body = std::string(t) + (request.form ? " form" : "");
      return find_status(200);
    }
  };
  HTTP_Server server;
  server.handlers.push_back({&Echo::target, nullptr});
  // The whole target of a POST has to match an entry: "/form" is taken, while "/form?x=1" and
  // "/other" get 405.
  server.form_targets = {"/form"};
  const std::string urlencoded = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string request;
    std::string answer;  // the status line and the body
  };
  // The largest form body that is taken; the row with one more "a" gets 413.
  const std::string body_4k(4096, 'a');
  // Content-Length rules the body: the first row sends 12 bytes but declares 11, so the handler
  // gets "%2" without the F, while 10 declared over 3 sent is a 400. Two differing lengths are a
  // 400 as well, and Transfer-Encoding gives 411 even beside a length. Refusals show their text
  // twice, from the status line and from the error body.
  const std::vector<Case> cases = {
      {"POST /form HTTP/1.1\r\n" + urlencoded + "Content-Length: 11\r\n\r\nmode=x&a=%2F", "200 OK /form?mode=x&a=%2 form"},
      {"POST /form HTTP/1.1\r\nContent-Type: Application/X-WWW-Form-Urlencoded; charset=UTF-8\r\n"
       "content-length: 3\r\n\r\na=b", "200 OK /form?a=b form"},
      // The path is checked; the body is no path.
      {"POST /form HTTP/1.1\r\n" + urlencoded + "Content-Length: 9\r\n\r\npw=a..b//", "200 OK /form?pw=a..b// form"},
      {"POST /form HTTP/1.1\r\n" + urlencoded + "Content-Length: 4096\r\n\r\n" + body_4k, "200 OK /form?" + body_4k + " form"},
      {"POST /form HTTP/1.1\r\n" + urlencoded + "Content-Length: 0\r\n\r\n", "200 OK /form? form"},
      {"GET /form?a=b HTTP/1.1\r\n\r\n", "200 OK /form?a=b"},
      {"POST /form HTTP/1.1\r\n" + urlencoded + "Content-Length: 4097\r\n\r\n" + body_4k + "a",
       "413 Request Entity Too Large 413 Request Entity Too Large"},
      {"POST /form HTTP/1.1\r\n" + urlencoded + "\r\na=b", "411 Length Required 411 Length Required"},
      {"POST /form HTTP/1.1\r\n" + urlencoded + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\na=b",
       "411 Length Required 411 Length Required"},
      {"POST /form HTTP/1.1\r\n" + urlencoded + "Content-Length: -3\r\n\r\na=b", "400 Bad Request 400 Bad Request"},
      {"POST /form HTTP/1.1\r\n" + urlencoded + "Content-Length: 3\r\nContent-Length: 4\r\n\r\na=bc",
       "400 Bad Request 400 Bad Request"},
      {"POST /form HTTP/1.1\r\n" + urlencoded + "Content-Length: 10\r\n\r\na=b", "400 Bad Request 400 Bad Request"},
      {"POST /form HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=b",
       "415 Unsupported Media Type 415 Unsupported Media Type"},
      {"POST /other HTTP/1.1\r\n" + urlencoded + "Content-Length: 3\r\n\r\na=b", "405 Method Not Allowed 405 Method Not Allowed"},
      {"POST /form?x=1 HTTP/1.1\r\n" + urlencoded + "Content-Length: 3\r\n\r\na=b",
       "405 Method Not Allowed 405 Method Not Allowed"},
      {"post /form HTTP/1.1\r\n" + urlencoded + "Content-Length: 3\r\n\r\na=b", "405 Method Not Allowed 405 Method Not Allowed"},
      {"PUT /form HTTP/1.1\r\n" + urlencoded + "Content-Length: 3\r\n\r\na=b", "405 Method Not Allowed 405 Method Not Allowed"},
  };
  for (const Case& c : cases) {
    const std::string wire = served(server, c.request);
    const std::size_t line_end = wire.find("\r\n");
    const std::size_t head_end = wire.find("\r\n\r\n");
    // Ends the test here, since the substr calls below would compute their positions from a value
    // that means "not found".
    ASSERT_NE(head_end, std::string::npos) << c.request;
    // The 9 skips "HTTP/1.1 " to leave the code and reason, and the 4 skips the blank line before
    // the body. The message is cut to 120 characters so that a failing 4096-byte row stays
    // readable.
    EXPECT_EQ(wire.substr(9, line_end - 9) + " " + wire.substr(head_end + 4), c.answer) << c.request.substr(0, 120);
  }
}

}  // namespace
