// ArchiveWriter: the archive destination. The encoded stream goes to hourly files in one
// directory, named by the UTC hour they hold ("2026-12-22_10.mp3"; no ":", which Windows does
// not allow in a name). Only whole MP3 frames are written, each into one file, never split:
// every file begins with a frame's header and ends where a frame ends, so it plays from its
// start. (The encoder's pieces may end inside a frame, as the bit reservoir has it; the part
// of a frame waits for the rest in the next piece. Bytes out of step with the frames, as
// after an open or a piece dropped from the queue, are left out up to the next header.) A
// restart within an hour appends to that hour's file.
//
// Retention: at each open and at each new hour, the files of this naming whose hour began
// more than `days` days before the current hour are removed. Nothing else in the directory is
// touched: other names, links and directories stay.
//
// A write or open error (a full or read-only disk) ends the recording with the system's
// reason, and the archive pauses before it tries again (retry_after_ms): 1 s after the first
// failure, doubling with each failure that follows up to 5 min, and back to 1 s once frames
// were written again. So a disk that is mended is recorded on within minutes, and one that
// stays full is logged a few times an hour, once per attempt, never per piece. Writes go to
// the system's cache and are never flushed piece by piece: nothing here waits for the disk.
//
// The archive speaks of itself in its own words, in the log and on the status pages:
// "recording to FILE" when it opens a file (the first, and each new hour's), "cannot write:
// REASON" when it fails, "paused" while it waits to try again.
//
// Threads: as Connection says; everything but abort and file runs on the Destination's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/backoff.h"
#include "platform/files.h"
#include "stream/destination.h"

class ArchiveWriter : public Connection {
 public:
  // Seconds since the Unix epoch, UTC.
  using Clock = std::function<std::int64_t()>;
  // After a write or open error the archive tries again after FIRST_RETRY_MS, doubling with
  // each further failure up to LONGEST_RETRY_MS; frames written put it back to the first.
  static constexpr int FIRST_RETRY_MS = 1000;
  static constexpr int LONGEST_RETRY_MS = 5 * 60 * 1000;

  // directory: where the files go (created, one level, when missing). days: how many days
  // of files are kept; fewer than 0 counts as 0 (only the current hour's file).
  // codec: what the files hold (MP3 frames, or Ogg/Opus pages).
  ArchiveWriter(const std::string& directory, int days, Codec codec = Codec::Mp3);
  // The same, with the time taken from clock rather than the system's.
  ArchiveWriter(const std::string& directory, int days, Clock clock, Codec codec = Codec::Mp3);

  DestinationKind kind() const override { return DestinationKind::Archive; }
  std::string where() const override { return directory_; }

  // Makes the directory and opens the current hour's file; never a refusal. The failure:
  // "stopped", "the directory cannot be created: " and the system's words, or the file's.
  Opened open(const std::atomic<bool>& give_up) override;

  bool send(const unsigned char* bytes, std::size_t count) override;
  std::string loss_text() const override { return loss_; }

  bool send_title(const std::string&, const std::atomic<bool>&) override { return true; }

  void abort() override { aborted_ = true; }
  void close() override;

  int retry_after_ms() const override { return retry_after_ms_; }

  Codec codec() const override { return codec_; }
  // Ogg: whether the hour now is another than the open file's; the next send goes to the
  // hour seen here.
  bool starts_afresh() override;

  // The name of the file being written ("2026-12-22_10.mp3"); empty while none is open.
  std::string file() const override;

 private:
  // After a failure: the pause before the next open, and the one after that.
  void back_off();
  // Closes the current file, removes the files past retention, and opens the file of the
  // hour that begins at hour_start. False with the reason in problem.
  bool start_hour(std::int64_t hour_start, std::string& problem);
  void remove_old_files(std::int64_t hour_start);
  // Appends the piece to pending_ and returns how many bytes at its front are whole frames,
  // dropping what is out of step with them.
  std::size_t take_whole_frames(const unsigned char* bytes, std::size_t count);

  std::string directory_;
  std::int64_t days_;
  Clock clock_;
  platform::AppendFile file_;
  Codec codec_ = Codec::Mp3;
  std::optional<std::int64_t> hour_start_;  // the hour that file_ holds, while one is open
  std::optional<std::int64_t> next_hour_;   // Ogg: the hour starts_afresh saw last
  std::vector<unsigned char> pending_;       // received, not yet written: a frame's first part
  std::atomic<bool> aborted_{false};
  int retry_after_ms_ = 0;
  platform::Backoff backoff_{{FIRST_RETRY_MS, 2, LONGEST_RETRY_MS}};
  mutable std::mutex file_mutex_;  // guards file_name_, which other threads read
  std::string file_name_;
  std::string loss_;
};

// Whether an archive can record into directory, tried at once as the station's account: the
// directory must be an absolute path, made (one level) when it is missing, and take a file (a
// probe file is written there and removed); the failure says why. The panel's add form and
// the reader of settings/outputs refuse an archive so, instead of keeping one that cannot
// work.
Result check_archive_directory(const std::string& directory);

// The name of the archive file for the hour that holds the given time (seconds since the
// Unix epoch, UTC): "YYYY-MM-DD_HH.mp3" ("YYYY-MM-DD_HH.opus" for Opus).
std::string archive_file_name(std::int64_t seconds, Codec codec = Codec::Mp3);
// The start of the hour that an archive file of that name holds, in seconds since the Unix
// epoch; nothing for any other name (exactly "YYYY-MM-DD_HH.mp3", or ".opus" for Opus, a
// real date and hour). Retention removes only the files of its own codec.
std::optional<std::int64_t> archive_file_hour(const std::string& name, Codec codec = Codec::Mp3);
