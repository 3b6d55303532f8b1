#include "log/event_log.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "text/utc_time.h"

namespace eventlog {

namespace {

struct Sink {
  std::mutex mutex;
  std::FILE* file = nullptr;  // null: standard error
  std::string path;
  std::size_t rotate_bytes = ROTATE_BYTES;
};

Sink& sink() {
  static Sink* instance = new Sink;  // never destroyed: threads may still log at exit
  return *instance;
}

// systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected to standard error;
// a child that inherited the variable but writes elsewhere does not match.
bool standard_error_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  struct stat info{};
  if (fstat(2, &info) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == static_cast<unsigned long long>(info.st_dev) &&
         inode == static_cast<unsigned long long>(info.st_ino);
}

// The caller holds the mutex. The file is closed first because Windows does not rename a file that
// is open this way. If reopening fails, file stays null and later lines go to standard error.
void rotate(Sink& s) {
  std::fclose(s.file);
  s.file = nullptr;
  std::error_code ignored;
  std::filesystem::rename(s.path, s.path + ".1", ignored);
  s.file = std::fopen(s.path.c_str(), "ab");
}

}  // namespace

std::string printable_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Without the cast, a signed char from 0x80 up would be negative, count as below 0x20 and
    // blank out UTF-8 text.
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) c = ' ';
  }
  return line;
}

std::string utc_timestamp() {
  // The log tells of real events at the system's time, also while a test's clock stands still.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_time_text(std::chrono::floor<std::chrono::seconds>(now).count());
}

void log_event(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and the writing pass the
  // original.
  va_copy(copy, arguments);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // The measured length leaves out the closing null, hence the extra one. An empty or failed
  // format leaves a single zero, read below as empty text.
  std::vector<char> text(length > 0 ? static_cast<std::size_t>(length) + 1 : 1);
  if (length > 0) std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);

  static const bool journal = standard_error_is_journal();
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string line = s.file || !journal ? utc_timestamp() + " " : std::string();
  line += text.data();
  // Text from outside (a panel field, a server's answer) must not reach a terminal or the
  // journal as an escape sequence, nor split the line.
  line = printable_line(line);
  // Added after the cleaning, which would turn it into a space.
  line += '\n';
  std::FILE* out = s.file ? s.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  if (s.file) {
    long size = std::ftell(s.file);
    if (size > 0 && static_cast<std::size_t>(size) >= s.rotate_bytes) rotate(s);
  }
}

bool log_to_file(const std::string& dir, std::size_t rotate_bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::string path = dir + "/velvaronix.log";
  // Opened before the sink is touched, so a failure leaves the current destination as it was.
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) return false;
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = file;
  s.path = path;
  s.rotate_bytes = rotate_bytes;
  return true;
}

void log_to_standard_error() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

}  // namespace eventlog
