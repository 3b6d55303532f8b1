#include "stream/source_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tests/lame_probe.h"
#include "tests/loopback_peer.h"
#include "tests/manual_clock.h"
#include "tests/scripted_wave_in.h"

namespace {

using test_driver::ScriptedWaveIn;

// A stream on the scripted driver whose endpoint points at a recording server.
struct Fixture {
  lame_probe::Scope probe;
  test_peer::ServerPair server = test_peer::make_server_pair();
  ScriptedWaveIn driver;
  SourceStream stream{driver};

  Fixture() { stream.endpoint.configure("127.0.0.1", server.base_port, "hackme"); }
  // Opens the device and waits until the link has logged in, so that audio is sent.
  bool open_logged_in(std::int32_t device) {
    bool opened = stream.open(device);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto logged_in = [&] { return stream.server_destination().state() == Destination::State::Connected; };
    while (!logged_in() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return opened && logged_in();
  }
  // Bytes that arrived on the n-th source connection beyond its login.
  std::size_t audio_bytes(std::size_t connection = 0) {
    auto all = server.source->connections();
    if (all.size() <= connection) return 0;
    std::size_t end_of_headers = all[connection].find("\n\n");
    return end_of_headers == std::string::npos ? 0 : all[connection].size() - end_of_headers - 2;
  }
};

template <typename Condition>
bool wait_until_true(Condition condition, int limit_ms = 10000) {
  for (int waited = 0; waited < limit_ms; waited += 5) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Hands the queued buffers back, one by one, as soon as the stream is draining.
std::thread return_when_stopping(Fixture& f) {
  return std::thread([&f] {
    while (f.stream.state != SourceStream::Stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (f.driver.return_oldest()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
}

TEST(AppendSamples, ShiftsEachSampleInto32Bits) {
  const unsigned char bytes[] = {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x34, 0x12};
  std::vector<std::int32_t> left{7}, right{8};
  append_samples(bytes, 3, left, right);
  EXPECT_EQ(left, (std::vector<std::int32_t>{7, 65536, 2147418112, 0}));
  EXPECT_EQ(right, (std::vector<std::int32_t>{8, -65536, -2147483647 - 1, 0x12340000}));
}

TEST(SourceStream, OpensTheDeviceForCdQualityStereo) {
  Fixture f;
  EXPECT_TRUE(f.stream.open(-1));
  EXPECT_EQ(f.stream.state, SourceStream::Opened);
  EXPECT_EQ(f.driver.opened_device, WAVE_MAPPER);
  EXPECT_EQ(f.driver.opened_flags, static_cast<DWORD>(CALLBACK_FUNCTION));
  EXPECT_EQ(f.driver.instance, reinterpret_cast<DWORD_PTR>(&f.stream));
  const WAVEFORMATEX& format = f.driver.opened_format;
  EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(format.nChannels, 2);
  EXPECT_EQ(format.nSamplesPerSec, 44100u);
  EXPECT_EQ(format.wBitsPerSample, 16);
  EXPECT_EQ(format.nBlockAlign, 4);
  EXPECT_EQ(format.nAvgBytesPerSec, 176400u);
  EXPECT_EQ(format.cbSize, 0);
  // The encoder comes before the device; the login runs on the link's thread.
  EXPECT_NE(f.stream.encoder, nullptr);
  EXPECT_EQ(lame_probe::counts().init_params_calls, 1);
  EXPECT_TRUE(f.server.source->wait_until([](auto& c) { return c.size() == 1 && c[0].find("\n\n") != std::string::npos; }));
  EXPECT_TRUE(f.server.song->wait_for_closed(1));
  for (int i = 0; i < 1000 && !f.stream.endpoint.connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(f.stream.endpoint.connected());
  EXPECT_FALSE(f.stream.endpoint.socket.is_null());
  f.stream.close();
  EXPECT_EQ(f.stream.state, SourceStream::Closed);
}

// What the log says of a device that opened, one that did not, and capture turned off.
TEST(SourceStream, LogsTheDeviceInWords) {
  test_driver::ScriptedWaveIn driver;
  driver.devices = {"Line In", "USB Audio"};
  SourceStream stream(driver);
  const struct {
    std::int32_t device;
    MMRESULT result;
    const char* logged;
  } cases[] = {
      {0, MMSYSERR_NOERROR, "capture device 0 (Line In) opened\n"},
      {-2, MMSYSERR_BADDEVICEID, "capture off (device -2)\n"},
      {1, MMSYSERR_ALLOCATED, "capture device 1 (USB Audio) could not be opened: "},
      {1, MMSYSERR_ALLOCATED, " (error 4)\n"},
  };
  for (const auto& c : cases) {
    driver.open_result = c.result;
    testing::internal::CaptureStderr();
    stream.open(c.device);
    stream.close();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.device << ": " << logged;
    EXPECT_EQ(logged.find("could not be opened: error"), std::string::npos) << logged;
  }
  EXPECT_FALSE(platform::wave_in_error_text(MMSYSERR_ALLOCATED).empty());
  EXPECT_NE(platform::wave_in_error_text(MMSYSERR_ALLOCATED), platform::wave_in_error_text(MMSYSERR_BADDEVICEID));
}

TEST(SourceStream, CapturesWithTwoBuffersAndReplacesEachHandledOne) {
  Fixture f;
  ASSERT_TRUE(f.open_logged_in(3));
  EXPECT_EQ(f.driver.opened_device, 3u);
  f.driver.forget_calls();
  f.stream.start_capture();
  EXPECT_EQ(f.stream.state, SourceStream::Capturing);
  EXPECT_EQ(f.driver.calls(), (std::vector<std::string>{"prepare", "add", "prepare", "add", "start"}));
  ASSERT_EQ(f.driver.queued(), 2u);
  for (WAVEHDR* header : f.driver.queued_headers()) {
    EXPECT_EQ(header->dwBufferLength, CAPTURE_BUFFER_SIZE);
    EXPECT_EQ(header->dwBytesRecorded, 0u);
    EXPECT_EQ(header->dwUser, 0u);
    EXPECT_EQ(header->dwLoops, 1u);
    EXPECT_EQ(header->lpNext, nullptr);
  }

  for (int buffer = 1; buffer <= 4; ++buffer) {
    SCOPED_TRACE(buffer);
    WAVEHDR* second = f.driver.queued_headers().at(1);
    ASSERT_TRUE(f.driver.return_oldest());
    // Ten encoder calls per buffer, nothing left over, and a fresh buffer behind the one
    // that was queued second.
    EXPECT_EQ(lame_probe::counts().encode_calls, 10 * buffer);
    EXPECT_TRUE(f.stream.left_samples.empty());
    EXPECT_TRUE(f.stream.right_samples.empty());
    ASSERT_EQ(f.driver.queued(), 2u);
    EXPECT_EQ(f.driver.queued_headers()[0], second);
    EXPECT_EQ(f.stream.buffer_count, 2u);
    EXPECT_EQ(f.stream.buffers.size(), 2u);
  }
  EXPECT_EQ(f.driver.count("add"), 6);
  EXPECT_EQ(f.driver.count("unprepare"), 4);
  EXPECT_TRUE(f.server.source->wait_until([&](auto&) { return f.audio_bytes() > 0; }));

  std::thread returner = return_when_stopping(f);
  f.stream.close();
  returner.join();
}

TEST(SourceStream, BuffersReturnedWhileStoppingAreSentButNotReplaced) {
  Fixture f;
  ASSERT_TRUE(f.open_logged_in(0));
  f.stream.start_capture();
  ASSERT_TRUE(f.driver.return_oldest());  // the encoder's delay is behind us after one buffer
  ASSERT_TRUE(f.server.source->wait_until([&](auto&) { return f.audio_bytes() > 0; }));
  std::size_t before = f.audio_bytes();
  f.driver.forget_calls();

  std::thread returner = return_when_stopping(f);
  f.stream.stop_capture();
  returner.join();
  EXPECT_EQ(f.stream.state, SourceStream::Opened);
  EXPECT_EQ(f.stream.buffer_count, 0u);
  EXPECT_TRUE(f.stream.buffers.empty());
  // Both queued buffers were encoded and sent, none was replaced, and the device was
  // stopped only once they were back.
  EXPECT_EQ(lame_probe::counts().encode_calls, 30);
  EXPECT_EQ(f.driver.calls(), (std::vector<std::string>{"unprepare", "unprepare", "stop"}));
  EXPECT_TRUE(f.server.source->wait_until([&](auto&) { return f.audio_bytes() >= before + 2 * 3500; }));

  // Not capturing: stop_capture returns at once and calls nothing.
  f.driver.forget_calls();
  f.stream.stop_capture();
  EXPECT_TRUE(f.driver.calls().empty());
  f.stream.close();
  EXPECT_EQ(f.driver.calls(), (std::vector<std::string>{"close"}));
}

TEST(SourceStream, OpenOnACapturingStreamDrainsAndEndsOpened) {
  Fixture f;
  ASSERT_TRUE(f.stream.open(0));
  f.stream.start_capture();
  f.driver.forget_calls();

  std::thread returner = return_when_stopping(f);
  ASSERT_TRUE(f.stream.open(0));
  returner.join();
  EXPECT_EQ(f.stream.state, SourceStream::Opened);
  EXPECT_EQ(lame_probe::counts().encode_calls, 20);  // the drained buffers were still encoded
  EXPECT_EQ(f.driver.calls(),
            (std::vector<std::string>{"unprepare", "unprepare", "stop", "close", "open"}));
  // A fresh encoder and a fresh login; the old connection is closed.
  EXPECT_EQ(lame_probe::counts().close_calls, 1);
  EXPECT_EQ(lame_probe::counts().init_params_calls, 2);
  EXPECT_NE(f.stream.encoder, nullptr);
  EXPECT_TRUE(f.server.source->wait_for_closed(1));
  EXPECT_TRUE(f.server.source->wait_until([](auto& c) { return c.size() == 2; }));
  f.stream.close();
}

TEST(SourceStream, CloseOnAClosedStreamCallsNoWaveInFunctionButReleasesTheRest) {
  Fixture f;
  // A device that cannot be opened: the stream stays closed, the encoder and the
  // connection made by the open stay until the next close.
  f.driver.open_result = MMSYSERR_BADDEVICEID;
  EXPECT_FALSE(f.open_logged_in(7));
  EXPECT_TRUE(f.stream.endpoint.connected());
  EXPECT_EQ(f.stream.state, SourceStream::Closed);
  EXPECT_EQ(f.stream.wave_in, nullptr);
  EXPECT_NE(f.stream.encoder, nullptr);
  EXPECT_FALSE(f.stream.endpoint.socket.is_null());
  EXPECT_EQ(lame_probe::counts().close_calls, 0);
  EXPECT_TRUE(f.server.source->wait_until([](auto& c) { return c.size() == 1; }));

  f.driver.forget_calls();
  f.stream.close();
  EXPECT_TRUE(f.driver.calls().empty());
  EXPECT_EQ(f.stream.encoder, nullptr);
  EXPECT_EQ(lame_probe::counts().close_calls, 1);
  EXPECT_TRUE(f.stream.endpoint.socket.is_null());
  EXPECT_TRUE(f.server.source->wait_for_closed(1));
  // The server settings stay for the next open.
  EXPECT_EQ(f.stream.endpoint.port, f.server.base_port);
  EXPECT_EQ(f.stream.endpoint.password, "hackme");

  // Closing again releases nothing twice.
  f.stream.close();
  EXPECT_EQ(lame_probe::counts().close_calls, 1);
  EXPECT_TRUE(f.driver.calls().empty());
}

TEST(SourceStream, AFailedStartKeepsTwoBuffersUntilCloseResetsTheDevice) {
  Fixture f;
  f.driver.start_result = MMSYSERR_ERROR;
  ASSERT_TRUE(f.stream.open(0));
  f.stream.start_capture();
  EXPECT_EQ(f.stream.state, SourceStream::Opened);
  EXPECT_EQ(f.driver.queued(), 2u);
  EXPECT_EQ(f.stream.buffer_count, 2u);

  f.driver.forget_calls();
  f.stream.close();
  // The buffers come back through the reset, empty: nothing is encoded from them.
  EXPECT_EQ(f.driver.calls(), (std::vector<std::string>{"reset", "unprepare", "unprepare", "close"}));
  EXPECT_EQ(f.driver.queued(), 0u);
  // The supervisor may have fed silence meanwhile (a failed start is a failed capture), ten
  // encoder calls a buffer; the reset's empty buffers add none. A device that does not start
  // delivers nothing, so the capture lost nothing.
  EXPECT_EQ(lame_probe::counts().encode_calls % 10, 0);
  EXPECT_EQ(f.stream.capture_buffers_lost(), 0u);
  EXPECT_EQ(f.stream.state, SourceStream::Closed);
  EXPECT_TRUE(f.stream.buffers.empty());
}

TEST(SourceStream, ADeviceThatStopsReturningBuffersIsResetAfterAboutTwoSeconds) {
  Fixture f;
  ASSERT_TRUE(f.stream.open(0));
  f.stream.start_capture();
  f.driver.forget_calls();
  auto started = std::chrono::steady_clock::now();
  f.stream.stop_capture();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_EQ(f.driver.calls(), (std::vector<std::string>{"reset", "unprepare", "unprepare", "stop"}));
  EXPECT_EQ(f.stream.state, SourceStream::Opened);
  EXPECT_EQ(f.stream.buffer_count, 0u);
  f.stream.close();
}

TEST(SourceStream, ABufferTheDriverRefusesIsNotKept) {
  Fixture f;
  ASSERT_TRUE(f.stream.open(0));
  f.driver.add_result = MMSYSERR_INVALPARAM;
  f.stream.start_capture();
  EXPECT_EQ(f.stream.buffer_count, 0u);
  EXPECT_TRUE(f.stream.buffers.empty());
  EXPECT_EQ(f.driver.count("unprepare"), 2);
  // Nothing is outstanding, so stopping does not wait.
  f.stream.stop_capture();
  EXPECT_EQ(f.stream.state, SourceStream::Opened);
  f.stream.close();
}

TEST(SourceStream, WithoutAServerItCapturesAndEncodesAndSendsNothing) {
  lame_probe::Scope probe;
  ScriptedWaveIn driver;
  SourceStream stream(driver);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(stream.open(0));
  // The device's open is logged; no login is tried.
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("capture device 0 "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("login"), std::string::npos) << logged;
  EXPECT_EQ(stream.server_destination().state(), Destination::State::Closed);
  EXPECT_TRUE(stream.endpoint.socket.is_null());
  stream.start_capture();
  ASSERT_TRUE(driver.return_oldest());
  EXPECT_EQ(lame_probe::counts().encode_calls, 10);
  EXPECT_EQ(driver.queued(), 2u);
  std::thread returner([&] {
    while (stream.state != SourceStream::Stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (driver.return_oldest()) {
    }
  });
  stream.close();
  returner.join();
  EXPECT_EQ(lame_probe::counts().encode_calls, 30);
  EXPECT_EQ(driver.count("close"), 1);
}

// A refused password: the link closes each refused connection, sends nothing on it, and tries
// again after a pause that doubles; capture goes on meanwhile and its audio is dropped. A
// close cancels the pending retry at once.
TEST(SourceStream, ARefusedLoginIsRetriedWithGrowingPauses) {
  test_clock::ManualClock clock;
  lame_probe::Scope probe;
  test_peer::ServerPair server = test_peer::make_server_pair("Invalid Password\r\n");
  ASSERT_TRUE(server.source);
  ScriptedWaveIn driver;
  SourceStream stream(driver);
  stream.endpoint.configure("127.0.0.1", server.base_port, "wrong");
  ASSERT_TRUE(stream.open(0));
  stream.start_capture();
  // The first retry 1 s after the refusal, the second 2 s after that, on the test's clock.
  for (std::size_t attempts = 1; attempts <= 2; ++attempts) {
    ASSERT_TRUE(server.source->wait_until([&](auto& c) { return c.size() >= attempts; }, 8000));
    EXPECT_EQ(clock.advance_to_next_wait(), static_cast<std::int64_t>(1000 * attempts));
  }
  ASSERT_TRUE(server.source->wait_until([](auto& c) { return c.size() >= 3; }, 8000));
  EXPECT_TRUE(server.source->wait_for_closed(3));
  for (const std::string& connection : server.source->connections()) EXPECT_EQ(connection, "wrong\n");
  EXPECT_TRUE(server.song->connections().empty());
  // The peer has seen the third attempt; the link takes in its refusal just after.
  for (int i = 0; i < 1000 && stream.server_destination().state() != Destination::State::Refused; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(stream.server_destination().state(), Destination::State::Refused);
  EXPECT_FALSE(stream.endpoint.connected());

  ASSERT_TRUE(driver.return_oldest());
  EXPECT_EQ(lame_probe::counts().encode_calls, 10);
  EXPECT_EQ(stream.buffers_handled(), 1u);
  EXPECT_EQ(stream.buffers_unsent(), 1u);

  std::thread returner([&] {
    while (stream.state != SourceStream::Stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (driver.return_oldest()) {
    }
  });
  auto closing = std::chrono::steady_clock::now();
  stream.close();
  returner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(1000));
  EXPECT_EQ(stream.server_destination().state(), Destination::State::Closed);
  std::size_t attempts = server.source->connections().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.source->connections().size(), attempts);
}

// Two destinations from one encode: the endpoint's server reads everything, a further one
// stops reading after its login. The first still receives every buffer while the stalled
// one's queue drops its oldest frames; setting the same list again leaves the further one
// running as it is, and an empty list stops it.
TEST(SourceStream, AStalledDestinationNeverGapsTheOthers) {
  Fixture f;
  test_peer::StalledPeer stalled("OK2\r\n");
  OutputSettings further;
  further.kind = DestinationKind::Shoutcast1;
  further.address = "127.0.0.1";
  further.port = static_cast<std::uint32_t>(stalled.port() - 1);
  further.password = "other";
  testing::internal::CaptureStderr();  // the stalled peer's song port refuses
  ASSERT_TRUE(f.open_logged_in(0));
  f.stream.set_outputs({further}, "");
  auto figures = [&] { return f.stream.destination_figures(); };
  for (int i = 0; i < 2500 && figures().at(1).state != Destination::State::Connected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(figures().at(1).state, Destination::State::Connected);
  f.stream.start_capture();
  constexpr int BUFFERS = 60;  // about 250 kB of MP3: beyond what the stalled path holds
  for (int i = 0; i < BUFFERS; ++i) ASSERT_TRUE(f.driver.return_oldest());
  EXPECT_EQ(f.stream.buffers_handled(), static_cast<std::uint64_t>(BUFFERS));
  EXPECT_EQ(f.stream.buffers_unsent(), 0u);
  EXPECT_TRUE(wait_until_true([&] { return figures().at(1).frames_dropped > 0; }));
  // The first destination sent all it was given, and the server has every byte of it.
  EXPECT_TRUE(wait_until_true([&] { return figures().at(0).bytes_sent >= 9u * BUFFERS * 417; }));
  EXPECT_TRUE(f.server.source->wait_until([&](auto&) { return f.audio_bytes() == figures().at(0).bytes_sent; }));
  EXPECT_EQ(figures().at(0).frames_dropped, 0u);
  EXPECT_EQ(figures().at(0).kind, DestinationKind::Shoutcast1);
  EXPECT_EQ(figures().at(1).where, "127.0.0.1:" + std::to_string(stalled.port() - 1));  // the base port

  const std::uint64_t dropped = figures().at(1).frames_dropped;
  f.stream.set_outputs({further}, "");
  ASSERT_EQ(figures().size(), 2u);
  EXPECT_GE(figures().at(1).frames_dropped, dropped);  // the same destination, figures kept
  f.stream.set_outputs({}, "");
  EXPECT_EQ(figures().size(), 1u);

  std::thread returner = return_when_stopping(f);
  f.stream.close();
  returner.join();
  testing::internal::GetCapturedStderr();
}

// The title set on the stream goes to its server after the login, and again on a change.
TEST(SourceStream, TheTitleGoesToTheServerAfterTheLoginAndOnAChange) {
  Fixture f;
  f.stream.set_title("Radio Caf\xC3\xA9");
  ASSERT_TRUE(f.open_logged_in(0));
  EXPECT_TRUE(f.server.song->wait_until([](auto& c) { return c.size() == 1; }));
  f.stream.set_title("1008kHz AM");
  EXPECT_TRUE(f.server.song->wait_until([](auto& c) { return c.size() == 2; }, 5000));
  f.stream.close();
  auto requests = f.server.song->connections();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("&song=Radio%20Caf%E9&"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("&song=1008kHz%20AM&"), std::string::npos) << requests[1];
}

TEST(SourceStream, DestroyingAnOpenStreamClosesTheDevice) {
  lame_probe::Scope probe;
  ScriptedWaveIn driver;
  {
    SourceStream stream(driver);
    ASSERT_TRUE(stream.open(0));
  }
  EXPECT_EQ(driver.count("close"), 1);
  EXPECT_EQ(lame_probe::counts().close_calls, 1);
}

// A device that stops delivering: Stalled once no buffer came for the stall time, no level
// shown, encoded silence sent to the server at the pace of the buffers, the device reset,
// closed, opened and started again each retry time; once buffers come again it flows and the
// silence stops. A close while stalled returns at once.
TEST(SourceStreamSupervision, AStalledCaptureIsFedSilenceAndOpenedAgainUntilBuffersFlow) {
  Fixture f;
  f.stream.stall_ms = 1000;
  f.stream.retry_ms = 1000;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(f.open_logged_in(0));
  f.stream.start_capture();
  f.driver.run_freely(20);
  ASSERT_TRUE(wait_until_true([&] { return f.stream.peak_level() > 0; }));
  EXPECT_EQ(f.stream.capture_state(), CaptureState::Flowing);
  EXPECT_GT(f.stream.peak_left(), 0u);
  EXPECT_GT(f.stream.peak_right(), 0u);
  EXPECT_EQ(f.stream.capture_problem(), "");

  f.driver.delivering = false;
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until_true([&] { return f.stream.capture_state() == CaptureState::Stalled; }, 3000));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1500));
  EXPECT_EQ(f.stream.capture_stalls(), 1u);
  EXPECT_EQ(f.stream.capture_problem(), "no buffer for 1 s");
  EXPECT_EQ(f.stream.peak_level(), 0u);
  EXPECT_EQ(f.stream.peak_left(), 0u);
  EXPECT_EQ(f.stream.peak_right(), 0u);

  // Silence reaches the server at about one buffer per 261 ms, and the device is opened anew
  // each second (the first time at once).
  const std::uint64_t lost_before = f.stream.capture_buffers_lost();
  const std::size_t audio_before = f.audio_bytes();
  const int opens_before = f.driver.count("open");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::uint64_t lost = f.stream.capture_buffers_lost() - lost_before;
  EXPECT_GE(lost, 6u);
  EXPECT_LE(lost, 10u);
  EXPECT_TRUE(wait_until_true([&] { return f.audio_bytes() > audio_before + 30000; }, 2000))
      << f.audio_bytes() - audio_before;
  const int opens = f.driver.count("open") - opens_before;
  EXPECT_GE(opens, 2);
  EXPECT_LE(opens, 4);
  const std::vector<std::string> calls = f.driver.calls();
  const std::vector<std::string> reopen = {"reset", "unprepare", "unprepare", "close", "open", "prepare", "add",
                                           "prepare", "add", "start"};
  EXPECT_NE(std::search(calls.begin(), calls.end(), reopen.begin(), reopen.end()), calls.end());
  EXPECT_EQ(f.stream.capture_stalls(), 1u) << "one stall, counted once";
  EXPECT_EQ(f.stream.capture_state(), CaptureState::Stalled);

  f.driver.delivering = true;
  ASSERT_TRUE(wait_until_true([&] { return f.stream.capture_state() == CaptureState::Flowing; }, 3000));
  const std::uint64_t lost_when_back = f.stream.capture_buffers_lost();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_LE(f.stream.capture_buffers_lost(), lost_when_back + 1) << "the silence stops when buffers flow";
  EXPECT_EQ(f.stream.capture_problem(), "");

  // Stalled again, and closed meanwhile: the close does not wait for the device.
  f.driver.delivering = false;
  ASSERT_TRUE(wait_until_true([&] { return f.stream.capture_state() == CaptureState::Stalled; }, 3000));
  EXPECT_EQ(f.stream.capture_stalls(), 2u);
  const auto closing = std::chrono::steady_clock::now();
  f.stream.close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(1500));
  EXPECT_EQ(f.stream.capture_state(), CaptureState::Off);
  EXPECT_EQ(f.stream.state, SourceStream::Closed);
  EXPECT_EQ(f.driver.queued(), 0u);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("capture stalled: no buffer from device 0 for 1 s"), std::string::npos) << logged;
  EXPECT_NE(logged.find("capture device 0 opened again but gave no buffer"), std::string::npos) << logged;
  EXPECT_NE(logged.find("capture flowing again after "), std::string::npos) << logged;
}

// A vanished device that keeps its buffers after the reset is left behind with them (never
// released under it, never closed) and a fresh one opened; neither a re-open nor a close
// waits for it for more than about two seconds.
TEST(SourceStreamSupervision, ADeviceThatKeepsItsBuffersAfterAResetIsLeftBehind) {
  Fixture f;
  f.stream.stall_ms = 500;
  f.stream.retry_ms = 500;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(f.open_logged_in(0));
  f.stream.start_capture();
  f.driver.run_freely(20);
  ASSERT_TRUE(wait_until_true([&] { return f.stream.buffers_handled() > 2; }));
  f.driver.delivering = false;
  f.driver.reset_keeps_buffers = true;
  // The old device's two buffers stay queued with it, beside the fresh device's two (queued
  // just after its open, so waited for with it).
  ASSERT_TRUE(wait_until_true([&] { return f.driver.count("open") >= 2 && f.driver.queued() >= 4; }, 6000))
      << f.driver.queued();
  EXPECT_EQ(f.stream.capture_state(), CaptureState::Stalled);
  EXPECT_EQ(f.driver.count("close"), 0);
  const auto closing = std::chrono::steady_clock::now();
  f.stream.close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(3000));
  EXPECT_EQ(f.stream.state, SourceStream::Closed);
  const std::string logged = testing::internal::GetCapturedStderr();
  const std::string left_behind = "capture device 0 keeps its buffers after a reset (" +
                                  platform::wave_in_error_text(MMSYSERR_ERROR) + "): left behind";
  EXPECT_NE(logged.find(left_behind), std::string::npos) << logged;
}

// A device that cannot be opened: open says so, the capture is Failed (counted once) and fed
// silence, the device is tried again each retry time, and once it opens capture starts.
// A device below -1 is off: never tried again.
TEST(SourceStreamSupervision, ADeviceThatFailsToOpenIsTriedAgainUntilItCaptures) {
  lame_probe::Scope probe;
  ScriptedWaveIn driver;
  driver.devices = {"Line In"};
  SourceStream stream(driver);
  stream.retry_ms = 300;
  driver.open_result = MMSYSERR_ALLOCATED;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(stream.open(0));
  stream.start_capture();
  EXPECT_EQ(stream.state, SourceStream::Closed);
  EXPECT_EQ(stream.capture_state(), CaptureState::Failed);
  EXPECT_EQ(stream.capture_problem(), platform::wave_in_error_text(MMSYSERR_ALLOCATED));
  ASSERT_TRUE(wait_until_true([&] { return driver.count("open") >= 3; }, 5000));
  EXPECT_EQ(stream.capture_state(), CaptureState::Failed);
  EXPECT_EQ(stream.capture_failures(), 1u);
  // Silence stands in, a buffer (ten encoder calls) at a time, but a device that does not
  // open loses nothing: there is no capture to lose it.
  EXPECT_GT(lame_probe::counts().encode_calls, 0);
  EXPECT_EQ(lame_probe::counts().encode_calls % 10, 0);
  EXPECT_EQ(stream.capture_buffers_lost(), 0u);

  driver.open_result = MMSYSERR_NOERROR;
  driver.run_freely(20);
  ASSERT_TRUE(wait_until_true([&] { return stream.buffers_handled() > 0; }, 5000));
  EXPECT_EQ(stream.capture_state(), CaptureState::Flowing);
  EXPECT_EQ(stream.state, SourceStream::Capturing);
  EXPECT_EQ(stream.capture_problem(), "");
  EXPECT_EQ(stream.capture_failures(), 1u);
  stream.close();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("capture device 0 (Line In) could not be opened: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("capture device 0 (Line In) opened"), std::string::npos) << logged;

  driver.forget_calls();
  driver.open_result = MMSYSERR_BADDEVICEID;
  EXPECT_FALSE(stream.open(-2));
  stream.start_capture();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(driver.count("open"), 1);
  EXPECT_EQ(stream.capture_state(), CaptureState::Off);
  EXPECT_EQ(stream.capture_problem(), "");
  stream.close();
}

// A further SHOUTcast v1 destination on a server pair of the test's own.
OutputSettings further_server(const test_peer::ServerPair& server) {
  OutputSettings further;
  further.kind = DestinationKind::Shoutcast1;
  further.address = "127.0.0.1";
  further.port = server.base_port;
  further.password = "further";
  return further;
}

// Every destination connected.
bool all_connected(const SourceStream& stream) {
  const std::vector<DestinationFigures> all = stream.destination_figures();
  return std::all_of(all.begin(), all.end(), [](const DestinationFigures& d) { return d.state == Destination::State::Connected; });
}

// A switch of device under a running stream, between devices, to the system's default and
// to the same one again: the old device is reset (what it recorded is still sent) and
// closed, the new one opened and started, and the destinations stay logged in, each on its
// one connection, fed silence until the new device delivers; then the silence stops.
TEST(SourceStreamSwitch, AnotherDeviceTakesOverWhileTheDestinationsStayLoggedIn) {
  Fixture f;
  test_peer::ServerPair second = test_peer::make_server_pair();
  ASSERT_TRUE(second.source);
  testing::internal::CaptureStderr();
  f.stream.set_outputs({further_server(second)}, "");
  ASSERT_TRUE(f.open_logged_in(0));
  ASSERT_TRUE(wait_until_true([&] { return all_connected(f.stream); }));
  f.stream.start_capture();
  f.driver.run_freely(20);
  ASSERT_TRUE(wait_until_true([&] { return f.stream.buffers_handled() > 2; }));

  const std::vector<std::string> switch_calls = {"reset", "unprepare", "unprepare", "close", "open", "prepare",
                                                 "add", "prepare", "add", "start"};
  const struct {
    std::int32_t device;
    UINT opened;
  } cases[] = {{2, 2u}, {-1, WAVE_MAPPER}, {-1, WAVE_MAPPER}, {0, 0u}};
  for (const auto& c : cases) {
    // The new device gives nothing at first: the silence stands in for it.
    f.driver.delivering = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a hand-back under way ends
    f.driver.forget_calls();
    const std::uint64_t lost_before = f.stream.capture_buffers_lost();
    const std::size_t audio_before = f.audio_bytes();
    const std::size_t further_before = second.source->connections().at(0).size();
    ASSERT_TRUE(f.stream.switch_device(c.device)) << c.device;
    EXPECT_EQ(f.driver.calls(), switch_calls) << c.device;
    EXPECT_EQ(f.driver.opened_device, c.opened) << c.device;
    EXPECT_EQ(f.stream.state, SourceStream::Capturing) << c.device;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::uint64_t lost = f.stream.capture_buffers_lost() - lost_before;
    EXPECT_GE(lost, 3u) << c.device;
    EXPECT_LE(lost, 6u) << c.device;
    EXPECT_TRUE(wait_until_true([&] { return f.audio_bytes() > audio_before + 10000; }, 2000)) << c.device;
    EXPECT_TRUE(wait_until_true([&] { return second.source->connections().at(0).size() > further_before + 10000; }, 2000))
        << c.device;
    // Within the stall time: no stall, no failure.
    EXPECT_EQ(f.stream.capture_stalls(), 0u) << c.device;
    EXPECT_EQ(f.stream.capture_failures(), 0u) << c.device;

    f.driver.delivering = true;
    const std::uint64_t handled = f.stream.buffers_handled();
    ASSERT_TRUE(wait_until_true([&] { return f.stream.buffers_handled() > handled + 2; }, 3000)) << c.device;
    const std::uint64_t lost_when_back = f.stream.capture_buffers_lost();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(f.stream.capture_buffers_lost(), lost_when_back) << "the silence ends with the first buffer";
    EXPECT_EQ(f.stream.capture_state(), CaptureState::Flowing) << c.device;
  }
  // One login each, for the whole of it.
  EXPECT_EQ(f.server.source->connections().size(), 1u);
  EXPECT_EQ(second.source->connections().size(), 1u);
  EXPECT_EQ(f.server.source->closed(), 0);
  EXPECT_TRUE(all_connected(f.stream));
  f.stream.close();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("capture device 2 (unnamed) opened"), std::string::npos) << logged;
  EXPECT_NE(logged.find("capture device -1 (system default) opened"), std::string::npos) << logged;
  const std::string login = "login to 127.0.0.1:" + std::to_string(f.server.base_port) + " (source port " +
                            std::to_string(f.server.base_port + 1) + ") succeeded";
  const std::size_t first_login = logged.find(login);
  EXPECT_NE(first_login, std::string::npos) << logged;
  EXPECT_EQ(logged.find(login, first_login + 1), std::string::npos) << logged;
}

// A device that does not open at the switch is Failed, fed silence and tried again every
// retry time until it captures; Off (below -1) closes the device and is never tried, with no
// silence; a device after Off is watched again. The destination stays logged in throughout.
TEST(SourceStreamSwitch, AFailedDeviceIsTriedAgainAndOffSendsNothing) {
  Fixture f;
  f.stream.retry_ms = 400;
  f.driver.devices = {"Line In", "Tuner"};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(f.open_logged_in(0));
  f.stream.start_capture();
  f.driver.run_freely(20);
  ASSERT_TRUE(wait_until_true([&] { return f.stream.buffers_handled() > 2; }));

  f.driver.open_result = MMSYSERR_ALLOCATED;
  f.driver.forget_calls();
  const std::size_t audio_switched = f.audio_bytes();
  const std::uint64_t lost_switched = f.stream.capture_buffers_lost();
  const auto switched = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.stream.switch_device(1));
  EXPECT_EQ(f.stream.capture_state(), CaptureState::Failed);
  EXPECT_EQ(f.stream.capture_problem(), platform::wave_in_error_text(MMSYSERR_ALLOCATED));
  EXPECT_EQ(f.stream.capture_failures(), 1u);
  ASSERT_TRUE(wait_until_true([&] { return f.driver.count("open") >= 3; }, 5000));
  // Each attempt a whole retry time after the one before, the switch's own the first.
  EXPECT_GE(std::chrono::steady_clock::now() - switched, std::chrono::milliseconds(750));
  // Silence keeps the server fed; a device that does not open loses nothing.
  EXPECT_TRUE(wait_until_true([&] { return f.audio_bytes() > audio_switched + 3 * 4000; }, 2000));
  EXPECT_EQ(f.stream.capture_buffers_lost(), lost_switched);
  const std::size_t audio_failed = f.audio_bytes();
  f.driver.open_result = MMSYSERR_NOERROR;
  ASSERT_TRUE(wait_until_true([&] { return f.stream.capture_state() == CaptureState::Flowing; }, 5000));
  EXPECT_EQ(f.driver.opened_device, 1u);
  EXPECT_EQ(f.stream.capture_failures(), 1u);
  EXPECT_TRUE(wait_until_true([&] { return f.audio_bytes() > audio_failed; }, 2000));

  // Off: the device goes and nothing takes its place.
  f.driver.forget_calls();
  EXPECT_FALSE(f.stream.switch_device(-2));
  EXPECT_EQ(f.stream.state, SourceStream::Closed);
  EXPECT_EQ(f.driver.count("close"), 1);
  EXPECT_EQ(f.driver.count("open"), 0);
  const std::uint64_t lost_off = f.stream.capture_buffers_lost();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(f.driver.count("open"), 0);
  EXPECT_EQ(f.stream.capture_buffers_lost(), lost_off);
  EXPECT_EQ(f.stream.capture_state(), CaptureState::Off);
  EXPECT_EQ(f.stream.capture_problem(), "");
  EXPECT_EQ(f.stream.server_destination().state(), Destination::State::Connected);

  // A device again: opened, started by the owner, watched (a failure is tried again).
  EXPECT_TRUE(f.stream.switch_device(0));
  f.stream.start_capture();
  EXPECT_EQ(f.stream.state, SourceStream::Capturing);
  const std::uint64_t handled = f.stream.buffers_handled();
  ASSERT_TRUE(wait_until_true([&] { return f.stream.buffers_handled() > handled; }, 3000));
  f.driver.open_result = MMSYSERR_BADDEVICEID;
  f.driver.forget_calls();
  EXPECT_FALSE(f.stream.switch_device(1));
  ASSERT_TRUE(wait_until_true([&] { return f.driver.count("open") >= 2; }, 3000));
  EXPECT_EQ(f.server.source->connections().size(), 1u);
  EXPECT_EQ(f.stream.server_destination().state(), Destination::State::Connected);
  f.stream.close();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("capture device 1 (Tuner) could not be opened: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("capture device 1 (Tuner) opened"), std::string::npos) << logged;
  EXPECT_NE(logged.find("capture off (device -2)"), std::string::npos) << logged;
}

// A new server: only the endpoint's connection ends and logs in anew, to the new server;
// the device is not touched and the further destination keeps its one connection.
TEST(SourceStreamSwitch, ANewServerLogsInAgainAloneWhileTheRestGoesOn) {
  Fixture f;
  test_peer::ServerPair further = test_peer::make_server_pair();
  test_peer::ServerPair next = test_peer::make_server_pair();
  ASSERT_TRUE(further.source && next.source);
  testing::internal::CaptureStderr();
  f.stream.set_outputs({further_server(further)}, "");
  ASSERT_TRUE(f.open_logged_in(0));
  ASSERT_TRUE(wait_until_true([&] { return all_connected(f.stream); }));
  f.stream.start_capture();
  f.driver.run_freely(20);
  ASSERT_TRUE(wait_until_true([&] { return f.audio_bytes() > 0; }));

  f.driver.forget_calls();
  f.stream.endpoint.configure("127.0.0.1", next.base_port, "next-pass");
  f.stream.restart_server_destination();
  EXPECT_TRUE(f.server.source->wait_for_closed(1));
  EXPECT_TRUE(next.source->wait_until([](auto& c) { return c.size() == 1 && c[0].rfind("next-pass\nicy-name:", 0) == 0; }));
  ASSERT_TRUE(wait_until_true([&] { return all_connected(f.stream); }));
  const std::size_t further_before = further.source->connections().at(0).size();
  EXPECT_TRUE(next.source->wait_until([](auto& c) { return c.size() == 1 && c[0].size() > 10000; }));
  EXPECT_TRUE(wait_until_true([&] { return further.source->connections().at(0).size() > further_before + 10000; }));
  for (const char* call : {"stop", "reset", "close", "open", "start"}) EXPECT_EQ(f.driver.count(call), 0) << call;
  EXPECT_EQ(f.stream.state, SourceStream::Capturing);
  EXPECT_EQ(f.server.source->connections().size(), 1u);
  EXPECT_EQ(further.source->connections().size(), 1u);
  EXPECT_EQ(further.source->closed(), 0);
  f.stream.close();
  testing::internal::GetCapturedStderr();
}

}  // namespace

namespace {

// A driver whose buffers hold a stereo 997 Hz sine at -20 dBFS, one stretch after another.
void fill_with_sine(ScriptedWaveIn& driver) {
  driver.fill = [phase = std::size_t{0}](unsigned char* data, DWORD bytes) mutable {
    for (DWORD at = 0; at + 4 <= bytes; at += 4, ++phase) {
      const double value = 3277 * std::sin(2 * 3.14159265358979323846 * 997 * static_cast<double>(phase) / 44100);
      const auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value)));
      data[at] = data[at + 2] = static_cast<unsigned char>(word & 0xFF);
      data[at + 1] = data[at + 3] = static_cast<unsigned char>(word >> 8);
    }
  };
}

// The peak (dBFS) and the short-term loudness that a stream with this gain shows for the sine.
std::pair<double, double> level_and_loudness_with_gain(double gain_db) {
  ScriptedWaveIn driver;
  fill_with_sine(driver);
  SourceStream stream(driver);
  stream.set_gain(gain_db);
  EXPECT_TRUE(stream.open(0));
  stream.start_capture();
  driver.run_freely(5);
  EXPECT_TRUE(wait_until_true([&] { return stream.loudness().has_value() && stream.peak_level() > 0; }));
  const double peak = 20 * std::log10(stream.peak_level() / 32768.0);
  const double loudness = stream.loudness() ? stream.loudness()->short_term_lufs : 0;
  stream.close();
  return {peak, loudness};
}

}  // namespace

