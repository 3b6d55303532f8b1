// ServerEndpoint: the source stream's view of a SHOUTcast (v1) server: its host, base port
// and source password, and the source connection that carries the MP3 data.
//
// The source connection goes to the base port + 1 (in 16 bits): the password line, the
// server's answer ("OK2" then CR or LF), the stream headers, then MP3 data for as long as
// the stream is open. A song-information request goes to the base port on a connection of
// its own. All sockets are blocking.
//
// REQUIRES: login and update_song run on the owner's thread while no capture callback runs;
// send_audio runs on the driver's thread inside the capture callback. host, port and
// password are read only by login and update_song.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "webserver/socket.h"

// The port of the source connection: the base port + 1, computed in 16 bits (so a base port
// of 65535 gives port 0).
std::uint16_t source_port(std::uint32_t base_port);

class ServerEndpoint {
 public:
  // Connects to the source port and logs in. True when the server accepted the password
  // and the stream headers were sent; then the song request follows (its result unused).
  // Port 0 makes no socket. A failed socket() or connect() prints "socket() failed\n" or
  // "connect() failed\n" on standard error and leaves no socket. A refused answer or a
  // short send leaves the connected socket in place until the stream's close.
  bool login();
  // Sends one song-information request ("Unnamed Song") to the base port on a connection of
  // its own and closes it without reading the answer. True when the whole request went out.
  bool update_song();
  // Sends the bytes on the source connection, best effort: a failed send drops the rest of
  // this piece and nothing else happens. Does nothing without a socket.
  void send_audio(const unsigned char* bytes, std::size_t count);

  Socket socket;  // the source connection; null when there is none
  std::string host;
  std::uint32_t port = 0;  // the base port; its low 16 bits are the TCP port; 0: none
  std::string password;
};
