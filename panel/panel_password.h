// The "password" command word: sets or removes the panel password of the station home.
#pragma once

#include <string>

// Reads the new panel password from the console (asked twice, without echo, when standard
// input is a terminal; one line of standard input otherwise) and stores its hash in
// home_dir/settings/panel; an empty password removes the file, and with it the lock. Says
// what it did on standard output, or why it changed nothing on standard error. Returns the
// exit code: 0 when the password was set or removed, 1 otherwise.
int run_password_command(const std::string& home_dir);
