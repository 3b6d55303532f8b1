"""The station's settings and its tuner: a temporary station home with settings files, and a
pseudo-terminal as the tuner's control port. The test reads the master side and sees exactly
the bytes that the tuner would receive. The Windows build reaches the same pseudo-terminal as
\\\\.\\COM5 through a link in the wine prefix."""
import contextlib
import os
import select
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import NATIVE, WINDOWS, programs, run_program

COM_PORT = "\\\\.\\COM5"


class Tuner:
    """A pseudo-terminal: the station writes to the slave, the test reads the master."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.received = b""

    def read_until(self, expected, timeout):
        deadline = time.monotonic() + timeout
        while expected not in self.received and time.monotonic() < deadline:
            self._read_some(deadline - time.monotonic())
        return self.received

    def read_all_after_close(self, timeout=10):
        """Everything, once the station has let go of the slave: the master reads the rest and
        then reports the hang-up."""
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self._read_some(deadline - time.monotonic()):
                break
        return self.received

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], max(0.0, min(timeout, 0.5)))
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 4096)
        except OSError:
            return False
        if not chunk:
            return False
        self.received += chunk
        return True

    def close(self):
        if self.slave is not None:
            os.close(self.slave)
        os.close(self.master)


@contextlib.contextmanager
def tuner_behind_com5():
    """A tuner reachable as \\\\.\\COM5 by the Windows programs of this run's wine prefix."""
    tuner = Tuner()
    link = Path(os.environ["WINEPREFIX"]) / "dosdevices" / "com5"
    saved = os.readlink(link) if link.is_symlink() else None
    if link.is_symlink():
        link.unlink()
    link.symlink_to(tuner.path)
    try:
        yield tuner
    finally:
        link.unlink()
        if saved is not None:
            link.symlink_to(saved)
        tuner.close()


def station_home(tmp_path, program, settings):
    """A station home with the program in bin/ and, unless settings is None, a settings
    directory holding the given files. Returns the home and the command that runs it."""
    home = tmp_path / "home"
    (home / "bin").mkdir(parents=True)
    if program[0] == "wine":
        exe = home / "bin" / "velvaronix.exe"
        shutil.copyfile(program[1], exe)
        command = ["wine", str(exe)]
    else:
        # A copy, not a link: the home is found from the executable's resolved path.
        exe = home / "bin" / "velvaronix"
        shutil.copy2(program[0], exe)
        command = [str(exe)]
    if settings is not None:
        (home / "settings").mkdir()
        for name, text in settings.items():
            (home / "settings" / name).write_bytes(text.encode())
    return home, command


@contextlib.contextmanager
def running(command):
    process = subprocess.Popen(command + ["run"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=30)


@contextlib.contextmanager
def tuner_for(program):
    if program[0] == "wine":
        with tuner_behind_com5() as tuner:
            yield tuner, COM_PORT
    else:
        tuner = Tuner()
        try:
            yield tuner, tuner.path
        finally:
            tuner.close()


@pytest.mark.parametrize("program", programs())
def test_start_restores_the_settings_and_the_tuning(tmp_path, program):
    with tuner_for(program) as (tuner, port):
        home, command = station_home(tmp_path, program, {
            "device": f"0\t{port}\n",
            "tune": "FM80.70",
            "scserver": "127.0.0.1\t 8000 \t secret  \n",
            "presets": "FM\t90.00\tNinety\nFM\t80.70\tB3\n",
        })
        with running(command) as process:
            received = tuner.read_until(b"8070\rfm\r", timeout=60)
            assert process.poll() is None, process.stderr.read()
            assert received == b"8070\rfm\r"
            # The server settings were applied at start and written back in their normal
            # form, for the owner's eyes only. Wine turns the owner-only DACL into a mode
            # without any access for others (it gives the owner's rights to the group too).
            scserver = home / "settings" / "scserver"
            assert scserver.read_bytes() == b"127.0.0.1\t8000\tsecret"
            mode = stat.S_IMODE(scserver.stat().st_mode)
            if program[0] == "wine":
                assert mode & 0o007 == 0, oct(mode)
            else:
                assert mode == 0o600, oct(mode)
            assert not list((home / "settings").glob("*.tmp"))
            process.kill()
        # Ended from outside in the foreground: no mute, and nothing after the tuning.
        assert tuner.read_all_after_close() == b"8070\rfm\r"


@pytest.mark.parametrize("program", programs())
def test_tuning_is_restored_in_either_band(tmp_path, program):
    with tuner_for(program) as (tuner, port):
        _, command = station_home(tmp_path, program, {"device": f"3\t  {port}  \n",
                                                      "tune": "AM 594.9\n"})
        with running(command) as process:
            assert tuner.read_until(b"am\r", timeout=60) == b"594\ram\r"
            process.kill()


def open_paths(pid):
    paths = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        with contextlib.suppress(OSError):
            paths.add(os.readlink(fd))
    return paths


def can_open(path):
    try:
        os.close(os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not NATIVE, reason="needs the Linux build")
def test_without_settings_directory_the_defaults(tmp_path):
    home, command = station_home(tmp_path, [NATIVE], None)
    with running(command) as process:
        deadline = time.monotonic() + 10
        expect_port = can_open("/dev/ttyS0")
        while time.monotonic() < deadline:
            if not expect_port or "/dev/ttyS0" in open_paths(process.pid):
                break
            time.sleep(0.1)
        assert process.poll() is None
        if expect_port:
            # The radio was opened on the first serial port.
            assert "/dev/ttyS0" in open_paths(process.pid)
        time.sleep(0.5)
        process.kill()
    # Nothing is created where there is no settings directory.
    assert sorted(p.name for p in home.iterdir()) == ["bin"]


@pytest.mark.skipif(not WINDOWS, reason="needs the Windows build")
def test_windows_radio_port_on_a_com_port():
    tests_exe = Path(WINDOWS).parents[2] / "tests" / "velvaronix_tests.exe"
    with tuner_behind_com5() as tuner:
        result = run_program(["wine", str(tests_exe)],
                             "--gtest_filter=TunerPortOnWindows.*", "--gtest_brief=1",
                             timeout=120, env={"VELVARONIX_TEST_TUNER_PORT": COM_PORT})
        output = result.stdout.decode(errors="replace")
        assert result.returncode == 0, output
        assert "SKIPPED" not in output, output
        assert tuner.read_all_after_close() == b"594\ram\r8010\rfm\r9000\rfm\rmute\r"
