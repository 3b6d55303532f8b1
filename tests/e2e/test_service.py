"""Service control of the built programs: the state line, the Linux service mode against a
notification socket of the test's own (no systemd needed), and the whole service lifecycle of
the Windows build against wine's real service manager."""
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import NATIVE, WINDOWS, programs, run_program
from test_radio_control import COM_PORT, Tuner, tuner_behind_com5

# Tuning restored at start; the shut-down then mutes the radio.
TUNING = "FM80.10"
TUNED = b"8010\rfm\r"


def normalise(output):
    # Console output under wine comes with CR LF line ends.
    return output.replace(b"\r\n", b"\n")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def web_port(home):
    return int((home / "settings" / "wwwport").read_text())


def make_home(root, program, control_port=""):
    """A station home of its own: bin/ with the program, and settings that keep the station
    off the shared port 8080 and off any real serial port. With a control port, the tuning
    is restored there at start."""
    home = root / "home"
    (home / "bin").mkdir(parents=True)
    (home / "settings").mkdir()
    (home / "www").mkdir()
    (home / "settings" / "wwwport").write_text(f"{free_port()}\n")
    (home / "settings" / "device").write_text(f"0\t{control_port}\n")
    if control_port:
        (home / "settings" / "tune").write_text(TUNING)
    target = home / "bin" / os.path.basename(program)
    shutil.copy2(program, target)
    return home, target


# --- the state line ------------------------------------------------------------------------

@pytest.mark.parametrize("program", programs())
def test_state_without_a_service_is_unknown(program):
    # No systemd here, and no velvaRoNix service in the wine prefix.
    result = run_program(program)
    assert result.returncode == 0
    assert normalise(result.stdout) == b"velvaronix service: unknown\n"
    assert result.stderr == b""


@pytest.mark.parametrize("variables", [
    {"NOTIFY_SOCKET": "/nonexistent/notify"},
    {"INVOCATION_ID": "0123456789abcdef0123456789abcdef"},
    {"NOTIFY_SOCKET": "", "INVOCATION_ID": "0123456789abcdef0123456789abcdef"},
], ids=["notify-socket-only", "invocation-id-only", "empty-notify-socket"])
def test_linux_needs_both_variables_to_be_the_service(variables):
    result = run_program([NATIVE], "version", env=variables)
    assert result.returncode == 0
    assert normalise(result.stdout).startswith(b"velvaRoNix ")


# --- Linux service mode --------------------------------------------------------------------

class NotifySocket:
    """The datagram socket that systemd would listen on for a Type=notify service."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def next(self, timeout=10):
        self.sock.settimeout(timeout)
        return self.sock.recv(4096).decode()

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_linux_service_reports_each_state_and_stops_cleanly(tmp_path, stop_signal):
    tuner = Tuner()
    home, program = make_home(tmp_path, os.path.realpath(NATIVE), tuner.path)
    notify = NotifySocket(tmp_path / "notify")
    env = dict(os.environ, NOTIFY_SOCKET=notify.path,
               INVOCATION_ID="0123456789abcdef0123456789abcdef")
    # No argument: the variables alone make it the service, as systemd starts it.
    process = subprocess.Popen([str(program)], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert notify.next() == "STATUS=start pending"
        assert notify.next() == "READY=1\nSTATUS=running"
        # Running, tuned before the running report: it keeps going until asked to stop.
        assert tuner.read_until(TUNED, timeout=0.5) == TUNED
        time.sleep(1.5)
        assert process.poll() is None
        # A client that connects to the panel's port and says nothing holds a connection
        # thread until its receive time-out, so the server's stop, the step before the
        # stopped report, takes seconds: the order of the mute and the report shows.
        silent = socket.create_connection(("127.0.0.1", web_port(home)))
        time.sleep(0.3)
        process.send_signal(stop_signal)
        assert notify.next() == "STOPPING=1\nSTATUS=stop pending"
        assert tuner.read_until(b"mute\r", timeout=5) == TUNED + b"mute\r"
        notify.sock.settimeout(0)
        with pytest.raises(BlockingIOError):
            notify.sock.recv(4096)  # not stopped yet: the radio was muted first
        assert notify.next(timeout=30) == "STATUS=stopped"
        silent.close()
        assert process.wait(timeout=5) == 0
        assert tuner.read_all_after_close() == TUNED + b"mute\r"
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        notify.close()
        tuner.close()


def test_linux_service_stops_once_for_repeated_signals(tmp_path):
    home, program = make_home(tmp_path, os.path.realpath(NATIVE))
    notify = NotifySocket(tmp_path / "notify")
    env = dict(os.environ, NOTIFY_SOCKET=notify.path, INVOCATION_ID="42")
    process = subprocess.Popen([str(program)], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert notify.next() == "STATUS=start pending"
        assert notify.next() == "READY=1\nSTATUS=running"
        process.send_signal(signal.SIGTERM)
        process.send_signal(signal.SIGTERM)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=5) == 0
        messages = []
        try:
            while True:
                messages.append(notify.next(timeout=0.5))
        except socket.timeout:
            pass
        # Each signal may announce the stop again, but the stop happens once and its final
        # report stays the last word.
        assert messages[-1] == "STATUS=stopped"
        assert set(messages[:-1]) == {"STOPPING=1\nSTATUS=stop pending"}
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        notify.close()


# --- Windows service lifecycle under wine --------------------------------------------------

def wineserver_pids(prefix):
    """Wine servers running for the prefix (found through their environment)."""
    wanted = b"WINEPREFIX=" + os.path.realpath(prefix).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm", "rb") as f:
                if not f.read().startswith(b"wineserver"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def station_pids(marker):
    """Processes whose command line names our copy of the program."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if marker in f.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


