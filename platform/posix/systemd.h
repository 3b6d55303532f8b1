// The velvaRoNix unit in systemd: its unit file, the system account it runs as, and the
// requests made of systemd through systemctl. Used by the Linux service primitives; the unit
// tests point it at stand-in programs, an account and a unit path of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/service.h"

namespace platform::systemd {

// The unit's name as systemctl addresses it.
extern const char* const unit_name;  // "velvaRoNix.service"

// Runs program with args; standard input goes to /dev/null, standard output into *output
// when given (else to /dev/null), standard error to this process's own when show_errors
// (else to /dev/null). Returns 0 when the program exits with 0, its exit status otherwise
// (128 + the signal number when a signal ended it), or the errno when it could not be
// started. With errors, standard error goes into *errors instead (show_errors is then not
// looked at), and a program that could not be started leaves the system's words for it
// there. Every request of systemd, and the account's creation, go through here.
int run_program(const std::string& program, const std::vector<std::string>& args,
                std::string* output, bool show_errors = false, std::string* errors = nullptr);

// What the unit file says about one installation.
struct UnitConfig {
  std::string executable;  // ExecStart=, quoted, with no arguments
  // The station home: its settings/, log/ and archive/ are the only paths the service may
  // write. Holds no control character (install refuses such a home). The Debian package
  // names its data directory here, the real directories its home's links point to.
  std::string home_dir;
  std::string account = "velvaronix";  // User=
  // The panel's port: one below 1024 (and above 0) keeps CAP_NET_BIND_SERVICE, the one
  // capability the service can have.
  int web_port = 8080;
};

// The unit file: the display name as Description, Type=notify, ExecStart=, WantedBy=
// multi-user.target, and the account and sandbox that docs/operator.md explains line by line.
std::string unit_file_text(const UnitConfig& config);

// Gives the directory and the entries directly in it to uid and gid, following no link: a
// directory that is a symbolic link is refused (ENOTDIR), and an entry that is one gets the
// owner itself. With create, a missing directory is made first (mode 0750); without it, a
// missing one is left missing (0). Returns 0 or the failing call's errno.
std::uint32_t hand_over_directory(const std::string& path, unsigned uid, unsigned gid, bool create);

// The service state for the output of "systemctl show --property=LoadState,ActiveState":
// activating is start-pending, active running, deactivating stop-pending, inactive stopped,
// failed service_state::failed, any other active state 0 (unknown). False when the output names no
// loaded unit (no such unit, or one that systemd could not load) or has no active state.
bool state_from_show(const std::string& show_output, std::uint32_t& state);

// The foreground run of program for the station home_dir: "runuser -u ACCOUNT -- PROGRAM run"
// when the account owns the home's settings/ (followed through a link, as the Debian
// package's is), else "PROGRAM run". program is a command as the operator types it.
std::string foreground_command(const std::string& program, const std::string& home_dir,
                               const std::string& account);

struct Unit {
  std::string systemctl = "systemctl";
  // Exists while systemd runs as the system's service manager: the check that sd_booted()
  // and the Debian maintainer scripts make. Without it nothing asks systemctl.
  std::string systemd_dir = "/run/systemd/system";
  std::string useradd = "/usr/sbin/useradd";
  std::string account = "velvaronix";
  std::string unit_path = "/etc/systemd/system/velvaRoNix.service";

  // Writes the unit file (never over an existing one) for the executable of the station home,
  // and enables the unit. Before the file is written: creates the account when it is missing
  // (a system account with no login shell, the home as its home directory, supplementary
  // groups audio and dialout; useradd's own message reaches standard error), and hands the
  // home's settings/ (when present) and log/ (made when missing) to it. Returns 0, the errno
  // of the failing step (EINVAL for a home with a control character, ENOENT for an account
  // that useradd did not create), useradd's exit status, or systemctl's result. A failure
  // leaves no unit file; an account once created stays. A caller who may not write the
  // unit's directory fails at the first step (EACCES), before anything is changed.
  // Every failure is described in *failure when given: the code returned, the reason in
  // words (strerror, systemctl's own message), and whether it comes from missing rights
  // (EACCES and EPERM, and a systemctl refusal to a caller who is not root).
  std::uint32_t install(const std::string& executable, const std::string& home_dir,
                        int web_port, ServiceFailure* failure = nullptr) const;
  // Disables the unit, removes its file and has systemd reload; the account and the home's
  // files stay. Returns 0 or the failing step's code, as install does; ENOENT when there is
  // no unit file, EACCES (or the check's errno) when the caller may not remove it from its
  // directory: both before systemd is asked anything.
  std::uint32_t uninstall(ServiceFailure* failure = nullptr) const;
  // Asks systemd to start or stop the unit without waiting for the job. False on failure,
  // described in *failure when given; without systemd running (no systemd_dir) that is
  // failure->no_service_manager.
  bool request(const char* verb, ServiceFailure* failure = nullptr) const;
  // Reads the unit's state (state_from_show). False when it cannot be read, described in
  // *failure when given: no_service_manager as for request, not_installed when systemd
  // knows no such unit.
  bool read_state(std::uint32_t& state, ServiceFailure* failure = nullptr) const;
  // True when systemd runs as the service manager (systemd_dir is a directory).
  bool systemd_running() const;
};

}  // namespace platform::systemd
