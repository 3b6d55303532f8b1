/*
 * Reads and writes the station's settings, one text file for each subject under settings/ in the
 * home directory. Reading goes through read_settings_text, which limits the size and logs a
 * refused file, and in most cases through Lines to a parser; a missing file gives the defaults or
 * nothing. Writing builds the whole text and hands it to save, which replaces the file and sets
 * who may read it. For the outputs file output_from_fields takes a line apart and check_output
 * holds the rules for the result. No contents are cached, so each call reads its file afresh.
 */
#include "app/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "log/event_log.h"
#include "platform/files.h"
#include "radio/frequency.h"
#include "stream/archive_writer.h"
#include "stream/opus_encode.h"
#include "text/numbers.h"
#include "platform/net.h"

namespace {

// The longest first line that the web port and tuning readers look at. The device and server
// readers take the whole first line, the presets reader every line whole.
constexpr std::size_t short_line_length = 99;

// White space of the C locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* skip_space(const char* text) {
  while (*text && is_space(*text)) ++text;
  return text;
}

std::string without_trailing_space(const char* text) {
  // strlen ends at the first zero byte, so the result holds nothing from beyond one.
  std::size_t length = std::strlen(text);
  while (length > 0 && is_space(text[length - 1])) --length;
  return std::string(text, length);
}


// The lines of a settings file's text, as fgets reads them into a buffer one character
// longer than the length asked for: a line ends after its "\n", after that many characters
// (the rest of a longer line follows as a line of its own), or at the end of the text. As from
// that buffer, a line's text stops at its first zero byte.
class Lines {
 public:
  explicit Lines(std::string text) : text_(std::move(text)) {}

  // With max_length 3 the text "abcde\n" comes out as "abc" and then "de\n". max_length must be
  // above zero, or at_ would not move and the same place would be read again.
  std::optional<std::string> next(std::size_t max_length) {
    if (at_ >= text_.size()) return std::nullopt;
    const std::size_t line_end = text_.find('\n', at_);
    std::size_t length = line_end == std::string::npos ? text_.size() - at_ : line_end + 1 - at_;
    length = std::min(length, max_length);
    std::string line = text_.substr(at_, length);
    // The position moves by the full length even when the text returned is cut at a zero byte, so
    // the bytes behind it are dropped and do not turn up as a line of their own.
    at_ += length;
    return line.substr(0, line.find('\0'));
  }

  // The next line whole, with its "\n" and any zero bytes in it.
  std::optional<std::string> next_whole() {
    // Used for the presets, where a line that does not read is written back later and so must be
    // kept byte for byte.
    if (at_ >= text_.size()) return std::nullopt;
    const std::size_t line_end = text_.find('\n', at_);
    const std::size_t length = line_end == std::string::npos ? text_.size() - at_ : line_end + 1 - at_;
    std::string line = text_.substr(at_, length);
    at_ += length;
    return line;
  }

 private:
  std::string text_;
  // The offset of the first character not yet handed out; at the end it equals the size of the
  // text.
  std::size_t at_ = 0;
};

std::string settings_path(const std::string& home_dir, const char* name) {
  return join_path(home_dir, std::string("settings/") + name);
}

// The text of a settings file, at most limit characters. A file that the reader refused
// (a link when running as root) is logged with the reason, and nothing of it is read.
std::optional<std::string> read_settings_text(const std::string& home_dir, const char* name, std::size_t limit) {
  std::string refused;
  std::optional<std::string> text = platform::read_regular_file(settings_path(home_dir, name), limit, &refused);
  // No text and no reason is passed on silently, and the callers treat it as a setting that was
  // not made.
  if (!text && !refused.empty()) eventlog::log_event("settings file %s not read: %s", name, refused.c_str());
  return text;
}

// The text of a settings file up to the read limit; one character more tells whether the
// file went on past it.
std::optional<Lines> read_lines(const std::string& home_dir, const char* name) {
  std::optional<std::string> text = read_settings_text(home_dir, name, settings_read_limit + 1);
  if (!text) return std::nullopt;
  if (text->size() > settings_read_limit) {
    text->resize(settings_read_limit);
    eventlog::log_event("settings file %s cut at %u MiB: the rest is ignored", name,
                        static_cast<unsigned>(settings_read_limit / (1024 * 1024)));
  }
  return Lines(std::move(*text));
}

// An empty file gives nothing, just as a missing one does, because Lines has no line to hand out.
std::optional<std::string> read_first_line(const std::string& home_dir, const char* name, std::size_t max_length) {
  std::optional<Lines> lines = read_lines(home_dir, name);
  if (!lines) return std::nullopt;
  return lines->next(max_length);
}

// A string as "%s" prints it: up to its first zero byte.
std::string as_printed(const std::string& text) { return std::string(text.c_str()); }


// Writes a settings file whole; a file that cannot be written is logged and skipped.
void save(const std::string& home_dir, const char* name, const std::string& text,
          platform::FileAccess access) {
  // A failure ends in the log: save returns nothing, so the callers and theirs do not learn of it.
  const Result written = platform::replace_file(settings_path(home_dir, name), text, access);
  if (!written) eventlog::log_event("settings file %s not written: %s", name, written.reason().c_str());
}

}  // namespace

DeviceSettings read_device_settings(const std::string& home_dir) {
  DeviceSettings settings;
  std::optional<std::string> line =
      read_first_line(home_dir, "device", settings_read_limit);
  if (!line) return settings;
  // The index and the port are read independently: a line with only one of them usable still sets
  // that one, and the other keeps its default.
  settings.capture_index = leading_integer(line->c_str());
  const char* tab = std::strchr(line->c_str(), '\t');
  // Stripping white space at the end also removes the line end, which is still part of the line
  // here.
  if (tab) settings.control_port = without_trailing_space(skip_space(tab + 1));
  // Spaces where the tab belongs, or a word for the number: what is missing is said, so that
  // the defaults in force are no surprise.
  if (!tab || !settings.capture_index)
    eventlog::log_event("settings file device: expected index<TAB>port; %s", !settings.capture_index && !tab
                            ? "neither is read"
                            : !tab ? "the port is not read" : "the index is not read");
  return settings;
}

