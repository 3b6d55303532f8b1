// The archive's hourly files with a clock of the test's own: the hour boundary, pieces that
// end inside frames or lose their step, a restart within the hour, retention, a disk that
// fills up or refuses writes; and the archive fed by the stream's encoder.
#include "stream/archive_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/test_support.h"
#include "stream/opus_encode.h"
#include "stream/source_stream.h"
#include "tests/lame_probe.h"
#include "tests/ogg_pages.h"
#include "tests/scripted_wave_in.h"
#include "tests/temp_home.h"

namespace {

// An open as an assertion: a failure's message is its reason.
::testing::AssertionResult opened(const Opened& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.reason();
}

namespace fs = std::filesystem;

// 2026-12-22 10:00:00 UTC.
constexpr std::int64_t DEC_22_10H = 1797933600;
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 24 * HOUR;

// A 128 kbit/s 44.1 kHz MPEG-1 Layer III frame: 417 bytes, 418 with padding; its body filled
// with its number so that every frame can be told from the others.
std::string frame(unsigned char number, bool padded = false) {
  std::string bytes = padded ? "\xFF\xFB\x92\x64" : "\xFF\xFB\x90\x64";
  bytes.append(padded ? 414 : 413, static_cast<char>(number));
  return bytes;
}

// count frames numbered from first; each third one padded when padded is set.
std::string frames(unsigned char first, int count, bool padded = false) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += frame(static_cast<unsigned char>(first + i), padded && i % 3 == 2);
  return bytes;
}

// A piece of two whole frames.
std::string piece(unsigned char number) { return frame(number) + frame(number); }

// The frames of 128 kbit/s 44.1 kHz MPEG-1 Layer III in bytes, which must begin with a frame
// header and end where a frame ends; 0 when they do not.
std::size_t whole_frames(const std::string& bytes) {
  std::size_t at = 0;
  std::size_t count = 0;
  while (at + 4 <= bytes.size()) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    if (b(0) != 0xFF || (b(1) & 0xFE) != 0xFA || (b(2) & 0xFC) != 0x90) return 0;
    at += 417 + ((b(2) >> 1) & 1);
    ++count;
  }
  return at == bytes.size() ? count : 0;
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
  EXPECT_EQ(archive_file_name(DEC_22_10H, Codec::Opus), "2026-12-22_10.opus");
  EXPECT_EQ(archive_file_hour("2026-12-22_10.opus", Codec::Opus), DEC_22_10H);
  // Each codec's retention knows its own files only.
  EXPECT_FALSE(archive_file_hour("2026-12-22_10.opus"));
  EXPECT_FALSE(archive_file_hour("2026-12-22_10.mp3", Codec::Opus));
  for (const char* other : {"2026-13-01_00.mp3", "2026-02-29_00.mp3", "2026-04-31_00.mp3", "2026-12-22_24.mp3",
                            "2026-12-00_10.mp3", "2026-12-22_10.MP3", "2026-12-22_10.mp3.part",
                            "x2026-12-22_10.mp3", "2026-12-22-10.mp3", "2026-12-2a_10.mp3", "2026-12-22_10.mp",
                            "+026-12-22_10.mp3", ""})
    EXPECT_FALSE(archive_file_hour(other)) << other;
}

