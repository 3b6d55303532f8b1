// The web control panel: the one request handler of the control path "/velvaronix". The
// main page shows the tuning and the presets as links that tune the radio, a manual tuning
// form, and links to the preset and configuration pages; a request with "mode=tune" tunes
// the radio and redirects back. Every page is UTF-8 HTML built in a PageBuffer and refers
// to the style sheet "/velvaronix.css", which the file server delivers from www/.
#pragma once

#include <string>
#include <string_view>

#include "panel/page_handler.h"

class Station;

// The HTTP_Handler callback; context is the Station. The access guard (panel/access_guard.h),
// registered before it, has already let the request through.
panel::PageHandler panel_callback;

// Answers a target that is "/velvaronix" or begins with "/velvaronix?": a page (200), or a
// redirect to "/velvaronix" (303) after a change. Any other target is declined (null) and
// the response left untouched. The station's mutex is held for the whole of an answered
// request, since every page reads the station and the modes change it.
// browser is the key of the browser that asked (panel/browser_key.h; empty for a request
// without one): the line that says what a change did is kept for that browser, and the main
// page shows that browser's line, once.
// REQUIRES: the caller does not hold station.mutex.
const httpserver::HTTP_Status* control_page(httpserver::HTTP_Response& response,
                                            std::string_view target, Station& station,
                                            const std::string& browser = std::string());
