// Reading the web server's static files from its document root.
#pragma once

#include <string>

namespace platform {

// True when something exists at path (Windows: _stat succeeds on it).
bool path_exists(const std::string& path);

enum class FileRead {
  Missing,  // not found, not a regular file, or it could not be opened
  Short,    // fewer bytes came than the size that stat gave
  Whole,    // body holds the whole file
};

// Reads the regular file at path into body: body is emptied, sized to the file's size as
// stat gives it, and filled by one read of that many bytes (Windows: _stat with its 32-bit
// size, _open with _O_RDONLY | _O_BINARY, _read, _close; Linux: stat, open, read, close).
// A path that is not a regular file (a directory, a FIFO, a device) is Missing and is never
// opened. After Short, body keeps the file's size with only the bytes read filled in.
FileRead read_whole_file(const std::string& path, std::string& body);

// True when the relative path (components separated by "/") must not be looked up because
// the system could take it for a device instead of a file. Windows: a component whose name
// before its first "." (trailing spaces ignored) is CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM1 to COM9 or LPT1 to LPT9 (also with a superscript 1, 2 or 3), in any letter case, or a
// colon anywhere (a drive or a file stream). Linux: never; read_whole_file answers only
// regular files there.
bool names_device(const std::string& relative_path);

}  // namespace platform
