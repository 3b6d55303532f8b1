// TCP peers on 127.0.0.1 for the unit tests. RecordingPeer accepts connections on a thread of
// its own and records every byte that each one sends; it can answer each connection once,
// right after that connection's first bytes arrived (as a SHOUTcast server answers the
// password line) or once its request head is complete (as an HTTP server answers), and then
// keep the connection or close it. Header-only; used by the test program alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace test_peer {

// A peer's one answer to a connection, after which it keeps reading the connection or
// closes it.
struct Reply {
  std::string bytes;
  bool close = false;
};

// Gives the answer to a connection from its number (in the order of acceptance) and all it
// has sent so far, or nothing yet: it is then asked again after the connection's next bytes.
using Answer = std::function<std::optional<Reply>(std::size_t index, const std::string& received)>;

// Answers each connection once its request head (up to the empty line) has arrived, with
// reply(index, head).
inline Answer answer_heads(std::function<Reply(std::size_t index, const std::string& head)> reply) {
  return [reply = std::move(reply)](std::size_t index, const std::string& received) -> std::optional<Reply> {
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    return reply(index, received.substr(0, end + 4));
  };
}
// Answers every request head with the same reply.
inline Answer answer_heads(const Reply& reply) {
  return answer_heads([reply](std::size_t, const std::string&) { return reply; });
}

class RecordingPeer {
 public:
  // Listens on the given port, or on one chosen by the system for port 0; answers each
  // connection's first bytes with answer (unless it is empty) and reads on. listening()
  // tells whether that worked.
  explicit RecordingPeer(std::uint16_t port = 0, std::string answer = "")
      : RecordingPeer(answer.empty() ? Answer() : [answer](std::size_t, const std::string&) {
          return std::optional<Reply>(Reply{answer, false});
        }, port) {}

  // Listens as above and answers each connection as answer says.
  explicit RecordingPeer(Answer answer, std::uint16_t port = 0) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    platform::socket_length length = sizeof address;
    if (listener_ == INVALID_SOCKET ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ != INVALID_SOCKET) closesocket(listener_);
      listener_ = INVALID_SOCKET;
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~RecordingPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& c : open_) closesocket(c.socket);
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
  }

  RecordingPeer(const RecordingPeer&) = delete;
  RecordingPeer& operator=(const RecordingPeer&) = delete;

  bool listening() const { return listener_ != INVALID_SOCKET; }
  std::uint16_t port() const { return port_; }

  // What each connection has sent so far, in the order in which they were accepted.
  std::vector<std::string> connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // How many connections the other side has closed.
  int closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  // Waits, for at most timeout_ms, until the condition holds for the recorded connections.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& condition,
                  int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (condition(connections())) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Closes every connection that is still open (the other side then sees its end).
  void close_all() { close_all_ = true; }

  bool wait_for_closed(int count, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (closed() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  struct Connection {
    SOCKET socket;
    std::size_t index;
    bool answered;
  };

  void run() {
    std::vector<char> chunk(65536);
    while (!stop_) {
      if (close_all_.exchange(false)) {
        for (auto& c : open_) closesocket(c.socket);
        open_.clear();
      }
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener_, &readable);
      SOCKET highest = listener_;
      for (auto& c : open_) {
        FD_SET(c.socket, &readable);
        if (c.socket > highest) highest = c.socket;
      }
      timeval wait{0, 20000};
      if (::select(static_cast<int>(highest + 1), &readable, nullptr, nullptr, &wait) <= 0) continue;
      if (FD_ISSET(listener_, &readable)) {
        SOCKET accepted = ::accept(listener_, nullptr, nullptr);
        if (accepted != INVALID_SOCKET) {
          // An answer that the other side stops reading cannot hold the peer's thread.
          platform::set_send_timeout(accepted, 1000);
          std::lock_guard<std::mutex> lock(mutex_);
          open_.push_back({accepted, received_.size(), false});
          received_.emplace_back();
        }
      }
      for (std::size_t i = 0; i < open_.size();) {
        Connection& c = open_[i];
        if (!FD_ISSET(c.socket, &readable)) {
          ++i;
          continue;
        }
        long got = static_cast<long>(::recv(c.socket, chunk.data(), static_cast<int>(chunk.size()), 0));
        bool closed_by_peer = got <= 0;
        bool close = closed_by_peer;
        if (got > 0) {
          std::string so_far;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            received_[c.index].append(chunk.data(), static_cast<std::size_t>(got));
            if (!c.answered && answer_) so_far = received_[c.index];
          }
          if (!c.answered && answer_) {
            if (std::optional<Reply> reply = answer_(c.index, so_far)) {
              c.answered = true;
              send_all(c.socket, reply->bytes);
              close = reply->close;
            }
          }
        }
        if (close) {
          closesocket(c.socket);
          open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
          std::lock_guard<std::mutex> lock(mutex_);
          if (closed_by_peer) ++closed_;
        } else {
          ++i;
        }
      }
    }
  }

  // Sends in pieces until all went or a send fails (the other side closed, or stopped
  // reading for the send timeout) or the peer stops.
  void send_all(SOCKET socket, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size() && !stop_;) {
      const int piece = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 65536));
      const long went = static_cast<long>(::send(socket, bytes.data() + sent, piece, 0));
      if (went <= 0) return;
      sent += static_cast<std::size_t>(went);
    }
  }

  Answer answer_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_all_{false};
  std::vector<Connection> open_;  // the peer thread's own
  std::mutex mutex_;
  std::vector<std::string> received_;
  int closed_ = 0;
};

