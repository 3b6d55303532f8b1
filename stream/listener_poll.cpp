/*
 * Keeps the latest listener count of each Icecast2 mount by polling the servers' status pages from
 * a worker thread. set_outputs groups the destinations by server into servers_; a round of
 * poll_all copies that list, fetches one page per server, has icecast_listeners turn the body into
 * counts by mount path and stores them, and fill hands them to the caller's figures. servers_ and
 * generation_ are touched only under mutex_, which is not held while a request runs. A list
 * changed in mid-round raises generation_, and the round then drops its answer instead of storing
 * it.
 */
#include "stream/listener_poll.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "log/event_log.h"
#include "net/http_client.h"
#include "net/outbound.h"
#include "platform/clock.h"
#include "stream/icecast_endpoint.h"

namespace {

// Icecast 2.4 writes a missing value as a bare "-" after the colon; read as null.
std::string with_dashes_as_null(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t at = 0; at < json.size(); ++at) {
    out.push_back(json[at]);
    // A dash counts as a missing value only directly after a colon and directly before the end of
    // the value or of the text: ":-," becomes ":null,", while ":-5" stays a negative number.
    // Quotes are not looked at, so "a:-,b" within a string would change too; the caller therefore
    // comes here only with text that has failed to parse as it is.
    if (json[at] != ':' || at + 1 >= json.size() || json[at + 1] != '-') continue;
    const std::size_t next = at + 2;
    if (next == json.size() || json[next] == ',' || json[next] == '}' || json[next] == ']') {
      out += "null";
      ++at;
    }
  }
  return out;
}

// The path of a listen URL ("http://host:8000/live" gives "/live").
std::string url_path(const std::string& url) {
  // Without a scheme the text is taken as a path already: "/live?x=1" gives "/live".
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
  // Unsigned is tested first because is_number_integer holds for it too. The cap comes before the
  // cast, so a value beyond the signed range cannot turn negative.
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1u << 30));
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    if (number >= 0) return std::min<std::int64_t>(number, 1 << 30);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // At most nine digits (999999999) keep std::stoll from overflowing and the result below the
    // cap above; the digit test turns away signs and spaces, which stoll would accept.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(text);
  }
  return std::nullopt;
}

}  // namespace

