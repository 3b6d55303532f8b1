// The panel's anti-forgery token: what a change request carries to show that it was sent
// from one of the station's own pages. The station puts it into every link and form of its
// pages that changes something (the "token" parameter); a change that carries neither it
// nor the control header (see access_guard.h) changes nothing.
//
// What it binds: the process start, and nothing else. It is a keyed hash made from a
// random secret drawn at each start and then forgotten, so it cannot be guessed, and a
// token copied before a restart is worth nothing after it. One token for the whole run is
// enough, because another site's page can never read it: the panel's pages refuse to be
// framed, the browser's same-origin policy keeps their text from other sites' scripts, and
// the Host check keeps a rebound name from making the panel another site's own origin.
#pragma once

#include <string>
#include <string_view>

namespace panel {

// A fresh token: 64 lower-case hex digits. Empty when libsodium could not start, in which
// case no token is ever accepted (the control header still is).
std::string make_change_token();

// True when given is the token expected, compared in constant time. An empty expected token
// matches nothing.
bool is_change_token(std::string_view expected, std::string_view given);

}  // namespace panel
