#include "platform/tls.h"

#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace platform {

// Schannel, the system's own TLS: its protocol versions and the certificate store follow the
// system's updates. The certificate is judged here, after the handshake and before anything
// is sent (manual validation), so that a failure can say why: by the system's chain engine
// and its SSL policy with the server name, or by the pin alone.

namespace {

// The most of a certificate's names that a failure text quotes.
constexpr std::size_t MOST_NAMES_TEXT = 200;
// How much is read from the socket at a time.
constexpr std::size_t READ_PIECE = 16 * 1024 + 512;

std::wstring wide(const std::string& text) {
  std::wstring out;
  for (char c : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

// The names a certificate is for, printable ASCII only: its first DNS name (or its common
// name when it has none).
std::string certificate_names(PCCERT_CONTEXT certificate) {
  char name[512] = {};
  CertGetNameStringA(certificate, CERT_NAME_DNS_TYPE, 0, nullptr, name, sizeof name);
  std::string out;
  for (const char* c = name; *c && out.size() < MOST_NAMES_TEXT; ++c)
    out.push_back(*c >= 0x20 && *c < 0x7F ? *c : '?');
  return out.empty() ? std::string("no name") : out;
}

// Whether the certificate's public key (its DER SubjectPublicKeyInfo) has the SHA-256 pin.
bool key_matches(PCCERT_CONTEXT certificate, const std::string& pin) {
  BYTE* der = nullptr;
  DWORD length = 0;
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &certificate->pCertInfo->SubjectPublicKeyInfo,
                           CRYPT_ENCODE_ALLOC_FLAG, nullptr, &der, &length))
    return false;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, der, length);
  LocalFree(der);
  return pin.size() == sizeof digest && sodium_memcmp(digest, pin.data(), sizeof digest) == 0;
}

// The chain engine's and the SSL policy's verdict on the certificate for the host: empty when
// it is trusted and for that name, otherwise why.
std::string trust_failure(PCCERT_CONTEXT certificate, const std::string& host) {
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chain_para, 0, nullptr, &chain))
    return "certificate not trusted";
  // The chain's own verdict first: the SSL policy alone is not relied on to reject a chain
  // that does not reach a root of the store (wine's, for one, lets a partial chain pass).
  const DWORD chain_errors = chain->TrustStatus.dwErrorStatus;
  const DWORD untrusted = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                          CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_CYCLIC | CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
                          CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_NAME_CONSTRAINTS;
  if (chain_errors & untrusted) {
    CertFreeCertificateChain(chain);
    return "certificate not trusted";
  }
  if (chain_errors & CERT_TRUST_IS_NOT_TIME_VALID) {
    CertFreeCertificateChain(chain);
    return "certificate expired";
  }
  std::wstring name = wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy_para{};
  policy_para.cbSize = sizeof policy_para;
  policy_para.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy_para, &status);
  CertFreeCertificateChain(chain);
  if (!checked) return "certificate not trusted";
  switch (static_cast<HRESULT>(status.dwError)) {
    case S_OK: return std::string();
    case CERT_E_CN_NO_MATCH: return "name mismatch: certificate is for " + certificate_names(certificate);
    case CERT_E_EXPIRED: return "certificate expired";
    default: return "certificate not trusted";
  }
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A security status in words, for "TLS handshake failed: ...".
std::string status_text(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_ALGORITHM_MISMATCH: return "no protocol or cipher in common";
    case SEC_E_ILLEGAL_MESSAGE: return "the server sent what is not TLS";
    case SEC_E_INVALID_TOKEN: return "the server sent what is not TLS";
    case SEC_E_UNSUPPORTED_FUNCTION: return "the protocol version is not supported";
    default: break;
  }
  char text[32];
  std::snprintf(text, sizeof text, "security status 0x%08lX", static_cast<unsigned long>(status));
  return text;
}

bool send_token(SOCKET s, const SecBuffer& token) {
  const char* bytes = static_cast<const char*>(token.pvBuffer);
  unsigned long sent = 0;
  while (sent < token.cbBuffer) {
    const int result = ::send(s, bytes + sent, static_cast<int>(token.cbBuffer - sent), 0);
    if (result <= 0) return false;
    sent += static_cast<unsigned long>(result);
  }
  return true;
}

}  // namespace

