"""What the tuner's control port does with a tuner that misbehaves, and with things that are
not a tuner: the station starts, works and stops all the same. The Linux build runs in
service mode against a notification socket of the test's own, so that its start and its
stop are seen; the Windows build's port is tested under wine on a COM port."""
import os
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import NATIVE, WINDOWS, run_program
from test_radio_control import COM_PORT, Tuner, open_paths, tuner_behind_com5
from test_service import TUNED, NotifySocket, make_home

XOFF = b"\x13"


def hold_output(tuner):
    """The tuner sends XOFF and the test waits until its line (still as a terminal has it,
    with XON/XOFF on) has stopped output."""
    os.write(tuner.master, XOFF)
    watch = select.poll()
    watch.register(tuner.slave, select.POLLOUT)
    for _ in range(50):
        if not any(events & select.POLLOUT for _, events in watch.poll(0)):
            return
        time.sleep(0.1)
    pytest.fail("the XOFF did not stop the line's output")


def wait_until_received(tuner):
    """Waits until the line has taken in what the tuner sent (a raw line: any byte)."""
    ready, _, _ = select.select([tuner.slave], [], [], 5)
    assert ready, "the tuner's bytes did not arrive"


class LinuxService:
    """The Linux build started as systemd starts a service: no argument, and the two
    variables."""

    def __init__(self, tmp_path, control_port, name="station"):
        root = tmp_path / name
        root.mkdir()
        self.home, program = make_home(root, os.path.realpath(NATIVE), control_port)
        self.notify = NotifySocket(root / "notify")
        env = dict(os.environ, NOTIFY_SOCKET=self.notify.path,
                   INVOCATION_ID="0123456789abcdef0123456789abcdef")
        self.process = subprocess.Popen([str(program)], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_until_running(self):
        assert self.notify.next() == "STATUS=start pending"
        assert self.notify.next() == "READY=1\nSTATUS=running", "the start did not finish"

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        assert self.notify.next() == "STOPPING=1\nSTATUS=stop pending"
        assert self.notify.next() == "STATUS=stopped", "the stop did not finish"
        assert self.process.wait(timeout=5) == 0

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.notify.close()


@pytest.mark.skipif(not NATIVE, reason="needs the Linux build")
def test_linux_service_starts_and_stops_with_a_tuner_that_sends_xoff(tmp_path):
    tuner = Tuner()
    service = None
    try:
        # Before the station opens the port...
        hold_output(tuner)
        service = LinuxService(tmp_path, tuner.path)
        service.wait_until_running()
        assert tuner.read_until(TUNED, timeout=5) == TUNED
        # ...and while it has it open.
        os.write(tuner.master, XOFF + b"tuner says hello\r")
        wait_until_received(tuner)
        service.stop()
        # The mute went out, and nothing of the tuner's came back.
        assert tuner.read_all_after_close() == TUNED + b"mute\r"
    finally:
        if service:
            service.close()
        tuner.close()


@pytest.mark.skipif(not NATIVE, reason="needs the Linux build")
@pytest.mark.parametrize("port", ["file", "empty"])
def test_linux_service_leaves_alone_a_control_port_that_is_not_a_tuner(tmp_path, port):
    # A file named as the port, perhaps one the service (root) may write; or no port at all,
    # which does not fall back to the first serial port.
    precious = tmp_path / "precious"
    precious.write_bytes(b"keep these bytes\n")
    service = LinuxService(tmp_path, str(precious) if port == "file" else "")
    try:
        service.wait_until_running()
        held = open_paths(service.process.pid)
        assert str(precious) not in held
        assert not any(p.startswith("/dev/tty") or p.startswith("/dev/pts") for p in held)
        service.stop()
        assert precious.read_bytes() == b"keep these bytes\n"
    finally:
        service.close()


@pytest.mark.skipif(not NATIVE, reason="needs the Linux build")
def test_two_linux_stations_do_not_share_a_tuner(tmp_path):
    tuner = Tuner()
    first = second = None
    try:
        first = LinuxService(tmp_path, tuner.path, "first")
        first.wait_until_running()
        assert tuner.read_until(TUNED, timeout=5) == TUNED
        # The second finds the tuner busy: its radio stays closed, the rest of it runs.
        second = LinuxService(tmp_path, tuner.path, "second")
        second.wait_until_running()
        second.stop()
        first.stop()
        assert tuner.read_all_after_close() == TUNED + b"mute\r"
    finally:
        for service in (first, second):
            if service:
                service.close()
        tuner.close()


@pytest.mark.skipif(not WINDOWS, reason="needs the Windows build")
def test_windows_port_with_a_tuner_that_sends_xoff_and_takes_nothing():
    tests_exe = Path(WINDOWS).parents[2] / "tests" / "velvaronix_tests.exe"
    with tuner_behind_com5() as tuner:
        hold_output(tuner)
        # The tuner reads nothing until the program has ended.
        result = run_program(["wine", str(tests_exe)],
                             "--gtest_filter=StalledTunerOnWindows.*", "--gtest_brief=1",
                             timeout=120, env={"VELVARONIX_TEST_STALLED_TUNER_PORT": COM_PORT})
        output = result.stdout.decode(errors="replace")
        assert result.returncode == 0, output
        assert "SKIPPED" not in output, output
        received = tuner.read_all_after_close()
        assert received.startswith(b"8010\r")
        assert received.endswith(b"mute\r")
        # Only part of the flood got through: the rest was dropped.
        flood = received[len(b"8010\r"):-len(b"mute\r")]
        assert flood == b"x" * len(flood)
        assert len(flood) < 256 * 1024
