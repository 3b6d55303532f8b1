// The sound server's device against a PulseAudio server of the test's own (a pipe source
// fed with silence in real time), which the test stops, kills and starts again under an
// open device. Skipped where the pulseaudio program is not installed.
#include "platform/wave_in.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_home.h"
#include "tests/wave_in_contract.h"

namespace {

using namespace std::chrono_literals;
using wave_in_contract::CallbackLog;
using wave_in_contract::cd_stereo;
using wave_in_contract::make_buffers;
using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// The pulseaudio program's path, or an empty string where it is not installed.
std::string pulseaudio_program() {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    const std::string path = std::string(dir) + "pulseaudio";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// pulseaudio in a directory of its own, with a native socket there and a pipe source as
// its default source, which a thread of the test feeds with silence, 10 ms at a time, in
// real time. PULSE_SERVER points at it while the object lives. The server is the test's
// own child; the destructor ends it on every path.
class OwnServer {
 public:
  OwnServer() {
    script_ = home_.dir() + "/pa.pa";
    std::FILE* file = std::fopen(script_.c_str(), "w");
    if (!file) return;
    std::fprintf(file,
                 "load-module module-native-protocol-unix auth-anonymous=1 socket=%s/native\n"
                 "load-module module-null-sink sink_name=nullout\n"
                 "load-module module-pipe-source source_name=linein file=%s/line-in.fifo format=s16le "
                 "rate=44100 channels=2\n"
                 "set-default-source linein\nset-default-sink nullout\n",
                 home_.dir().c_str(), home_.dir().c_str());
    std::fclose(file);
    if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
    setenv("PULSE_SERVER", ("unix:" + home_.dir() + "/native").c_str(), 1);
    writer_ = std::thread([this] { feed(); });
  }
  ~OwnServer() {
    kill();
    stop_feeding_ = true;
    writer_.join();
    if (saved_)
      setenv("PULSE_SERVER", saved_->c_str(), 1);
    else
      unsetenv("PULSE_SERVER");
  }

  // Starts the server (again) and waits until its socket and pipe are there.
  bool start() {
    // A killed server leaves its socket, its pid file and its pipe behind.
    for (const char* name : {"/native", "/pid", "/line-in.fifo"}) ::unlink((home_.dir() + name).c_str());
    // Everything the child needs is made before the fork: between fork and exec a child of
    // a threaded process may only make async-signal-safe calls.
    const std::string program = pulseaudio_program();
    const std::string log_option = "--log-target=file:" + home_.dir() + "/pa.log";
    std::vector<std::string> arguments = {program, "-n", "-F", script_, "--exit-idle-time=-1",
                                          "--daemonize=no", "--disallow-exit", log_option};
    std::vector<std::string> environment = {"HOME=" + home_.dir(), "PULSE_RUNTIME_PATH=" + home_.dir(),
                                            "PULSE_STATE_PATH=" + home_.dir(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    for (std::string& variable : environment) envp.push_back(variable.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (exists(home_.dir() + "/native") && exists(home_.dir() + "/line-in.fifo")) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::FILE* log = std::fopen((home_.dir() + "/pa.log").c_str(), "r");
    if (log) {
      char line[512];
      while (std::fgets(line, sizeof line, log)) std::fputs(line, stderr);
      std::fclose(log);
    }
    return false;
  }
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void feed() {
    // A writer whose reader went away gets EPIPE rather than the signal.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const std::vector<char> piece(441 * 4);
    const std::string fifo = home_.dir() + "/line-in.fifo";
    while (!stop_feeding_) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      auto next = Clock::now();
      while (!stop_feeding_) {
        // A stopped server's pipe fills up: what does not fit is left out, as it would be
        // on a sound card.
        if (::write(fd, piece.data(), piece.size()) < 0 && errno != EAGAIN) break;
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    }
  }

  TempHome home_{false};
  std::string script_;
  std::optional<std::string> saved_;
  pid_t pid_ = -1;
  std::atomic<bool> stop_feeding_{false};
  std::thread writer_;
};

// The sound server's place in the list: the last device, named after it.
UINT server_device(platform::WaveInDriver& driver) {
  const UINT count = driver.device_count();
  const std::optional<std::string> name = count < 2 ? std::nullopt : driver.device_name(count - 1);
  if (!name || !name->starts_with("Sound server")) return WAVE_MAPPER;
  return count - 1;
}

// An open device with buffers flowing: two queued, four more added by the callback.
struct Capture {
  explicit Capture(platform::WaveInDriver& d) : driver(d), log(d), buffers(make_buffers(6, 46080)) {
    for (std::size_t i = 2; i < buffers.size(); ++i) log.refills.push_back(&buffers[i]->header);
  }
  MMRESULT open(UINT device) {
    WAVEFORMATEX format = cd_stereo();
    return driver.open(&handle, device, &format, CallbackLog::callback, log.instance(), CALLBACK_FUNCTION);
  }
  void start() {
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(driver.prepare_header(handle, &buffers[i]->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      ASSERT_EQ(driver.add_buffer(handle, &buffers[i]->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(driver.start(handle), MMSYSERR_NOERROR);
  }
  // Reset and close, as the station does to give up a device; the time both took.
  Clock::duration reset_and_close() {
    const auto begin = Clock::now();
    // The callback queues its refills as the reset hands buffers back; the next reset
    // hands those back (the Linux driver's reset returns once the callback has seen them).
    for (std::size_t round = 0; round <= buffers.size(); ++round) {
      EXPECT_EQ(driver.reset(handle), MMSYSERR_NOERROR);
      bool queued = false;
      for (auto& buffer : buffers) queued = queued || (buffer->header.dwFlags & WHDR_INQUEUE);
      if (!queued) break;
    }
    for (auto& buffer : buffers)
      EXPECT_EQ(driver.unprepare_header(handle, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(driver.close(handle), MMSYSERR_NOERROR);
    return Clock::now() - begin;
  }

  platform::WaveInDriver& driver;
  CallbackLog log;
  std::vector<std::unique_ptr<wave_in_contract::Buffer>> buffers;
  HWAVEIN handle = nullptr;
};

// Each way the server can let the device down: stopped (it keeps the connection and
// answers nothing) and killed. With buffers queued, reset and close do not wait for the
// server; an open does not either, and fails; once the server runs again, an open works
// and buffers come back full. The limits are far above what a command takes and far below
// what waiting for the server would.
TEST(SoundServerWaveIn, CommandsAndOpensDoNotWaitForAServerThatIsStoppedOrGone) {
  if (pulseaudio_program().empty()) GTEST_SKIP() << "pulseaudio is not installed";
  platform::WaveInDriver& driver = platform::system_wave_in();
  OwnServer server;
  ASSERT_TRUE(server.start());
  const UINT device = server_device(driver);
  ASSERT_NE(device, WAVE_MAPPER) << "the list has no sound server device";

  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    {
      Capture capture(driver);
      ASSERT_EQ(capture.open(device), MMSYSERR_NOERROR);
      capture.start();
      ASSERT_TRUE(capture.log.wait_for_data(2, 5s));
      wave_in_contract::expect_full_in_order(capture.log.data(), 1, 46080);
      if (killed)
        server.kill();
      else
        server.pause();
      std::this_thread::sleep_for(300ms);
      EXPECT_LT(capture.reset_and_close(), 2s);
      EXPECT_EQ(capture.log.messages().back().message, static_cast<UINT>(WIM_CLOSE));
    }
    {
      Capture capture(driver);
      const auto begin = Clock::now();
      const MMRESULT refused = capture.open(device);
      EXPECT_LT(Clock::now() - begin, 3s);
      // A server that is gone leaves no device in its place; one that is stopped is a
      // device that does not answer.
      EXPECT_EQ(refused, killed ? MMSYSERR_BADDEVICEID : MMSYSERR_NODRIVER);
      if (refused == MMSYSERR_NOERROR) capture.reset_and_close();
    }
    if (killed)
      ASSERT_TRUE(server.start());
    else
      server.resume();
    {
      Capture capture(driver);
      ASSERT_EQ(capture.open(device), MMSYSERR_NOERROR);
      capture.start();
      EXPECT_TRUE(capture.log.wait_for_data(6, 10s));
      wave_in_contract::expect_full_in_order(capture.log.data(), 1, 46080);
      capture.reset_and_close();
    }
  }
}

}  // namespace