void write_device_settings(const std::string& home_dir, std::int32_t capture_device,
                           const std::string& control_port) {
  // as_printed cuts the port at a zero byte, so what stands in the file is what a reader of the
  // line gets back.
  save(home_dir, "device", std::to_string(capture_device) + "\t" + as_printed(control_port) + "\n",
                         platform::FileAccess::Normal);
}

std::optional<ServerSettings> read_server_settings(const std::string& home_dir) {
  std::optional<std::string> line =
      read_first_line(home_dir, "scserver", settings_read_limit);
  if (!line) return std::nullopt;
  // A file that does not read is said so, without its text (it holds the password), and is
  // made owner-only all the same: it may well hold a password.
  auto not_read = [&]() -> std::optional<ServerSettings> {
    // line holds only the first line, so the text is read again: replace_file needs everything
    // that is to stand in the file.
    if (std::optional<std::string> text = read_settings_text(home_dir, "scserver", settings_read_limit))
      (void)platform::replace_file(settings_path(home_dir, "scserver"), *text, platform::FileAccess::OwnerOnly);
    eventlog::log_event("settings file scserver: expected address<TAB>port<TAB>password; no server is set "
                        "(the file is kept, readable by the station's account only)");
    return std::nullopt;
  };
  const char* text = line->c_str();
  const char* first_tab = std::strchr(text, '\t');
  if (!first_tab) return not_read();
  ServerSettings settings;
  // The address is the text before the first tab, exactly as it stands. The line
  // "host<TAB>8000<TAB>word" gives the address "host", the port 8000 and the password "word".
  settings.address.assign(text, first_tab);
  // Skipping the white space after the first tab also passes over any tabs that follow it.
  const char* port = skip_space(first_tab);
  settings.port = read_integer(port);
  // The search begins at the port, not at the first tab, so extra tabs between address and port
  // are not taken for the one that ends the port.
  const char* second_tab = std::strchr(port, '\t');
  if (!second_tab) return not_read();
  // White space at either end of the password is lost here, the line end among it; tabs and spaces
  // inside it stay.
  settings.password = without_trailing_space(skip_space(second_tab));
  // A port the source cannot reach (its connection goes to port + 1 in 16 bits) would send the
  // password to another port; 0, which older versions saved for a word, set no server silently.
  if (settings.port < 1 || settings.port > 65534) {
    eventlog::log_event("settings file scserver: the port must be a number from 1 to 65534; no server is set");
    return std::nullopt;
  }
  return settings;
}

void write_server_settings(const std::string& home_dir, const std::string& address,
                           std::uint32_t port, const std::string& password) {
  // The password stands in the file as typed, so no other account may read it.
  save(home_dir, "scserver", as_printed(address) + "\t" + std::to_string(port) + "\t" + as_printed(password),
      platform::FileAccess::OwnerOnly);
}

namespace {

constexpr const char* preset_line_form = "AM<TAB>kHz<TAB>description or FM<TAB>MHz<TAB>description";

// A line of the presets file (without its line end, up to a zero byte) as a preset of its
// band; nothing, with problem saying why, when it does not read as one.
std::optional<Preset> preset_from_line(const std::string& line, Band& band, std::string& problem) {
  // The tab belongs to the match, so "AM 594" with a space has no band. The caller uses band only
  // when a preset is returned.
  band = line.starts_with("AM\t") ? Band::AM : line.starts_with("FM\t") ? Band::FM : Band::None;
  if (band == Band::None) {
    problem = "it begins with neither AM<TAB> nor FM<TAB>";
    return std::nullopt;
  }
  // Position 3 is the first character after "FM" and its tab. In "FM<TAB>88.3<TAB>Jazz" the tab is
  // found at 7, so the frequency is the 7 - 3 = 4 characters from position 3, and the description
  // begins at 8.
  const std::size_t tab = line.find('\t', 3);
  if (tab == std::string::npos) {
    problem = "there is no tab between the frequency and the description";
    return std::nullopt;
  }
  const std::string frequency_text = line.substr(3, tab - 3);
  FrequencyFault fault = FrequencyFault::None;
  const std::optional<double> frequency = read_frequency(band, frequency_text, fault);
  if (!frequency) {
    problem = frequency_fault_text(band, frequency_text, fault);
    return std::nullopt;
  }
  // The description is the rest of the line: further tabs and leading spaces stay in it, and only
  // white space at the end goes.
  return Preset{*frequency, without_trailing_space(line.c_str() + tab + 1)};
}

bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), is_space);
}

}  // namespace

// Sorts nothing: both bands come back in file order, and putting them into preset order is left to
// the caller.
PresetEntries read_presets(const std::string& home_dir) {
  PresetEntries entries;
  std::optional<Lines> lines = read_lines(home_dir, "presets");
  if (!lines) return entries;
  std::size_t number = 0;
  while (std::optional<std::string> line = lines->next_whole()) {
    // Blank lines are counted too, so the number in the log is the one a text editor shows.
    ++number;
    std::string whole = std::move(*line);
    // Only the "\n" is taken off. A "\r" before it stays in the kept text, and so goes back into
    // the file with an unreadable line.
    if (!whole.empty() && whole.back() == '\n') whole.pop_back();
    // Blank lines are neither presets nor unreadable lines, so the next write leaves them out.
    if (is_blank(whole)) continue;
    Band band = Band::None;
    std::string problem;
    // The parser sees the line up to its first zero byte, while whole still has all of it for the
    // unreadable list.
    if (std::optional<Preset> preset = preset_from_line(whole.substr(0, whole.find('\0')), band, problem)) {
      (band == Band::AM ? entries.am : entries.fm).push_back(std::move(*preset));
      continue;
    }
    eventlog::log_event("settings file presets: line %u not read: %s; expected %s; the line is kept as it is",
                        static_cast<unsigned>(number), problem.c_str(), preset_line_form);
    entries.unreadable.push_back({number, std::move(whole), std::move(problem)});
  }
  return entries;
}

