/*
 * Builds the JSON body of an event and delivers such bodies over HTTP from one worker thread.
 * Callers put bodies in a bounded queue; run pops one at a time, calls post until a try succeeds,
 * the tries run out or the stop flag is set, and then counts the outcome. The connection and the
 * pauses watch that same flag, so a stop reaches whichever is under way. With a single sending
 * thread, a slow receiver holds up the alerts queued behind it.
 */
#include "app/alerts.h"

#include <utility>

#include "log/event_log.h"
#include "net/http_client.h"
#include "net/outbound.h"
#include "platform/net.h"
#include "text/json_writer.h"
#include "text/utc_time.h"

std::string alert_json(const EventNote& note, const std::string& station, const std::string& tuning) {
  JsonWriter json;
  const auto text_or_null = [&json](const std::string& text) {
    if (text.empty())
      json.null();
    else
      json.string(text);
  };
  json.begin_object();
  json.key("text").string(station + ": " + note.text);
  json.key("event").string(station_event_word(note.event));
  json.key("time").string(utc_time_text(note.unix_time));
  json.key("station").string(station);
  json.key("tuning");
  text_or_null(tuning);
  json.key("destination");
  text_or_null(note.destination);
  json.key("detail");
  text_or_null(note.detail);
  json.key("duration");
  // Zero is a real duration and is written as 0; a negative one means the event has none.
  if (note.duration >= 0)
    json.integer(note.duration);
  else
    json.null();
  json.end_object();
  return json.text();
}

// queue_ takes its size from the member times_, as the parameter has been moved from by then. That
// relies on times_ being declared before queue_.
AlertSender::AlertSender(AlertReceiver receiver, AlertTimes times, platform::HostLookup lookup)
    : receiver_(std::move(receiver)), times_(std::move(times)), lookup_(std::move(lookup)), queue_(times_.most_queued) {}

// The thread must be joined first: queue_ and the counters are declared after worker_, so they
// would be destroyed while run could still use them.
AlertSender::~AlertSender() { stop(0); }

void AlertSender::start() { worker_.start("alerts", [this] { run(); }); }

void AlertSender::queue(const std::string& event, std::string body) {
  if (closed_) return;
  // exchange returns the former value, so just the first drop of a burst logs; run clears the flag
  // once it finds the queue empty.
  queue_.push({event, std::move(body)}, [this](const Alert&) {
    ++dropped_;
    if (!overflowing_.exchange(true))
      eventlog::log_event("alerts to %s: %u queued, the oldest are dropped", receiver_.shown().c_str(),
                          static_cast<unsigned>(times_.most_queued));
  });
}

void AlertSender::stop(int drain_ms) {
  if (!worker_.running()) return;
  queue_.wait_drained(drain_ms);
  // Alerts are still taken during the drain and refused from here on. The stop flag is set before
  // the interrupt, so that run, woken from pop, sees it and leaves its loop.
  closed_ = true;
  worker_.request_stop();
  queue_.interrupt();
  worker_.stop();
  // Counted after the join, when run no longer changes either number.
  const std::size_t left = queue_.size() + cut_at_stop_;
  if (left > 0)
    eventlog::log_event("alerts to %s: %u not sent at stop", receiver_.shown().c_str(), static_cast<unsigned>(left));
}

void AlertSender::run() {
  const std::atomic<bool>& give_up = worker_.stop_flag();
  while (!give_up) {
    if (queue_.size() == 0) overflowing_ = false;
    Alert alert;
    // A long wait that an alert, or the stop's interrupt, ends at once.
    if (!queue_.pop(alert, 60000)) continue;
    std::string why;
    bool delivered = post(alert.body, why);
    unsigned tries = 1;
    // Made anew for each alert, so the pauses start again from the shortest.
    platform::Backoff backoff(times_.retry);
    while (!delivered && !give_up && tries < times_.tries) {
      if (!worker_.pause_whole(backoff.failed())) break;
      delivered = post(alert.body, why);
      ++tries;
    }
    // Success is tested first: an alert delivered just as the stop came counts as sent.
    if (delivered) {
      ++sent_;
    } else if (give_up) {
      ++cut_at_stop_;
    } else {
      ++failed_;
      eventlog::log_event("alert %s to %s given up after %u tries: %s", alert.event.c_str(),
                          receiver_.shown().c_str(), tries, why.c_str());
    }
    queue_.done();
  }
}

bool AlertSender::post(const std::string& body, std::string& why) {
  OutboundTimes times;
  times.lookup_ms = times_.lookup_ms;
  times.connect_ms = times_.connect_ms;
  times.handshake_ms = times_.answer_ms;
  times.receive_ms = times_.answer_ms;
  times.send_ms = times_.send_ms;
  Outbound connection;
  switch (connection.open(receiver_.host, receiver_.port, receiver_.tls, times, worker_.stop_flag(), lookup_)) {
    case OutboundFailure::None: break;
    case OutboundFailure::NotResolved: why = "host not found"; return false;
    case OutboundFailure::LookupTimedOut: why = "name lookup timed out"; return false;
    case OutboundFailure::Cancelled: why = "stopped"; return false;
    case OutboundFailure::NoSocket: why = "no socket: " + platform::last_socket_error(); return false;
    case OutboundFailure::NoConnection: why = "no connection"; return false;
    case OutboundFailure::Tls: why = connection.tls_failure(); return false;
  }
  const std::string default_port = receiver_.tls.on ? ":443" : ":80";
  const std::string shown = receiver_.shown();
  std::string host = shown.substr(shown.find("://") + 3);
  // The scheme's default port is left out of Host: "radio.local:443" over TLS has 15 characters,
  // its last 4 match, and it shrinks to the 11 of "radio.local".
  if (host.size() > default_port.size() && host.compare(host.size() - default_port.size(), default_port.size(), default_port) == 0)
    host.resize(host.size() - default_port.size());
  const std::string request = "POST " + receiver_.target + " HTTP/1.1\r\nHost: " + host +
                              "\r\nUser-Agent: velvaRoNix/" VELVARONIX_VERSION
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (!connection.send_all(request)) {
    why = "send failed";
    return false;
  }
  // The status line is all that counts; what follows is not read.
  std::string answer;
  // Set once for the whole answer, so a receiver that trickles single bytes cannot stretch the
  // wait.
  const std::int64_t deadline = deadline_clock_ms() + times_.answer_ms;
  while (answer.find('\n') == std::string::npos && answer.size() < 1024) {
    char piece[512];
    std::size_t got = 0;
    const Received received = connection.receive(piece, sizeof piece, deadline, worker_.stop_flag(), got);
    if (received == Received::TimedOut || received == Received::Cancelled) {
      // Rounded up to whole seconds: 300 ms gives 1299 / 1000 = 1, where plain division would give
      // 0.
      why = worker_.stop_flag() ? "stopped" : "no answer within " + std::to_string((times_.answer_ms + 999) / 1000) + " s";
      return false;
    }
    if (received != Received::Data) {
      why = "connection closed without an answer";
      return false;
    }
    answer.append(piece, got);
  }
  connection.close();
  // "HTTP/1.1 204 No Content"
  const int status = http_status(answer);
  if (status == 0) {
    why = "no HTTP answer";
    return false;
  }
  if (status >= 200 && status < 300) return true;
  why = "answered " + std::to_string(status);
  return false;
}