// An empty map and nothing mean different things to poll_all: the first is a server that answered
// without a countable source, the second marks the server as failing.
std::optional<std::map<std::string, std::int64_t>> icecast_listeners(std::string_view json) {
  // The last argument makes a failed parse return a discarded value instead of throwing.
  nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
  if (document.is_discarded()) document = nlohmann::json::parse(with_dashes_as_null(json), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto stats = document.find("icestats");
  if (stats == document.end() || !stats->is_object()) return std::nullopt;
  std::map<std::string, std::int64_t> counts;
  const auto sources = stats->find("source");
  if (sources == stats->end()) return counts;
  auto take = [&](const nlohmann::json& source) {
    if (!source.is_object()) return;
    const auto url = source.find("listenurl");
    const auto listeners = source.find("listeners");
    if (url == source.end() || !url->is_string() || listeners == source.end()) return;
    // Sources whose URLs have the same path share one entry, and the later one in the array wins.
    if (std::optional<std::int64_t> count = count_of(*listeners)) counts[url_path(url->get<std::string>())] = *count;
  };
  if (sources->is_array())
    for (const nlohmann::json& source : *sources) take(source);
  else
    take(*sources);
  return counts;
}

ListenerPoll::ListenerPoll(int interval_ms) : interval_ms_(interval_ms) {}

// The rounds run on this object, so the thread has to be joined before the members go.
ListenerPoll::~ListenerPoll() { stop(); }

void ListenerPoll::set_outputs(const std::vector<OutputSettings>& outputs) {
  std::vector<Server> servers;
  for (const OutputSettings& output : outputs) {
    // Ports outside 1 to 65535 are left out here, so the narrowing below loses nothing.
    if (output.kind != DestinationKind::Icecast2 || output.port == 0 || output.port > 0xFFFF) continue;
    const std::uint16_t port = static_cast<std::uint16_t>(output.port);
    auto server = std::find_if(servers.begin(), servers.end(),
                               [&](const Server& s) {
                                 return s.address == output.address && s.port == port && s.tls == output.tls;
                               });
    // The iterator is taken from insert because growing the vector invalidates the old end.
    if (server == servers.end()) server = servers.insert(servers.end(), Server{output.address, port, output.tls, {}, false});
    server->mounts.push_back({IcecastEndpoint(output).where(), output.mount, -1});
  }
  // Compares by position, so the same destinations in another order count as a changed list.
  auto same = [](const std::vector<Server>& a, const std::vector<Server>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].address != b[i].address || a[i].port != b[i].port || !(a[i].tls == b[i].tls) ||
          a[i].mounts.size() != b[i].mounts.size())
        return false;
      for (std::size_t m = 0; m < a[i].mounts.size(); ++m)
        if (a[i].mounts[m].where != b[i].mounts[m].where) return false;
    }
    return true;
  };
  // The new list was built before the lock is taken, so fill and the poll thread wait only for the
  // comparison and the exchange.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!same(servers, servers_)) {
    // What is known of a mount that stays is kept until the next round.
    for (Server& server : servers)
      for (Mount& mount : server.mounts)
        for (const Server& old : servers_)
          for (const Mount& known : old.mounts)
            if (known.where == mount.where) mount.listeners = known.listeners;
    servers_ = std::move(servers);
    // Raised under the same lock as the exchange, so a round that took its copy earlier sees the
    // difference before it stores anything.
    ++generation_;
    worker_.wake();
  }
}

void ListenerPoll::start() {
  // A change of the list before the start needs no round of its own: the first round asks
  // about the list as it is (a wake before the start is forgotten).
  // The rounds go by the system's clock: they are round trips to servers, which take the
  // system's time, and a test's clock (platform::set_clock) is left to the parts it moves on.
  worker_.start_periodic("listeners", interval_ms_, [this] { poll_all(); }, platform::Worker::First::AtOnce,
                         platform::system_clock());
}

void ListenerPoll::stop() { worker_.stop(); }

// A mount that is not in the list keeps the figure the caller gave it.
void ListenerPoll::fill(std::vector<DestinationFigures>& figures) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (DestinationFigures& figure : figures) {
    if (figure.kind != DestinationKind::Icecast2) continue;
    for (const Server& server : servers_)
      for (const Mount& mount : server.mounts)
        if (mount.where == figure.where) figure.listeners = mount.listeners;
  }
}

// Works from a copy of the servers' addresses, so that set_outputs and fill never wait for the
// network.
void ListenerPoll::poll_all() {
  struct Asked {
    std::string address;
    std::uint16_t port;
    TlsPolicy tls;
  };
  std::vector<Asked> asked;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = generation_;
    for (const Server& server : servers_) asked.push_back({server.address, server.port, server.tls});
  }
  for (const auto& [address, port, tls] : asked) {
    if (worker_.stop_flag()) return;
    std::string body;
    std::string why;
    std::optional<std::map<std::string, std::int64_t>> counts;
    if (fetch(address, port, tls, body, why)) {
      counts = icecast_listeners(body);
      if (!counts) why = "the answer is not Icecast2 status JSON";
    }
    // Asked again after the request: a fetch cut short by a stop must neither wipe the known
    // counts nor be logged as the server's failure.
    if (worker_.stop_flag()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;  // the list changed: the next round asks anew
    // The server is found again by address, port and TLS, the same key set_outputs groups by.
    for (Server& server : servers_) {
      if (server.address != address || server.port != port || !(server.tls == tls)) continue;
      for (Mount& mount : server.mounts) {
        // Set first, so that a failed request and an answer without this mount both leave the
        // count unknown, not at an old value.
        mount.listeners = -1;
        if (!counts) continue;
        const auto found = counts->find(mount.mount);
        if (found != counts->end()) mount.listeners = found->second;
      }
      const std::string place = server.address + ":" + std::to_string(server.port);
      // Only a change of state is logged: with rounds that fail, fail and succeed, the first and
      // the third write a line.
      if (!counts && !server.failing)
        eventlog::log_event("icecast2 %s: listener counts not read: %s", place.c_str(), why.c_str());
      else if (counts && server.failing)
        eventlog::log_event("icecast2 %s: listener counts read again", place.c_str());
      server.failing = !counts;
    }
  }
}

