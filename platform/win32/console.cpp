#include "platform/console.h"

#include <windows.h>

#include <cstdio>

namespace platform {
namespace {

bool console_mode(HANDLE input, DWORD* mode) {
  return input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, mode) != 0;
}

// A pipe or a file: the bytes of the C run-time's standard input (a text-mode stream, so CR
// LF comes as "\n") up to a line feed or the end, without the line end.
std::optional<std::string> read_stream_line() {
  std::string line;
  bool any = false;
  for (int c; (c = std::getchar()) != EOF;) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string utf8_of(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                      nullptr);
  return bytes;
}

}  // namespace

bool input_is_terminal() {
  DWORD mode = 0;
  return console_mode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

std::optional<std::string> read_hidden_line(const char* prompt) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (!console_mode(input, &saved)) return read_stream_line();

  // Line input without echo: the console still edits the line, but shows nothing of it.
  SetConsoleMode(input, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT});
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  std::wstring line;
  bool complete = false;
  wchar_t buffer[256];
  DWORD got = 0;
  while (!complete && ReadConsoleW(input, buffer, sizeof buffer / sizeof buffer[0], &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got && !complete; ++i) {
      if (buffer[i] == L'\n')
        complete = true;
      else if (buffer[i] != L'\r')
        line += buffer[i];
    }
  }
  SetConsoleMode(input, saved);
  std::fputs("\n", stderr);
  if (!complete && line.empty()) return std::nullopt;
  return utf8_of(line);
}

}  // namespace platform
