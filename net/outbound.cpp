/*
 * Turns a host name into a working client connection in fixed stages: lookup, socket, connect,
 * time-outs, then the handshake if TLS is on. From then on tls_ picks the path: when it is set,
 * bytes pass through the session, otherwise straight to the socket. A stage that fails after the
 * lookup closes everything, but its failure text stays until the next open, so it can still be
 * logged. The pin functions convert between the settings' text and the raw bytes that the
 * handshake is given.
 */
#include "net/outbound.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// One send call takes at most this much, so the count fits the int of Winsock's send.
constexpr std::size_t MOST_PER_SEND = 1 << 30;

}  // namespace

// A namespace-scope const is private to its source file by default; the header's extern
// declaration is what lets other files link to it.
const std::atomic<bool> nobody_gives_up{false};

std::string tls_pin_from_text(const std::string& text) {
  unsigned char raw[platform::TLS_PIN_BYTES];
  if (text.size() == 2 * platform::TLS_PIN_BYTES) {
    std::size_t length = 0;
    // With no end pointer given, libsodium fails on any character that is not a hex digit, so a
    // partly valid text yields no pin.
    if (sodium_hex2bin(raw, sizeof raw, text.data(), text.size(), nullptr, &length, nullptr) == 0 &&
        length == sizeof raw)
      return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
    return std::string();
  }
  // The length alone picks the variant: 32 bytes make 11 groups of 4 characters, 44 with the
  // padding and 43 without it.
  const int variant = text.size() == 44 ? sodium_base64_VARIANT_ORIGINAL
                      : text.size() == 43 ? sodium_base64_VARIANT_ORIGINAL_NO_PADDING
                                          : -1;
  if (variant < 0) return std::string();
  std::size_t length = 0;
  const char* end = nullptr;
  // Because end is passed, libsodium reports where it stopped instead of failing on leftover
  // characters, so the comparison with the text's end is what rejects them.
  if (sodium_base642bin(raw, sizeof raw, text.data(), text.size(), nullptr, &length, &end, variant) != 0 ||
      length != sizeof raw || end != text.data() + text.size())
    return std::string();
  return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

std::string tls_pin_text(const std::string& pin) {
  // The macro counts the terminating zero too: 45 for a 32-byte pin. The resize below cuts the
  // string back to 44.
  std::string encoded(sodium_base64_ENCODED_LEN(pin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(pin.data()), pin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.find('\0'));
  return encoded;
}

// The steady clock has an arbitrary start and ignores changes of the system time, so a deadline
// must be built from this function, for example deadline_clock_ms() + 5000.
std::int64_t deadline_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

OutboundFailure Outbound::open(const std::string& host, std::uint16_t port, const TlsPolicy& tls,
                               const OutboundTimes& times, const std::atomic<bool>& give_up,
                               const platform::HostLookup& lookup) {
  close();
  tls_failure_.clear();
  system_failure_.clear();
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  switch (platform::resolve_ipv4(host, times.lookup_ms, give_up, address.sin_addr, lookup)) {
    case platform::Resolution::Resolved: break;
    case platform::Resolution::NotFound: return OutboundFailure::NotResolved;
    case platform::Resolution::TimedOut: return OutboundFailure::LookupTimedOut;
    case platform::Resolution::GaveUp: return OutboundFailure::Cancelled;
  }
  if (!socket_.create()) {
    // Read before close, since closing the socket may replace the system's last error.
    system_failure_ = platform::last_socket_error();
    close();
    return OutboundFailure::NoSocket;
  }
  if (!platform::connect_within(socket_.get(), address, times.connect_ms, give_up)) {
    system_failure_ = platform::last_socket_error();
    close();
    // The flag decides the result: a connect that failed by itself while give_up was set also
    // counts as Cancelled.
    return give_up ? OutboundFailure::Cancelled : OutboundFailure::NoConnection;
  }
  platform::set_connection_timeouts(socket_.get(), times.receive_ms, times.send_ms);
  if (times.send_buffer_bytes > 0) {
    int queue = times.send_buffer_bytes;
    setsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&queue), sizeof queue);
  }
  if (tls.on) {
    // The session stays local until its handshake succeeds, so encrypted() is never true for a
    // half-made one.
    auto session = std::make_unique<platform::TlsSession>();
    if (!session->start(socket_.get(), host, tls.pin, times.handshake_ms, give_up, tls_failure_)) {
      close();
      return give_up ? OutboundFailure::Cancelled : OutboundFailure::Tls;
    }
    tls_ = std::move(session);
  }
  return OutboundFailure::None;
}

