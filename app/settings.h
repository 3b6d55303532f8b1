// The settings files in the station home's "settings" directory, and the path rule that
// builds every settings and static-file path. The files are read once at start and
// rewritten when the panel changes something. No reader or writer reports an error: a file
// that cannot be read yields nothing (the caller keeps its defaults), and a file that cannot
// be written (no "settings" directory, a full disk) is skipped and the old file stays whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/monitor.h"
#include "app/preset.h"
#include "stream/destination.h"
#include "text/path.h"
#include "text/result.h"


// What the readers take of a settings file. Each opens its file without waiting and reads it
// only when it is a regular file: a FIFO, a device or a directory in its place counts as a
// missing file, so nothing placed in "settings" can hold up the start. Of a regular file at
// most its first settings_read_limit bytes are read, far more than any real settings file
// holds; the rest of a longer file is ignored, and the log says so ("settings file presets
// cut at 1 MiB: the rest is ignored"). Within that text a line ends after its "\n"
// (on Windows the text is read as a text-mode stream reads it, so CR LF counts as "\n"), and
// a zero byte ends the line's text.
constexpr std::size_t settings_read_limit = 1024 * 1024;

// "settings/device": "%d\t%s\n", the capture device index and the control port path. The
// reader takes the whole first line, so a long port path (a /dev/serial/by-id/... name) is
// not cut.
struct DeviceSettings {
  std::optional<std::int32_t> capture_index;
  std::optional<std::string> control_port;
};
DeviceSettings read_device_settings(const std::string& home_dir);
void write_device_settings(const std::string& home_dir, std::int32_t capture_device,
                           const std::string& control_port);

// "settings/scserver": "%s\t%u\t%s", address, port and source password, no line end. The
// file is readable and writable by the running account only. The reader takes the whole
// first line: the start writes the file back, so a cut would shorten the password for good.
struct ServerSettings {
  std::string address;
  std::int32_t port = 0;
  std::string password;
};
std::optional<ServerSettings> read_server_settings(const std::string& home_dir);
void write_server_settings(const std::string& home_dir, const std::string& address,
                           std::uint32_t port, const std::string& password);

// "settings/outputs": the destinations of the stream beyond the server of scserver, one a
// line in the order the panel lists them, fields separated by tabs:
//   icecast2[ opus[=KBPS]][ tls[ pin=SHA256]]<TAB>address<TAB>port<TAB>mount<TAB>user<TAB>password
//            [<TAB>ice-name[<TAB>ice-description[<TAB>ice-url[<TAB>ice-genre]]]]
//   shoutcast1<TAB>address<TAB>port<TAB>password
//   archive[ opus[=KBPS]]<TAB>directory<TAB>days
// "opus" after the kind's word feeds the destination Ogg/Opus (stream/opus_encode.h) at 96
// kbit/s, "opus=KBPS" at KBPS (16 to 256); without it (or with "mp3") it is fed MP3. A
// SHOUTcast v1 server takes MP3 only: a codec word on its line is refused.
// "tls" after the kind's word (one space between words) makes the Icecast2 login and its
// title and status requests TLS, the server's certificate verified against the system's
// trust store with the address as its name; "pin=" then accepts only the certificate whose
// public key has that SHA-256 (base64 or hex; for a server's own, self-signed key).
// Every field is taken as it stands (no white space is dropped); the SHOUTcast password
// takes the rest of its line, tabs included, as the scserver password does. An empty user
// means "source", an empty directory home/archive, empty days 7. Like scserver the file is
// readable and writable by the running account only; the reader makes a file found at start
// so as well, its text kept. A line that does not read (see output_from_fields) is skipped
// and logged with its number and what was expected, never its text; empty lines are skipped
// without a word. At most max_outputs lines are taken: the rest are logged and skipped.
// With usable (the station passes check_output_use), each destination that reads is also
// tried as the station is about to use it: one it finds a problem with is logged as not used,
// with its line number and why ("settings file outputs: line 2 not used: the directory must be
// an absolute path"), and left out.
constexpr std::size_t max_outputs = 32;
using OutputUse = Result (*)(const OutputSettings& output, const std::string& home_dir);
std::vector<OutputSettings> read_outputs(const std::string& home_dir, OutputUse usable = nullptr);
// Whether the station can use a destination whose fields are right, tried now: an archive's
// directory (home_dir/archive for an empty one) as check_archive_directory finds it
// (stream/archive_writer.h), the failure saying why. Always ok for a server, which is only
// tried by logging in.
Result check_output_use(const OutputSettings& output, const std::string& home_dir);
void write_outputs(const std::string& home_dir, const std::vector<OutputSettings>& outputs);

