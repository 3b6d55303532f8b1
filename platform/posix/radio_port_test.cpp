// The tuner over a pseudo-terminal: the radio opens the slave as its control port, and the
// test reads from the master exactly what a tuner would receive.
#include "radio/radio_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/station.h"
#include "log/event_log.h"
#include "platform/posix/serial_ports.h"
#include "tests/pty_tuner.h"
#include "tests/scripted_wave_in.h"
#include "tests/station_fixture.h"
#include "tests/temp_home.h"

namespace {

using Tuner = test_tuner::PtyTuner;

TEST(RadioPortOverPty, SendsExactlyTheCommandBytes) {
  const struct {
    const char* what;
    std::function<void(RadioPort&)> act;
    std::string bytes;
  } cases[] = {
      {"AM 594", [](RadioPort& r) { r.tune_am(594); }, "594\ram\r"},
      {"AM 594.9", [](RadioPort& r) { r.tune_am(594.9); }, "594\ram\r"},
      {"FM 80.1", [](RadioPort& r) { r.tune_fm(80.1); }, "8010\rfm\r"},
      {"FM 90", [](RadioPort& r) { r.tune_fm(90); }, "9000\rfm\r"},
      {"mute", [](RadioPort& r) { r.mute_and_close(); }, "mute\r"},
      {"after mute", [](RadioPort& r) { r.mute_and_close(); r.tune_am(594); r.tune_fm(90);
                                        r.mute_and_close(); }, "mute\r"},
      {"empty path", [](RadioPort& r) { r.tune_am(1); r.open(""); r.tune_am(2); }, "1\ram\r"},
  };
  for (const auto& c : cases) {
    Tuner tuner;
    ASSERT_FALSE(tuner.path().empty());
    {
      RadioPort radio;
      radio.tune_am(1000);  // closed: nothing goes out
      radio.open(tuner.path());
      ASSERT_TRUE(radio.is_open()) << c.what;
      c.act(radio);
    }  // the port's destructor closes the device without a word
    EXPECT_EQ(tuner.received_until_closed(), c.bytes) << c.what;
  }
}

TEST(RadioPortOverPty, OpenOnAnOpenPortClosesTheOldOneWithoutMuting) {
  Tuner first, second;
  {
    RadioPort radio;
    radio.open(first.path());
    radio.open(second.path());
    radio.tune_fm(80.7);
  }
  EXPECT_EQ(first.received_until_closed(), "");
  EXPECT_EQ(second.received_until_closed(), "8070\rfm\r");
}

TEST(RadioPortOverPty, SetsARaw9600Baud8N1LineWithoutFlowControl) {
  Tuner tuner;
  int slave = open(tuner.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // A line as a terminal would have it, with every kind of flow control on. (A pty keeps
  // 8 data bits without parity whatever it is told.)
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  cfsetispeed(&before, B38400);
  cfsetospeed(&before, B38400);
  before.c_cflag = (before.c_cflag | CSTOPB | CRTSCTS) & ~static_cast<tcflag_t>(CLOCAL);
  before.c_iflag |= INPCK | IXON | IXOFF | IXANY | ICRNL;
  before.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
  before.c_oflag |= OPOST | ONLCR;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);

  RadioPort radio;
  radio.open(tuner.path());
  ASSERT_TRUE(radio.is_open());
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(after.c_cflag & CRTSCTS, 0u) << "hardware flow control";
  EXPECT_EQ(after.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u) << "software flow control";
  EXPECT_EQ(after.c_iflag & (INPCK | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK), 0u);
  EXPECT_EQ(after.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u) << "echo, line editing";
  EXPECT_EQ(after.c_oflag & OPOST, 0u) << "output processing";
  close(slave);
}

// The tuner may send anything, an XOFF (0x13) included. The station's output goes on and
// nothing the tuner sends is echoed back to it.
TEST(RadioPortOverPty, WhatTheTunerSendsNeitherStopsTheCommandsNorComesBack) {
  Tuner tuner;
  // The test's own hold on the line, to see when the tuner's bytes have arrived.
  int slave = open(tuner.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  RadioPort radio;
  radio.open(tuner.path());
  ASSERT_TRUE(radio.is_open());
  ASSERT_TRUE(tuner.send("\x13tuner says hello\r"));
  pollfd arrived{slave, POLLIN, 0};
  ASSERT_EQ(poll(&arrived, 1, 5000), 1);

  std::atomic<bool> done{false};
  std::thread commands([&] {
    radio.tune_fm(80.7);
    radio.mute_and_close();
    done = true;
  });
  std::string received = tuner.received_until("mute\r");
  for (int waited = 0; !done && waited < 50; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool finished = done;
  ASSERT_TRUE(tuner.send("\x11"));  // XON: a line that obeyed the XOFF lets the commands go, and the thread ends
  commands.join();
  close(slave);
  received += tuner.received_until_closed();
  EXPECT_TRUE(finished) << "the tuner's XOFF stopped the station's output";
  EXPECT_EQ(received, "8070\rfm\rmute\r");
}

// A tuner that takes nothing (a full buffer, a line held off): each write gives up after
// its time, drops what it could not hand over, and the port takes the next command.
TEST(SerialDeviceOverPty, AWriteTheTunerDoesNotTakeIsDroppedAndThePortGoesOn) {
  Tuner tuner;  // reads nothing until the end
  platform::SerialDevice device;
  ASSERT_TRUE(device.open(tuner.path()));
  const std::string flood(256 * 1024, 'x');  // more than a pty holds

  std::atomic<bool> done{false};
  Result result;
  std::thread writer([&] {
    result = device.write(flood.data(), flood.size());
    done = true;
  });
  // Generous: the write's own limit is a few seconds.
  for (int waited = 0; !done && waited < 300; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool gave_up = done;
  std::string received;
  while (!done) received += tuner.received_until("");  // frees a write that never gives up
  writer.join();
  EXPECT_TRUE(gave_up) << "the write waited for ever";
  EXPECT_FALSE(result) << "a write that did not complete was reported as done";
  EXPECT_EQ(result.reason(), "timed out");

  // Though nobody has read anything, the next command goes out whole.
  EXPECT_TRUE(device.write("mute\r", 5));
  device.close();
  received += tuner.received_until_closed();
  EXPECT_LT(received.size(), flood.size()) << "the unsent rest was still sent";
  EXPECT_TRUE(received.ends_with("mute\r"));
  EXPECT_EQ(received.find_first_not_of('x'), received.size() - 5);
}

TEST(RadioPortOverPty, ATunerThatWentAwayIsLoggedOncePerCommand) {
  TempHome home(false);
  ASSERT_TRUE(eventlog::log_to_file(home.dir()));
  Tuner tuner;
  RadioPort radio;
  radio.open(tuner.path());
  ASSERT_TRUE(radio.is_open());
  tuner.hang_up();
  // The caller learns the reason as well, to tell the operator's alert receiver.
  EXPECT_EQ(radio.tune_fm(80.7).reason(), "Input/output error");
  EXPECT_TRUE(radio.is_open()) << "the port is kept for the next command";
  EXPECT_EQ(radio.mute_and_close().reason(), "Input/output error");
  EXPECT_FALSE(radio.is_open());
  eventlog::log_to_standard_error();

  std::ifstream file(home.dir() + "/velvaronix.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line.substr(line.find(' ') + 1));
  const std::string failed = "tuner port " + tuner.path() + " write failed: Input/output error";
  EXPECT_EQ(lines, (std::vector<std::string>{failed, failed}));
}

// Only a terminal is a control port: anything else named as one is left alone, as a port
// that cannot be opened.
TEST(RadioPortOverPty, ANonTerminalIsNotOpenedAsTheControlPort) {
  TempHome home;
  const std::string file = home.dir() + "/port";
  std::ofstream(file) << "precious bytes\n";
  const std::string fifo = home.dir() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {file, fifo, std::string("/dev/null"), home.dir()}) {
    RadioPort radio;
    radio.open(path);
    EXPECT_FALSE(radio.is_open()) << path;
    radio.tune_fm(80.1);
    radio.tune_am(594);
    radio.mute_and_close();
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious bytes\n");
}

// The error with which a user other than the station (and not root) fails to open path; 0
// when it opens. Run as root, a child process becomes nobody for the attempt.
int error_opening_as_another_user(const std::string& path) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(255);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One tuner, one station: while a port is open no other SerialDevice opens it, not even one
// in the same process or one run by root, and other users' opens fail as busy.
TEST(SerialDeviceOverPty, OneHolderAtATime) {
  Tuner tuner;
  TempHome home;
  const std::string link = home.dir() + "/by-id";  // ports are often reached by a link
  std::filesystem::create_symlink(tuner.path(), link);
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(tuner.path().c_str(), 0666), 0);
  }

  platform::SerialDevice first, second;
  ASSERT_TRUE(first.open(link));
  EXPECT_FALSE(second.open(tuner.path()));
  EXPECT_FALSE(second.open(link));
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(error_opening_as_another_user(tuner.path()), EBUSY);
  EXPECT_TRUE(first.write("594\r", 4));  // the refused opens did not disturb the holder

  first.close();
  EXPECT_EQ(error_opening_as_another_user(tuner.path()), 0) << "still held after close";
  EXPECT_TRUE(second.open(link));
  EXPECT_TRUE(second.write("am\r", 3));
  second.close();
  EXPECT_EQ(tuner.received_until_closed(), "594\ram\r");
}

TEST(RadioPortOverPty, DoesNotBecomeTheControllingTerminal) {
  Tuner tuner;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();  // a session without a terminal, as a service has
    RadioPort radio;
    radio.open(tuner.path());
    int terminal = open("/dev/tty", O_RDWR | O_NOCTTY);
    _exit(!radio.is_open() ? 2 : terminal >= 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the port became the controlling terminal";
}

TEST(StationOverPty, ApplyDeviceMutesTheOldPortAndOpensTheNew) {
  Tuner old_port, new_port;
  {
    test_station::ScriptedStation s;
    Station& station = s.station;
    station.radio.open(old_port.path());
    station.tune({Band::FM, 80.7});
    station.apply_device(1, new_port.path());
    EXPECT_TRUE(station.radio.is_open());
    EXPECT_EQ(station.snapshot()->band, Band::FM);  // not tuned again
    EXPECT_EQ(s.home.read("device"), "1\t" + new_port.path() + "\n");
    station.tune({Band::AM, 594});
    station.radio.mute_and_close();
  }
  EXPECT_EQ(old_port.received_until_closed(), "8070\rfm\rmute\r");
  EXPECT_EQ(new_port.received_until_closed(), "594\ram\rmute\r");
}

void make_file(const std::filesystem::path& path, const std::string& text = "") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(SerialPortList, PortsWithADeviceBehindThemInNaturalOrder) {
  TempHome home;
  const std::filesystem::path dev = home.dir() + "/dev";
  const std::filesystem::path sys = home.dir() + "/sys";
  for (const char* name : {"ttyS10", "ttyS2", "ttyS0", "ttyS1", "ttyUSB0", "ttyUSB3", "ttyACM1",
                           "ttyACM0", "ttySAC0", "ttyS", "tty0", "ttyUSB12"})
    make_file(dev / name);
  for (const char* name : {"ttyS0", "ttyS1", "ttyS2", "ttyS10", "ttyACM0", "ttyACM1", "ttySAC0",
                           "tty0", "ttyUSB12", "ttyUSB0"})
    std::filesystem::create_directories(sys / name / "device");
  make_file(sys / "ttyS0" / "type", "4\n");
  make_file(sys / "ttyS2" / "type", "0\n");  // a placeholder without a UART
  make_file(sys / "ttyS10" / "type", "4\n");
  std::filesystem::create_directories(sys / "ttyUSB3");  // no device behind it

  std::vector<std::string> ports;
  platform::posix::list_serial_ports_in(dev.string(), sys.string(), ports);
  std::vector<std::string> expected;
  for (const char* name : {"ttyS0", "ttyS1", "ttyS10", "ttyUSB0", "ttyUSB12", "ttyACM0", "ttyACM1"})
    expected.push_back(dev.string() + "/" + name);
  EXPECT_EQ(ports, expected);
}

// A station whose settings name no port uses the first serial port.
TEST(SerialPortList, DefaultControlPortIsTheFirstSerialPort) {
  test_driver::ScriptedWaveIn driver;
  EXPECT_EQ(Station(driver).snapshot()->tuner_port, "/dev/ttyS0");
}

}  // namespace
