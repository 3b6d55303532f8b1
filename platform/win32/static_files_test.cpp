// Windows side of the file server: names that the system would take for devices are never
// looked up, and only plain disk files under the root are read.
#include "platform/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "tests/temp_home.h"
#include "webserver/http_server.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

TEST(StaticFilesOnWindows, DeviceNamesInAnyComponentAndColons) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"COM1", true},         {"com9", true},           {"con.txt", true},     {"Con.Tar.gz", true},
      {"sub/nul", true},      {"aux/index.html", true}, {"PRN", true},         {"lpt3.css", true},
      {"CONIN$", true},       {"conout$.x", true},      {"COM\xB9", true},     {"con ", true},
      {"x:y", true},          {"C:/windows/win.ini", true}, {"file.txt:stream", true},
      {"COM0", false},        {"COM10", false},         {"console.css", false}, {"com", false},
      {"icon.png", false},    {"velvaronix.css", false}, {"sub/index.html", false}, {"lpt", false},
  };
  for (const auto& [name, device] : cases) EXPECT_EQ(platform::names_device(name), device) << name;
}

TEST(StaticFilesOnWindows, FilesAreReadInBinaryAndDirectoriesAreMissing) {
  TempHome home(false);
  const std::filesystem::path dir = home.dir();
  std::ofstream(dir / "lines.txt", std::ios::binary) << "a\r\nb\n\x1a" << "c";
  std::filesystem::create_directories(dir / "folder" / "deeper");
  std::ofstream(dir / "folder" / "deeper" / "inner.txt", std::ios::binary) << "inner";
  const std::vector<std::pair<std::string, std::string>> readable = {
      {"lines.txt", "a\r\nb\n\x1a" "c"},
      {"folder/deeper/inner.txt", "inner"},
  };
  std::string body;
  for (const auto& [name, bytes] : readable) {
    EXPECT_EQ(platform::read_whole_file(home.dir(), name, body), platform::FileRead::Whole) << name;
    EXPECT_EQ(body, bytes) << name;
    EXPECT_EQ(platform::read_whole_file(home.dir() + "\\", name, body), platform::FileRead::Whole) << name;
  }
  for (const char* name : {"folder", "folder/deeper", "absent", "folder/absent.txt", "absent/inner.txt"}) {
    body = "old";
    EXPECT_EQ(platform::read_whole_file(home.dir(), name, body), platform::FileRead::Missing) << name;
    EXPECT_EQ(body, "") << name;
  }
  EXPECT_TRUE(platform::path_exists((dir / "folder").string()));
}

TEST(StaticFilesOnWindows, DeviceTargetsAre404WithoutLookingThemUp) {
  TempHome home(false);
  httpserver::HTTP_Server server;
  server.document_root = home.dir();
  for (const char* target : {"/COM1", "/con.txt", "/sub/NUL.css", "/a:b"}) {
    httpserver::HTTP_Request request;
    request.lines = {std::string("GET ") + target + " HTTP/1.1"};
    httpserver::HTTP_Response response;
    const httpserver::HTTP_Status* status = httpserver::process_request(response, request, server);
    EXPECT_EQ(status->code, 404) << target;
  }
  httpserver::HTTP_Request directory;
  directory.lines = {"GET /com2/ HTTP/1.1"};
  httpserver::HTTP_Response response;
  EXPECT_EQ(httpserver::process_request(response, directory, server)->code, 403);
}

}  // namespace
