#include "app/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "log/event_log.h"
#include "platform/files.h"
#include "platform/net.h"

namespace {

// The longest first line that the web port and tuning readers look at, and the longest piece
// of a presets line; the rest of a longer presets line reads as a line of its own. The device
// and server readers take the whole first line.
constexpr std::size_t short_line_length = 99;
constexpr std::size_t preset_line_length = 999;

// White space of the C locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* skip_space(const char* text) {
  while (*text && is_space(*text)) ++text;
  return text;
}

std::string without_trailing_space(const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0 && is_space(text[length - 1])) --length;
  return std::string(text, length);
}

// The integer at the start of text as "%d" and atoi read it: leading white space, a sign,
// digits. Nothing when there are no digits. The value is taken modulo 2^32, so that every
// 32-bit number the writers print, signed or unsigned, reads back as the same 32 bits.
std::optional<std::int32_t> leading_integer(const char* text) {
  text = skip_space(text);
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (*text < '0' || *text > '9') return std::nullopt;
  std::uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    value = value * 10u + static_cast<std::uint32_t>(*text - '0');
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::int32_t atoi_value(const char* text) { return leading_integer(text).value_or(0); }

// The lines of a settings file's text, as fgets reads them into a buffer one character
// longer than the length asked for: a line ends after its "\n", after that many characters
// (the rest of a longer line follows as a line of its own), or at the end of the text. As from
// that buffer, a line's text stops at its first zero byte.
class Lines {
 public:
  explicit Lines(std::string text) : text_(std::move(text)) {}

  std::optional<std::string> next(std::size_t max_length) {
    if (at_ >= text_.size()) return std::nullopt;
    const std::size_t line_end = text_.find('\n', at_);
    std::size_t length = line_end == std::string::npos ? text_.size() - at_ : line_end + 1 - at_;
    length = std::min(length, max_length);
    std::string line = text_.substr(at_, length);
    at_ += length;
    return line.substr(0, line.find('\0'));
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

std::optional<Lines> read_lines(const std::string& path) {
  std::optional<std::string> text = platform::read_regular_file(path, settings_read_limit);
  if (!text) return std::nullopt;
  return Lines(std::move(*text));
}

std::optional<std::string> read_first_line(const std::string& path, std::size_t max_length) {
  std::optional<Lines> lines = read_lines(path);
  if (!lines) return std::nullopt;
  return lines->next(max_length);
}

// A string as "%s" prints it: up to its first zero byte.
std::string as_printed(const std::string& text) { return std::string(text.c_str()); }

std::string two_decimals(double value) {
  int length = std::snprintf(nullptr, 0, "%.2f", value);
  if (length <= 0) return std::string();
  std::vector<char> text(static_cast<std::size_t>(length) + 1);
  std::snprintf(text.data(), text.size(), "%.2f", value);
  return std::string(text.data());
}

std::string settings_path(const std::string& home_dir, const char* name) {
  return join_path(home_dir, std::string("settings/") + name);
}

// Writes a settings file whole; a file that cannot be written is logged and skipped.
void save(const std::string& home_dir, const char* name, const std::string& text,
          platform::FileAccess access) {
  std::string error;
  if (!platform::replace_file(settings_path(home_dir, name), text, access, &error))
    eventlog::log_event("settings file %s not written: %s", name, error.c_str());
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
  std::string joined_name = skip_space(name.c_str());
  if (!joined_name.empty() && (joined_name[0] == '/' || joined_name[0] == '\\')) return joined_name;
  std::string joined = skip_space(dir.c_str());
  if (!joined.empty() && (joined.back() == '/' || joined.back() == '\\')) joined.pop_back();
  return joined + "/" + joined_name;
}

DeviceSettings read_device_settings(const std::string& home_dir) {
  DeviceSettings settings;
  std::optional<std::string> line =
      read_first_line(settings_path(home_dir, "device"), settings_read_limit);
  if (!line) return settings;
  settings.capture_index = leading_integer(line->c_str());
  if (const char* tab = std::strchr(line->c_str(), '\t'))
    settings.control_port = without_trailing_space(skip_space(tab + 1));
  return settings;
}

void write_device_settings(const std::string& home_dir, std::int32_t capture_device,
                           const std::string& control_port) {
  save(home_dir, "device", std::to_string(capture_device) + "\t" + as_printed(control_port) + "\n",
                         platform::FileAccess::Normal);
}

std::optional<ServerSettings> read_server_settings(const std::string& home_dir) {
  std::optional<std::string> line =
      read_first_line(settings_path(home_dir, "scserver"), settings_read_limit);
  if (!line) return std::nullopt;
  const char* text = line->c_str();
  const char* first_tab = std::strchr(text, '\t');
  if (!first_tab) return std::nullopt;
  ServerSettings settings;
  settings.address.assign(text, first_tab);
  // Skipping the white space after the first tab also passes over any tabs that follow it.
  const char* port = skip_space(first_tab);
  settings.port = atoi_value(port);
  const char* second_tab = std::strchr(port, '\t');
  if (!second_tab) return std::nullopt;
  settings.password = without_trailing_space(skip_space(second_tab));
  return settings;
}

void write_server_settings(const std::string& home_dir, const std::string& address,
                           std::uint32_t port, const std::string& password) {
  // The password stands in the file as typed, so no other account may read it.
  save(home_dir, "scserver", as_printed(address) + "\t" + std::to_string(port) + "\t" + as_printed(password),
      platform::FileAccess::OwnerOnly);
}

PresetEntries read_presets(const std::string& home_dir) {
  PresetEntries entries;
  std::optional<Lines> lines = read_lines(settings_path(home_dir, "presets"));
  if (!lines) return entries;
  while (std::optional<std::string> line = lines->next(preset_line_length)) {
    const char* text = line->c_str();
    const bool am = std::strncmp(text, "AM\t", 3) == 0;
    const bool fm = std::strncmp(text, "FM\t", 3) == 0;
    if (!am && !fm) continue;
    const char* tab = std::strchr(text + 3, '\t');
    if (!tab) continue;
    Preset preset;
    preset.frequency = am ? atoi_value(text + 3) : std::strtod(text + 3, nullptr);
    preset.description = without_trailing_space(tab + 1);
    (am ? entries.am : entries.fm).push_back(preset);
  }
  return entries;
}

void write_presets(const std::string& home_dir, const std::vector<Preset>& am_presets,
                   const std::vector<Preset>& fm_presets) {
  std::string text;
  for (const Preset& preset : am_presets)
    text += "AM\t" + std::to_string(whole_khz(preset.frequency)) + "\t" +
            as_printed(preset.description) + "\n";
  for (const Preset& preset : fm_presets)
    text += "FM\t" + two_decimals(preset.frequency) + "\t" + as_printed(preset.description) + "\n";
  save(home_dir, "presets", text, platform::FileAccess::Normal);
}

int read_web_port(const std::string& home_dir) {
  std::optional<std::string> line =
      read_first_line(settings_path(home_dir, "wwwport"), short_line_length);
  if (!line) return 8080;
  return atoi_value(line->c_str());
}

WebAddress read_web_address(const std::string& home_dir) {
  WebAddress web;
  std::optional<std::string> line =
      read_first_line(settings_path(home_dir, "wwwaddress"), short_line_length);
  if (!line) return web;
  web.address = without_trailing_space(skip_space(line->c_str()));
  platform::ListenAddress checked;
  if (!platform::make_listen_address(web.address, 0, checked, web.problem)) web.address.clear();
  return web;
}

std::optional<Tuning> read_tuning(const std::string& home_dir) {
  std::optional<std::string> line =
      read_first_line(settings_path(home_dir, "tune"), short_line_length);
  if (!line) return std::nullopt;
  const char* text = line->c_str();
  const struct {
    const char* keyword;
    Band band;
  } bands[] = {{"AM", Band::AM}, {"FM", Band::FM}};
  for (const auto& entry : bands) {
    if (std::strncmp(text, entry.keyword, 2) != 0) continue;
    // As "%lf" reads: optional white space, then a decimal number.
    char* end = nullptr;
    double frequency = std::strtod(text + 2, &end);
    if (end != text + 2) return Tuning{entry.band, frequency};
  }
  return std::nullopt;
}

void write_tuning(const std::string& home_dir, Band band, double frequency) {
  std::string text;
  if (band == Band::AM)
    text = "AM" + std::to_string(whole_khz(frequency));
  else if (band == Band::FM)
    text = "FM" + two_decimals(frequency);
  else
    return;
  save(home_dir, "tune", text, platform::FileAccess::Normal);
}
