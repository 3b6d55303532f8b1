"""Service control of the built programs: the state line, the Linux service mode against a
notification socket of the test's own (no systemd needed), and the whole service lifecycle of
the Windows build against wine's real service manager."""
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from audio_peers import free_port

from conftest import NATIVE, WINDOWS, programs, run_program
from test_radio_control import COM_PORT, Tuner, tuner_behind_com5

# Tuning restored at start; the shut-down then mutes the radio.
TUNING = "FM80.10"
TUNED = b"8010\rfm\r"


def normalise(output):
    # Console output under wine comes with CR LF line ends.
    return output.replace(b"\r\n", b"\n")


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

def shell_word(path):
    """The path as the Linux program quotes it for a shell."""
    return "'" + path.replace("'", "'\\''") + "'"


@pytest.mark.parametrize("program", programs())
def test_state_without_a_service_is_unknown_and_says_why(program, tmp_path):
    # No velvaRoNix service in the wine prefix, and none in systemd (where it runs). The copy
    # lies in a home whose path the prompt would split: the commands given quote it.
    _, exe = make_home(tmp_path / "the station's home", program[-1])
    result = run_program(program[:-1] + [str(exe)])
    assert result.returncode == 0
    assert normalise(result.stdout) == b"velvaronix service: unknown\n"
    explanation = normalise(result.stderr).decode()
    if program[0] == "wine":
        command = '"Z:%s"' % str(exe).replace("/", "\\")
        assert explanation == (
            "unknown: no velvaRoNix service is installed. To install and start one (run as "
            "administrator): %s install, then %s start; to run the station in the foreground: "
            "%s run\n" % (command, command, command))
    elif not os.path.isdir("/run/systemd/system"):
        # The copy's settings are not the service account's: its own foreground run.
        assert explanation == (
            "unknown: systemd is not running here (no /run/systemd/system), so there is no "
            "service to ask. To run the station in the foreground: %s run\n" % shell_word(str(exe)))
    else:
        assert explanation.startswith("unknown: no velvaRoNix service is installed."), explanation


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


# --- Linux service commands against a stand-in systemctl ------------------------------------

UNIT_PATH = "/etc/systemd/system/velvaRoNix.service"


class FakeSystemctl:
    """A systemctl on PATH that logs each call, answers "show" with the given active state
    and fails the other verbs with systemd's own kind of message when told to. It lives in a
    directory any account can reach, for the non-root runs."""

    def __init__(self, active_state="inactive", fail_with=None):
        self.dir = tempfile.mkdtemp(prefix="velvaronix-systemctl-")
        os.chmod(self.dir, 0o755)
        self.calls = os.path.join(self.dir, "calls")
        with open(self.calls, "w"):
            pass
        os.chmod(self.calls, 0o666)
        failing = ""
        if fail_with:
            failing = 'echo "%s" >&2\nexit 1\n' % fail_with
        script = ("#!/bin/sh\n"
                  'echo "$*" >> %s\n'
                  'if [ "$1" = show ]; then\n'
                  '  printf "LoadState=loaded\\nActiveState=%s\\n"\n'
                  "  exit 0\n"
                  "fi\n%s"
                  "exit 0\n") % (self.calls, active_state, failing)
        path = os.path.join(self.dir, "systemctl")
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)

    def env(self):
        return {"PATH": self.dir + ":" + os.environ["PATH"]}

    def run(self, command, *args):
        """The program run against the stand-in, with systemd running as far as it can tell."""
        return run_program(under_systemd(command), *args, env=self.env())

    def called(self):
        with open(self.calls) as f:
            return f.read().splitlines()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def under_systemd(command):
    """command as it runs where systemd is the service manager: the program asks systemctl
    only while /run/systemd/system exists, so without systemd the command runs in a mount
    namespace of its own whose /run/systemd holds that directory."""
    if os.path.isdir("/run/systemd/system"):
        return list(command)
    if os.geteuid() != 0 or not os.path.isdir("/run/systemd"):
        pytest.skip("systemd does not run here, and a mount namespace that says it does needs root")
    return ["unshare", "--mount", "--", "sh", "-c",
            'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec "$@"',
            "sh"] + list(command)


@contextlib.contextmanager
def stand_in_systemctl(**kwargs):
    fake = FakeSystemctl(**kwargs)
    try:
        yield fake
    finally:
        fake.close()