// A stand-in SHOUTcast server: the source listener on a port chosen by the system and the
// song listener on the port below it, the base port.
struct ServerPair {
  std::unique_ptr<RecordingPeer> source;
  std::unique_ptr<RecordingPeer> song;
  std::uint16_t base_port = 0;
};

inline ServerPair make_server_pair(const std::string& answer = "OK2\r\nicy-caps:11\r\n\r\n") {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto source = std::make_unique<RecordingPeer>(0, answer);
    if (!source->listening() || source->port() <= 1024) continue;
    auto song = std::make_unique<RecordingPeer>(static_cast<std::uint16_t>(source->port() - 1));
    if (!song->listening()) continue;
    ServerPair pair;
    pair.base_port = song->port();
    pair.source = std::move(source);
    pair.song = std::move(song);
    return pair;
  }
  return {};
}

// A peer that takes one connection and then leaves it be: with an answer, it reads the first
// bytes and answers them once; after that (or at once, without an answer) it reads nothing
// more, so the other side's sends fill the connection and then block. Its receive buffer is
// kept small so that this happens after a few kilobytes.
class StalledPeer {
 public:
  explicit StalledPeer(std::string answer = "") : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    platform::socket_length length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      SOCKET accepted = ::accept(listener_, nullptr, nullptr);
      if (accepted == INVALID_SOCKET) return;
      connection_ = accepted;
      if (!answer_.empty()) {
        char first[1024];
        if (::recv(accepted, first, sizeof first, 0) > 0)
          ::send(accepted, answer_.data(), static_cast<int>(answer_.size()), 0);
      }
    });
  }
  ~StalledPeer() {
    // Shutting the listener ends an accept that is still waiting (Linux); closing it does on
    // Windows.
    ::shutdown(listener_, 2);
    closesocket(listener_);
    if (thread_.joinable()) thread_.join();
    if (connection_ != INVALID_SOCKET) closesocket(connection_);
  }
  StalledPeer(const StalledPeer&) = delete;
  StalledPeer& operator=(const StalledPeer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::string answer_;
  SOCKET listener_ = INVALID_SOCKET;
  std::atomic<SOCKET> connection_{INVALID_SOCKET};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback port on which nothing listens (bound, then closed again).
inline std::uint16_t unused_port() {
  RecordingPeer probe;
  return probe.port();
}

}  // namespace test_peer
