// The velvaRoNix unit in systemd: its unit file, and the requests made of systemd through
// systemctl. Used by the Linux service primitives; the unit tests point it at a stand-in
// program and a unit path of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::systemd {

// The unit's name as systemctl addresses it.
extern const char* const unit_name;  // "velvaRoNix.service"

// Runs program with args; standard input and standard error go to /dev/null, standard
// output into *output when given (else to /dev/null). Returns 0 when the program exits with
// 0, its exit status otherwise (128 + the signal number when a signal ended it), or the
// errno when it could not be started. Every request of systemd goes through here.
int run_systemctl(const std::string& program, const std::vector<std::string>& args,
                  std::string* output);

// The unit file for the executable: the display name as Description, Type=notify,
// ExecStart= the executable path quoted (with no arguments), WantedBy=multi-user.target.
std::string unit_file_text(const std::string& executable);

// The service state for the output of "systemctl show --property=LoadState,ActiveState":
// activating is start-pending, active running, deactivating stop-pending, inactive and
// failed stopped, any other active state 0 (unknown). False when the output names no
// loaded unit (no such unit, or one that systemd could not load) or has no active state.
bool state_from_show(const std::string& show_output, std::uint32_t& state);

struct Unit {
  std::string systemctl = "systemctl";
  std::string unit_path = "/etc/systemd/system/velvaRoNix.service";

  // Writes the unit file (never over an existing one) and enables the unit. Returns 0, the
  // errno of the failing file operation, or systemctl's result (run_systemctl). A failed
  // enable removes the file again.
  std::uint32_t install(const std::string& executable) const;
  // Disables the unit, removes its file and has systemd reload. Returns 0 or the failing
  // step's code, as install does; ENOENT when there is no unit file.
  std::uint32_t uninstall() const;
  // Asks systemd to start or stop the unit without waiting for the job. False on failure.
  bool request(const char* verb) const;
  // Reads the unit's state (state_from_show). False when it cannot be read.
  bool read_state(std::uint32_t& state) const;
};

}  // namespace platform::systemd
