// Windows side of the file server: names that the system would take for devices are never
// looked up.
#include "platform/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/temp_home.h"
#include "webserver/http_server.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

TEST(StaticFilesOnWindows, DeviceNamesInAnyComponentAndColons) {
  // Each name is judged component by component, cut at its first dot, stripped of trailing spaces
  // and compared without regard to case. So "Con.Tar.gz" becomes CON and matches, while "COM10"
  // fails because a port name must have exactly four characters, and "COM0" because its digit must
  // be 1 to 9. Any colon matches at once.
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
  // Binary mode stops the stream from turning "\n" into "\r\n", so exactly seven bytes reach the
  // disk. The 0x1A before the "c" would end a read in text mode.
  std::ofstream(dir / "lines.txt", std::ios::binary) << "a\r\nb\n\x1a" << "c";
  std::filesystem::create_directory(dir / "folder");
  std::string body;
  EXPECT_EQ(platform::read_whole_file((dir / "lines.txt").string(), body), platform::FileRead::Whole);
  // The literal is split because "\x1ac" would be read as one hex escape.
  EXPECT_EQ(body, "a\r\nb\n\x1a" "c");
  // A directory is reported as Missing although path_exists finds it, as _stat accepts directories
  // too.
  EXPECT_EQ(platform::read_whole_file((dir / "folder").string(), body), platform::FileRead::Missing);
  EXPECT_TRUE(platform::path_exists((dir / "folder").string()));
}

TEST(StaticFilesOnWindows, DeviceTargetsAre404WithoutLookingThemUp) {
  TempHome home(false);
  httpserver::HTTP_Server server;
  server.document_root = home.dir();
  for (const char* target : {"/COM1", "/con.txt", "/sub/NUL.css", "/a:b"}) {
    httpserver::HTTP_Request request{{std::string("GET ") + target + " HTTP/1.1"}, {}};
    httpserver::HTTP_Response response;
    const httpserver::HTTP_Status* status = httpserver::process_request(response, request, server);
    EXPECT_EQ(status->code, 404) << target;
  }
  // The trailing slash changes the expected answer to 403, although com2 is itself a device name.
  httpserver::HTTP_Request directory{{"GET /com2/ HTTP/1.1"}, {}};
  httpserver::HTTP_Response response;
  EXPECT_EQ(httpserver::process_request(response, directory, server)->code, 403);
}

}  // namespace
