#include "app/service.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/test_support.h"

namespace {

using namespace platform;

TEST(ServiceStateWord, NamesEveryStateAndCallsTheRestUnknown) {
  const struct {
    std::uint32_t state;
    const char* word;
  } cases[] = {
      {0, "unknown"},         {1, "stopped"},        {2, "start pending"},
      {3, "stop pending"},    {4, "running"},        {5, "continue pending"},
      {6, "pause pending"},   {7, "paused"},         {8, "unknown"},
      {0x10, "unknown"},      {0xFFFFFFFFu, "unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(service_state_word(c.state), c.word) << c.state;
}

// A service manager that answers each read from a script; nullopt is a failed read.
class ScriptedService : public ServiceStatusReader {
 public:
  explicit ScriptedService(std::vector<std::optional<std::uint32_t>> answers)
      : answers_(std::move(answers)) {}

  bool read_state(std::uint32_t& state) override {
    ++reads;
    EXPECT_LE(reads, answers_.size()) << "read more often than scripted";
    if (reads > answers_.size() || !answers_[reads - 1]) return false;
    state = *answers_[reads - 1];
    return true;
  }
  void wait_ms(unsigned milliseconds) override { waits.push_back(milliseconds); }

  std::size_t reads = 0;
  std::vector<unsigned> waits;

 private:
  std::vector<std::optional<std::uint32_t>> answers_;
};

TEST(ServicePolling, StopsAtTheTargetAtTheTenthReadOrAtAFailedRead) {
  const std::optional<std::uint32_t> failed;
  const std::vector<std::optional<std::uint32_t>> ten_pending(10, service_state::start_pending);
  std::vector<std::optional<std::uint32_t>> running_at_tenth = ten_pending;
  running_at_tenth[9] = service_state::running;
  const struct {
    const char* name;
    std::uint32_t initial;
    std::uint32_t target;
    std::vector<std::optional<std::uint32_t>> answers;
    bool result;
    std::size_t reads;
  } cases[] = {
      {"already at the target", service_state::running, service_state::running, {}, true, 0},
      {"start reached at the third read", 0, service_state::running,
       {service_state::start_pending, service_state::start_pending, service_state::running}, true, 3},
      {"stop reached at the first read", service_state::stop_pending, service_state::stopped,
       {service_state::stopped}, true, 1},
      {"target reached at the tenth read", 0, service_state::running, running_at_tenth, true, 10},
      {"slow start: true after ten reads", 0, service_state::running, ten_pending, true, 10},
      {"first read fails", 0, service_state::running, {failed}, false, 1},
      {"read fails after two", service_state::stop_pending, service_state::stopped,
       {service_state::stop_pending, service_state::stop_pending, failed}, false, 3},
  };
  for (const auto& c : cases) {
    ScriptedService service(c.answers);
    EXPECT_EQ(poll_service_state(c.initial, c.target, service), c.result) << c.name;
    EXPECT_EQ(service.reads, c.reads) << c.name;
    // One wait of 100 ms before every read, none after the last.
    EXPECT_EQ(service.waits, std::vector<unsigned>(c.reads, 100)) << c.name;
  }
}

class ServiceControlHandler : public ::testing::Test {
 protected:
  void SetUp() override { platform::testing::reset_service_status(); }
  void TearDown() override { platform::testing::reset_service_status(); }
};

TEST_F(ServiceControlHandler, AnswersEveryControlWithNoError) {
  const std::uint32_t controls[] = {service_control::stop, 2, 3, service_control::interrogate,
                                    service_control::shutdown, service_control::power_event,
                                    0x0E, 0x0F, 128, 255};
  for (std::uint32_t control : controls) {
    platform::testing::reset_service_status();
    report_service_running();
    EXPECT_EQ(service_control_handler(control, 0, nullptr, nullptr), 0u) << control;
    const bool stops = control == service_control::stop || control == service_control::shutdown;
    EXPECT_EQ(service_stop_pending(), stops) << control;
    EXPECT_EQ(service_current_state(), stops ? service_state::stop_pending : service_state::running) << control;
  }
}

TEST_F(ServiceControlHandler, PowerEventsLeaveTheStationRunning) {
  report_service_running();
  for (std::uint32_t event_type : {4u, 7u, 10u, 18u}) {
    EXPECT_EQ(service_control_handler(service_control::power_event, event_type, nullptr, nullptr), 0u);
    EXPECT_FALSE(service_stop_pending());
  }
}

TEST_F(ServiceControlHandler, AStopDuringStartUpIsNotUndoneByTheRunningReport) {
  report_service_start_pending();
  service_control_handler(service_control::stop, 0, nullptr, nullptr);
  report_service_running();
  EXPECT_TRUE(service_stop_pending());
  report_service_stopped();
  EXPECT_EQ(service_current_state(), service_state::stopped);
  // Nothing follows the final report, not even a late stop.
  service_control_handler(service_control::stop, 0, nullptr, nullptr);
  EXPECT_EQ(service_current_state(), service_state::stopped);
}

TEST_F(ServiceControlHandler, RunSequenceReportsFollowOneAnother) {
  EXPECT_EQ(service_current_state(), service_state::start_pending);
  report_service_start_pending();
  EXPECT_EQ(service_current_state(), service_state::start_pending);
  report_service_running();
  EXPECT_EQ(service_current_state(), service_state::running);
  EXPECT_FALSE(service_stop_pending());
  service_control_handler(service_control::shutdown, 0, nullptr, nullptr);
  EXPECT_TRUE(service_stop_pending());
  report_service_stopped();
  EXPECT_EQ(service_current_state(), service_state::stopped);
  EXPECT_FALSE(service_stop_pending());
}

}  // namespace