def reachable_program():
    """A copy of the Linux build in a home that any account can reach."""
    home = tempfile.mkdtemp(prefix="velvaronix-commands-")
    os.chmod(home, 0o755)
    os.makedirs(os.path.join(home, "bin"))
    exe = os.path.join(home, "bin", "velvaronix")
    shutil.copy2(os.path.realpath(NATIVE), exe)
    return home, exe


AS_NOBODY = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "--"]


def as_nobody(exe, *args, env=None):
    return run_program(AS_NOBODY + [exe], *args, env=env)


linux_root = pytest.mark.skipif(not NATIVE or os.geteuid() != 0,
                                reason="needs the Linux build and root to run as another account")


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
@pytest.mark.parametrize("word, message", [
    ("start", "could not be started: systemctl start: Failed to start velvaRoNix.service: Unit velvaRoNix.service is masked."),
    ("stop", "could not be stopped: systemctl stop: Failed to start velvaRoNix.service: Unit velvaRoNix.service is masked."),
])
def test_a_failing_systemctl_gives_its_message_and_exit_1(word, message):
    with stand_in_systemctl(fail_with="Failed to start velvaRoNix.service: Unit velvaRoNix.service is masked.") as fake:
        result = fake.run([NATIVE], word)
        assert result.returncode == 1
        advice = "; run as root" if os.geteuid() != 0 else ""
        assert result.stderr.decode() == "velvaRoNix %s%s\n" % (message, advice)
        assert result.stdout == b""
        assert fake.called() == ["%s --no-block velvaRoNix.service" % word]


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
def test_systemds_failed_state_shows_and_fails_a_start():
    with stand_in_systemctl(active_state="failed") as fake:
        result = fake.run([NATIVE])
        assert (result.returncode, result.stdout) == (0, b"velvaronix service: failed\n")
        result = fake.run([NATIVE], "start")
        assert result.returncode == 1
        assert result.stderr == b"velvaRoNix did not start: its state is failed (see its log)\n"
        # A stop of a failed unit has nothing left to wait for.
        assert fake.run([NATIVE], "stop").returncode == 0


@linux_root
def test_uninstall_of_a_missing_service_fails_and_asks_systemd_nothing():
    if os.path.lexists(UNIT_PATH):
        pytest.skip("a velvaRoNix unit is installed on this machine")
    with stand_in_systemctl() as fake:
        result = run_program([NATIVE], "uninstall", env=fake.env())
        assert result.returncode == 1
        assert result.stderr.decode() == (
            "error 0x00000002 in uninstall_service()\n"
            "velvaRoNix could not be uninstalled: the service is not installed (no %s)\n" % UNIT_PATH)
        assert fake.called() == []


@linux_root
def test_commands_without_root_fail_with_the_reason_and_change_nothing():
    if os.path.lexists(UNIT_PATH):
        pytest.skip("a velvaRoNix unit is installed on this machine")
    home, exe = reachable_program()
    try:
        with stand_in_systemctl(fail_with="Failed to start velvaRoNix.service: Access denied") as fake:
            result = as_nobody(exe, "install", env=fake.env())
            assert result.returncode == 1
            assert result.stderr.decode() == (
                "error 0x0000000d in install_service()\n"
                "velvaRoNix could not be installed: %s: Permission denied; run as root\n" % UNIT_PATH)
            assert not os.path.lexists(UNIT_PATH)
            assert not os.path.exists(os.path.join(home, "log"))

            # An installed unit stays installed and enabled: systemd is not asked to disable it.
            with open(UNIT_PATH, "x") as f:
                f.write("[Unit]\nDescription=stand-in\n")
            try:
                result = as_nobody(exe, "uninstall", env=fake.env())
                assert result.returncode == 1
                assert result.stderr.decode() == (
                    "error 0x0000000d in uninstall_service()\n"
                    "velvaRoNix could not be uninstalled: /etc/systemd/system: Permission denied;"
                    " run as root\n")
                assert os.path.exists(UNIT_PATH)
            finally:
                os.remove(UNIT_PATH)

            result = fake.run(AS_NOBODY + [exe], "start")
            assert result.returncode == 1
            assert result.stderr.decode() == (
                "velvaRoNix could not be started: systemctl start: Failed to start"
                " velvaRoNix.service: Access denied; run as root\n")
            assert fake.called() == ["start --no-block velvaRoNix.service"]
    finally:
        shutil.rmtree(home, ignore_errors=True)


