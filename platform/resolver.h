// Host names to IPv4 addresses, with a deadline. The system's lookups (getaddrinfo on Linux,
// gethostbyname on Windows) have no time limit of their own and cannot be cancelled: a name
// server that never answers holds the calling thread for as long as the system likes. So
// resolve_ipv4 runs the lookup on a helper thread and waits for it at most a given time, and
// gives up at once when asked to. A lookup that has not answered by then is abandoned: its
// thread runs on alone and ends when the lookup returns; its answer goes into a state that
// the helper thread shares (reference-counted) with the waiter, so an answer that comes after
// the waiter has gone lands in memory that nothing else uses any more.
//
// Any thread may call resolve_ipv4; each call has its own state.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/net.h"

namespace platform {

// A blocking lookup of host's first IPv4 address: true with the address when the host has
// one, false when it has none. It may take any time, even never return. It runs on a thread
// of its own with a copy of the function, so it must not refer to anything that the caller
// of resolve_ipv4 may release meanwhile.
using HostLookup = std::function<bool(const std::string& host, in_addr& address)>;

// The system's lookup: getaddrinfo for IPv4 on Linux; gethostbyname on Windows (Winsock
// keeps its answer per thread, so the helper thread copies it out safely).
bool system_host_lookup(const std::string& host, in_addr& address);

enum class Resolution {
  Resolved,  // address holds the host's address
  NotFound,  // the lookup answered that the host has no IPv4 address (or the name is empty)
  TimedOut,  // no answer within the time (or the lookup could not be started: too many
             // abandoned ones still running, or no thread to be had)
  GaveUp,    // give_up was set before the answer came
};

// At most this many lookups run at once, abandoned ones included, so a name server that
// never answers cannot pile up threads while the station retries for months: a lookup that
// would go beyond it counts as timed out at once.
constexpr int MOST_LOOKUPS_RUNNING = 8;

// The IPv4 address of host. Numeric dotted-decimal text (parse_ipv4) is taken as it is,
// without a lookup. Otherwise lookup runs on a helper thread: this waits at most timeout_ms
// for its answer and returns within about 50 ms once give_up is set (by another thread).
Resolution resolve_ipv4(const std::string& host, int timeout_ms, const std::atomic<bool>& give_up,
                        in_addr& address, const HostLookup& lookup = system_host_lookup);

// The lookup threads that are still running, answered or abandoned.
int lookups_running();

}  // namespace platform
