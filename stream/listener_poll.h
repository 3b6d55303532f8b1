// Listeners per Icecast2 mount: a thread of its own that every INTERVAL_MS asks each Icecast2
// server among the stream's destinations for its public status page ("/status-json.xsl",
// JSON; over TLS, verified as the destination's login is, for a TLS destination) and keeps
// the "listeners" of each of the station's mounts there, for the status page
// and status.json (DestinationFigures::listeners). One request per server, however many of
// its mounts the station feeds.
//
// Nothing a server does can hold anything but this thread, and that only for a bounded time:
// the name lookup, the connect, the request's send and the whole answer each take at most
// 5 s, and an answer beyond MOST_ANSWER_BYTES is dropped unread. The JSON is parsed with
// nlohmann-json, never by hand. A server that cannot be asked is logged once when that
// begins and once when it answers again, never on every round; meanwhile its mounts'
// counts are unknown (-1).
//
// Threads: set_outputs and fill from any thread; start and stop from the owner's (the stream
// starts it on open and stops it on close). The requests run on the poll's own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resolver.h"
#include "platform/worker.h"
#include "stream/destination.h"

// The listeners of every source in an Icecast2 status-json.xsl answer, by the mount's path
// (the path of its "listenurl": "/live"). icestats.source is an object for one source and an
// array for several, and missing without any; a source without a whole-number "listeners"
// (a number, or a string of digits) is left out. Icecast 2.4 writes a missing value as a bare
// "-" ("title":-), which is not JSON: such values are read as null. Nothing for text that is
// not JSON or has no "icestats" object.
std::optional<std::map<std::string, std::int64_t>> icecast_listeners(std::string_view json);

class ListenerPoll {
 public:
  static constexpr int INTERVAL_MS = 30000;
  static constexpr int CONNECT_TIMEOUT_MS = 5000;
  static constexpr int SEND_TIMEOUT_MS = 5000;
  // The whole answer, from the request's end to its last byte.
  static constexpr int ANSWER_TIMEOUT_MS = 5000;
  static constexpr int RESOLVE_TIMEOUT_MS = 5000;
  // Far more than a server with a few hundred mounts publishes.
  static constexpr std::size_t MOST_ANSWER_BYTES = 1024 * 1024;

  // interval_ms: the time between two rounds (INTERVAL_MS; shorter in the tests).
  explicit ListenerPoll(int interval_ms = INTERVAL_MS);
  ~ListenerPoll();  // stops
  ListenerPoll(const ListenerPoll&) = delete;
  ListenerPoll& operator=(const ListenerPoll&) = delete;

  // The destinations to ask about: the Icecast2 ones among outputs (the others have no
  // public count). A changed list is asked about at once while the thread runs. The counts
  // of mounts no longer listed are forgotten. Never waits.
  void set_outputs(const std::vector<OutputSettings>& outputs);
  // Starts the thread (its first round at once), unless it runs. With no Icecast2 mount it
  // only waits for a list.
  void start();
  // Ends a round in progress within about 50 ms and joins the thread; start starts it again.
  void stop();

  // Sets the listeners of each of figures that is an Icecast2 mount asked about, by its
  // where, to the count of the last round; -1 while it is not known. Others stay as they are.
  void fill(std::vector<DestinationFigures>& figures) const;

  // How host names are looked up; set before the first set_outputs (the tests put a lookup
  // of their own here).
  platform::HostLookup host_lookup = platform::system_host_lookup;

 private:
  struct Mount {
    std::string where;  // as IcecastEndpoint::where gives it
    std::string mount;
    std::int64_t listeners = -1;
  };
  struct Server {
    std::string address;
    std::uint16_t port = 0;
    TlsPolicy tls;  // the destinations' TLS: the status page is asked over https then
    std::vector<Mount> mounts;
    bool failing = false;  // the last round could not read its counts (logged once)
  };

  // One round: every server asked in turn, the counts stored after each.
  void poll_all();
  // The body of a 200 answer to GET /status-json.xsl, or why there is none.
  bool fetch(const std::string& address, std::uint16_t port, const TlsPolicy& tls, std::string& body,
             std::string& why);

  const int interval_ms_;
  mutable std::mutex mutex_;  // guards servers_ and generation_
  std::vector<Server> servers_;
  std::uint64_t generation_ = 0;  // counts set_outputs calls that changed the list
  platform::Worker worker_;  // "listeners"
};