void place_unreadable_lines(std::size_t presets, std::vector<UnreadableLine>& unreadable) {
  // The numbers rise through the list, and so do the last lines of the file: the smaller of
  // the two rises as well, so no two lines meet.
  const std::size_t total = presets + unreadable.size();
  // Each kept line asks for its old number but may come no later than its slot counted from the
  // end. With 3 presets and kept lines numbered 2 and 9 the total is 5: the first gets min(2, 4) =
  // 2, the second min(9, 5) = 5. The list must be in rising order of number.
  for (std::size_t n = 0; n < unreadable.size(); ++n)
    unreadable[n].number = std::min(unreadable[n].number, total - (unreadable.size() - 1 - n));
}

namespace {

// The list of unreadable lines is taken by value because placing them changes their numbers; the
// caller's list keeps the numbers it had.
std::string presets_text(const std::vector<Preset>& am_presets, const std::vector<Preset>& fm_presets,
                         std::vector<UnreadableLine> unreadable) {
  std::vector<std::string> lines;
  // AM is written as its whole command number and FM with two decimals, the forms read_frequency
  // takes back.
  for (const Preset& preset : am_presets)
    lines.push_back("AM\t" + std::to_string(am_command_number(preset.frequency)) + "\t" +
                    as_printed(preset.description));
  for (const Preset& preset : fm_presets)
    lines.push_back("FM\t" + two_decimals(preset.frequency) + "\t" + as_printed(preset.description));
  // At this point lines holds the presets alone, which is the count the placement needs.
  place_unreadable_lines(lines.size(), unreadable);
  std::string text;
  std::size_t next_preset = 0;
  auto kept = unreadable.begin();
  // Each turn writes one line, either a kept one that is due or the next preset. With presets P1
  // to P3 and kept lines placed at 2 and 5 the order is P1, kept, P2, P3, kept. The placement
  // keeps the kept lines early enough that the presets do not run out before them.
  for (std::size_t number = 1; number <= lines.size() + unreadable.size(); ++number) {
    if (kept != unreadable.end() && kept->number <= number)
      text += (kept++)->text;
    else
      text += lines[next_preset++];
    text += "\n";
  }
  return text;
}

}  // namespace

void write_presets(const std::string& home_dir, const std::vector<Preset>& am_presets,
                   const std::vector<Preset>& fm_presets, const std::vector<UnreadableLine>& unreadable) {
  save(home_dir, "presets", presets_text(am_presets, fm_presets, unreadable), platform::FileAccess::Normal);
}

std::size_t presets_file_size(const std::vector<Preset>& am_presets, const std::vector<Preset>& fm_presets,
                              const std::vector<UnreadableLine>& unreadable) {
  // Measures the very text write_presets would save, so the two must go on sharing presets_text.
  return platform::stored_size(presets_text(am_presets, fm_presets, unreadable));
}

int read_web_port(const std::string& home_dir) {
  std::optional<std::string> line =
      read_first_line(home_dir, "wwwport", short_line_length);
  // No file is an ordinary case and gives the default without a log line; only a value that cannot
  // be used is reported.
  if (!line) return 8080;
  // A number that is no TCP port would wrap to another port (99999 listens on 34463) or to a
  // random one (0): it is set aside, and the log says so.
  const std::optional<std::int32_t> port = leading_integer(line->c_str());
  if (port && *port >= 1 && *port <= 65535) return *port;
  // Taken without its line end, which would otherwise break the log entry in two.
  std::string shown = line->c_str();
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r' || shown.back() == ' ')) shown.pop_back();
  eventlog::log_event("settings file wwwport: \"%s\" is no port from 1 to 65535; 8080 is used", shown.c_str());
  return 8080;
}

// Gives one name for each line that has one, in file order and with duplicates kept; a missing
// file gives an empty list.
std::vector<std::string> read_web_hosts(const std::string& home_dir) {
  std::vector<std::string> names;
  std::optional<std::string> text =
      read_settings_text(home_dir, "wwwhosts", settings_read_limit);
  if (!text) return names;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    // Steps over the "\n". After a last line without one this lands past the end of the text,
    // which ends the loop.
    at = end + 1;
    std::size_t begin = 0;
    while (begin < line.size() && is_space(line[begin])) ++begin;
    std::size_t word_end = begin;
    while (word_end < line.size() && !is_space(line[word_end])) ++word_end;
    std::string name = line.substr(begin, word_end - begin);
    // Only the first word of a line counts, so a remark may follow the name, and a line whose
    // first word begins with "#" is a remark as a whole.
    if (name.empty() || name[0] == '#') continue;
    // Host names do not depend on case, and a final dot only marks a full name, so
    // "Radio.Example." is stored as "radio.example".
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name.back() == '.') name.pop_back();
    // A line holding just "." is empty once its dot is gone, and must not enter the list as a
    // name.
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

WebAddress read_web_address(const std::string& home_dir) {
  WebAddress web;
  std::optional<std::string> line =
      read_first_line(home_dir, "wwwaddress", short_line_length);
  if (!line) return web;
  web.address = without_trailing_space(skip_space(line->c_str()));
  platform::ListenAddress checked;
  // Called only to check the text: the result in checked is dropped. A text that is refused leaves
  // the address empty, and problem tells the caller that it was refused rather than missing.
  if (!platform::make_listen_address(web.address, 0, checked, web.problem)) web.address.clear();
  return web;
}

