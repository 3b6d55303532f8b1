#include "platform/tls.h"

namespace platform {

// This build has no TLS: every handshake is refused in words, so that a destination or an
// alert receiver that asks for TLS is never reached in plain text instead.

struct TlsSession::State {};

bool tls_available() { return false; }

TlsSession::TlsSession() : state_(std::make_unique<State>()) {}

TlsSession::~TlsSession() = default;

void TlsSession::end() {}

bool TlsSession::start(SOCKET, const std::string&, const std::string&, int, const std::atomic<bool>&,
                       std::string& why) {
  why = TLS_UNAVAILABLE_TEXT;
  return false;
}

long TlsSession::send(const char*, std::size_t) { return -1; }

long TlsSession::receive(char*, std::size_t) { return -1; }

long TlsSession::receive_now(char*, std::size_t) { return -1; }

bool TlsSession::has_buffered() const { return false; }

}  // namespace platform
