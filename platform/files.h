// Settings files written whole, and read without letting what stands in their place hold up
// the reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

enum class FileAccess {
  Normal,     // as the system creates a new file
  OwnerOnly,  // readable and writable by the account that runs the program, nobody else
              // (Windows: and the local system account that the service runs as)
};

// Replaces the file at path with text so that a reader finds either the old file or the whole
// new one, never a part: the text goes to path + ".tmp" in the same directory, which is
// flushed to the disk and then renamed over path. Each "\n" of text is written as the
// system's line end (CR LF on Windows), as a text-mode stream writes it. With OwnerOnly the
// temporary file has its access restricted (Linux: mode 0600; Windows: a protected DACL with
// entries for the running account and the local system account) from its creation, before
// any byte is written. On Linux an owner-only file that root writes into a directory of
// another account (the service account's settings/) is that account's, as if it had
// written it.
// Returns false when anything fails (no such directory, a full disk); path is then untouched
// and the temporary file removed, and error (when given) holds the system's description of
// the failure.
bool replace_file(const std::string& path, const std::string& text, FileAccess access,
                  std::string* error = nullptr);

// The number of bytes that replace_file writes for text: its size, and on Windows one more
// for each "\n" (written as CR LF).
std::size_t stored_size(const std::string& text);

// The text of the regular file at path: at most its first limit characters; the rest of a
// longer file is left unread. The open never waits (Linux: O_NONBLOCK, so a FIFO without a
// writer opens at once; Windows: a named pipe or a device opens at once too), and only a
// regular file (Windows: a file on a disk) is read: for a FIFO, a pipe, a device, a
// directory, a path that cannot be opened, or a read that fails, nothing. Linux gives the
// bytes as they are; Windows reads as a text-mode stream of the C run-time does (CR LF comes
// back as "\n", and a Ctrl-Z ends the text), so the limit counts the characters it gives.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit);

// True when path names a directory (a link to one included).
bool is_directory(const std::string& path);

}  // namespace platform