std::optional<Tuning> read_tuning(const std::string& home_dir) {
  std::optional<std::string> line =
      read_first_line(home_dir, "tune", short_line_length);
  if (!line) return std::nullopt;
  // Only the form is read here. The range is judged separately below, so a text with the wrong
  // form and a frequency out of range get log lines of their own.
  std::optional<Tuning> tuning = read_tuning_text(*line);
  // A tuning the tuner's command cannot carry (a negative number that older versions saved)
  // would be sent wrapped at every start.
  if (tuning && !tuner_takes(*tuning)) {
    eventlog::log_event("settings file tune: %s cannot be tuned (the frequency must be above zero and fit the "
                        "tuner's command); nothing is tuned at start", line->c_str());
    return std::nullopt;
  }
  if (!tuning) eventlog::log_event("settings file tune: expected AM<kHz> or FM<MHz> (AM594, FM80.70); nothing is tuned at start");
  return tuning;
}

void write_tuning(const std::string& home_dir, Band band, double frequency) {
  // For a band other than AM or FM the function returns before saving, so the tuning stored last
  // stays in the file.
  std::string text;
  if (band == Band::AM)
    text = "AM" + std::to_string(am_command_number(frequency));
  else if (band == Band::FM)
    text = "FM" + two_decimals(frequency);
  else
    return;
  save(home_dir, "tune", text, platform::FileAccess::Normal);
}

namespace {

// One wording for both places a pin can stand in, an outputs line and the alert receiver's line.
std::string tls_pin_rule() {
  return "the pin must be the SHA-256 of the server's public key, in base64 (44 characters) or hex (64 digits)";
}

constexpr DestinationKind all_kinds[] = {DestinationKind::Icecast2, DestinationKind::Shoutcast1,
                                         DestinationKind::Archive};

// Empty fields are kept: "a<TAB><TAB>b" gives three, the middle one empty. Even an empty line
// gives one empty field, so the result has a first element, which read_outputs relies on.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

// A whole number of decimal digits only, within [low, high].
std::optional<std::int64_t> whole_number(const std::string& text, std::int64_t low, std::int64_t high) {
  // Nine digits stay below 1000000000, so the sum cannot overflow. The length is what counts, not
  // the value: "0000000001" is refused although it is 1.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// As with the scserver file, a SHOUTcast v1 port needs room for the number above it: 65534 + 1 is
// the last that fits in 16 bits.
std::uint32_t highest_port(DestinationKind kind) { return kind == DestinationKind::Shoutcast1 ? 65534 : 65535; }

std::string port_rule(DestinationKind kind) {
  return "the port must be a whole number from 1 to " + std::to_string(highest_port(kind));
}

std::string kbps_rule() {
  return "the Opus bitrate must be a whole number of kbit/s from " + std::to_string(OpusEncode::MIN_KBPS) + " to " +
         std::to_string(OpusEncode::MAX_KBPS);
}

std::string days_rule() {
  return "the days must be a whole number from " + std::to_string(min_archive_days) + " to " +
         std::to_string(max_archive_days);
}

// Why a field cannot stand in its line: a line break or zero byte anywhere, a tab where a
// tab ends the field. Empty when it can.
std::string field_problem(const std::string& text, const char* name, bool tab_ends_it) {
  // The first offending character decides the message, and a zero byte is told as a line break
  // too.
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0') return std::string("the ") + name + " must not hold a line break";
    if (c == '\t' && tab_ends_it) return std::string("the ") + name + " must not hold a tab";
  }
  return std::string();
}

}  // namespace

const char* output_line_form(DestinationKind kind) {
  switch (kind) {
    case DestinationKind::Icecast2:
      return "icecast2<TAB>address<TAB>port<TAB>mount<TAB>user<TAB>password, then optionally "
             "<TAB>name<TAB>description<TAB>url<TAB>genre (the kind word may be followed by \" opus\" or "
             "\" opus=KBPS\", \" tls\" and \" pin=SHA256\")";
    case DestinationKind::Shoutcast1:
      return "shoutcast1<TAB>address<TAB>port<TAB>password";
    case DestinationKind::Archive:
      return "archive<TAB>directory<TAB>days (the kind word may be followed by \" opus\" or \" opus=KBPS\")";
  }
  // Reached only by a value outside the enumeration, since each kind returns above.
  return "";
}

// Judges settings whether they were parsed from a line or filled in by other code, and returns the
// first rule broken. The text fields come first and for every kind, even those the kind does not
// write, so a stray tab in an unused field is refused as well.
Result check_output(const OutputSettings& output) {
  const bool server = output.kind != DestinationKind::Archive;
  const bool icecast = output.kind == DestinationKind::Icecast2;
  // Every field but the SHOUTcast password is ended by a tab in the file.
  const struct {
    // A reference, not a copy: the table lives no longer than this call, during which output stays
    // put.
    const std::string& text;
    const char* name;
    bool tab_ends_it;
  } fields[] = {
      {output.address, "address", true},
      {output.mount, "mount", true},
      {output.user, "user", true},
      {output.password, "password", icecast},
      {output.name, "name", true},
      {output.description, "description", true},
      {output.url, "URL", true},
      {output.genre, "genre", true},
      {output.directory, "directory", true},
  };
  for (const auto& field : fields) {
    std::string problem = field_problem(field.text, field.name, field.tab_ends_it);
    if (!problem.empty()) return Result::failure(problem);
  }
  if (server) {
    if (output.address.empty()) return Result::failure("the server needs an address");
    // This comes after the address, so a server with neither is first told about the address.
    if (output.port < 1 || output.port > highest_port(output.kind)) return Result::failure(port_rule(output.kind));
  }
  if (icecast) {
    if (output.mount.empty() || output.mount[0] != '/') return Result::failure("the mount must begin with \"/\"");
    // The mount stands in the login's request line, which spaces divide.
    if (output.mount.find(' ') != std::string::npos) return Result::failure("the mount must not hold a space");
  }
  if (output.kind == DestinationKind::Archive && (output.days < min_archive_days || output.days > max_archive_days))
    return Result::failure(days_rule());
  // The bitrate is judged only for Opus; with MP3 any value in kbps passes unnoticed.
  if (output.codec == Codec::Opus) {
    if (output.kind == DestinationKind::Shoutcast1) return Result::failure("a SHOUTcast v1 server takes MP3 only");
    if (output.kbps < OpusEncode::MIN_KBPS || output.kbps > OpusEncode::MAX_KBPS) return Result::failure(kbps_rule());
  }
  return {};
}

