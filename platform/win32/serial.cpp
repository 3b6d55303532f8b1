#include "platform/serial.h"
#include "platform/win32/system_error.h"

#include <windows.h>

#include <cstdio>

namespace platform {

const char* const default_control_port = "\\\\.\\COM1";

namespace {
HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
}  // namespace

SerialDevice::~SerialDevice() { close(); }

Result SerialDevice::open(const std::string& path) {
  close();
  HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD number = GetLastError();
    // A COM port that another program holds answers "access denied".
    return Result::failure(number == ERROR_ACCESS_DENIED ? "in use by another program" : system_error_text(number));
  }
  // Only a serial device is a control port: a file named in its place is left as it is.
  if (GetFileType(port) != FILE_TYPE_CHAR) {
    CloseHandle(port);
    return Result::failure("not a serial port");
  }
  DCB line{};
  line.DCBlength = sizeof line;
  GetCommState(port, &line);
  line.BaudRate = CBR_9600;
  line.ByteSize = 8;
  line.Parity = NOPARITY;
  line.StopBits = ONESTOPBIT;
  line.fParity = FALSE;
  // No flow control, whatever the driver had: an XOFF from the tuner, or CTS/DSR held low,
  // would stop the output. RTS and DTR are simply raised. A line error (the tuner's bytes
  // at the wrong speed) must not abort the writes that follow.
  line.fOutX = FALSE;
  line.fInX = FALSE;
  line.fOutxCtsFlow = FALSE;
  line.fOutxDsrFlow = FALSE;
  line.fDsrSensitivity = FALSE;
  line.fRtsControl = RTS_CONTROL_ENABLE;
  line.fDtrControl = DTR_CONTROL_ENABLE;
  line.fAbortOnError = FALSE;
  SetCommState(port, &line);
  // Reads (there are none) return at once; a write gives up after the limit.
  COMMTIMEOUTS limits{};
  limits.ReadIntervalTimeout = MAXDWORD;
  limits.WriteTotalTimeoutConstant = serial_write_time_limit_ms;
  SetCommTimeouts(port, &limits);
  handle_ = reinterpret_cast<std::intptr_t>(port);
  return {};
}

Result SerialDevice::write(const char* bytes, std::size_t count) {
  if (!is_open()) return Result::failure("not open");
  DWORD written = 0;
  const BOOL done = WriteFile(as_handle(handle_), bytes, static_cast<DWORD>(count), &written, nullptr);
  if (done && written == count) return {};
  // A write that ends early without an error ran out of its time limit.
  Result failed = Result::failure(done ? "timed out" : system_error_text(GetLastError()));
  // Timed out or failed: what is still queued would go out late, or block the next command.
  PurgeComm(as_handle(handle_), PURGE_TXCLEAR);
  return failed;
}

void SerialDevice::close() {
  if (!is_open()) return;
  CloseHandle(as_handle(handle_));
  handle_ = -1;
}

void list_serial_ports(std::vector<std::string>& list) {
  list.clear();
  for (int number = 1; number <= 255; ++number) {
    char path[16];
    std::snprintf(path, sizeof path, "\\\\.\\COM%d", number);
    HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (port != INVALID_HANDLE_VALUE) {
      CloseHandle(port);
      list.push_back(path);
      continue;
    }
    // These errors come from a port that exists but is held by another program or is not
    // answering; any other error means there is no such port.
    switch (GetLastError()) {
      case ERROR_ACCESS_DENIED:
      case ERROR_GEN_FAILURE:
      case ERROR_SHARING_VIOLATION:
      case ERROR_SEM_TIMEOUT:
        list.push_back(path);
        break;
      default:
        break;
    }
  }
}

}  // namespace platform
