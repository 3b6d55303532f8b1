/*
 * Runs the client side of TLS with OpenSSL over a socket the caller supplies. start drives the
 * handshake without blocking so that it can watch a deadline and a give-up flag, then accepts the
 * server by its pinned key or, with no pin, by certificate chain and host name. A refused or
 * failed session is ended at once, and send, receive and receive_now return -1 without one. The
 * session borrows the socket: end frees the TLS state but leaves the descriptor open. Errors left
 * in OpenSSL's per-thread queue would mislead later SSL_get_error calls, so it is cleared along
 * the way.
 */
#include "platform/tls.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace platform {

namespace {

// How often the handshake looks at its give-up flag.
constexpr int SLICE_MS = 50;
// The most of a certificate's names that a failure text quotes.
constexpr std::size_t MOST_NAMES_TEXT = 200;

// One context for the process: TLS 1.2 and later, the system's trust store. Verification
// runs in every handshake and is judged after it (start), so that a failure can say why.
SSL_CTX* client_context() {
  // Built once, on the first call, even if several threads race; a null result is kept too, so
  // later calls fail the same way.
  static SSL_CTX* const context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (!made) return made;
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(made);
    // A server that closes the connection without a close_notify has closed it all the same.
    SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return made;
  }();
  return context;
}

// The first verification error of the handshake that runs on this thread.
thread_local int first_verify_error = X509_V_OK;

// Keeps the first error, because a later one can overwrite the result that SSL_get_verify_result
// reports. A thread_local is enough, as SSL_connect calls this on the thread that runs start.
int note_verify_error(int ok, X509_STORE_CTX* store) {
  if (!ok && first_verify_error == X509_V_OK) first_verify_error = X509_STORE_CTX_get_error(store);
  // The handshake goes on; start judges the result before anything is sent.
  return 1;
}

// Text from a certificate for a failure text: printable ASCII only.
std::string printable(const unsigned char* bytes, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) out.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?');
  return out;
}

// The names a certificate is for: its DNS and IP subject alternative names, or its common
// name when it has none of those.
std::string certificate_names(X509* certificate) {
  std::string names;
  const auto add = [&names](const std::string& name) {
    // The check comes before the append, so the text may overshoot: 190 characters plus ", " and a
    // 50-character name make 242, which the end of the function cuts to 200 and "...".
    if (names.size() > MOST_NAMES_TEXT) return;
    names += (names.empty() ? "" : ", ") + name;
  };
  auto* alternatives =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (alternatives) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
      // Of the IP addresses only the 4-byte IPv4 ones are listed; 16-byte IPv6 ones are skipped.
      if (name->type == GEN_DNS) {
        add(printable(ASN1_STRING_get0_data(name->d.dNSName), ASN1_STRING_length(name->d.dNSName)));
      } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
        const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
        add(std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
            std::to_string(ip[3]));
      }
    }
    GENERAL_NAMES_free(alternatives);
  }
  if (names.empty()) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
      const ASN1_STRING* common = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      add(printable(ASN1_STRING_get0_data(common), ASN1_STRING_length(common)));
    }
  }
  if (names.size() > MOST_NAMES_TEXT) names = names.substr(0, MOST_NAMES_TEXT) + "...";
  return names.empty() ? std::string("no name") : names;
}

// Whether the certificate's public key has the SHA-256 pin.
bool key_matches(X509* certificate, const std::string& pin) {
  // With a null der, i2d_X509_PUBKEY allocates the buffer, which OPENSSL_free then has to release.
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length <= 0) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  // The pin is the raw 32-byte digest, not hex text; comparing lengths first keeps CRYPTO_memcmp
  // inside both buffers.
  return hashed && digest_length == pin.size() && CRYPTO_memcmp(digest, pin.data(), pin.size()) == 0;
}

// The library's reason for the last failure, for "TLS handshake failed: ...".
std::string library_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "protocol error";
}

bool set_blocking(SOCKET s, bool blocking, int& old_flags) {
  old_flags = fcntl(s, F_GETFL);
  if (old_flags == -1) return false;
  return fcntl(s, F_SETFL, blocking ? (old_flags & ~O_NONBLOCK) : (old_flags | O_NONBLOCK)) != -1;
}

}  // namespace

struct TlsSession::State {
  SSL* ssl = nullptr;
  SOCKET socket = INVALID_SOCKET;
};

bool tls_available() { return client_context() != nullptr; }

TlsSession::TlsSession() : state_(std::make_unique<State>()) {}

TlsSession::~TlsSession() { end(); }

void TlsSession::end() {
  if (state_->ssl) SSL_free(state_->ssl);
  state_->ssl = nullptr;
  state_->socket = INVALID_SOCKET;
}

