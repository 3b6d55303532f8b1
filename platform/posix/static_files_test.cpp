// Linux side of the file server: only regular files are answered; a FIFO or a device node
// under the document root is never opened.
#include "platform/static_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/temp_home.h"
#include "webserver/http_server.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

TEST(StaticFilesOnLinux, OnlyRegularFilesAreRead) {
  TempHome home(false);
  const std::filesystem::path dir = home.dir();
  std::ofstream(dir / "plain.txt", std::ios::binary) << "plain";
  // Opening this FIFO for reading would block until a writer came.
  ASSERT_EQ(mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.txt");
  std::filesystem::create_directory(dir / "folder");

  std::string body = "old";
  EXPECT_EQ(platform::read_whole_file((dir / "plain.txt").string(), body), platform::FileRead::Whole);
  EXPECT_EQ(body, "plain");
  for (const char* name : {"pipe.txt", "zero.txt", "folder", "absent"}) {
    EXPECT_EQ(platform::read_whole_file((dir / name).string(), body), platform::FileRead::Missing) << name;
    EXPECT_EQ(body, "") << name;
  }
  EXPECT_FALSE(platform::names_device("con.txt"));
}

// A file that gives fewer bytes than its size says: sysfs attributes report a size of a
// page and read much less.
TEST(StaticFilesOnLinux, AShortReadIs500WithTheTextBody) {
  const char* attribute = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat info;
  if (stat(attribute, &info) != 0 || info.st_size <= 0) GTEST_SKIP() << "no sysfs attribute to read";
  TempHome home(false);
  std::filesystem::create_symlink(attribute, std::filesystem::path(home.dir()) / "short.txt");
  httpserver::HTTP_Server server;
  server.document_root = home.dir();
  httpserver::HTTP_Response response;
  const httpserver::HTTP_Status* status = httpserver::serve_file(server, "/short.txt", "txt", response);
  ASSERT_EQ(status->code, 500);
  EXPECT_EQ(response.body, "");
  httpserver::apply_error_body(*status, response);
  EXPECT_EQ(response.body, "500 Internal Server Error");
  EXPECT_EQ(response.headers, std::vector<std::string>{"Content-Type: text/plain"});
}

}  // namespace