struct TlsSession::State {
  SOCKET socket = INVALID_SOCKET;
  CredHandle credentials{};
  CtxtHandle context{};
  bool have_credentials = false;
  bool have_context = false;
  SecPkgContext_StreamSizes sizes{};
  std::vector<char> incoming;   // received records not yet decrypted
  std::vector<char> plaintext;  // decrypted bytes not yet taken
  bool closed = false;          // the server ended the session

  void release() {
    if (have_context) DeleteSecurityContext(&context);
    if (have_credentials) FreeCredentialsHandle(&credentials);
    have_context = have_credentials = false;
    incoming.clear();
    plaintext.clear();
    closed = false;
    socket = INVALID_SOCKET;
  }

  // Decrypts what incoming holds: 1 when plaintext grew or the session ended, 0 when a record
  // is not whole yet, -1 when decryption failed.
  int decrypt() {
    while (!incoming.empty()) {
      SecBuffer buffers[4] = {};
      buffers[0].BufferType = SECBUFFER_DATA;
      buffers[0].pvBuffer = incoming.data();
      buffers[0].cbBuffer = static_cast<unsigned long>(incoming.size());
      for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&context, &description, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return plaintext.empty() ? 0 : 1;
      if (status == SEC_I_CONTEXT_EXPIRED) {
        closed = true;
        incoming.clear();
        return 1;
      }
      if (status != SEC_E_OK) return -1;
      std::vector<char> extra;
      for (const SecBuffer& buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
          const char* bytes = static_cast<const char*>(buffer.pvBuffer);
          plaintext.insert(plaintext.end(), bytes, bytes + buffer.cbBuffer);
        }
        if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0)
          extra.assign(incoming.end() - buffer.cbBuffer, incoming.end());
      }
      incoming.swap(extra);
      if (!plaintext.empty()) return 1;
    }
    return plaintext.empty() ? 0 : 1;
  }

  // One recv into incoming: its result.
  int read_more() {
    char piece[READ_PIECE];
    const int got = ::recv(socket, piece, sizeof piece, 0);
    if (got > 0) incoming.insert(incoming.end(), piece, piece + got);
    return got;
  }

  // The decrypted bytes that have come, reading more from the socket as needed; with
  // wait false, TLS_NOTHING_YET rather than a read that would wait. 0 when the peer closed,
  // -1 on a failure (a failed recv included).
  long receive(char* bytes, std::size_t size, bool wait) {
    if (!have_context) return -1;
    for (;;) {
      if (!plaintext.empty()) return take(bytes, size);
      if (closed) return 0;
      const int decrypted = decrypt();
      if (decrypted < 0) return -1;
      if (decrypted > 0) continue;
      static const std::atomic<bool> never{false};
      if (!wait && !readable_within(socket, 0, never)) return TLS_NOTHING_YET;
      const int got = read_more();
      if (got == 0) return 0;
      if (got < 0) return -1;
    }
  }

  long take(char* bytes, std::size_t size) {
    const std::size_t count = std::min(size, plaintext.size());
    std::memcpy(bytes, plaintext.data(), count);
    plaintext.erase(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<long>(count);
  }
};

bool tls_available() { return true; }

TlsSession::TlsSession() : state_(std::make_unique<State>()) {}

TlsSession::~TlsSession() { end(); }

void TlsSession::end() { state_->release(); }

