// The program put together: the core (app/) with the web panel (panel/) on its server and
// the panel's password command. Only the program's own entry uses this.
#pragma once

#include <memory>

#include "app/entry.h"
#include "app/station.h"

// The access guard first, then the control panel, then the on-air status, which answers only
// paths the panel declines; the guard's host names are the machine's own and those of
// settings/wwwhosts. Once the start line is logged, the names the panel answers to are
// logged and the panel lock is loaded from settings/panel (which logs whether it is locked).
std::unique_ptr<WebPages> make_panel_pages(Station& station);

// The parts that velvaronix_main is handed: the pages above and the "password" command.
ProgramParts program_parts();
