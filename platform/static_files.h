// Reading the web server's static files from its document root.
#pragma once

#include <string>

namespace platform {

// True when something exists at path (Windows: _stat succeeds on it).
bool path_exists(const std::string& path);

enum class FileRead {
  Missing,  // not found, not a regular file, outside the root, or it could not be opened
  Short,    // fewer bytes came than the file's size
  Whole,    // body holds the whole file
};

// Reads the regular file at relative_path (components separated by "/", none of them "..")
// under the directory root into body: body is emptied, sized to the file's size, and filled
// by one read of that many bytes. Nothing that resolves outside root is read, and the checks
// are made on the file that was opened, not on a path looked at before:
// - Linux: the file is named with O_PATH | O_NOFOLLOW (a link in its place is refused) and
//   must be a regular file by fstat; its resolved path (/proc/self/fd) must lie inside the
//   resolved root, so a linked directory leading out is refused too (one that stays inside
//   is followed; the root's resolved path is looked up again at most once a second). Only
//   then is that same file opened for reading (O_NONBLOCK), and its size comes from that
//   fstat of the same file. A file read whole that had not changed for two seconds stays
//   open for the calling thread (sixteen at most): asked for again, it is read from that
//   descriptor when the path (a link in its place not followed) still names the same
//   file with the same size and modification and change times; otherwise the checks are
//   made again. release_idle_files closes those that are no longer asked for.
// - Windows: no component under root may be a reparse point (a symbolic link, a junction, a
//   mount point; GetFileAttributesA). The file is opened with FILE_FLAG_OPEN_REPARSE_POINT
//   and must be, by its handle, neither a reparse point nor a directory, and a file on a
//   disk (GetFileType); its resolved path (GetFinalPathNameByHandleA) must lie inside the
//   resolved root. Its size (below 2 GiB) comes from the open handle.
// The root itself may be a link. A path that is not a regular file (a directory, a FIFO, a
// device) is Missing and is never opened for reading. After Short, body keeps the file's size
// with only the bytes read filled in.
FileRead read_whole_file(const std::string& root, const std::string& relative_path, std::string& body);

// Closes the files that read_whole_file holds open and that no read has used for idle_ms
// (0: every one not being read now). The web server calls it about once a second and when
// it stops, so that a server without requests holds no files open. Windows holds none.
void release_idle_files(int idle_ms);

// True when the relative path (components separated by "/") must not be looked up because
// the system could take it for a device instead of a file. Windows: a component whose name
// before its first "." (trailing spaces ignored) is CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM1 to COM9 or LPT1 to LPT9 (also with a superscript 1, 2 or 3), in any letter case, or a
// colon anywhere (a drive or a file stream). Linux: never; read_whole_file opens only
// regular files there.
bool names_device(const std::string& relative_path);

}  // namespace platform