bool TlsSession::start(SOCKET s, const std::string& host, const std::string& pin, int timeout_ms,
                       const std::atomic<bool>& give_up, std::string& why) {
  end();
  State& st = *state_;
  st.socket = s;
  SCHANNEL_CRED settings{};
  settings.dwVersion = SCHANNEL_CRED_VERSION;
  settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TimeStamp expiry;
  if (AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &settings,
                                nullptr, nullptr, &st.credentials, &expiry) != SEC_E_OK) {
    why = "TLS handshake failed: no TLS credentials from the system";
    end();
    return false;
  }
  st.have_credentials = true;

  const unsigned long wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                               ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
  std::string target = host;  // the server name it asks for (SNI)
  const std::int64_t deadline = now_ms() + timeout_ms;
  bool first = true;
  bool done = false;
  for (;;) {
    SecBuffer in_buffers[2] = {};
    in_buffers[0].BufferType = SECBUFFER_TOKEN;
    in_buffers[0].pvBuffer = st.incoming.data();
    in_buffers[0].cbBuffer = static_cast<unsigned long>(st.incoming.size());
    in_buffers[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc in_description{SECBUFFER_VERSION, 2, in_buffers};
    SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_description{SECBUFFER_VERSION, 1, &out_buffer};
    unsigned long granted = 0;
    const SECURITY_STATUS status =
        InitializeSecurityContextA(&st.credentials, first ? nullptr : &st.context, target.data(), wanted, 0, 0,
                                   first ? nullptr : &in_description, 0, first ? &st.context : nullptr,
                                   &out_description, &granted, &expiry);
    if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) st.have_context = true;
    first = false;
    if (out_buffer.pvBuffer && out_buffer.cbBuffer > 0) {
      const bool sent = send_token(s, out_buffer);
      FreeContextBuffer(out_buffer.pvBuffer);
      if (!sent) {
        why = "the server closed the connection during the TLS handshake";
        break;
      }
    }
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
      // What the call did not use stays for the next one (or, at the end, is the first data).
      if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer > 0)
        st.incoming.erase(st.incoming.begin(), st.incoming.end() - in_buffers[1].cbBuffer);
      else if (status == SEC_E_OK || !st.incoming.empty())
        st.incoming.clear();
      if (status == SEC_E_OK) {
        done = true;
        break;
      }
      if (!st.incoming.empty()) continue;
    } else if (status != SEC_E_INCOMPLETE_MESSAGE) {
      why = "TLS handshake failed: " + status_text(status);
      break;
    }
    // More of the server's answer is needed.
    const std::int64_t left = deadline - now_ms();
    if (give_up) {
      why = "cancelled";
      break;
    }
    if (left <= 0 || !readable_within(s, static_cast<int>(left), give_up)) {
      why = give_up ? "cancelled" : "no TLS answer in time";
      break;
    }
    if (st.read_more() <= 0) {
      why = "the server closed the connection during the TLS handshake";
      break;
    }
  }
  if (!done) {
    end();
    return false;
  }
  if (QueryContextAttributesA(&st.context, SECPKG_ATTR_STREAM_SIZES, &st.sizes) != SEC_E_OK) {
    why = "TLS handshake failed: no record sizes";
    end();
    return false;
  }

  PCCERT_CONTEXT certificate = nullptr;
  if (QueryContextAttributesA(&st.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK || !certificate) {
    why = "certificate not trusted";
    end();
    return false;
  }
  if (!pin.empty())
    why = key_matches(certificate, pin) ? std::string() : std::string("pin mismatch");
  else
    why = trust_failure(certificate, host);
  CertFreeCertificateContext(certificate);
  if (!why.empty()) {
    end();
    return false;
  }
  return true;
}

long TlsSession::send(const char* bytes, std::size_t count) {
  State& st = *state_;
  if (!st.have_context) return -1;
  const std::size_t most = st.sizes.cbMaximumMessage;
  std::vector<char> record(st.sizes.cbHeader + most + st.sizes.cbTrailer);
  std::size_t sent = 0;
  while (sent < count) {
    const std::size_t piece = std::min(count - sent, most);
    std::memcpy(record.data() + st.sizes.cbHeader, bytes + sent, piece);
    SecBuffer buffers[4] = {};
    buffers[0] = {st.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
    buffers[1] = {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + st.sizes.cbHeader};
    buffers[2] = {st.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + st.sizes.cbHeader + piece};
    buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&st.context, 0, &description, 0) != SEC_E_OK) return -1;
    const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    std::size_t out = 0;
    while (out < total) {
      const int result = ::send(st.socket, record.data() + out, static_cast<int>(total - out), 0);
      if (result <= 0) return -1;
      out += static_cast<std::size_t>(result);
    }
    sent += piece;
  }
  return static_cast<long>(sent);
}

long TlsSession::receive(char* bytes, std::size_t size) { return state_->receive(bytes, size, true); }

long TlsSession::receive_now(char* bytes, std::size_t size) {
  return state_->receive(bytes, size, false);
}

bool TlsSession::has_buffered() const { return !state_->plaintext.empty() || !state_->incoming.empty(); }

}  // namespace platform