// The bounds of an archive's days.
constexpr int min_archive_days = 1;
constexpr int max_archive_days = 36500;

// A destination from its fields, as a line of settings/outputs holds them (the kind's word
// first; for shoutcast1 the password is the fourth field and any further fields belong to
// it). Ports and days are whole numbers in decimal digits only. Fails, saying why in words
// (never quoting the password), when the fields make no destination: an unknown kind, too
// few or too many fields, or what check_output finds.
Outcome<OutputSettings> output_from_fields(const std::vector<std::string>& fields);
// Whether a destination can be used and stored; the failure says why in words: a server needs
// an address and a port from 1 to 65535 (SHOUTcast v1: to 65534, since it logs in on the
// port after it); an Icecast2 mount begins with "/" and holds no space; an archive keeps
// from min_archive_days to max_archive_days days; Opus is for an Icecast2 server or the
// archive, at 16 to 256 kbit/s. No field may hold a line break or a zero
// byte, and none that a tab ends in the file a tab.
Result check_output(const OutputSettings& output);
// What the file's line for that kind looks like, for the log: "shoutcast1<TAB>address<TAB>
// port<TAB>password".
const char* output_line_form(DestinationKind kind);
// The destination in words for the log and the panel, never its password: "icecast2
// host:8000/live", "shoutcast1 host:8000", "archive /srv/archive, 7 days" (an empty
// directory shown as home_dir/archive).
std::string output_summary(const OutputSettings& output, const std::string& home_dir);

// "settings/presets": "AM\t%u\t%s\n" for each AM preset, then "FM\t%.2f\t%s\n" for each FM
// preset, in list order. A line reads as AM<TAB>kHz<TAB>description or FM<TAB>MHz<TAB>
// description: the keyword in upper case, the frequency by the rule of the panel's frequency
// field (read_frequency: "88,3", "abc" and an AM "594.9" do not read), the description the
// rest of the line without its trailing white space (leading white space and tabs kept). The
// reader keeps file order and reads each line whole. A line that does not read is kept as it
// stands, with its number and why, and the log says so ("settings file presets: line 3 not
// read: ...; the line is kept as it is"), so that the next save writes it back in its place
// for the operator to mend; empty lines are dropped without a word.
struct UnreadableLine {
  std::size_t number = 0;  // its line in the file, from 1
  std::string text;        // as it stands, without its line end
  std::string problem;     // why it does not read, in words
};
struct PresetEntries {
  std::vector<Preset> am;
  std::vector<Preset> fm;
  std::vector<UnreadableLine> unreadable;  // in file order
};
PresetEntries read_presets(const std::string& home_dir);
// The presets in their lines, and each unreadable line back at its number (as
// place_unreadable_lines places it).
void write_presets(const std::string& home_dir, const std::vector<Preset>& am_presets,
                   const std::vector<Preset>& fm_presets, const std::vector<UnreadableLine>& unreadable = {});
// Gives each unreadable line (in file order) the number it has in a file written with this
// many presets: its own while the file reaches that far, else the next line at the file's
// end; the presets fill the other lines.
void place_unreadable_lines(std::size_t presets, std::vector<UnreadableLine>& unreadable);

// The bounds within which the presets file always reads back whole (half the read limit),
// kept by Station::insert_preset: at most this many presets in each band, and at most this
// many bytes in the file.
constexpr std::size_t max_band_presets = 500;
constexpr std::size_t max_presets_file_bytes = 512 * 1024;
// The bytes of the presets file that write_presets writes for these lists, line ends as the
// system writes them (CR LF on Windows).
std::size_t presets_file_size(const std::vector<Preset>& am_presets, const std::vector<Preset>& fm_presets,
                              const std::vector<UnreadableLine>& unreadable = {});

// "settings/wwwport", edited by hand: the HTTP server's port; 8080 without the file. The
// number is read from the first 99 characters of the first line; a line that holds no
// number from 1 to 65535 is logged and 8080 is used.
int read_web_port(const std::string& home_dir);