// Fills body and returns true only for a complete 200 answer; otherwise why holds the reason that
// poll_all logs.
bool ListenerPoll::fetch(const std::string& address, std::uint16_t port, const TlsPolicy& tls, std::string& body,
                         std::string& why) {
  OutboundTimes times;
  times.lookup_ms = RESOLVE_TIMEOUT_MS;
  times.connect_ms = CONNECT_TIMEOUT_MS;
  times.handshake_ms = ANSWER_TIMEOUT_MS;
  times.receive_ms = ANSWER_TIMEOUT_MS;
  times.send_ms = SEND_TIMEOUT_MS;
  Outbound connection;
  const OutboundFailure failure = connection.open(address, port, tls, times, worker_.stop_flag(), host_lookup);
  if (failure != OutboundFailure::None) {
    why = outbound_failure_text(failure, connection);
    return false;
  }
  // Host names the server as the settings do; control characters cannot reach the request.
  std::string host = address;
  // Spaces go as well, being below 0x21. Without the cast, bytes from 0x80 up would be negative
  // where char is signed, and would be removed too.
  host.erase(std::remove_if(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x21 || c == 0x7F; }),
             host.end());
  const std::string request = "GET /status-json.xsl HTTP/1.0\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nUser-Agent: velvaRoNix/" VELVARONIX_VERSION "\r\nConnection: close\r\n\r\n";
  if (!connection.send_all(request)) {
    why = "request not sent";
    return false;
  }

  // One deadline covers head and body together, so a server that sends slowly does not get the
  // time twice.
  const std::int64_t deadline = deadline_clock_ms() + ANSWER_TIMEOUT_MS;
  std::string answer;
  std::size_t head = 0;
  switch (read_http_head(connection, answer, head, MOST_ANSWER_BYTES, deadline, worker_.stop_flag())) {
    case HttpRead::Done: break;
    case HttpRead::Closed: why = answer.empty() ? "no answer" : "not an HTTP answer"; return false;
    case HttpRead::TimedOut: why = "no answer in time"; return false;
    case HttpRead::Cancelled: why = "cancelled"; return false;
    case HttpRead::TooLarge: why = "answer too large"; return false;
    case HttpRead::Failed: why = "answer broken off"; return false;
    case HttpRead::Tls: why = "the server answered in TLS (the destination needs tls)"; return false;
  }
  // Only a 200 answer is read on.
  const std::string head_text = answer.substr(0, head);
  const int status = http_status(head_text);
  if (status != 200) {
    why = status == 0 ? std::string("not an HTTP answer") : "HTTP " + std::to_string(status);
    return false;
  }
  // What was read past the head is already the start of the body, so reading goes on from there.
  body = answer.substr(head);
  switch (read_http_body(connection, body, http_content_length(head_text), MOST_ANSWER_BYTES, deadline, worker_.stop_flag())) {
    case HttpRead::Done: return true;
    case HttpRead::TooLarge: why = "answer too large"; return false;
    case HttpRead::TimedOut: why = "no answer in time"; return false;
    case HttpRead::Cancelled: why = "cancelled"; return false;
    case HttpRead::Closed:
    case HttpRead::Failed:
    case HttpRead::Tls: why = "answer broken off"; return false;
  }
  // Reached only for a value that none of the cases names.
  return false;
}