SECRET = "hunter2 is root's own\n"
REFUSED_LINK = ("settings file wwwport not read: it is a symbolic link, and no link in settings is"
                " followed when running as root\n")
REFUSED_OWNER = ("settings file wwwport not read: it belongs to account 4321, neither root nor its"
                 " directory's owner, and is not read when running as root\n")


@linux_root
@pytest.mark.parametrize("planted, says", [
    ("link", REFUSED_LINK),
    ("third-account", REFUSED_OWNER),
    ("account-file", ""),
])
def test_install_as_root_reads_no_settings_file_planted_by_another_account(tmp_path, planted, says):
    """settings/ belongs to the service account (nobody here), which can put anything there:
    a link at settings/wwwport to a file only root may read, or a file of a third account.
    install, run as root, reads nothing of either, prints nothing of it, and says why; the
    account's own file is read as ever. install runs in a mount namespace of its own whose
    /etc/systemd/system is the test's directory with a unit in it already, so it reads the
    port and then stops at that unit, changing nothing on this machine."""
    home, exe = reachable_program()
    try:
        settings = os.path.join(home, "settings")
        os.makedirs(settings)
        os.chown(settings, 65534, 65534)
        secret = tmp_path / "secret"
        secret.write_text(SECRET)
        os.chmod(secret, 0o600)
        port_file = os.path.join(settings, "wwwport")
        if planted == "link":
            os.symlink(secret, port_file)
            os.lchown(port_file, 65534, 65534)
        else:
            with open(port_file, "w") as f:
                f.write(SECRET if planted == "third-account" else "x8123\n")
            owner = 4321 if planted == "third-account" else 65534
            os.chown(port_file, owner, owner)
        units = tmp_path / "units"
        units.mkdir()
        (units / "velvaRoNix.service").write_text("[Unit]\nDescription=stand-in\n")
        with stand_in_systemctl() as fake:
            result = run_program(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                 'mount --bind "$1" /etc/systemd/system && exec "$2" install', "sh",
                 str(units), exe], env=fake.env())
            assert fake.called() == []
        err = result.stderr.decode()
        out = result.stdout.decode()
        assert "hunter2" not in out + err
        # The account's own file is read: its text is no port, and the log says so.
        read = "settings file wwwport: \"x8123\" is no port from 1 to 65535; 8080 is used\n"
        assert (result.returncode, out) == (1, "")
        assert err.endswith(
            "error 0x00000011 in install_service()\n"
            "velvaRoNix could not be installed: the service is already installed (%s exists)\n"
            % UNIT_PATH)
        lines = err.splitlines(keepends=True)
        assert lines[0].endswith(says or read), err
        assert len(lines) == 3, err
        # Nothing in settings/ was changed, the link included.
        assert sorted(os.listdir(settings)) == ["wwwport"]
        assert os.path.islink(port_file) == (planted == "link")
        assert secret.read_text() == SECRET
        assert (units / "velvaRoNix.service").read_text() == "[Unit]\nDescription=stand-in\n"
    finally:
        shutil.rmtree(home, ignore_errors=True)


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

        code, out, err = service()
        assert (code, out) == (0, "velvaronix service: unknown\n")
        assert err.startswith("unknown: no velvaRoNix service is installed."), err
        assert service("install") == (0, "", "")
        # A second install fails with the service manager's code and its words for it.
        code, out, err = service("install")
        assert (code, out) == (1, "")
        assert_reason(err, "error 0x00000431 in install_service()", "could not be installed")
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
        code, out, err = service()
        assert (code, out) == (0, "velvaronix service: unknown\n")
        assert err.startswith("unknown: no velvaRoNix service is installed."), err
        code, out, err = service("uninstall")
        assert (code, out) == (1, "")
        assert_reason(err, "error 0x00000424 in uninstall_service()", "could not be uninstalled")
    finally:
        remove_service(service, marker, server_was_running)


def assert_reason(err, error_line, what):
    """The described error line, then one line with the system's words for the error."""
    lines = err.splitlines()
    assert len(lines) == 2 and lines[0] == error_line, err
    prefix = "velvaRoNix %s: " % what
    assert lines[1].startswith(prefix), err
    reason = lines[1][len(prefix):]
    assert any(c.isalpha() for c in reason) and not reason.startswith("error "), err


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