// Builds the settings in three steps: the words of the first field (kind, codec, tls, pin), then
// the fields of that kind, then check_output over the whole. A refusal at any step returns only
// the reason, so no half-filled settings get out.
Outcome<OutputSettings> output_from_fields(const std::vector<std::string>& fields) {
  using Refused = Outcome<OutputSettings>;
  OutputSettings output;
  bool known = false;
  // The kind's word, then after spaces the codec ("mp3", "opus", "opus=KBPS") for an Icecast2
  // server or the archive, and "tls" and "pin=..." for an Icecast2 server.
  std::vector<std::string> words;
  if (!fields.empty()) {
    std::size_t at = 0;
    while (at < fields[0].size()) {
      // min turns "no further space" into the end of the field. The test below skips empty pieces,
      // so several spaces in a row separate words just as one does.
      const std::size_t end = std::min(fields[0].find(' ', at), fields[0].size());
      if (end > at) words.push_back(fields[0].substr(at, end - at));
      at = end + 1;
    }
  }
  // Only the first word can name the kind; an empty first field leaves known false and is refused
  // below.
  for (DestinationKind kind : all_kinds) {
    if (!words.empty() && words[0] == destination_kind_text(kind)) {
      output.kind = kind;
      known = true;
    }
  }
  if (!known) {
    return Refused::failure("the kind is none of icecast2, shoutcast1 and archive");
  }
  bool pinned = false;
  bool codec_given = false;
  for (std::size_t n = 1; n < words.size(); ++n) {
    const std::string& word = words[n];
    if (word == "mp3" || word == "opus" || word.rfind("opus=", 0) == 0) {
      if (output.kind == DestinationKind::Shoutcast1) {
        return Refused::failure("a SHOUTcast v1 server takes MP3 only");
      }
      // Without this test the last codec word would win silently, as in "mp3 opus".
      if (codec_given) {
        return Refused::failure("one codec a line");
      }
      codec_given = true;
      output.codec = word == "mp3" ? Codec::Mp3 : Codec::Opus;
      // A plain "opus" leaves kbps at the value OutputSettings starts with.
      if (word.rfind("opus=", 0) == 0) {
        const std::optional<std::int64_t> kbps =
            whole_number(word.substr(5), OpusEncode::MIN_KBPS, OpusEncode::MAX_KBPS);
        if (!kbps) {
          return Refused::failure(kbps_rule());
        }
        output.kbps = static_cast<int>(*kbps);
      }
      continue;
    }
    if (output.kind != DestinationKind::Icecast2) {
      // Only the message is chosen here, as both ways refuse. An unknown word after archive is
      // told what may follow archive, while "tls" or "pin=" there, and any word reaching this
      // point after shoutcast1, is told that these belong to Icecast2.
      if (output.kind == DestinationKind::Archive && word != "tls" && word.rfind("pin=", 0) != 0) {
        return Refused::failure("after archive only mp3, opus and opus= may follow");
      }
      return Refused::failure("only an Icecast2 line takes tls and pin=");
    }
    if (word == "tls") {
      output.tls.on = true;
    } else if (word.rfind("pin=", 0) == 0) {
      output.tls.pin = tls_pin_from_text(word.substr(4));
      pinned = true;
      // An empty pin means that the text was not one. Letting it pass would leave TLS on with no
      // pin, though the line asked for one.
      if (output.tls.pin.empty()) {
        return Refused::failure(tls_pin_rule());
      }
    } else {
      return Refused::failure("after the kind only mp3, opus, opus=, tls and pin= may follow");
    }
  }
  // Asked only after all words are read, so "pin=..." may stand before or after "tls".
  if (pinned && !output.tls.on) {
    return Refused::failure("a pin needs tls");
  }
  // A field that is left out reads as an empty one, so the optional fields at the end need no
  // length checks.
  const auto field = [&](std::size_t n) { return n < fields.size() ? fields[n] : std::string(); };
  switch (output.kind) {
    case DestinationKind::Icecast2:
      // The count is checked before any field is taken by its index: mount, user and password at 3
      // to 5 here, address and port at 1 and 2 further down.
      if (fields.size() < 6 || fields.size() > 10) {
        return Refused::failure("an Icecast2 line has from 6 to 10 fields");
      }
      output.mount = fields[3];
      output.user = fields[4];
      output.password = fields[5];
      output.name = field(6);
      output.description = field(7);
      output.url = field(8);
      output.genre = field(9);
      break;
    case DestinationKind::Shoutcast1:
      if (fields.size() < 4) {
        return Refused::failure("a SHOUTcast v1 line has 4 fields");
      }
      // The password takes the rest of the line, its tabs included.
      output.password = fields[3];
      // The split took these tabs out, so they are put back one by one: the fields "p" and "q"
      // become "p<TAB>q" again.
      for (std::size_t n = 4; n < fields.size(); ++n) output.password += "\t" + fields[n];
      break;
    case DestinationKind::Archive: {
      if (fields.size() > 3) {
        return Refused::failure("an archive line has at most 3 fields");
      }
      // Both fields may be missing. An empty directory stands for "archive" in the station's home,
      // and without days the value set at construction stays.
      output.directory = field(1);
      const std::string days = field(2);
      if (!days.empty()) {
        const std::optional<std::int64_t> read = whole_number(days, min_archive_days, max_archive_days);
        if (!read) {
          return Refused::failure(days_rule());
        }
        output.days = static_cast<int>(*read);
      }
      break;
    }
  }
  // Both server kinds have been found to have at least four fields by now, so the indexes 1 and 2
  // exist.
  if (output.kind != DestinationKind::Archive) {
    output.address = fields[1];
    const std::optional<std::int64_t> port = whole_number(fields[2], 1, highest_port(output.kind));
    if (!port) {
      return Refused::failure(port_rule(output.kind));
    }
    output.port = static_cast<std::uint32_t>(*port);
  }
  // Last, once everything is filled in: this brings in the rules the steps above do not test, such
  // as the form of the mount and an empty address.
  const Result checked = check_output(output);
  if (!checked) return Refused::failure(checked.reason());
  return output;
}

