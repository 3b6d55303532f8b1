// Facts about the running process.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The full path of the running executable as the system reports it (Windows:
// GetModuleFileNameA for the process's own module, at most 260 characters; Linux:
// /proc/self/exe). Empty when the system cannot tell.
std::string executable_path();
// The running program as an operator types it at a prompt. Linux: "velvaronix" when that
// name, as PATH finds it, is this executable (the Debian package's /usr/bin link), else the
// executable's path, in single quotes where the shell would split it or read a character in
// it. Windows: the executable's path, in double quotes where it holds a space or a character
// that the command prompt reads.
std::string program_command();

// The names of this machine as the system knows them, in lower case: its host name, short
// and fully qualified where the system has both. Linux: gethostname, and the canonical name
// that the resolver gives for it (looked up on a thread of its own and waited for at most
// about a second, so a resolver that hangs cannot hold the start). Windows:
// GetComputerNameExA's DNS host name and fully qualified name.
std::vector<std::string> own_host_names();

// The characters at which the home-directory rule cuts a path: the backslash on Windows;
// the slash and the backslash on Linux.
extern const char* const path_separators;

// Sets the C library's allocator up for a process that runs for months with a dozen
// threads, few of which allocate much. Called once, first thing, before any thread starts.
// Linux: one malloc arena for all threads (glibc otherwise gives each thread that allocates
// an arena of its own, whose pages it keeps); Windows: nothing (the process heap is one
// already).
void configure_allocator();

// The stop request of a foreground run. After watch_for_stop_request, an interrupt no longer
// ends the process at once but records a request that stop_requested reports, so that the
// station can shut down in its order: Linux SIGINT (Ctrl-C) and SIGTERM, blocked and left
// pending; Windows the console's Ctrl-C, Ctrl-Break and close events. Called once, before
// the station starts its threads. Once stop_requested has answered true (on Linux it is asked
// from the thread that called watch_for_stop_request), a second interrupt ends the process at
// once, so a shut-down that hangs can still be cut short.
void watch_for_stop_request();
bool stop_requested();
// Waits at most timeout_ms for the stop request, and returns at once when one comes (Linux:
// sigtimedwait on the pending signals; Windows: an event that the console handler sets).
// True once there is one, as stop_requested. From the thread that asks stop_requested.
bool wait_for_stop_request(int timeout_ms);
// Tells that the shut-down after a request has finished. A Windows console that is being
// closed ends the process once its handler returns: the handler waits for this (for up to
// about five seconds, the time the system gives it) so that the shut-down can finish first.
void stop_request_handled();

}  // namespace platform
