#include "stream/archive_writer.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "log/event_log.h"
#include "platform/clock.h"
#include "text/path.h"

namespace {

constexpr std::int64_t SECONDS_PER_HOUR = 60 * 60;
constexpr std::int64_t SECONDS_PER_DAY = 24 * SECONDS_PER_HOUR;

// Division that rounds towards minus infinity, so times before 1970 fall into the right
// day and hour too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back (the
// calendar's 400-year cycle, counted from 0000-03-01 so that the leap day ends a year).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = floor_div(year, 400);
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// The value of count decimal digits at text[at], or nothing when any of them is not a digit.
std::optional<unsigned> digits(const std::string& text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// The length of the MPEG Layer III frame whose 4-byte header is at bytes (MPEG-1, 2 or 2.5,
// any bit rate but "free", with its padding), or 0 when the bytes are not such a header.
std::size_t frame_length(const unsigned char* bytes) {
  if (bytes[0] != 0xFF || (bytes[1] & 0xE0) != 0xE0) return 0;
  const unsigned version = (bytes[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const unsigned layer = (bytes[1] >> 1) & 3;    // 1: Layer III
  const unsigned bitrate_index = bytes[2] >> 4;
  const unsigned rate_index = (bytes[2] >> 2) & 3;
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return 0;
  static const unsigned mpeg1_kbits[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const unsigned mpeg2_kbits[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const unsigned mpeg1_rates[] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const unsigned bitrate = (mpeg1 ? mpeg1_kbits : mpeg2_kbits)[bitrate_index] * 1000;
  const unsigned rate = mpeg1_rates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  return (mpeg1 ? 144 : 72) * bitrate / rate + ((bytes[2] >> 1) & 1);
}

// The offset of the first frame header at or after from in bytes: a header whose frame is
// followed by another header of the same stream, or one whose frame runs past the end (the
// next piece will tell). npos when there is none.
std::size_t find_frame(const std::vector<unsigned char>& bytes, std::size_t from) {
  for (std::size_t at = from; at + 4 <= bytes.size(); ++at) {
    const std::size_t length = frame_length(&bytes[at]);
    if (length == 0) continue;
    const std::size_t next = at + length;
    if (next + 4 > bytes.size()) return at;
    // The same version, layer and sampling rate: the fields that stay for a whole stream.
    if (frame_length(&bytes[next]) != 0 && (bytes[next + 1] & 0xFE) == (bytes[at + 1] & 0xFE) &&
        (bytes[next + 2] & 0x0C) == (bytes[at + 2] & 0x0C))
      return at;
  }
  return std::string::npos;
}

std::int64_t hour_start_of(std::int64_t seconds) { return floor_div(seconds, SECONDS_PER_HOUR) * SECONDS_PER_HOUR; }

// The station's wall clock in seconds: the hour of a file is the hour of UTC.
std::int64_t wall_seconds() { return floor_div(platform::wall_ms(), 1000); }

}  // namespace

std::string archive_file_name(std::int64_t seconds, Codec codec) {
  const std::int64_t days = floor_div(seconds, SECONDS_PER_DAY);
  const auto hour = static_cast<unsigned>(floor_div(seconds - days * SECONDS_PER_DAY, SECONDS_PER_HOUR));
  const Civil date = civil_from_days(days);
  char name[48];
  std::snprintf(name, sizeof name, "%04lld-%02u-%02u_%02u.%s", static_cast<long long>(date.year), date.month,
                date.day, hour, codec == Codec::Opus ? "opus" : "mp3");
  return name;
}

std::optional<std::int64_t> archive_file_hour(const std::string& name, Codec codec) {
  // "YYYY-MM-DD_HH.mp3" or "YYYY-MM-DD_HH.opus"
  const std::string extension = codec == Codec::Opus ? ".opus" : ".mp3";
  if (name.size() != 13 + extension.size() || name[4] != '-' || name[7] != '-' || name[10] != '_' ||
      name.compare(13, extension.size(), extension) != 0)
    return std::nullopt;
  const std::optional<unsigned> year = digits(name, 0, 4);
  const std::optional<unsigned> month = digits(name, 5, 2);
  const std::optional<unsigned> day = digits(name, 8, 2);
  const std::optional<unsigned> hour = digits(name, 11, 2);
  if (!year || !month || !day || !hour || *month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(*year, *month) || *hour > 23)
    return std::nullopt;
  return days_from_civil(*year, *month, *day) * SECONDS_PER_DAY + static_cast<std::int64_t>(*hour) * SECONDS_PER_HOUR;
}

ArchiveWriter::ArchiveWriter(const std::string& directory, int days, Codec codec)
    : ArchiveWriter(directory, days, wall_seconds, codec) {}

ArchiveWriter::ArchiveWriter(const std::string& directory, int days, Clock clock, Codec codec)
    : directory_(directory), days_(days < 0 ? 0 : days), clock_(std::move(clock)), codec_(codec) {}

bool ArchiveWriter::starts_afresh() {
  next_hour_ = hour_start_of(clock_());
  return next_hour_ != hour_start_;
}

Opened ArchiveWriter::open(const std::atomic<bool>& give_up) {
  close();
  aborted_ = false;
  loss_.clear();
  retry_after_ms_ = 0;
  if (give_up) return Opened::failure("stopped");
  const Result made = platform::make_directory(directory_);
  if (!made) {
    back_off();
    return Opened::failure("the directory cannot be created: " + made.reason());
  }
  std::string why;
  if (!start_hour(hour_start_of(clock_()), why)) {
    back_off();
    return Opened::failure(why);
  }
  return {};
}

void ArchiveWriter::back_off() { retry_after_ms_ = static_cast<int>(backoff_.failed()); }

std::string ArchiveWriter::file() const {
  std::lock_guard<std::mutex> lock(file_mutex_);
  return file_name_;
}

bool ArchiveWriter::send(const unsigned char* bytes, std::size_t count) {
  if (aborted_) {
    loss_ = "stopped";
    return false;
  }
  if (!file_.is_open()) {
    loss_ = "not open";
    return false;
  }
  // Ogg pages come whole; frames are taken whole.
  const bool ogg = codec_ == Codec::Opus;
  if (ogg) pending_.insert(pending_.end(), bytes, bytes + count);
  const std::size_t whole = ogg ? pending_.size() : take_whole_frames(bytes, count);
  if (whole == 0) return true;
  // The frames go into the file of the hour in which they are written: a new file starts
  // with a frame's header. Pages go into the hour that starts_afresh saw, so that a file
  // begins with the headers sent for it.
  const std::int64_t hour_start = ogg && next_hour_ ? *next_hour_ : hour_start_of(clock_());
  if (hour_start != hour_start_) {
    if (!start_hour(hour_start, loss_)) {
      back_off();
      return false;
    }
    eventlog::log_event("%s %s: recording to %s", destination_kind_text(kind()), directory_.c_str(),
                        file().c_str());
  }
  const Result written = file_.write(pending_.data(), whole);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  if (!written) {
    loss_ = archive_file_name(*hour_start_, codec_) + ": " + written.reason();
    back_off();
    return false;
  }
  // Recording again: the next failure starts the pauses afresh.
  backoff_.reset();
  return true;
}

std::size_t ArchiveWriter::take_whole_frames(const unsigned char* bytes, std::size_t count) {
  pending_.insert(pending_.end(), bytes, bytes + count);
  std::size_t at = 0;
  while (at + 4 <= pending_.size()) {
    const std::size_t length = frame_length(&pending_[at]);
    if (length == 0) {
      // Out of step (the first bytes after an open, or pieces that the destination's queue
      // dropped): what lies before the next header is no frame's start, and goes.
      const std::size_t next = find_frame(pending_, at + 1);
      const std::size_t keep = next != std::string::npos ? next : pending_.size() - 3;
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                     pending_.begin() + static_cast<std::ptrdiff_t>(keep));
      if (next == std::string::npos) break;
      continue;
    }
    if (at + length > pending_.size()) break;
    at += length;
  }
  return at;
}

void ArchiveWriter::close() {
  file_.close();
  hour_start_.reset();
  next_hour_.reset();
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    file_name_.clear();
  }
  // The start of a frame whose end will never come.
  pending_.clear();
}

bool ArchiveWriter::start_hour(std::int64_t hour_start, std::string& problem) {
  // What waits to be written stays: it goes into the new file.
  file_.close();
  hour_start_.reset();
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    file_name_.clear();
  }
  remove_old_files(hour_start);
  const std::string name = archive_file_name(hour_start, codec_);
  const Result opened = file_.open(join_path(directory_, name));
  if (!opened) {
    problem = name + ": " + opened.reason();
    return false;
  }
  hour_start_ = hour_start;
  std::lock_guard<std::mutex> lock(file_mutex_);
  file_name_ = name;
  return true;
}

void ArchiveWriter::remove_old_files(std::int64_t hour_start) {
  const std::optional<std::vector<std::string>> names = platform::list_regular_files(directory_);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::optional<std::int64_t> hour = archive_file_hour(name, codec_);
    if (hour && hour_start - *hour > days_ * SECONDS_PER_DAY) platform::remove_file(join_path(directory_, name));
  }
}

Result check_archive_directory(const std::string& directory) {
  if (!platform::is_absolute_path(directory)) return Result::failure("the directory must be an absolute path");
  const Result made = platform::make_directory(directory);
  if (!made) return Result::failure("the directory cannot be created: " + made.reason());
  // A file of the station's own name, which no archive file has: written, closed, removed.
  const std::string probe = join_path(directory, ".velvaronix-probe");
  platform::AppendFile file;
  const unsigned char probe_byte = 0;
  Result written = file.open(probe);
  if (written) written = file.write(&probe_byte, 1);
  file.close();
  platform::remove_file(probe);
  if (!written) return Result::failure("the station cannot write there: " + written.reason());
  return {};
}