Result check_output_use(const OutputSettings& output, const std::string& home_dir) {
  if (output.kind != DestinationKind::Archive) return {};
  // The same fallback for an empty directory stands in output_summary; if the two differed, the
  // summary would name another directory than the one checked.
  return check_archive_directory(output.directory.empty() ? join_path(home_dir, "archive") : output.directory);
}

std::vector<OutputSettings> read_outputs(const std::string& home_dir, OutputUse usable) {
  std::vector<OutputSettings> outputs;
  const std::string path = settings_path(home_dir, "outputs");
  std::optional<std::string> text = read_settings_text(home_dir, "outputs", settings_read_limit + 1);
  if (!text) return outputs;
  // A file over the limit is cut in memory only. Writing the cut text back, as the other branch
  // does with a whole one, would lose the rest of the file on disk.
  if (text->size() > settings_read_limit) {
    text->resize(settings_read_limit);
    eventlog::log_event("settings file outputs cut at %u MiB: the rest is ignored",
                        static_cast<unsigned>(settings_read_limit / (1024 * 1024)));
  } else {
    // It holds passwords: a file written by hand is made owner-only as it is found.
    (void)platform::replace_file(path, *text, platform::FileAccess::OwnerOnly);
  }
  Lines lines(std::move(*text));
  std::size_t number = 0;
  std::size_t beyond = 0;
  // The text is no longer than this limit, so no line is split, however long its password.
  while (std::optional<std::string> line = lines.next(settings_read_limit)) {
    ++number;
    std::string content = *line;
    if (!content.empty() && content.back() == '\n') content.pop_back();
    // Files edited on Windows end their lines in "\r\n"; a "\r" left in place would end up in the
    // last field, for shoutcast1 the password.
    if (!content.empty() && content.back() == '\r') content.pop_back();
    if (without_trailing_space(content.c_str()).empty()) continue;
    // Only accepted destinations count towards the limit, so refused lines use up no place. Lines
    // past it are counted without being parsed and reported together in one entry after the loop.
    if (outputs.size() == max_outputs) {
      ++beyond;
      continue;
    }
    const std::vector<std::string> fields = split_tabs(content);
    Outcome<OutputSettings> output = output_from_fields(fields);
    if (output) {
      // The second check depends on this machine, not on the line. When no function is given, the
      // empty Result counts as success and any line that reads is accepted.
      const Result used = usable ? usable(*output, home_dir) : Result();
      if (used) {
        outputs.push_back(std::move(output).value());
      } else {
        eventlog::log_event("settings file outputs: line %u not used: %s", static_cast<unsigned>(number),
                            used.reason().c_str());
      }
      continue;
    }
    // The problem names no field's text, so the password stays out of the log.
    std::string expected;
    // The whole first field is compared. A bare kind word gets the form for that kind, and
    // anything else, "archive opus" included, gets all the forms joined by " or ".
    for (DestinationKind kind : all_kinds)
      if (fields[0] == destination_kind_text(kind)) expected = output_line_form(kind);
    if (expected.empty())
      for (DestinationKind kind : all_kinds) expected += std::string(expected.empty() ? "" : " or ") + output_line_form(kind);
    eventlog::log_event("settings file outputs: line %u skipped: %s; expected %s", static_cast<unsigned>(number),
                        output.reason().c_str(), expected.c_str());
  }
  if (beyond > 0)
    eventlog::log_event("settings file outputs: %u line%s after the first %u destinations skipped",
                        static_cast<unsigned>(beyond), beyond == 1 ? "" : "s", static_cast<unsigned>(max_outputs));
  return outputs;
}

namespace {

// The codec's word after the kind: none for MP3, "opus" at the default bitrate, else "opus=KBPS".
std::string codec_words(const OutputSettings& output) {
  // Each result begins with a space because it continues the kind word inside the first field,
  // where output_from_fields splits at spaces.
  if (output.codec != Codec::Opus) return std::string();
  if (output.kbps == OpusEncode::DEFAULT_KBPS) return " opus";
  return " opus=" + std::to_string(output.kbps);
}

}  // namespace

// The fields are written without any check. A tab or line break inside one would shift the fields
// at the next read, so the outputs passed in should be ones check_output accepts.
void write_outputs(const std::string& home_dir, const std::vector<OutputSettings>& outputs) {
  std::string text;
  for (const OutputSettings& output : outputs) {
    text += destination_kind_text(output.kind);
    switch (output.kind) {
      case DestinationKind::Icecast2: {
        text += codec_words(output);
        if (output.tls.on) text += " tls";
        // The pin is written only along with tls, since a line with a pin alone is refused when it
        // is read.
        if (output.tls.on && !output.tls.pin.empty()) text += " pin=" + tls_pin_text(output.tls.pin);
        text += "\t" + output.address + "\t" + std::to_string(output.port) + "\t" + output.mount + "\t" +
                output.user + "\t" + output.password;
        // The optional fields up to the last one that is set.
        const std::string* optional[] = {&output.name, &output.description, &output.url, &output.genre};
        // last becomes the count of fields to write. With a name and a URL but no description or
        // genre it drops from 4 to 3, and name, an empty field and the URL are written: a gap in
        // the middle must stay, because the fields are known by position.
        std::size_t last = 4;
        while (last > 0 && optional[last - 1]->empty()) --last;
        for (std::size_t n = 0; n < last; ++n) text += "\t" + *optional[n];
        break;
      }
      case DestinationKind::Shoutcast1:
        text += "\t" + output.address + "\t" + std::to_string(output.port) + "\t" + output.password;
        break;
      case DestinationKind::Archive:
        // The days are written even when they equal the default, and an empty directory leaves an
        // empty field, which holds the days in third place.
        text += codec_words(output) + "\t" + output.directory + "\t" + std::to_string(output.days);
        break;
    }
    text += "\n";
  }
  // The passwords stand in the file as typed, so no other account may read it.
  save(home_dir, "outputs", text, platform::FileAccess::OwnerOnly);
}