bool Outbound::send_all(const char* bytes, std::size_t count) {
  std::size_t sent = 0;
  while (sent < count) {
    const long result = send_some(bytes + sent, count - sent);
    // A result of 0 ends the loop as well; otherwise it could spin without progress.
    if (result < 1) return false;
    sent += static_cast<std::size_t>(result);
  }
  return true;
}

long Outbound::send_some(const char* bytes, std::size_t count) {
  if (!is_open()) return -1;
  const std::size_t piece = std::min(count, MOST_PER_SEND);
  if (tls_) return tls_->send(bytes, piece);
  return static_cast<long>(::send(socket_.get(), bytes, static_cast<int>(piece), 0));
}

Received Outbound::receive(char* bytes, std::size_t size, std::int64_t deadline_ms, const std::atomic<bool>& give_up,
                           std::size_t& got) {
  got = 0;
  if (!is_open()) return Received::Failed;
  // Bytes the session already holds no longer show on the socket, so waiting for the socket could
  // time out with data at hand.
  if (!(tls_ && tls_->has_buffered())) {
    const std::int64_t left = deadline_ms - deadline_clock_ms();
    // Past the deadline the socket is still checked once without waiting, so data that has already
    // arrived is delivered.
    if (left <= 0 && !platform::readable_within(socket_.get(), 0, give_up)) return Received::TimedOut;
    if (left > 0 && !platform::readable_within(socket_.get(), static_cast<int>(left), give_up))
      return give_up ? Received::Cancelled : Received::TimedOut;
  }
  const int most = static_cast<int>(std::min<std::size_t>(size, MOST_PER_SEND));
  const long result = tls_ ? tls_->receive(bytes, static_cast<std::size_t>(most))
                           : static_cast<long>(::recv(socket_.get(), bytes, most, 0));
  if (result == 0) return Received::Closed;
  if (result < 0) return Received::Failed;
  got = static_cast<std::size_t>(result);
  return Received::Data;
}

Received Outbound::receive_now(char* bytes, std::size_t size, std::size_t& got) {
  got = 0;
  if (!is_open()) return Received::Failed;
  const int most = static_cast<int>(std::min<std::size_t>(size, MOST_PER_SEND));
  long result = 0;
  if (tls_) {
    result = tls_->receive_now(bytes, static_cast<std::size_t>(most));
    // Tested before the checks for 0 and below, so that it is not taken for a closed or failed
    // connection.
    if (result == platform::TLS_NOTHING_YET) return Received::TimedOut;
  } else {
    if (!platform::readable_within(socket_.get(), 0, nobody_gives_up)) return Received::TimedOut;
    result = static_cast<long>(::recv(socket_.get(), bytes, most, 0));
  }
  if (result == 0) return Received::Closed;
  if (result < 0) return Received::Failed;
  got = static_cast<std::size_t>(result);
  return Received::Data;
}

void Outbound::shut_down_sending() const {
  if (is_open()) platform::shut_down_sending(socket_.get());
}

void Outbound::close() {
  tls_.reset();
  socket_.close();
}

void Outbound::take(Outbound& other) {
  close();
  // The copy shares the record, so other must drop its handle by assignment; calling close on it
  // would close the socket here too.
  socket_ = other.socket_;
  other.socket_ = Socket();
  tls_ = std::move(other.tls_);
}

std::string outbound_failure_text(OutboundFailure failure, const Outbound& connection) {
  switch (failure) {
    case OutboundFailure::None: return "succeeded";
    case OutboundFailure::NotResolved: return "name not resolved";
    case OutboundFailure::LookupTimedOut: return "name lookup timed out";
    case OutboundFailure::NoSocket: return "no socket";
    case OutboundFailure::NoConnection: return "no connection";
    // The only text taken from the connection, so ask for it before the next open clears it.
    case OutboundFailure::Tls: return connection.tls_failure();
    case OutboundFailure::Cancelled: return "cancelled";
  }
  return "no connection";
}