// The gain is applied to the captured samples before the meters see them: +6 dB raises the
// peak by 6 dB and the loudness by 6 LU.
TEST(SourceStreamGain, RaisesThePeakAndTheLoudnessByTheGain) {
  lame_probe::Scope probe;
  const auto [peak, loudness] = level_and_loudness_with_gain(0);
  EXPECT_NEAR(peak, -20, 0.05);
  EXPECT_NEAR(loudness, -20, 0.1);
  const auto [raised_peak, raised_loudness] = level_and_loudness_with_gain(6);
  EXPECT_NEAR(raised_peak - peak, 6, 0.05);
  EXPECT_NEAR(raised_loudness - loudness, 6, 0.05);
}

// Samples are scaled and rounded, and a gain that would pass full scale holds them at its edge.
TEST(SourceStreamGain, ScalesEachSampleAndClipsAtFullScale) {
  struct Case {
    std::int16_t sample;
    double factor;
    std::int16_t gained;
  } cases[] = {
      {1000, 2, 2000}, {-1000, 2, -2000}, {30000, 2, 32767}, {-30000, 2, -32768},
      {101, 0.5, 51},  {-3, 0.5, -2},     {32767, 1, 32767}, {-32768, 10, -32768},
  };
  for (const Case& c : cases) {
    const auto word = static_cast<std::uint16_t>(c.sample);
    unsigned char frame[4] = {static_cast<unsigned char>(word & 0xFF), static_cast<unsigned char>(word >> 8), 0, 0};
    apply_gain(frame, 1, c.factor);
    const auto gained = static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[0] | (frame[1] << 8)));
    EXPECT_EQ(gained, c.gained) << c.sample << " x " << c.factor;
    EXPECT_EQ(frame[2] | frame[3], 0);
  }
}

