// The archive's hourly files with a clock of the test's own: the hour boundary, a restart
// within the hour, retention, and a disk that fills up or refuses writes.
#include "stream/archive_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/test_support.h"
#include "tests/temp_home.h"

namespace {

namespace fs = std::filesystem;

// 2026-12-22 10:00:00 UTC.
constexpr std::int64_t DEC_22_10H = 1797933600;
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 24 * HOUR;

// A piece of two 128 kbit/s 44.1 kHz MP3 frames (417 bytes each), the frames' bodies filled
// with the piece's number so that every piece can be told from the others.
std::string piece(unsigned char number) {
  std::string frame = "\xFF\xFB\x90\x64";
  frame.append(417 - frame.size(), static_cast<char>(number));
  return frame + frame;
}

bool send(ArchiveWriter& writer, const std::string& bytes) {
  return writer.send(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void create(const fs::path& path, const std::string& bytes = "x") {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

struct ArchiveTest : ::testing::Test {
  TempHome home{false};
  fs::path dir = fs::path(home.dir()) / "archive";
  std::int64_t now = DEC_22_10H;
  std::atomic<bool> give_up{false};

  ArchiveWriter writer(int days = 7) {
    return ArchiveWriter(dir.string(), days, [this] { return now; });
  }
};

TEST(ArchiveFileNames, NamesAreTheUtcHourAndOnlyThoseNamesRead) {
  const struct {
    std::int64_t seconds;
    const char* name;
  } hours[] = {
      {0, "1970-01-01_00.mp3"},
      {DEC_22_10H + HOUR - 1, "2026-12-22_10.mp3"},
      {DEC_22_10H + 10 * DAY - 10 * HOUR - 1, "2026-12-31_23.mp3"},
      {DEC_22_10H + 10 * DAY - 10 * HOUR, "2027-01-01_00.mp3"},
      {1709164800 + 5 * HOUR, "2024-02-29_05.mp3"},
  };
  for (const auto& hour : hours) {
    EXPECT_EQ(archive_file_name(hour.seconds), hour.name);
    EXPECT_EQ(archive_file_hour(hour.name), hour.seconds / HOUR * HOUR) << hour.name;
  }
  for (const char* other : {"2026-13-01_00.mp3", "2026-02-29_00.mp3", "2026-04-31_00.mp3", "2026-12-22_24.mp3",
                            "2026-12-00_10.mp3", "2026-12-22_10.MP3", "2026-12-22_10.mp3.part",
                            "x2026-12-22_10.mp3", "2026-12-22-10.mp3", "2026-12-2a_10.mp3", "2026-12-22_10.mp",
                            "+026-12-22_10.mp3", ""})
    EXPECT_FALSE(archive_file_hour(other)) << other;
}

TEST_F(ArchiveTest, ANewHourStartsANewFileOnAPieceBoundary) {
  ArchiveWriter archive = writer();
  EXPECT_EQ(archive.kind(), DestinationKind::Archive);
  EXPECT_EQ(archive.where(), dir.string());
  EXPECT_FALSE(archive.refused());
  EXPECT_TRUE(archive.send_title("Radio Café", give_up));

  now = DEC_22_10H + 59 * 60 + 58;
  ASSERT_TRUE(archive.open(give_up)) << archive.failure_text();  // makes the directory
  EXPECT_EQ(archive.retry_after_ms(), 0);
  EXPECT_TRUE(send(archive, piece(1)));
  now += 1;
  EXPECT_TRUE(send(archive, piece(2)));
  now += 1;  // 11:00:00
  EXPECT_TRUE(send(archive, piece(3)));
  EXPECT_TRUE(send(archive, piece(4)));
  now += 2 * HOUR;  // an hour with nothing written leaves no file
  EXPECT_TRUE(send(archive, piece(5)));
  archive.close();

  EXPECT_EQ(names_in(dir), (std::set<std::string>{"2026-12-22_10.mp3", "2026-12-22_11.mp3", "2026-12-22_13.mp3"}));
  EXPECT_EQ(contents(dir / "2026-12-22_10.mp3"), piece(1) + piece(2));
  const std::string eleven = contents(dir / "2026-12-22_11.mp3");
  EXPECT_EQ(eleven, piece(3) + piece(4));
  ASSERT_GE(eleven.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(eleven[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(eleven[1]), 0xFB);
  EXPECT_EQ(contents(dir / "2026-12-22_13.mp3"), piece(5));
}

TEST_F(ArchiveTest, ARestartWithinTheHourAppendsToItsFile) {
  {
    ArchiveWriter first = writer();
    ASSERT_TRUE(first.open(give_up)) << first.failure_text();
    EXPECT_TRUE(send(first, piece(1)));
  }  // the program ends without a close
  now += 30 * 60;
  ArchiveWriter second = writer();
  ASSERT_TRUE(second.open(give_up)) << second.failure_text();
  EXPECT_TRUE(send(second, piece(2)));
  // And a reopen after a close, as the destination does after a loss.
  second.close();
  ASSERT_TRUE(second.open(give_up));
  EXPECT_TRUE(send(second, piece(3)));
  second.abort();
  EXPECT_FALSE(send(second, piece(4)));
  second.close();
  EXPECT_EQ(names_in(dir), std::set<std::string>{"2026-12-22_10.mp3"});
  EXPECT_EQ(contents(dir / "2026-12-22_10.mp3"), piece(1) + piece(2) + piece(3));
}

TEST_F(ArchiveTest, OldFilesOfTheArchiveAreRemovedAndNothingElse) {
  fs::create_directory(dir);
  const fs::path outside = fs::path(home.dir()) / "kept.mp3";
  create(outside, "not the archive's");
  create(dir / "2026-12-20_10.mp3");      // exactly two days before the current hour: kept
  create(dir / "2026-12-20_09.mp3");      // older: removed
  create(dir / "2025-06-01_00.mp3");      // removed
  create(dir / "2027-01-01_00.mp3");      // after the current hour (a clock set back): kept
  create(dir / "notes.txt");              // other names are never touched
  create(dir / "2026-12-01_00.mp3.part");
  create(dir / "2026-12-01_00.MP3");
  fs::create_directory(dir / "2026-12-01_01.mp3");  // a directory of the archive's naming
  create(dir / "2026-12-01_01.mp3" / "inside");
  std::error_code no_link;
  fs::create_symlink(outside, dir / "2026-12-01_02.mp3", no_link);  // a link is never removed

  ArchiveWriter archive = writer(2);
  ASSERT_TRUE(archive.open(give_up)) << archive.failure_text();
  std::set<std::string> expected = {"2026-12-20_10.mp3",      "2027-01-01_00.mp3", "notes.txt",
                                    "2026-12-01_00.mp3.part", "2026-12-01_00.MP3", "2026-12-01_01.mp3",
                                    "2026-12-22_10.mp3"};
  if (!no_link) expected.insert("2026-12-01_02.mp3");
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_EQ(contents(outside), "not the archive's");
  EXPECT_TRUE(fs::exists(dir / "2026-12-01_01.mp3" / "inside"));

  // At the next hour, the file that has now become more than two days old goes too.
  now += HOUR;
  EXPECT_TRUE(send(archive, piece(1)));
  expected.erase("2026-12-20_10.mp3");
  expected.insert("2026-12-22_11.mp3");
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_EQ(contents(outside), "not the archive's");
}

TEST_F(ArchiveTest, ALinkInPlaceOfTheHoursFileIsNotWrittenThrough) {
  fs::create_directory(dir);
  const fs::path outside = fs::path(home.dir()) / "elsewhere";
  create(outside, "untouched");
  std::error_code failed;
  fs::create_symlink(outside, dir / "2026-12-22_10.mp3", failed);
  if (failed) GTEST_SKIP() << "no symbolic link here: " << failed.message();
  ArchiveWriter archive = writer();
  EXPECT_FALSE(archive.open(give_up));
  EXPECT_NE(archive.failure_text().find("2026-12-22_10.mp3"), std::string::npos) << archive.failure_text();
  EXPECT_EQ(archive.retry_after_ms(), ArchiveWriter::RETRY_AFTER_ERROR_MS);
  EXPECT_EQ(contents(outside), "untouched");
}

TEST_F(ArchiveTest, ADirectoryThatCannotBeMadeFailsTheOpenForAnHour) {
  // Only one level is made: a missing parent is an error, not a tree of directories.
  ArchiveWriter archive((fs::path(home.dir()) / "missing" / "archive").string(), 7, [this] { return now; });
  EXPECT_FALSE(archive.open(give_up));
  EXPECT_NE(archive.failure_text().find("cannot create the directory: "), std::string::npos);
  EXPECT_GT(archive.failure_text().size(), std::string("cannot create the directory: ").size());
  EXPECT_EQ(archive.retry_after_ms(), ArchiveWriter::RETRY_AFTER_ERROR_MS);
  EXPECT_FALSE(fs::exists(fs::path(home.dir()) / "missing"));
}

TEST(ArchiveDiskErrors, AFullOrReadOnlyDiskEndsTheConnectionAndWaitsAnHour) {
  const struct {
    bool read_only;
    const char* reason;
  } disks[] = {{false, "No space left on device"}, {true, "Read-only file system"}};
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.reason);
    platform::testing::SmallDisk small(disk.read_only);
    if (small.path().empty()) GTEST_SKIP() << small.why_not();
    std::int64_t now = DEC_22_10H;
    std::atomic<bool> give_up{false};
    ArchiveWriter archive(small.path(), 7, [&now] { return now; });
    if (disk.read_only) {
      EXPECT_FALSE(archive.open(give_up));
      EXPECT_NE(archive.failure_text().find(disk.reason), std::string::npos) << archive.failure_text();
      EXPECT_EQ(archive.retry_after_ms(), ArchiveWriter::RETRY_AFTER_ERROR_MS);
      continue;
    }
    ASSERT_TRUE(archive.open(give_up)) << archive.failure_text();
    const std::string bytes = piece(7);
    std::size_t written = 0;
    while (written < 1000 && send(archive, bytes)) ++written;
    ASSERT_LT(written, 1000u);
    EXPECT_NE(archive.loss_text().find(disk.reason), std::string::npos) << archive.loss_text();
    EXPECT_EQ(archive.retry_after_ms(), ArchiveWriter::RETRY_AFTER_ERROR_MS);
    archive.close();
    // The piece that did not fit is cut off: the file still ends on a frame boundary.
    const fs::path file = fs::path(small.path()) / "2026-12-22_10.mp3";
    EXPECT_EQ(fs::file_size(file), written * bytes.size());

    // An hour later, with room again, the archive goes on.
    fs::remove(file);
    now += HOUR;
    ASSERT_TRUE(archive.open(give_up)) << archive.failure_text();
    EXPECT_EQ(archive.retry_after_ms(), 0);
    EXPECT_TRUE(send(archive, bytes));
    archive.close();
  }
}

}  // namespace
