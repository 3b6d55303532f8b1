/*
 * Keeps a listener count for each Icecast2 mount by asking its server over HTTP on a background
 * thread. set_outputs groups the destinations by address and port. run calls poll_all for each
 * round, which copies the addresses, gets each body through fetch, reads it with icecast_listeners
 * and stores the counts that fill later copies out. The mutex covers only the list and its
 * generation number and is not held during network calls, so callers do not wait for a server. The
 * stop flag cuts a round short, and the wake event cuts short the pause between rounds.
 */
#include "stream/listener_poll.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "log/event_log.h"
#include "net/socket.h"
#include "platform/net.h"
#include "stream/icecast_endpoint.h"
#include "stream/source_socket.h"

namespace {

// The steady clock never jumps, so a change of the system time cannot stretch or cut a deadline.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Icecast 2.4 writes a missing value as a bare "-" after the colon; read as null.
std::string with_dashes_as_null(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t at = 0; at < json.size(); ++at) {
    out.push_back(json[at]);
    if (json[at] != ':' || at + 1 >= json.size() || json[at + 1] != '-') continue;
    const std::size_t next = at + 2;
    // The dash must be the whole value: ":-," becomes ":null,", while ":-1" stays a negative
    // number. The extra step of at skips the dash, which null has replaced.
    if (next == json.size() || json[next] == ',' || json[next] == '}' || json[next] == ']') {
      out += "null";
      ++at;
    }
  }
  return out;
}

// The path of a listen URL ("http://host:8000/live" gives "/live").
std::string url_path(const std::string& url) {
  // Without a scheme the text is taken as a path already, so "/m" stays "/m".
  std::size_t start = 0;
  const std::size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    start = url.find('/', scheme + 3);
    if (start == std::string::npos) return "/";
  }
  const std::size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::optional<std::int64_t> count_of(const nlohmann::json& value) {
  // The cap of 2^30 comes before the cast, so a huge unsigned value cannot turn negative.
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1u << 30));
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    if (number >= 0) return std::min<std::int64_t>(number, 1 << 30);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Nine digits at most keep the value at 999999999 or less, below the cap used for numbers, and
    // std::stoll cannot throw.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(text);
  }
  return std::nullopt;
}

// A socket that is closed when it goes out of scope (Socket's own copies never close).
struct OwnedSocket {
  Socket socket;
  ~OwnedSocket() { socket.close(); }
};

// The end of a response head in buffer (just after its empty line), or npos.
std::size_t head_end(const std::string& buffer) {
  const std::size_t crlf = buffer.find("\r\n\r\n");
  const std::size_t lf = buffer.find("\n\n");
  // npos is the largest size_t, so min picks the separator that was found, or the earlier end if
  // both were. "HTTP/1.0 200 OK\r\n\r\n" has its separator at 15 and gives 19.
  return std::min(crlf == std::string::npos ? std::string::npos : crlf + 4,
                  lf == std::string::npos ? std::string::npos : lf + 2);
}

// "HTTP/1.x NNN ...": NNN, or 0.
int status_code(const std::string& head) {
  if (head.compare(0, 5, "HTTP/") != 0) return 0;
  const std::size_t space = head.find(' ');
  // Three characters must follow the space: with the space at 8, the digits are at 9 to 11 and the
  // head needs at least 12 characters.
  if (space == std::string::npos || space + 4 > head.size()) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

// The Content-Length of a head, or -1.
long long content_length(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  // The leading newline ties the match to the start of a header line, so "X-Content-Length:" is
  // not taken for it.
  std::size_t at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return -1;
  at += std::strlen("\ncontent-length:");
  while (at < lower.size() && (lower[at] == ' ' || lower[at] == '\t')) ++at;
  long long value = 0;
  bool any = false;
  // Stopping once the value reaches 2^40 prevents overflow, and such a value is still far above
  // the size limit that fetch checks.
  while (at < lower.size() && lower[at] >= '0' && lower[at] <= '9' && value < (1LL << 40)) {
    value = value * 10 + (lower[at++] - '0');
    any = true;
  }
  return any ? value : -1;
}

}  // namespace

