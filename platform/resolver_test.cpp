#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/hanging_lookup.h"

namespace {

using platform::Resolution;
using test_lookup::HangingLookup;

std::string dotted(const in_addr& address) {
  const std::uint32_t value = ntohl(address.s_addr);
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

const std::atomic<bool> never{false};

// Only dotted-decimal text is a numeric address; it is taken without a lookup. Everything
// else goes to the lookup, which answers here that the name has no address.
TEST(ResolveIpv4, TakesDottedDecimalTextWithoutALookup) {
  const struct {
    const char* text;
    bool numeric;
  } cases[] = {
      {"192.0.2.7", true},     {"0.0.0.0", true},       {"255.255.255.255", true},
      {"127.0.0.1", true},     {"256.0.0.1", false},    {"1.2.3", false},
      {"1.2.3.4.", false},     {"1..2.3", false},       {"01.2.3.4", false},
      {"127.1", false},        {"0x7f.0.0.1", false},   {" 1.2.3.4", false},
      {"1.2.3.4 ", false},     {"1.2.3.4000", false},   {"::1", false},
      {"radio.example", false}, {"10.99.100.9", true},
  };
  for (const auto& c : cases) {
    int lookups = 0;
    auto lookup = [&lookups](const std::string&, in_addr&) {
      ++lookups;
      return false;
    };
    in_addr address{};
    EXPECT_EQ(platform::parse_ipv4(c.text, address), c.numeric) << c.text;
    address = in_addr{};
    const Resolution result = platform::resolve_ipv4(c.text, 1000, never, address, lookup);
    EXPECT_EQ(result, c.numeric ? Resolution::Resolved : Resolution::NotFound) << c.text;
    EXPECT_EQ(lookups, c.numeric ? 0 : 1) << c.text;
    if (c.numeric) {
      EXPECT_EQ(dotted(address), c.text);
      // And back to the text the web server gives as a client's address.
      sockaddr_in peer{};
      peer.sin_family = AF_INET;
      peer.sin_addr = address;
      EXPECT_EQ(platform::address_text(reinterpret_cast<const sockaddr*>(&peer), sizeof peer), c.text);
    }
  }
}

TEST(ResolveIpv4, GivesTheLookupsAnswer) {
  auto lookup = [](const std::string& host, in_addr& address) {
    if (host != "radio.example") return false;
    address.s_addr = htonl(0xC0000207);
    return true;
  };
  in_addr address{};
  EXPECT_EQ(platform::resolve_ipv4("radio.example", 1000, never, address, lookup), Resolution::Resolved);
  EXPECT_EQ(dotted(address), "192.0.2.7");
  EXPECT_EQ(platform::resolve_ipv4("other.example", 1000, never, address, lookup), Resolution::NotFound);
  // An empty name is looked up nowhere.
  EXPECT_EQ(platform::resolve_ipv4("", 1000, never, address, lookup), Resolution::NotFound);
}

TEST(ResolveIpv4, FindsLocalhostThroughTheSystem) {
  in_addr address{};
  ASSERT_EQ(platform::resolve_ipv4("localhost", 5000, never, address), Resolution::Resolved);
  EXPECT_EQ(ntohl(address.s_addr) >> 24, 127u) << dotted(address);
}

// A lookup that never answers holds the caller only until the deadline, or until it gives
// up. The abandoned lookups answer later, into state that nobody else holds any more, and
// their threads end then.
TEST(ResolveIpv4, ALookupThatNeverAnswersIsAbandoned) {
  HangingLookup hanging;
  in_addr address{};
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::resolve_ipv4("hangs.example", 300, never, address, hanging.function()),
            Resolution::TimedOut);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(3000));

  std::atomic<bool> give_up{false};
  std::thread owner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    give_up = true;
  });
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::resolve_ipv4("hangs.example", 60000, give_up, address, hanging.function()),
            Resolution::GaveUp);
  took = std::chrono::steady_clock::now() - started;
  owner.join();
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  // Once it is set, nothing is looked up any more.
  EXPECT_EQ(platform::resolve_ipv4("later.example", 60000, give_up, address, hanging.function()),
            Resolution::GaveUp);
  EXPECT_EQ(hanging.hosts().find("later.example"), std::string::npos);

  EXPECT_EQ(platform::lookups_running(), 2);
  hanging.release();
  EXPECT_TRUE(HangingLookup::wait_until_lookups_end());
}

// However long the name server stays silent, the abandoned lookups stay few: past the
// limit a lookup fails at once without a thread.
TEST(ResolveIpv4, AbandonedLookupsAreBounded) {
  HangingLookup hanging;
  in_addr address{};
  for (int i = 0; i < platform::MOST_LOOKUPS_RUNNING; ++i)
    EXPECT_EQ(platform::resolve_ipv4("hangs.example", 10, never, address, hanging.function()),
              Resolution::TimedOut);
  EXPECT_EQ(platform::lookups_running(), platform::MOST_LOOKUPS_RUNNING);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::resolve_ipv4("more.example", 60000, never, address, hanging.function()),
            Resolution::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_EQ(platform::lookups_running(), platform::MOST_LOOKUPS_RUNNING);
  EXPECT_EQ(hanging.hosts().find("more.example"), std::string::npos);

  // Once they have answered, lookups run again.
  hanging.release();
  ASSERT_TRUE(HangingLookup::wait_until_lookups_end());
  EXPECT_EQ(platform::resolve_ipv4("more.example", 1000, never, address, hanging.function()),
            Resolution::NotFound);
}

}  // namespace
