// The path rule of the settings files and the web server's files.
#pragma once

#include <string>

// dir and name joined by one "/": leading white space of both is skipped; a name that then
// begins with "/" or "\" is returned as it is; otherwise one trailing "/" or "\" of dir is
// dropped. Trailing white space is kept; a drive letter does not make a name absolute.
std::string join_path(const std::string& dir, const std::string& name);