std::optional<std::map<std::string, std::int64_t>> icecast_listeners(std::string_view json) {
  nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
  // The strict parse goes first because the replacement does not know about strings: it would also
  // change the text of a valid title such as "a:-,b".
  if (document.is_discarded()) document = nlohmann::json::parse(with_dashes_as_null(json), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto stats = document.find("icestats");
  if (stats == document.end() || !stats->is_object()) return std::nullopt;
  std::map<std::string, std::int64_t> counts;
  const auto sources = stats->find("source");
  // An empty map means the status was read but has no sources. poll_all treats that as success,
  // unlike nullopt.
  if (sources == stats->end()) return counts;
  auto take = [&](const nlohmann::json& source) {
    if (!source.is_object()) return;
    const auto url = source.find("listenurl");
    const auto listeners = source.find("listeners");
    if (url == source.end() || !url->is_string() || listeners == source.end()) return;
    // If two sources share a path, the later one's count stands.
    if (std::optional<std::int64_t> count = count_of(*listeners)) counts[url_path(url->get<std::string>())] = *count;
  };
  if (sources->is_array())
    for (const nlohmann::json& source : *sources) take(source);
  else
    take(*sources);
  return counts;
}

ListenerPoll::ListenerPoll(int interval_ms) : interval_ms_(interval_ms) {}

ListenerPoll::~ListenerPoll() { stop(); }

void ListenerPoll::set_outputs(const std::vector<OutputSettings>& outputs) {
  std::vector<Server> servers;
  for (const OutputSettings& output : outputs) {
    if (output.kind != DestinationKind::Icecast2 || output.port == 0 || output.port > 0xFFFF) continue;
    const std::uint16_t port = static_cast<std::uint16_t>(output.port);
    auto server = std::find_if(servers.begin(), servers.end(),
                               [&](const Server& s) { return s.address == output.address && s.port == port; });
    if (server == servers.end()) server = servers.insert(servers.end(), Server{output.address, port, {}, false});
    server->mounts.push_back({IcecastEndpoint(output).where(), output.mount, -1});
  }
  // The comparison depends on order, so the same destinations in another order count as a change.
  auto same = [](const std::vector<Server>& a, const std::vector<Server>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].address != b[i].address || a[i].port != b[i].port || a[i].mounts.size() != b[i].mounts.size())
        return false;
      for (std::size_t m = 0; m < a[i].mounts.size(); ++m)
        if (a[i].mounts[m].where != b[i].mounts[m].where) return false;
    }
    return true;
  };
  std::lock_guard<std::mutex> lock(mutex_);
  // An unchanged list leaves the counts, the failing flags and a running round untouched.
  if (!same(servers, servers_)) {
    // What is known of a mount that stays is kept until the next round.
    for (Server& server : servers)
      for (Mount& mount : server.mounts)
        for (const Server& old : servers_)
          for (const Mount& known : old.mounts)
            if (known.where == mount.where) mount.listeners = known.listeners;
    servers_ = std::move(servers);
    // A round that began with the old number sees the difference before storing and drops its
    // result.
    ++generation_;
    wake_.set();
  }
}

void ListenerPoll::start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  // A change of the list before the start needs no round of its own: the first round asks
  // about the list as it is.
  wake_.wait(0);
  thread_ = std::thread(&ListenerPoll::run, this);
}

void ListenerPoll::stop() {
  // The flag is set before the event, so that run, once woken, finds it set and leaves its loop
  // instead of starting another round.
  stopping_ = true;
  wake_.set();
  if (thread_.joinable()) thread_.join();
}

void ListenerPoll::fill(std::vector<DestinationFigures>& figures) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (DestinationFigures& figure : figures) {
    if (figure.kind != DestinationKind::Icecast2) continue;
    for (const Server& server : servers_)
      for (const Mount& mount : server.mounts)
        if (mount.where == figure.where) figure.listeners = mount.listeners;
  }
}

void ListenerPoll::run() {
  while (!stopping_) {
    poll_all();
    if (stopping_) break;
    // Ends on the interval or on wake_, which both set_outputs and stop set. The loop condition
    // tells the two apart.
    wake_.wait(static_cast<unsigned>(interval_ms_));
  }
}

void ListenerPoll::poll_all() {
  // Working from a copy lets the lock go before the network calls, during which set_outputs may
  // replace servers_.
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = generation_;
    for (const Server& server : servers_) asked.emplace_back(server.address, server.port);
  }
  for (const auto& [address, port] : asked) {
    if (stopping_) return;
    std::string body;
    std::string why;
    std::optional<std::map<std::string, std::int64_t>> counts;
    if (fetch(address, port, body, why)) {
      counts = icecast_listeners(body);
      if (!counts) why = "the answer is not Icecast2 status JSON";
    }
    // Without this check a fetch cancelled by stop would set the counts to -1 and be logged as a
    // server failure.
    if (stopping_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;  // the list changed: the next round asks anew
    for (Server& server : servers_) {
      if (server.address != address || server.port != port) continue;
      for (Mount& mount : server.mounts) {
        // Unknown is the starting point each round, so a mount that has gone from the server's
        // answer does not keep its old count.
        mount.listeners = -1;
        if (!counts) continue;
        const auto found = counts->find(mount.mount);
        if (found != counts->end()) mount.listeners = found->second;
      }
      const std::string place = server.address + ":" + std::to_string(server.port);
      // Only a change of state is logged: the first failure after success, then the first success
      // after failure. Later rounds with the same outcome stay silent.
      if (!counts && !server.failing)
        eventlog::log_event("icecast2 %s: listener counts not read: %s", place.c_str(), why.c_str());
      else if (counts && server.failing)
        eventlog::log_event("icecast2 %s: listener counts read again", place.c_str());
      server.failing = !counts;
    }
  }
}