def boot_prefix(prefix, pulse_dir=None):
    """Keeps one wine session for a whole test: a server that started anew would boot the
    prefix again, and booting starts every automatic-start service. Boots the prefix when no
    server runs for it (with the line input's address, when given, for the service manager
    to hand on to the services). True when a server was running already."""
    if wineserver_pids(prefix):
        return True
    env = dict(os.environ)
    if pulse_dir:
        env["PULSE_SERVER"] = "unix:%s/native" % pulse_dir
    # Booted with no pipes of ours: the prefix's background processes outlive every command
    # and would otherwise hold the captured output open.
    for command in (["wineserver", "-p"], ["wineboot"]):
        subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
    return False


class WineService:
    """Runs the copied Windows program in the test's wine prefix."""

    def __init__(self, exe):
        self.exe = str(exe)

    def __call__(self, *args):
        result = run_program(["wine", self.exe], *args, timeout=60)
        return result.returncode, normalise(result.stdout).decode(), normalise(result.stderr).decode()

    def state(self):
        return self()[1]

    def wait_for_state(self, word, timeout=20):
        # While the service is start-pending, any run of the program goes to the dispatcher
        # and fails there (exit 1, nothing printed); keep asking until the word shows.
        deadline = time.monotonic() + timeout
        line = f"velvaronix service: {word}\n"
        seen = None
        while time.monotonic() < deadline:
            seen = self.state()
            if seen == line:
                return seen
            time.sleep(0.2)
        return seen


@pytest.mark.skipif(not WINDOWS, reason="the Windows build was not built")
def test_windows_service_lifecycle(tmp_path):
    with tuner_behind_com5() as tuner:
        windows_service_lifecycle(tmp_path, tuner, COM_PORT)


def windows_service_lifecycle(tmp_path, tuner, control_port):
    prefix = os.environ["WINEPREFIX"]
    home, exe = make_home(tmp_path, WINDOWS, control_port)
    service = WineService(exe)
    # The service process shows as Z:\...\home\bin\velvaronix.exe under wine.
    marker = ("Z:" + str(exe).replace("/", "\\")).encode()

    # One wine session for the whole sequence: a server that started anew would boot the
    # prefix again, and booting starts every automatic-start service.
    # (ctest's wine fixture keeps one running already; then there is nothing to start.)
    server_was_running = boot_prefix(prefix)
    try:
        # A service left behind by an earlier run: stop and remove it first.
        service("stop")
        service("uninstall")

        assert service() == (0, "velvaronix service: unknown\n", "")
        assert service("install") == (0, "", "")
        assert service("install") == (0, "", "error 0x00000431 in install_service()\n")
        assert service() == (0, "velvaronix service: stopped\n", "")

        assert service("start") == (0, "", "")
        # The station's run sequence has reported running, with the radio tuned.
        assert service.wait_for_state("running") == "velvaronix service: running\n"
        assert station_pids(marker), "no service process found"
        assert tuner.read_until(TUNED, timeout=10) == TUNED
        time.sleep(1.5)
        assert service.state() == "velvaronix service: running\n"

        assert service("stop") == (0, "", "")
        assert service.wait_for_state("stopped", timeout=10) == "velvaronix service: stopped\n"
        deadline = time.monotonic() + 10
        while station_pids(marker) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert not station_pids(marker), "the service process did not end"
        # The stop ran the shut-down: the radio was muted.
        assert tuner.read_all_after_close() == TUNED + b"mute\r"

        assert service("uninstall") == (0, "", "")
        assert service() == (0, "velvaronix service: unknown\n", "")
        code, out, err = service("uninstall")
        assert (code, out) == (0, "")
        assert err == "error 0x00000424 in uninstall_service()\n"
    finally:
        remove_service(service, marker, server_was_running)


def remove_service(service, marker, server_was_running):
    """Stops and removes the service, ends any process of it left behind, and the wine
    server when the test started it. Every step runs, whatever happened to the one before."""
    for words in (["stop"], ["uninstall"]):
        try:
            service(*words)
        except subprocess.TimeoutExpired:
            pass
    for pid in station_pids(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if not server_was_running:
        subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