TEST_F(ArchiveTest, ANewHourStartsANewFileAtAFrameHeader) {
  ArchiveWriter archive = writer();
  EXPECT_EQ(archive.kind(), DestinationKind::Archive);
  EXPECT_EQ(archive.where(), dir.string());
  EXPECT_TRUE(archive.send_title("Radio Caf\xC3\xA9", give_up));

  // Pieces that end inside frames, as the encoder's do; the hour turns after 2500 bytes,
  // inside the seventh frame (417 + 417 + 418 + 417 + 417 + 418 = 2504).
  const std::string stream = frames(1, 12, true);
  now = DEC_22_10H + 59 * 60 + 59;
  ASSERT_TRUE(opened(archive.open(give_up)));  // makes the directory
  EXPECT_EQ(archive.retry_after_ms(), 0);
  EXPECT_TRUE(send(archive, stream.substr(0, 1000)));
  EXPECT_TRUE(send(archive, stream.substr(1000, 1000)));
  EXPECT_TRUE(send(archive, stream.substr(2000, 500)));
  now += 1;  // 11:00:00
  EXPECT_TRUE(send(archive, stream.substr(2500, 1500)));
  EXPECT_TRUE(send(archive, stream.substr(4000)));
  now += 2 * HOUR;  // an hour with nothing written leaves no file
  EXPECT_TRUE(send(archive, piece(20)));
  archive.close();

  EXPECT_EQ(names_in(dir), (std::set<std::string>{"2026-12-22_10.mp3", "2026-12-22_11.mp3", "2026-12-22_13.mp3"}));
  EXPECT_EQ(contents(dir / "2026-12-22_10.mp3"), stream.substr(0, 2086));
  const std::string eleven = contents(dir / "2026-12-22_11.mp3");
  EXPECT_EQ(eleven, stream.substr(2086));
  ASSERT_GE(eleven.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(eleven[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(eleven[1]), 0xFB);
  EXPECT_EQ(contents(dir / "2026-12-22_13.mp3"), piece(20));
}

TEST_F(ArchiveTest, BytesOutOfStepWithTheFramesAreLeftOut) {
  ArchiveWriter archive = writer();
  ASSERT_TRUE(opened(archive.open(give_up)));
  // The first piece after an open begins inside a frame: that frame's rest is left out.
  const std::string a = frames(1, 3);
  EXPECT_TRUE(send(archive, a.substr(300)));
  // Pieces dropped from the queue: the stream goes on inside frame 13, at 1500. The frame
  // that was begun (11) takes its length from what follows, and the step is found again at
  // the next header (frame 15, at 2085).
  const std::string b = frames(10, 6);
  EXPECT_TRUE(send(archive, b.substr(0, 600)));
  EXPECT_TRUE(send(archive, b.substr(1500)));
  // Part of a frame when the connection closes is left out too.
  EXPECT_TRUE(send(archive, frame(30).substr(0, 200)));
  archive.close();
  ASSERT_TRUE(archive.open(give_up));
  EXPECT_TRUE(send(archive, piece(40)));
  archive.close();

  const std::string file = contents(dir / "2026-12-22_10.mp3");
  EXPECT_EQ(whole_frames(file), 2u + 1 + 1 + 1 + 2);  // frames 2-3, 10, 11, 15, and the last piece
  EXPECT_EQ(file, a.substr(417) + b.substr(0, 417) + b.substr(417, 183) + b.substr(1500, 234) + b.substr(2085) +
                      piece(40));
}

TEST_F(ArchiveTest, ARestartWithinTheHourAppendsToItsFile) {
  {
    ArchiveWriter first = writer();
    ASSERT_TRUE(opened(first.open(give_up)));
    EXPECT_TRUE(send(first, piece(1)));
  }  // the program ends without a close
  now += 30 * 60;
  ArchiveWriter second = writer();
  ASSERT_TRUE(opened(second.open(give_up)));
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
  ASSERT_TRUE(opened(archive.open(give_up)));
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
  const Opened refused_link = archive.open(give_up);
  EXPECT_FALSE(refused_link);
  EXPECT_NE(refused_link.reason().find("2026-12-22_10.mp3"), std::string::npos) << refused_link.reason();
  EXPECT_EQ(archive.retry_after_ms(), ArchiveWriter::FIRST_RETRY_MS);
  EXPECT_EQ(contents(outside), "untouched");
}

// After a failure the archive pauses 1 s, then twice as long after each further failure up to
// 5 min; frames written again start the pauses afresh.
TEST_F(ArchiveTest, FailuresPauseFromOneSecondDoublingToFiveMinutes) {
  // Only one level is made: a missing parent is an error, not a tree of directories.
  const fs::path parent = fs::path(home.dir()) / "missing";
  ArchiveWriter archive((parent / "archive").string(), 7, [this] { return now; });
  const std::vector<int> pauses = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
  std::vector<int> seen;
  Opened failed;
  for (std::size_t n = 0; n < pauses.size(); ++n) {
    failed = archive.open(give_up);
    EXPECT_FALSE(failed);
    seen.push_back(archive.retry_after_ms());
  }
  EXPECT_EQ(seen, pauses);
  // A file that cannot be written is no refusal: nobody answered no.
  EXPECT_FALSE(failed.refused());
  EXPECT_EQ(failed.reason().rfind("the directory cannot be created: ", 0), 0u) << failed.reason();
  EXPECT_GT(failed.reason().size(), std::string("the directory cannot be created: ").size());
  EXPECT_FALSE(fs::exists(parent));
  EXPECT_EQ(archive.file(), "");

  // Mended: it records, and the next failure pauses 1 s again.
  fs::create_directory(parent);
  ASSERT_TRUE(opened(archive.open(give_up)));
  EXPECT_EQ(archive.retry_after_ms(), 0);
  EXPECT_EQ(archive.file(), "2026-12-22_10.mp3");
  EXPECT_TRUE(send(archive, piece(1)));
  archive.close();
  EXPECT_EQ(archive.file(), "");
  fs::remove_all(parent);
  EXPECT_FALSE(archive.open(give_up));
  EXPECT_EQ(archive.retry_after_ms(), ArchiveWriter::FIRST_RETRY_MS);
}

// An archive is refused before it is kept when it could not record: a relative directory, one
// that cannot be made, one the station's account cannot write to. The one that can is made,
// and the probe leaves nothing behind.
TEST(ArchiveDirectories, OnlyADirectoryTheStationCanWriteToIsTaken) {
  TempHome home(false);
  const fs::path top = fs::path(home.dir());
  create(top / "plain-file");
  const fs::path locked = top / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Rights do not stop every account (root writes anywhere; Windows ignores them here).
  const bool rights_hold = !std::ofstream(locked / "try");
  fs::remove(locked / "try");
  const struct {
    std::string directory;
    const char* problem;  // the start of it; null: taken
    bool applies;
  } cases[] = {
      {"relative/dir", "the directory must be an absolute path", true},
      {"", "the directory must be an absolute path", true},
      // Linux's /proc takes no directory (under wine the path is no absolute one).
      {"/proc/nope", "the directory cannot be created: ", platform::is_absolute_path("/proc") && fs::exists("/proc/self")},
      {(top / "plain-file" / "archive").string(), "the directory cannot be created: ", true},
      {(top / "plain-file").string(), "the directory cannot be created: not a directory", true},
      {(top / "missing" / "archive").string(), "the directory cannot be created: ", true},
      {locked.string(), "the station cannot write there: ", rights_hold},
      {(top / "archive").string(), nullptr, true},
      {(top / "archive").string(), nullptr, true},  // there already
  };
  for (const auto& c : cases) {
    if (!c.applies) continue;
    const Result checked = check_archive_directory(c.directory);
    const std::string& problem = checked.reason();
    if (!c.problem) {
      EXPECT_TRUE(checked) << c.directory << ": " << problem;
      EXPECT_TRUE(fs::is_directory(c.directory)) << c.directory;
      EXPECT_TRUE(fs::is_empty(c.directory)) << c.directory;
    } else {
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.directory << ": " << problem;
      EXPECT_GT(problem.size(), std::string("the directory cannot be created: ").size() - 2) << problem;
    }
  }
  EXPECT_FALSE(fs::exists(top / "missing"));
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(ArchiveDiskErrors, AFullOrReadOnlyDiskEndsTheRecordingAndPauses) {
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
      const Opened failed = archive.open(give_up);
      EXPECT_FALSE(failed);
      EXPECT_NE(failed.reason().find(disk.reason), std::string::npos) << failed.reason();
      EXPECT_EQ(archive.retry_after_ms(), ArchiveWriter::FIRST_RETRY_MS);
      continue;
    }
    ASSERT_TRUE(opened(archive.open(give_up)));
    const std::string bytes = piece(7);
    std::size_t written = 0;
    while (written < 1000 && send(archive, bytes)) ++written;
    ASSERT_LT(written, 1000u);
    EXPECT_EQ(archive.loss_text(), std::string("2026-12-22_10.mp3: ") + disk.reason);
    EXPECT_EQ(archive.retry_after_ms(), ArchiveWriter::FIRST_RETRY_MS);
    archive.close();
    // Still full: the file opens, its first write fails, and the pause doubles, since an
    // open that writes nothing is no recovery.
    ASSERT_TRUE(opened(archive.open(give_up)));
    EXPECT_FALSE(send(archive, bytes));
    EXPECT_EQ(archive.retry_after_ms(), 2 * ArchiveWriter::FIRST_RETRY_MS);
    archive.close();
    // The piece that did not fit is cut off: the file still ends on a frame boundary.
    const fs::path file = fs::path(small.path()) / "2026-12-22_10.mp3";
    EXPECT_EQ(fs::file_size(file), written * bytes.size());

    // With room again, the archive goes on.
    fs::remove(file);
    now += HOUR;
    ASSERT_TRUE(opened(archive.open(give_up)));
    EXPECT_EQ(archive.retry_after_ms(), 0);
    EXPECT_TRUE(send(archive, bytes));
    archive.close();
  }
}

// The archive as one of the stream's destinations: what the encoder makes reaches the
// current hour's file in the home's archive/ (the place when none is set), in whole frames
// from the file's first byte.
// An Opus archive writes the pages as they come, and each hour's file begins with the
// headers of the logical stream that is going on, so it plays from its start.
TEST_F(ArchiveTest, EveryOpusFileBeginsWithItsLinksHeaders) {
  std::atomic<std::int64_t> clock{DEC_22_10H + HOUR - 1};
  Destination destination(
      std::make_unique<ArchiveWriter>(dir.string(), 7, [&clock] { return clock.load(); }, Codec::Opus));
  testing::internal::CaptureStderr();
  destination.start();
  for (int i = 0; i < 2500 && destination.state() != Destination::State::Connected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(destination.state(), Destination::State::Connected);
  OpusEncode encode(32, "Radio");
  const std::vector<unsigned char> silence(11520 * 4, 0);
  std::vector<OggPages> runs;
  std::uint64_t pushed = 0;
  auto encode_buffers = [&](int count) {
    for (int n = 0; n < count; ++n) {
      runs.clear();
      encode.encode(silence.data(), 11520, 0, runs);
      for (const OggPages& run : runs) {
        destination.push(run);
        pushed += run.bytes.size();
      }
    }
    // Written before the clock moves on.
    for (int i = 0; i < 2500 && destination.bytes_sent() < pushed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  encode_buffers(4);
  clock = DEC_22_10H + HOUR;  // 11:00:00, inside the link that began at 10:59:59
  encode_buffers(4);
  destination.stop();
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(names_in(dir), (std::set<std::string>{"2026-12-22_10.opus", "2026-12-22_11.opus"}));
  std::uint32_t serial = 0;
  for (const char* name : {"2026-12-22_10.opus", "2026-12-22_11.opus"}) {
    SCOPED_TRACE(name);
    const std::string text = contents(dir / name);
    bool ok = false;
    const std::vector<ogg_test::Page> pages = ogg_test::read_pages(std::vector<unsigned char>(text.begin(), text.end()), ok);
    EXPECT_TRUE(ok);
    ASSERT_GT(pages.size(), 3u);
    EXPECT_TRUE(pages[0].bos);
    EXPECT_TRUE(ogg_test::starts_with(pages[0].packets.at(0), "OpusHead"));
    EXPECT_TRUE(ogg_test::starts_with(pages[1].packets.at(0), "OpusTags"));
    for (std::size_t n = 2; n < pages.size(); ++n) {
      EXPECT_FALSE(pages[n].bos);
      EXPECT_EQ(pages[n].serial, pages[0].serial);
    }
    if (serial != 0) {
      EXPECT_EQ(pages[0].serial, serial);  // the same link, its headers again
    }
    serial = pages[0].serial;
  }
}

TEST(ArchiveOfTheStream, TheEncodedFramesReachTheHomesArchiveWhole) {
  lame_probe::Scope probe;
  test_driver::ScriptedWaveIn driver;
  SourceStream stream{driver};
  TempHome home(false);
  OutputSettings archive;
  archive.kind = DestinationKind::Archive;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(stream.open(0));
  stream.set_outputs({archive}, home.dir());
  auto state = [&] { return stream.destination_figures().at(0).state; };
  for (int i = 0; i < 2500 && state() != Destination::State::Connected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(state(), Destination::State::Connected) << stream.destination_figures().at(0).problem;
  EXPECT_EQ(stream.destination_figures().at(0).where, home.dir() + "/archive");
  EXPECT_TRUE(archive_file_hour(stream.destination_figures().at(0).file)) << stream.destination_figures().at(0).file;
  stream.start_capture();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(driver.return_oldest());
  // Closing hands the queued buffers back and lets the archive write what it has queued.
  std::thread returner([&] {
    while (stream.state != SourceStream::Stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (driver.return_oldest()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  stream.close();
  returner.join();
  const std::string log = testing::internal::GetCapturedStderr();

  // The run may have crossed an hour: each file plays from its start.
  std::size_t total = 0;
  for (const std::string& name : names_in(fs::path(home.dir()) / "archive")) {
    ASSERT_TRUE(archive_file_hour(name)) << name;
    const std::size_t in_file = whole_frames(contents(fs::path(home.dir()) / "archive" / name));
    EXPECT_GT(in_file, 0u) << name;
    total += in_file;
  }
  EXPECT_GE(total, 100u) << log;
  // In its own words: the file it records to; no login, no title.
  EXPECT_NE(log.find(" archive " + home.dir() + "/archive: recording to "), std::string::npos) << log;
  EXPECT_EQ(log.find("login"), std::string::npos) << log;
  EXPECT_EQ(log.find("title"), std::string::npos) << log;
}

// The Opus destinations of one bitrate share one encode (the same logical stream, page for
// page), another bitrate has its own, and a stalled capture feeds them encoded silence as it
// does the MP3 ones.
TEST(ArchiveOfTheStream, OpusArchivesShareAnEncodePerBitrateAndGetTheSilenceOfAStall) {
  test_driver::ScriptedWaveIn driver;
  SourceStream stream{driver};
  stream.stall_ms = 600;
  stream.retry_ms = 60000;
  TempHome home(false);
  const fs::path root(home.dir());
  std::vector<OutputSettings> outputs;
  for (const auto& [name, codec, kbps] : {std::tuple{"a", Codec::Opus, 64}, std::tuple{"b", Codec::Opus, 64},
                                         std::tuple{"c", Codec::Opus, 32}, std::tuple{"d", Codec::Mp3, 96}}) {
    OutputSettings archive;
    archive.kind = DestinationKind::Archive;
    archive.directory = (root / name).string();
    archive.codec = codec;
    archive.kbps = kbps;
    outputs.push_back(archive);
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(stream.open(0));
  stream.set_outputs(outputs, home.dir());
  auto connected = [&] {
    for (const DestinationFigures& figures : stream.destination_figures())
      if (figures.state != Destination::State::Connected) return false;
    return true;
  };
  for (int i = 0; i < 2500 && !connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(connected());
  stream.start_capture();
  driver.run_freely(20);
  for (int i = 0; i < 2500 && stream.buffers_handled() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Then nothing: the capture stalls, and silence stands in.
  driver.delivering = false;
  for (int i = 0; i < 2500 && stream.capture_buffers_lost() < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(stream.capture_buffers_lost(), 6u);
  EXPECT_EQ(stream.capture_state(), CaptureState::Stalled);
  stream.close();
  testing::internal::GetCapturedStderr();

  auto pages_in = [&](const char* name) {
    std::string text;
    for (const std::string& file : names_in(root / name)) text += contents(root / name / file);
    bool ok = false;
    std::vector<ogg_test::Page> pages = ogg_test::read_pages(std::vector<unsigned char>(text.begin(), text.end()), ok);
    EXPECT_TRUE(ok) << name;
    return pages;
  };
  const std::vector<ogg_test::Page> a = pages_in("a");
  const std::vector<ogg_test::Page> b = pages_in("b");
  const std::vector<ogg_test::Page> c = pages_in("c");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(a.front().serial, b.front().serial);
  EXPECT_NE(a.front().serial, c.front().serial);
  // The eight buffers and at least six of silence: some 3.6 s of audio (a page a buffer).
  for (const auto* pages : {&a, &c}) {
    EXPECT_GE(pages->size(), 2u + 8 + 6);
    EXPECT_GE(pages->back().granule, std::int64_t{8 + 6} * 11520 * 48000 / 44100 - 3 * 960);
  }
  for (const std::string& file : names_in(root / "a")) EXPECT_TRUE(archive_file_hour(file, Codec::Opus)) << file;
  for (const std::string& file : names_in(root / "d")) EXPECT_GT(whole_frames(contents(root / "d" / file)), 100u);
}

// An archive that cannot write says so and why, pauses, and records once it can: in the
// log in its own words, never a server's.
TEST(ArchiveOfTheStream, AFailureIsLoggedInTheArchivesOwnWords) {
  TempHome home(false);
  const fs::path disk = fs::path(home.dir()) / "disk";
  create(disk);  // a file where the archive's parent directory belongs
  const std::string directory = (disk / "archive").string();
  testing::internal::CaptureStderr();
  Destination destination(std::make_unique<ArchiveWriter>(directory, 7));
  destination.start();
  const auto state_becomes = [&](Destination::State wanted) {
    for (int i = 0; i < 2500 && destination.state() != wanted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return destination.state() == wanted;
  };
  EXPECT_TRUE(state_becomes(Destination::State::Retrying));
  fs::remove(disk);
  fs::create_directory(disk);
  EXPECT_TRUE(state_becomes(Destination::State::Connected));
  const std::string file = destination.connection().file();
  destination.set_title("Radio Caf\xC3\xA9");
  destination.stop();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string said = " archive " + directory + ": ";
  EXPECT_NE(log.find(said + "cannot write: the directory cannot be created: "), std::string::npos) << log;
  EXPECT_NE(log.find(said + "paused, trying again in 1 s\n"), std::string::npos) << log;
  EXPECT_TRUE(archive_file_hour(file)) << file;
  EXPECT_NE(log.find(said + "recording to " + file + "\n"), std::string::npos) << log;
  for (const char* server_word : {"login", "title", "connection", "retry"})
    EXPECT_EQ(log.find(server_word), std::string::npos) << server_word << "\n" << log;
}

}  // namespace