// A switch of device shows no loudness until a whole window of the new device's audio has
// been measured: the old device's figures are not shown as the new one's.
TEST(SourceStreamGain, ASwitchOfDeviceMeasuresTheNewDevicesAudioAfresh) {
  lame_probe::Scope probe;
  ScriptedWaveIn driver;
  fill_with_sine(driver);
  SourceStream stream(driver);
  ASSERT_TRUE(stream.open(0));
  stream.start_capture();
  driver.run_freely(5);
  ASSERT_TRUE(wait_until_true([&] { return stream.loudness().has_value(); }));
  driver.delivering = false;
  ASSERT_TRUE(stream.switch_device(2));
  EXPECT_EQ(stream.capture_state(), CaptureState::Flowing);
  EXPECT_FALSE(stream.loudness());
  const std::uint64_t handled = stream.buffers_handled();
  driver.delivering = true;
  ASSERT_TRUE(wait_until_true([&] { return stream.loudness().has_value(); }));
  // A window of buffers: 3 s of audio is twelve buffers less a little.
  EXPECT_GE(stream.buffers_handled() - handled, 11u);
  EXPECT_NEAR(stream.loudness()->short_term_lufs, -20, 0.1);
  stream.close();
}

// A stream that does not measure loudness shows none while its capture flows.
TEST(SourceStreamGain, AStreamThatDoesNotMeasureLoudnessShowsNone) {
  lame_probe::Scope probe;
  ScriptedWaveIn driver;
  fill_with_sine(driver);
  SourceStream stream(driver);
  stream.measure_loudness = false;
  ASSERT_TRUE(stream.open(0));
  stream.start_capture();
  driver.run_freely(5);
  // Four seconds of audio and more: a measuring stream shows its figures by then.
  ASSERT_TRUE(wait_until_true([&] { return stream.buffers_handled() > 20; }));
  EXPECT_EQ(stream.capture_state(), CaptureState::Flowing);
  EXPECT_GT(stream.peak_level(), 0u);
  EXPECT_FALSE(stream.loudness());
  stream.close();
}