bool ListenerPoll::fetch(const std::string& address, std::uint16_t port, std::string& body, std::string& why) {
  sockaddr_in peer;
  std::memset(&peer, 0, sizeof peer);
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  switch (platform::resolve_ipv4(address, RESOLVE_TIMEOUT_MS, stopping_, peer.sin_addr, host_lookup)) {
    case platform::Resolution::Resolved: break;
    case platform::Resolution::NotFound: why = "name not resolved"; return false;
    case platform::Resolution::TimedOut: why = "name lookup timed out"; return false;
    case platform::Resolution::GaveUp: why = "cancelled"; return false;
  }
  // The destructor closes the socket on each return below.
  OwnedSocket connection;
  if (!connection.socket.create()) {
    why = "no socket";
    return false;
  }
  const SOCKET s = connection.socket.get();
  if (!platform::connect_within(s, peer, CONNECT_TIMEOUT_MS, stopping_)) {
    why = "no connection";
    return false;
  }
  platform::set_connection_timeouts(s, ANSWER_TIMEOUT_MS, SEND_TIMEOUT_MS);
  // Host names the server as the settings do; control characters cannot reach the request.
  std::string host = address;
  host.erase(std::remove_if(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x21 || c == 0x7F; }),
             host.end());
  // HTTP/1.0 with "Connection: close" lets an answer without a Content-Length end when the server
  // closes the connection.
  const std::string request = "GET /status-json.xsl HTTP/1.0\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nUser-Agent: velvaRoNix/" VELVARONIX_VERSION "\r\nConnection: close\r\n\r\n";
  if (!send_whole(s, request)) {
    why = "request not sent";
    return false;
  }

  std::string answer;
  std::size_t head = std::string::npos;
  long long length = -1;
  // One deadline covers the whole answer. A server sending a byte now and then cannot extend it,
  // since each wait gets only the time left.
  const std::int64_t deadline = now_ms() + ANSWER_TIMEOUT_MS;
  for (;;) {
    // The head may arrive in several pieces, so the search repeats after each one until it
    // succeeds. Status and length are then read just once.
    if (head == std::string::npos && (head = head_end(answer)) != std::string::npos) {
      // Only a 200 answer is read on.
      const int status = status_code(answer.substr(0, head));
      if (status != 200) {
        why = status == 0 ? std::string("not an HTTP answer") : "HTTP " + std::to_string(status);
        return false;
      }
      length = content_length(answer.substr(0, head));
      if (length > static_cast<long long>(MOST_ANSWER_BYTES)) {
        why = "answer too large";
        return false;
      }
    }
    // With a head of 60 bytes and a length of 100, reading ends at 160 bytes without waiting for
    // the close.
    if (head != std::string::npos && length >= 0 && answer.size() - head >= static_cast<unsigned long long>(length)) break;
    // This covers answers that give no length or exceed it. The check precedes each read, so the
    // buffer passes the limit by at most one chunk.
    if (answer.size() > MOST_ANSWER_BYTES) {
      why = "answer too large";
      return false;
    }
    const std::int64_t left = deadline - now_ms();
    if (left <= 0 || !platform::readable_within(s, static_cast<int>(left), stopping_)) {
      why = stopping_ ? "cancelled" : "no answer in time";
      return false;
    }
    char chunk[8192];
    const long got = static_cast<long>(::recv(s, chunk, sizeof chunk, 0));
    if (got == 0) break;
    if (got < 0) {
      why = "answer broken off";
      return false;
    }
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  if (head == std::string::npos) {
    why = answer.empty() ? "no answer" : "not an HTTP answer";
    return false;
  }
  // Bytes beyond a stated length are dropped; without one, all that came before the close is the
  // body.
  body = answer.substr(head, length >= 0 ? static_cast<std::size_t>(length) : std::string::npos);
  return true;
}
