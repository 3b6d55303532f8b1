/*
 * Checks the state words, the explanation of an unknown state, the polling after a start or stop
 * request, and the control handler together with the status reports. Polling runs against a
 * scripted reader that notes its reads and waits instead of sleeping, so those tests need neither
 * a service manager nor real time. The handler tests work on the process-wide service status,
 * which their fixture resets around each test.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/test_support.h"

namespace {

using namespace platform;

// The states are written as plain numbers, except for failed, so a constant that changes its value
// shows up here. 0 and 8 lie just outside the run from 1 to 7.
TEST(ServiceStateWord, NamesEveryStateAndCallsTheRestUnknown) {
  const struct {
    std::uint32_t state;
    const char* word;
  } cases[] = {
      {0, "unknown"},         {1, "stopped"},        {2, "start pending"},
      {3, "stop pending"},    {4, "running"},        {5, "continue pending"},
      {6, "pause pending"},   {7, "paused"},         {8, "unknown"},
      {service_state::failed, "failed"},
      {0x10, "unknown"},      {0xFFFFFFFFu, "unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(service_state_word(c.state), c.word) << c.state;
}

// Each row sets the one input that picks a branch of unknown_state_explanation. The "Access is
// denied." row also shows that the full stop is dropped before the advice is joined on.
TEST(ServiceStateWord, AnUnknownStateIsExplainedWithWhatToDo) {
  auto failure = [](const char* reason, bool not_installed, bool no_manager, bool rights) {
    ServiceFailure f;
    // The code is the same in each failure built here, but it shows only in the row with an empty
    // reason, as "error 5".
    f.code = 5;
    f.reason = reason;
    f.not_installed = not_installed;
    f.no_service_manager = no_manager;
    f.needs_rights = rights;
    return f;
  };
  const std::string advice = service_rights_advice;
  const struct {
    bool read;
    ServiceFailure failure;
    std::string line;
  } cases[] = {
      {false, failure("systemd has no unit velvaRoNix.service", true, false, false),
       "unknown: no velvaRoNix service is installed. To install and start one (" + advice +
           "): velvaronix install, then velvaronix start; to run the station in the foreground: "
           "velvaronix run"},
      {false, failure("systemd is not running here (no /run/systemd/system)", false, true, false),
       "unknown: systemd is not running here (no /run/systemd/system), so there is no service to "
       "ask. To run the station in the foreground: velvaronix run"},
      {false, failure("Access is denied.", false, false, true),
       "unknown: the service's state could not be read: Access is denied; " + advice},
      {false, failure("", false, false, false), "unknown: the service's state could not be read: error 5"},
      {true, ServiceFailure{}, "unknown: the service manager gives the service a state that has no word here"},
  };
  // Program and foreground command are passed as fixed words, so the expected lines do not depend
  // on where the test binary lies.
  for (const auto& c : cases)
    EXPECT_EQ(unknown_state_explanation(c.read, c.failure, "velvaronix", "velvaronix run"), c.line)
        << c.failure.reason;
}

// A service manager that answers each read from a script; nullopt is a failed read.
class ScriptedService : public ServiceStatusReader {
 public:
  explicit ScriptedService(std::vector<std::optional<std::uint32_t>> answers)
      : answers_(std::move(answers)) {}

  // The read is counted first, so the answer belonging to it is at reads - 1. A read past the
  // script fails the test and also answers false, which ends the polling instead of reaching
  // beyond the vector.
  bool read_state(std::uint32_t& state) override {
    ++reads;
    EXPECT_LE(reads, answers_.size()) << "read more often than scripted";
    // A scripted failure returns before state is written, so the cases can check that the last
    // state read survives it.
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

// Every case runs with max_reads 5, the same number as service_failed_from_read. In "a start that
// fails" the failed state therefore arrives on the very read at which time is up, and the expected
// outcome shows that failure is judged first.
TEST(ServicePolling, EndsAtTheTargetAtAFailedReadOrWhenTimeIsUp) {
  using Answers = std::vector<std::optional<std::uint32_t>>;
  // Left empty on purpose: in the answers it stands for a read that fails.
  const std::optional<std::uint32_t> unreadable;
  const std::uint32_t failed = service_state::failed;
  const std::uint32_t pending = service_state::start_pending;
  // Five answers with the target as the fifth, the last read the limit allows.
  Answers running_at_last(5, pending);
  running_at_last[4] = service_state::running;
  // The last run's failed state, before systemd took up the start: the wait goes on.
  Answers failed_then_running = {failed, failed, pending, service_state::running};
  // Sized by the constant, so failed appears exactly at the first read where it counts: four
  // pending answers, then failed.
  Answers failed_late(service_failed_from_read, pending);
  failed_late.back() = failed;
  const struct {
    const char* name;
    std::uint32_t initial;
    std::uint32_t target;
    Answers answers;
    PollOutcome outcome;
    std::uint32_t last_state;
  } cases[] = {
      {"already at the target", service_state::running, service_state::running, {},
       PollOutcome::reached, service_state::running},
      {"start reached at the third read", 0, service_state::running,
       {pending, pending, service_state::running}, PollOutcome::reached, service_state::running},
      {"stop reached at the first read", service_state::stop_pending, service_state::stopped,
       {service_state::stopped}, PollOutcome::reached, service_state::stopped},
      {"target reached at the last read", 0, service_state::running, running_at_last,
       PollOutcome::reached, service_state::running},
      {"slow start: timed out", 0, service_state::running, Answers(5, pending),
       PollOutcome::timed_out, pending},
      {"first read fails", 0, service_state::running, {unreadable}, PollOutcome::unreadable, 0},
      {"read fails after two", service_state::stop_pending, service_state::stopped,
       {service_state::stop_pending, service_state::stop_pending, unreadable}, PollOutcome::unreadable,
       service_state::stop_pending},
      {"an early failed state is the last run's", 0, service_state::running, failed_then_running,
       PollOutcome::reached, service_state::running},
      {"a start that fails", 0, service_state::running, failed_late, PollOutcome::failed, failed},
      {"a stop that ends failed has ended", service_state::stop_pending, service_state::stopped,
       {failed}, PollOutcome::reached, failed},
  };
  for (const auto& c : cases) {
    ScriptedService service(c.answers);
    std::uint32_t state = c.initial;
    EXPECT_EQ(poll_service_state(state, c.target, service, 5), c.outcome) << c.name;
    // state is passed by reference, so this checks what the caller is left with, which
    // wait_for_state prints on a timeout.
    EXPECT_EQ(state, c.last_state) << c.name;
    // Equality catches both a poll that stops before its script is used up and one that reads on
    // after the deciding answer.
    EXPECT_EQ(service.reads, c.answers.size()) << c.name;
    // One wait of 100 ms before every read, none after the last.
    EXPECT_EQ(service.waits, std::vector<unsigned>(c.answers.size(), 100)) << c.name;
  }
}

// The service status outlives a single test. It is reset before each one for a known start, and
// after it so that nothing leaks into tests outside this fixture.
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
    // Without a reset for each control, the stop-pending state left by the first one would still
    // stand when the next is checked.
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
  // The handler does not look at the event type, so differing values must all leave the state at
  // running.
  for (std::uint32_t event_type : {4u, 7u, 10u, 18u}) {
    EXPECT_EQ(service_control_handler(service_control::power_event, event_type, nullptr, nullptr), 0u);
    EXPECT_FALSE(service_stop_pending());
  }
}

// A stop can arrive between the start-pending and the running report. The later running report
// must not overwrite stop-pending, or the station would never see the request; only the stopped
// report may follow it.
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
  // service_stop_pending tells the current state, not the past: once stopped is reported it is
  // false again, although a stop was requested.
  EXPECT_FALSE(service_stop_pending());
}

}  // namespace
