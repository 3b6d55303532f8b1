// Linux side of the file server: only regular files that lie inside the document root are
// answered; a FIFO or a device node under it is never opened, and no link leads out of it.
#include "platform/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "tests/temp_home.h"
#include "webserver/http_server.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

namespace fs = std::filesystem;

// A station home with its document root www/ and, beside it, a file and a directory that
// must never be served.
class RootWithLinks {
 public:
  RootWithLinks() : home_(false) {
    const fs::path dir = home_.dir();
    root_ = dir / "www";
    fs::create_directories(root_ / "sub");
    fs::create_directories(dir / "outside");
    std::ofstream(root_ / "plain.txt", std::ios::binary) << "plain";
    std::ofstream(root_ / "sub" / "inner.txt", std::ios::binary) << "inner";
    std::ofstream(dir / "secret.txt", std::ios::binary) << "secret";
    std::ofstream(dir / "outside" / "secret.txt", std::ios::binary) << "secret";
    // Opening this FIFO for reading would block until a writer came.
    EXPECT_EQ(mkfifo((root_ / "pipe.txt").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root_ / "zero.txt");
    fs::create_symlink(dir / "secret.txt", root_ / "out.txt");
    fs::create_symlink("../secret.txt", root_ / "relative.txt");
    fs::create_symlink(root_ / "plain.txt", root_ / "in.txt");
    fs::create_symlink(dir / "outside", root_ / "outdir");
    fs::create_symlink("sub", root_ / "indir");
    fs::create_symlink(root_, dir / "linked-www");
  }
  std::string root() const { return root_.string(); }
  std::string home() const { return home_.dir(); }

 private:
  TempHome home_;
  fs::path root_;
};

TEST(StaticFilesOnLinux, OnlyRegularFilesInsideTheRootAreRead) {
  RootWithLinks links;
  const std::vector<std::pair<std::string, std::string>> readable = {
      {"plain.txt", "plain"},
      {"sub/inner.txt", "inner"},
      // A linked directory that stays inside the root is followed.
      {"indir/inner.txt", "inner"},
  };
  const std::vector<std::string> missing = {
      "pipe.txt", "zero.txt", "sub", "absent", "sub/absent",
      "out.txt",             // a link to a file outside
      "relative.txt",        // the same by a relative link
      "outdir/secret.txt",   // a linked directory that leads out
      "in.txt",              // a link to a file inside: links in a file's place are refused
  };
  std::string body = "old";
  for (const auto& [name, bytes] : readable) {
    EXPECT_EQ(platform::read_whole_file(links.root(), name, body), platform::FileRead::Whole) << name;
    EXPECT_EQ(body, bytes) << name;
  }
  for (const std::string& name : missing) {
    body = "old";
    EXPECT_EQ(platform::read_whole_file(links.root(), name, body), platform::FileRead::Missing) << name;
    EXPECT_EQ(body, "") << name;
  }
  // The root itself may be a link, and may be given with a trailing "/".
  EXPECT_EQ(platform::read_whole_file(links.home() + "/linked-www", "plain.txt", body), platform::FileRead::Whole);
  EXPECT_EQ(platform::read_whole_file(links.root() + "/", "sub/inner.txt", body), platform::FileRead::Whole);
  EXPECT_EQ(platform::read_whole_file(links.home() + "/linked-www", "out.txt", body), platform::FileRead::Missing);
  EXPECT_FALSE(platform::names_device("con.txt"));
}

TEST(StaticFilesOnLinux, TheFifoWasNeverOpened) {
  RootWithLinks links;
  std::string body;
  EXPECT_EQ(platform::read_whole_file(links.root(), "pipe.txt", body), platform::FileRead::Missing);
  // A writer that does not wait finds no reader: nothing has it open.
  const int writer = ::open((links.root() + "/pipe.txt").c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, ENXIO);
  if (writer >= 0) ::close(writer);
}

TEST(StaticFilesOnLinux, LinksOutOfTheRootAre404) {
  RootWithLinks links;
  httpserver::HTTP_Server server;
  server.document_root = links.root();
  for (const char* target : {"/out.txt", "/relative.txt", "/outdir/secret.txt", "/in.txt", "/zero.txt"}) {
    httpserver::HTTP_Request request;
    request.lines = {std::string("GET ") + target + " HTTP/1.1"};
    httpserver::HTTP_Response response;
    const httpserver::HTTP_Status* status = httpserver::process_request(response, request, server);
    httpserver::apply_error_body(*status, response);
    EXPECT_EQ(status->code, 404) << target;
    EXPECT_EQ(response.body, "404 Not Found") << target;
  }
}

// A file that gives fewer bytes than its size says: sysfs attributes report a size of a
// page and read much less.
TEST(StaticFilesOnLinux, AShortReadIs500WithTheTextBody) {
  const char* directory = "/sys/kernel/mm/transparent_hugepage";
  struct stat info;
  if (stat((std::string(directory) + "/enabled").c_str(), &info) != 0 || info.st_size <= 0)
    GTEST_SKIP() << "no sysfs attribute to read";
  httpserver::HTTP_Server server;
  server.document_root = directory;
  httpserver::HTTP_Response response;
  const httpserver::HTTP_Status* status = httpserver::serve_file(server, "/enabled", "txt", response);
  ASSERT_EQ(status->code, 500);
  EXPECT_EQ(response.body, "");
  httpserver::apply_error_body(*status, response);
  EXPECT_EQ(response.body, "500 Internal Server Error");
  EXPECT_EQ(response.headers, std::vector<std::string>{"Content-Type: text/plain"});
}

// A file read once is kept open for the next reads; every change to what its path names is
// seen all the same. Only files left alone for two seconds are kept, hence the wait.
TEST(StaticFilesOnLinux, AFileReadBeforeIsReadAnewOnceItsPathNamesAnythingElse) {
  RootWithLinks links;
  const fs::path root = links.root();
  const fs::path outside = fs::path(links.home()) / "secret.txt";
  const struct Case {
    const char* name;
    const char* before;
    std::function<void(const fs::path&)> change;
    platform::FileRead after;
    const char* after_body;
  } cases[] = {
      {"kept.txt", "kept", [](const fs::path&) {}, platform::FileRead::Whole, "kept"},
      {"rewritten.txt", "aaaa",
       [](const fs::path& file) { std::ofstream(file, std::ios::binary) << "bbbb"; },
       platform::FileRead::Whole, "bbbb"},
      {"grown.txt", "x", [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::app) << "yz"; },
       platform::FileRead::Whole, "xyz"},
      {"renamed.txt", "old",
       [](const fs::path& file) {
         std::ofstream(file.string() + ".new", std::ios::binary) << "new";
         fs::rename(file.string() + ".new", file);
       },
       platform::FileRead::Whole, "new"},
      {"linked.txt", "in",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(outside, file);
       },
       platform::FileRead::Missing, ""},
      {"piped.txt", "in",
       [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
       },
       platform::FileRead::Missing, ""},
      {"removed.txt", "gone", [](const fs::path& file) { fs::remove(file); }, platform::FileRead::Missing, ""},
  };
  for (const Case& c : cases) std::ofstream(root / c.name, std::ios::binary) << c.before;
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  std::string body;
  for (const Case& c : cases) {
    for (int read = 0; read < 2; ++read) {
      ASSERT_EQ(platform::read_whole_file(root.string(), c.name, body), platform::FileRead::Whole) << c.name;
      EXPECT_EQ(body, c.before) << c.name;
    }
  }
  for (const Case& c : cases) c.change(root / c.name);
  for (const Case& c : cases) {
    EXPECT_EQ(platform::read_whole_file(root.string(), c.name, body), c.after) << c.name;
    EXPECT_EQ(body, c.after_body) << c.name;
  }
}

}  // namespace
