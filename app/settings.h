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

#include "app/preset.h"
#include "text/path.h"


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

// "settings/presets": "AM\t%u\t%s\n" for each AM preset, then "FM\t%.2f\t%s\n" for each FM
// preset, in list order. The reader keeps file order; it reads at most 999 characters of a
// line, and the rest of a longer line reads as a line of its own.
struct PresetEntries {
  std::vector<Preset> am;
  std::vector<Preset> fm;
};
PresetEntries read_presets(const std::string& home_dir);
void write_presets(const std::string& home_dir, const std::vector<Preset>& am_presets,
                   const std::vector<Preset>& fm_presets);

// The bounds within which the presets file always reads back whole (half the read limit),
// kept by Station::insert_preset: at most this many presets in each band, and at most this
// many bytes in the file.
constexpr std::size_t max_band_presets = 500;
constexpr std::size_t max_presets_file_bytes = 512 * 1024;
// The bytes of the presets file that write_presets writes for these lists, line ends as the
// system writes them (CR LF on Windows).
std::size_t presets_file_size(const std::vector<Preset>& am_presets, const std::vector<Preset>& fm_presets);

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