bool TlsSession::start(SOCKET s, const std::string& host, const std::string& pin, int timeout_ms,
                       const std::atomic<bool>& give_up, std::string& why) {
  // Drops any earlier session, so one object can serve several connections in turn.
  end();
  ERR_clear_error();
  SSL_CTX* context = client_context();
  if (!context) {
    why = TLS_UNAVAILABLE_TEXT;
    return false;
  }
  if (!(state_->ssl = SSL_new(context))) {
    why = "TLS handshake failed: " + library_reason();
    return false;
  }
  SSL* ssl = state_->ssl;
  in_addr numeric;
  const bool is_address = parse_ipv4(host, numeric);
  if (!is_address) SSL_set_tlsext_host_name(ssl, host.c_str());
  // With a pin the key alone decides, so the expected name is set only without one.
  if (pin.empty()) {
    X509_VERIFY_PARAM* checks = SSL_get0_param(ssl);
    // A certificate for "*.example.com" can still match a host, one for "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_address)
      X509_VERIFY_PARAM_set1_ip_asc(checks, host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(checks, host.c_str(), host.size());
  }
  // On a client, SSL_VERIFY_NONE still runs verification and the callback, but lets the handshake
  // finish whatever the result.
  SSL_set_verify(ssl, SSL_VERIFY_NONE, note_verify_error);
  SSL_set_fd(ssl, s);
  state_->socket = s;

  int flags = 0;
  if (!set_blocking(s, false, flags)) {
    why = "TLS handshake failed: the socket cannot wait";
    end();
    return false;
  }
  // A leftover from an earlier handshake on this thread would make an unpinned one fail.
  first_verify_error = X509_V_OK;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool done = false;
  for (;;) {
    const int result = SSL_connect(ssl);
    if (result == 1) {
      done = true;
      break;
    }
    const int error = SSL_get_error(ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
        why = "the server closed the connection during the TLS handshake";
      else
        why = "TLS handshake failed: " + library_reason();
      break;
    }
    // The flag and the deadline are looked at between short sleeps, since poll waits no longer
    // than SLICE_MS: with 120 ms left and a silent server it waits about 50, 50 and 20 ms, and
    // then the time is up. A poll that times out or is interrupted just leads to another
    // SSL_connect.
    if (give_up) {
      why = "cancelled";
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      why = "no TLS answer in time";
      break;
    }
    pollfd ready{s, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (poll(&ready, 1, static_cast<int>(std::min<long long>(left, SLICE_MS))) < 0 && errno != EINTR) {
      why = "TLS handshake failed: the socket cannot wait";
      break;
    }
  }
  // Put back on success and failure alike; send and receive then use the socket in the mode the
  // caller gave it.
  fcntl(s, F_SETFL, flags);
  if (!done) {
    end();
    return false;
  }

  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (!certificate) {
    why = "certificate not trusted";
    end();
    return false;
  }
  bool accepted = false;
  if (!pin.empty()) {
    accepted = key_matches(certificate, pin);
    if (!accepted) why = "pin mismatch";
  } else {
    const long verdict = SSL_get_verify_result(ssl);
    // An error noted during verification refuses the server even if the final verdict reads OK,
    // and the first one noted picks the message.
    const int first = first_verify_error != X509_V_OK ? first_verify_error : static_cast<int>(verdict);
    accepted = verdict == X509_V_OK && first == X509_V_OK;
    if (first == X509_V_ERR_HOSTNAME_MISMATCH || first == X509_V_ERR_IP_ADDRESS_MISMATCH)
      why = "name mismatch: certificate is for " + certificate_names(certificate);
    else if (first == X509_V_ERR_CERT_HAS_EXPIRED)
      why = "certificate expired";
    else if (!accepted)
      why = "certificate not trusted";
  }
  X509_free(certificate);
  if (!accepted) {
    end();
    return false;
  }
  return true;
}

long TlsSession::send(const char* bytes, std::size_t count) {
  if (!state_->ssl) return -1;
  std::size_t sent = 0;
  while (sent < count) {
    // SSL_write takes an int, so a huge count goes in pieces. A failure midway returns -1 although
    // earlier pieces may already have gone out.
    const int piece = static_cast<int>(std::min<std::size_t>(count - sent, INT_MAX / 2));
    const int result = SSL_write(state_->ssl, bytes + sent, piece);
    if (result <= 0) {
      ERR_clear_error();
      return -1;
    }
    sent += static_cast<std::size_t>(result);
  }
  return static_cast<long>(sent);
}

long TlsSession::receive(char* bytes, std::size_t size) {
  if (!state_->ssl) return -1;
  const int result = SSL_read(state_->ssl, bytes, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  if (result > 0) return result;
  // Has to be asked before the queue is cleared. An orderly close gives 0, as does a bare end of
  // stream thanks to SSL_OP_IGNORE_UNEXPECTED_EOF; other failures give -1.
  const int error = SSL_get_error(state_->ssl, result);
  ERR_clear_error();
  return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

long TlsSession::receive_now(char* bytes, std::size_t size) {
  if (!state_->ssl) return -1;
  // Bytes already decrypted can be read without waiting on the socket, so its mode need not
  // change.
  if (SSL_pending(state_->ssl) > 0) return receive(bytes, size);
  int flags = 0;
  if (!set_blocking(state_->socket, false, flags)) return -1;
  const int result = SSL_read(state_->ssl, bytes, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(state_->ssl, result);
  fcntl(state_->socket, F_SETFL, flags);
  ERR_clear_error();
  if (result > 0) return result;
  // Part of a record may have arrived; the SSL object keeps it for the next call.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return TLS_NOTHING_YET;
  return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

// Decrypted bytes no longer show in a poll on the socket, so a caller should ask this before
// sleeping there.
bool TlsSession::has_buffered() const { return state_->ssl && SSL_pending(state_->ssl) > 0; }

}  // namespace platform
