// A load generator for the web benchmark: CLIENTS threads, each sending GET PATH on a new
// connection to 127.0.0.1:PORT, reading the answer until the server closes the connection,
// and starting over, for SECONDS. An answer counts when it begins with "HTTP/1.1 200". Prints
// one line: requests per second, the 99th-percentile latency in milliseconds, and the number
// of failed requests.
//
// usage: velvaronix_http_load PORT PATH SECONDS CLIENTS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;

bool one_request(unsigned short port, const std::string& request) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
  platform::set_connection_timeouts(s, 10000, 10000);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(s, request.data(), request.size(), 0) == static_cast<long>(request.size());
  std::string answer;
  char chunk[16384];
  for (long got; ok && (got = ::recv(s, chunk, sizeof chunk, 0)) != 0;) {
    if (got < 0) ok = false;
    else answer.append(chunk, static_cast<std::size_t>(got));
  }
  closesocket(s);
  return ok && answer.compare(0, 12, "HTTP/1.1 200") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT PATH SECONDS CLIENTS\n", argv[0]);
    return 2;
  }
  platform::start_network();
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const double seconds = std::atof(argv[3]);
  const int clients = std::atoi(argv[4]);

  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<long> failed{0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (Clock::now() < end) {
        const Clock::time_point sent = Clock::now();
        if (one_request(port, request))
          latencies[static_cast<std::size_t>(i)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        else
          ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (const auto& some : latencies) all.insert(all.end(), some.begin(), some.end());
  if (all.empty()) {
    std::printf("0 0 %ld\n", failed.load());
    return 1;
  }
  std::sort(all.begin(), all.end());
  const double p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
  std::printf("%.0f %.3f %ld\n", static_cast<double>(all.size()) / elapsed, p99, failed.load());
  return 0;
}
