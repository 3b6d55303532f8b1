// The alert sender: POSTs the station's events as JSON to the receiver of settings/alert, on a
// thread of its own, so that a receiver that is down or hangs never delays the station.
//
// Each alert is queued (at most AlertTimes::most_queued; a full queue drops its oldest, which
// is counted and logged once per burst) and sent as one HTTP/1.1 request with
// "Content-Type: application/json". The name lookup, the connect, the send and the answer
// are each bounded; an answer of 2xx is a success, anything else a failure that is tried
// again after the pauses of AlertTimes::retry (AlertTimes::tries in all), and then given up,
// counted and logged. The log names the receiver by host and port only (AlertReceiver::shown),
// never its path.
//
// Any thread may call queue and the counters; start and stop belong to the owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/monitor.h"
#include "app/settings.h"
#include "platform/backoff.h"
#include "platform/bounded_queue.h"
#include "platform/resolver.h"
#include "platform/worker.h"

struct AlertTimes {
  int lookup_ms = 5000;
  int connect_ms = 5000;
  int send_ms = 5000;
  int answer_ms = 5000;
  // The tries of one alert, and the pauses between them: 1 s, 2 s, 4 s.
  unsigned tries = 4;
  platform::Backoff::Rule retry = {1000, 2, 4000};
  std::size_t most_queued = 100;
};

// The JSON body of one alert:
//   {"text":"/srv/radio: Dead air: input below -50 dBFS for 30 s.","event":"dead_air_started",
//    "time":"2026-12-22T14:03:05Z","station":"/srv/radio","tuning":"88.30 MHz FM",
//    "destination":null,"detail":null,"duration":null}
// "text" is the station and the event's sentence, what a chat webhook shows; "tuning",
// "destination", "detail" and "duration" (seconds) are null when they do not apply.
std::string alert_json(const EventNote& note, const std::string& station, const std::string& tuning);

class AlertSender {
 public:
  AlertSender(AlertReceiver receiver, AlertTimes times = AlertTimes(),
              platform::HostLookup lookup = platform::system_host_lookup);
  ~AlertSender();  // stop(0)
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  void start();
  // Queues one alert (event: its word, for the log); never waits on the network.
  void queue(const std::string& event, std::string body);
  // Lets the thread send what is queued for at most drain_ms, then gives up the rest (an
  // attempt in progress ends within about 50 ms) and joins it.
  void stop(int drain_ms);

  std::uint64_t sent() const { return sent_; }
  std::uint64_t failed() const { return failed_; }
  std::uint64_t dropped() const { return dropped_; }
  const AlertReceiver& receiver() const { return receiver_; }

 private:
  struct Alert {
    std::string event;
    std::string body;
  };
  void run();
  // One try: true on a 2xx answer; otherwise why says what went wrong.
  bool post(const std::string& body, std::string& why);

  const AlertReceiver receiver_;
  const AlertTimes times_;
  const platform::HostLookup lookup_;
  platform::Worker worker_;  // "alerts"; its stop flag gives up the try under way
  platform::BoundedQueue<Alert> queue_;
  std::atomic<bool> closed_{false};       // stopped: no more alerts are queued
  std::atomic<bool> overflowing_{false};  // dropped since the queue was last empty: logged once
  std::atomic<std::size_t> cut_at_stop_{0};  // alerts given up because of the stop
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> dropped_{0};
};
