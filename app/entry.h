// The process entry: the service dispatcher path, then one command word.
#pragma once

#include <string>

#include "app/station.h"

// What the program's composition (program/composition.h) hands the entry: the parts that sit
// above the core. It outlives velvaronix_main.
struct ProgramParts {
  // The station's web pages (Station::run), in the foreground and as the service.
  WebPagesMaker web_pages = nullptr;
  // The "password" command word for the station home; returns the exit code.
  int (*password_command)(const std::string& home_dir) = nullptr;
};

// Returns the process exit code.
int velvaronix_main(int argc, char** argv, const ProgramParts& parts);
