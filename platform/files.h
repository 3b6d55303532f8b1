// Settings files written whole.
#pragma once

#include <string>

namespace platform {

enum class FileAccess {
  Normal,     // as the system creates a new file
  OwnerOnly,  // readable and writable by the account that runs the program, nobody else
};

// Replaces the file at path with text so that a reader finds either the old file or the whole
// new one, never a part: the text goes to path + ".tmp" in the same directory, which is
// flushed to the disk and then renamed over path. Each "\n" of text is written as the
// system's line end (CR LF on Windows), as a text-mode stream writes it. With OwnerOnly the
// temporary file has its access restricted (Linux: mode 0600; Windows: a protected DACL with
// one entry for the running account) from its creation, before any byte is written.
// Returns false when anything fails (no such directory, a full disk); path is then untouched
// and the temporary file removed.
bool replace_file(const std::string& path, const std::string& text, FileAccess access);

}  // namespace platform