// Names the destination without its user and password, for example "host:8000/live (tls), Opus 96
// kbit/s" after the kind.
std::string output_summary(const OutputSettings& output, const std::string& home_dir) {
  std::string text = destination_kind_text(output.kind);
  const std::string opus = output.codec == Codec::Opus ? ", Opus " + std::to_string(output.kbps) + " kbit/s" : "";
  if (output.kind == DestinationKind::Archive)
    return text + " " + (output.directory.empty() ? join_path(home_dir, "archive") : output.directory) + ", " +
           std::to_string(output.days) + (output.days == 1 ? " day" : " days") + opus;
  text += " " + output.address + ":" + std::to_string(output.port);
  if (output.kind == DestinationKind::Icecast2) text += output.mount;
  if (output.tls.on) text += output.tls.pin.empty() ? " (tls)" : " (tls, pinned)";
  return text + opus;
}

SilenceSettings read_silence_settings(const std::string& home_dir) {
  SilenceSettings settings;
  std::optional<std::string> line = read_first_line(home_dir, "silence", short_line_length);
  if (!line) return settings;
  const std::string text = without_trailing_space(line->c_str());
  // "off" changes only the switch; level and time keep their defaults in the result.
  if (text == "off") {
    settings.enabled = false;
    return settings;
  }
  // THRESHOLD<TAB>SECONDS, and nothing after them.
  const std::size_t tab = text.find('\t');
  if (tab != std::string::npos) {
    const std::string threshold_text = text.substr(0, tab);
    char* end = nullptr;
    // end must reach the end of the field, so "-50x" is refused. The range test also turns away
    // "nan" and "-inf", which strtod would accept: NaN fails every comparison, and minus infinity
    // lies below -120.
    const double threshold = std::strtod(threshold_text.c_str(), &end);
    const bool threshold_read = !threshold_text.empty() && end && *end == '\0' &&
                                threshold >= -120 && threshold < 0;
    // Everything after the first tab must be digits, so a third field makes the line unreadable
    // instead of being ignored.
    const std::optional<std::int64_t> seconds = whole_number(text.substr(tab + 1), 1, 86400);
    // Both values or neither: a good level beside a bad time does not mix with the default time.
    if (threshold_read && seconds) {
      settings.threshold_dbfs = threshold;
      settings.seconds = static_cast<int>(*seconds);
      return settings;
    }
  }
  eventlog::log_event("settings file silence: expected THRESHOLD<TAB>SECONDS (a level from -120 to below 0 dBFS "
                      "and a time from 1 to 86400 s, \"-50<TAB>30\") or off; dead air is watched with the "
                      "defaults, below %g dBFS for %d s",
                      settings.threshold_dbfs, settings.seconds);
  return settings;
}

// Stricter than read_frequency about the point, which needs digits on both sides: "6", "+6" and
// "-3.5" read, while ".5", "5." and "1e2" do not. Both limits belong to the range.
std::optional<double> plain_decimal(const std::string& text, double low, double high) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  std::size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t fraction = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++fraction;
    if (fraction == 0) return std::nullopt;
  }
  // at stops at the first character that does not fit, so anything left over, a second point for
  // instance, refuses the text.
  if (digits == 0 || at != text.size() || text.size() > 20) return std::nullopt;
  // The shape is settled before the conversion, so strtod never meets an exponent, a hexadecimal
  // number or a word such as "inf".
  const double value = std::strtod(text.c_str(), nullptr);
  if (value < low || value > high) return std::nullopt;
  return value;
}

LoudnessSettings read_loudness_settings(const std::string& home_dir) {
  LoudnessSettings settings;
  std::optional<std::string> line = read_first_line(home_dir, "loudness", short_line_length);
  if (!line) return settings;
  const std::string text = without_trailing_space(line->c_str());
  if (text == "off") {
    settings.enabled = false;
    return settings;
  }
  const std::vector<std::string> fields = split_tabs(text);
  // The count is exact, so a missing or an extra field refuses the whole line.
  if (fields.size() == 5) {
    const std::optional<double> target = plain_decimal(fields[0], -60, -5);
    const std::optional<double> tolerance = plain_decimal(fields[1], 0.5, 20);
    const std::optional<double> ceiling = plain_decimal(fields[2], -20, 3);
    const std::optional<std::int64_t> seconds = whole_number(fields[3], 1, 86400);
    const std::optional<std::int64_t> clipped = whole_number(fields[4], 0, 59);
    // All five values are taken together or not at all, which keeps the log line below true when
    // it says that the defaults are in use.
    if (target && tolerance && ceiling && seconds && clipped) {
      settings.target_lufs = *target;
      settings.tolerance_lu = *tolerance;
      settings.ceiling_dbtp = *ceiling;
      settings.seconds = static_cast<int>(*seconds);
      settings.clipped_seconds = static_cast<int>(*clipped);
      return settings;
    }
  }
  eventlog::log_event("settings file loudness: expected TARGET<TAB>TOLERANCE<TAB>CEILING<TAB>SECONDS<TAB>CLIPPED "
                      "(-60 to -5 LUFS, 0.5 to 20 LU, -20 to +3 dBTP, 1 to 86400 s, 0 to 59 s a minute, "
                      "\"-23<TAB>5<TAB>-1<TAB>120<TAB>10\") or off; loudness is watched with the defaults, "
                      "%g LUFS +-%g LU for %d s, true peak above %g dBTP in more than %d s a minute",
                      settings.target_lufs, settings.tolerance_lu, settings.seconds, settings.ceiling_dbtp,
                      settings.clipped_seconds);
  return settings;
}