// "settings/wwwhosts", edited by hand: further names by which the panel may be opened (a
// DNS name of the station), one a line; empty lines and lines that begin with "#" are
// skipped, and so is what follows a line's first word. In lower case, without a trailing
// dot. Empty without the file.
std::vector<std::string> read_web_hosts(const std::string& home_dir);

// "settings/wwwaddress", edited by hand: the one address the HTTP server listens on, as
// numeric IPv4 or IPv6 text on the first line (its first 99 characters, white space around it
// dropped). Without the file, or with nothing on that line, the server listens on every
// interface. Text that the system cannot listen on (a name, a typing error, IPv6 where the
// build has no IPv6) gives the reason instead, so that the station can refuse it.
struct WebAddress {
  std::string address;  // the address as written; empty: every interface
  std::string problem;  // why the text is no address to listen on; empty when it is one
};
WebAddress read_web_address(const std::string& home_dir);

// "settings/tune": "AM%u" or "FM%.2f", the last tuning, no line end. The tuning is read
// from the first 99 characters of the first line.
std::optional<Tuning> read_tuning(const std::string& home_dir);
// Writes nothing for Band::None.
void write_tuning(const std::string& home_dir, Band band, double frequency);

// "settings/silence", edited by hand: dead-air detection, "THRESHOLD<TAB>SECONDS" on the first
// line ("-50\t30": the input's peak below -50 dBFS for 30 s is dead air), or the word "off".
// The threshold is a number from -120 to below 0, the seconds a whole number from 1 to 86400.
// Without the file the defaults hold (-50 dBFS, 30 s); a file that does not read so is logged
// and the defaults are used.
SilenceSettings read_silence_settings(const std::string& home_dir);

// "settings/loudness", edited by hand: loudness watching, "TARGET<TAB>TOLERANCE<TAB>CEILING
// <TAB>SECONDS<TAB>CLIPPED" on the first line ("-23\t5\t-1\t120\t10": the short-term
// loudness more than 5 LU off -23 LUFS for 120 s is too quiet or too loud, and a true peak
// above -1 dBTP in more than 10 seconds of a minute is clipping), or the word "off". The
// target is a level from -60 to -5 LUFS, the tolerance from 0.5 to 20 LU, the ceiling from
// -20 to +3 dBTP, the seconds a whole number from 1 to 86400 and the clipped seconds from 0 to
// 59. Numbers are decimal ("-23", "-1.5"). "off" leaves the loudness unmeasured and unwatched.
// Without the file the defaults hold (those above);
// a file that does not read so is logged and the defaults are used.
LoudnessSettings read_loudness_settings(const std::string& home_dir);

// "settings/gain": the fixed input gain in dB, a decimal number from -20 to 20 on the first
// line ("6", "-3.5"); the panel writes it. Without the file there is no gain (0); a file that
// does not read so is logged and no gain is applied.
double read_gain(const std::string& home_dir);
// Writes the gain in hundredths of a dB at most, without trailing zeros, and a line end.
void write_gain(const std::string& home_dir, double gain_db);
// A decimal number as the settings files and the panel's fields take it: an optional sign,
// digits, optionally a point and more digits, from low to high; nothing otherwise (no
// exponent, no "inf", no white space).
std::optional<double> plain_decimal(const std::string& text, double low, double high);

// "settings/alert", edited by hand: the one receiver of the station's alerts, an http:// or
// https:// URL on the first line ("https://hooks.example/radio"), for https optionally
// followed after a space by "pin=" and the SHA-256 of the receiver's public key (base64 or
// hex, as an outputs line takes it): the receiver's certificate is then accepted by that key
// alone, otherwise by the system's trust store and the host name. Every other scheme is
// refused, and so is a URL with credentials (user:password@); a refused file is logged (never
// its text) and no alert is sent. The log names a receiver by scheme, host and port only: the
// path of a chat webhook is often its secret.
struct AlertReceiver {
  std::string host;          // a name or dotted IPv4 text
  std::uint16_t port = 80;   // 443 for https without a port
  std::string target = "/";  // the path and query, as the request line carries them
  TlsPolicy tls;             // on for https
  // "http://host:port" or "https://host:port", what the log says of the receiver.
  std::string shown() const;
};
std::optional<AlertReceiver> read_alert_receiver(const std::string& home_dir);
// The receiver of a URL; null, with problem saying why in words (never quoting the URL), when
// it is none the station can send to.
// line: the URL and what may follow it (a pin).
std::optional<AlertReceiver> alert_receiver_from_url(const std::string& line, std::string& problem);
