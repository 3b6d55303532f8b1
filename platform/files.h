// Settings files written whole, and read without letting what stands in their place hold up
// the reader; files that grow at their end (the archive), and the directory calls they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/result.h"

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
// Fails when anything fails (no such directory, a full disk), with the system's description
// of the failure; path is then untouched and the temporary file removed.
Result replace_file(const std::string& path, const std::string& text, FileAccess access);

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
//
// A program with all the system's rights (Linux: running as root; Windows: an elevated
// process, as the service and an administrator's console are) reads a settings file that
// another account may have put there (the service account writes settings/): then a link in
// path's place is not followed (Windows: no reparse point is read), and on Linux a file that
// belongs neither to root nor to the owner of its directory is not read either, so that a
// link planted there cannot hand another file to what the privileged program prints or uses.
// refused (when given) then says why, in words; it is left alone for every other outcome,
// a missing file included.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit,
                                             std::string* refused = nullptr);

// True when path names a directory (a link to one included).
bool is_directory(const std::string& path);

// A regular file that bytes are added to at its end. It owns its descriptor (Windows: its
// handle) and closes it in close or when it goes. Not thread-safe: one owner uses it. Writes
// go to the system's cache; nothing here waits for the disk.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens the file at path for writing at its end, creating it when missing with the rights
  // the system gives a new file. Only a regular file is opened: a link in its place is
  // neither followed nor written to (Linux: O_NOFOLLOW; Windows: a reparse point is
  // refused), and a FIFO or a device does not hold up the open. Closes what was open before.
  // Fails with the system's description of the failure.
  Result open(const std::string& path);
  // Writes all the bytes at the end of the file. When that fails (a full disk), the file is
  // cut back to its length before the call, so it never ends in a part of them; the failure
  // is the system's description.
  Result write(const void* bytes, std::size_t count);
  void close();
  bool is_open() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;  // the descriptor (Windows: the HANDLE); -1 when closed
  std::uint64_t size_ = 0;     // the file's length after the last whole write
};

// Whether path names one place whatever the current directory and drive are: Linux, a path
// that begins with "/"; Windows, a drive letter, ":" and "\" or "/" ("C:\archive"), or a UNC
// path ("\\server\share").
bool is_absolute_path(const std::string& path);

// Creates the directory at path, one level (its parent must exist), with the rights the
// system gives a new directory. Ok when it was made or a directory is there already;
// otherwise the failure is the system's description ("not a directory" for a file there).
Result make_directory(const std::string& path);

// The names of the regular files directly in directory, in no particular order: no
// directories, no links (Windows: no reparse points), no devices or FIFOs, no "." or "..".
// Nothing when the directory cannot be read.
std::optional<std::vector<std::string>> list_regular_files(const std::string& directory);

// Removes the directory entry at path. A link is removed itself, never what it points to;
// a directory is not removed. False when nothing was removed.
bool remove_file(const std::string& path);

}  // namespace platform