// 0 dB is the answer for a missing file and for one that does not read, so a caller cannot tell
// these from a stored 0; only the log makes the difference.
double read_gain(const std::string& home_dir) {
  std::optional<std::string> line = read_first_line(home_dir, "gain", short_line_length);
  if (!line) return 0;
  const std::string text = without_trailing_space(line->c_str());
  if (std::optional<double> gain = plain_decimal(text, -20, 20)) return *gain;
  eventlog::log_event("settings file gain: expected a gain from -20 to 20 dB (\"6\", \"-3.5\"); no gain is applied");
  return 0;
}

void write_gain(const std::string& home_dir, double gain_db) {
  // Hundredths at most, without trailing zeros: "6", "-3.5", "0.25".
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.2f", gain_db);
  // The two decimals guarantee a point, and it stops the stripping of zeros: 20 goes "20.00",
  // "20.", "20" and does not shrink to "2".
  std::string text = digits;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  // A small negative gain rounds to "-0.00" and would be left as "-0"; -0.001 is such a case.
  if (text == "-0") text = "0";
  save(home_dir, "gain", text + "\n", platform::FileAccess::Normal);
}

// Target and pin are left out, so a key in the URL's path or query does not show.
std::string AlertReceiver::shown() const {
  return (tls.on ? "https://" : "http://") + host + ":" + std::to_string(port);
}

// Checks go from the outside in: characters, scheme, extra words, credentials, port, host. The
// first one that fails sets problem and returns nothing; on success problem is empty, since it is
// cleared at the start.
std::optional<AlertReceiver> alert_receiver_from_url(const std::string& line, std::string& problem) {
  problem.clear();
  // The URL, then words after spaces or tabs: "pin=..." for an https receiver.
  const std::size_t url_end = std::min(line.find_first_of(" \t"), line.size());
  const std::string url = line.substr(0, url_end);
  std::vector<std::string> words;
  // Runs of spaces and tabs count as one separator, and those after the last word end the loop
  // without adding an empty word.
  for (std::size_t at = url_end; at < line.size();) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  for (char c : line) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters. Tabs pass because they may separate the words.
    if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7F) {
      problem = "a URL holds no white space or control characters";
      return std::nullopt;
    }
  }
  // Without "://" the scheme stays empty and is refused below, so the later step of colon + 3 only
  // runs with a real position.
  const std::size_t colon = url.find("://");
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (scheme != "http" && scheme != "https") {
    problem = "expected an http:// or https:// URL";
    return std::nullopt;
  }
  AlertReceiver receiver;
  receiver.tls.on = scheme == "https";
  // The scheme's usual port, replaced further down if the URL names one.
  receiver.port = receiver.tls.on ? 443 : 80;
  for (const std::string& word : words) {
    if (word.rfind("pin=", 0) != 0) {
      problem = "after the URL only pin= may follow";
      return std::nullopt;
    }
    if (!receiver.tls.on) {
      problem = "a pin needs an https:// URL";
      return std::nullopt;
    }
    receiver.tls.pin = tls_pin_from_text(word.substr(4));
    if (receiver.tls.pin.empty()) {
      problem = tls_pin_rule();
      return std::nullopt;
    }
  }
  const std::string rest = url.substr(colon + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, authority_end);
  std::string target = authority_end == std::string::npos ? std::string("/") : rest.substr(authority_end);
  // A fragment is meant for the reader of a page and is not part of an HTTP request. If nothing is
  // left after cutting it, the next line makes the target "/".
  target = target.substr(0, target.find('#'));
  if (target.empty() || target[0] != '/') target = "/" + target;
  if (authority.find('@') != std::string::npos) {
    problem = receiver.tls.on ? "a URL with credentials (user:password@) is refused, since they would be sent to "
                                "no one and kept in the clear"
                              : "a URL with credentials (user:password@) is refused, since they would travel unencrypted";
    return std::nullopt;
  }
  receiver.target = target;
  const std::size_t port_colon = authority.rfind(':');
  // Without a colon the position is npos, and substr then takes the whole text as the host.
  receiver.host = authority.substr(0, port_colon);
  if (port_colon != std::string::npos) {
    // A colon with nothing after it is refused too, since whole_number takes no empty text.
    const std::optional<std::int64_t> port = whole_number(authority.substr(port_colon + 1), 1, 65535);
    if (!port) {
      problem = "the port must be a whole number from 1 to 65535";
      return std::nullopt;
    }
    receiver.port = static_cast<std::uint16_t>(*port);
  }
  // Colons left after the port is split off, or brackets, mean an IPv6 address: "[::1]:80" arrives
  // here with the host "[::1]" and is refused.
  if (receiver.host.empty() || receiver.host.find_first_of("[]:") != std::string::npos) {
    problem = "the URL needs a host name or an IPv4 address";
    return std::nullopt;
  }
  return receiver;
}

std::optional<AlertReceiver> read_alert_receiver(const std::string& home_dir) {
  std::optional<std::string> line = read_first_line(home_dir, "alert", settings_read_limit);
  if (!line) return std::nullopt;
  // The line end has to go before parsing, as alert_receiver_from_url refuses it as a control
  // character.
  const std::string url = without_trailing_space(skip_space(line->c_str()));
  // A blank first line means that no receiver is wanted, so it is not logged as a mistake.
  if (url.empty()) return std::nullopt;
  std::string problem;
  std::optional<AlertReceiver> receiver = alert_receiver_from_url(url, problem);
  if (!receiver) eventlog::log_event("settings file alert: %s; no alerts are sent", problem.c_str());
  return receiver;
}
