"""Faults under the station: its tuner's control port goes away, its settings directory is
read-only or full, its capture device vanishes. Each time the station keeps running, its web
server keeps answering, the stored settings stay byte for byte as they were (and no
temporary file is left beside them), and the log says what happened.

Without the control panel the station saves a setting only at start, where it writes
settings/scserver back in its normal form; the settings faults are therefore in place
before the start. The control port and the capture device go away while the station runs."""
import contextlib
import json
import os
import select
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from audio_peers import Icecast, PulseLineIn, free_port, running, stop_process, wait_for
from conftest import NATIVE, programs
from test_radio_control import station_home

ROOT = os.geteuid() == 0
TUNED = b"8010\rfm\r"


def make_home(root, program, control_port="", server_port=None):
    """A station home with every settings file in its normal form (as the station writes
    them), the program in bin/ and an empty www/."""
    home, command = station_home(root, program, {
        "device": f"0\t{control_port}\n",
        "wwwport": f"{free_port()}\n",
        "presets": "AM\t594\tHR-Info\nFM\t80.10\tRadio Tirol\nFM\t104.20\tRadio Bremen Vier\n",
        "tune": "FM80.10",
        "scserver": f"127.0.0.1\t{server_port or free_port()}\thackme",
    })
    (home / "www").mkdir()
    os.chmod(home / "settings" / "scserver", 0o600)
    return home, command


def snapshot(settings):
    """Every file of the settings directory: its bytes and its mode."""
    return {p.name: (p.read_bytes(), p.stat().st_mode) for p in sorted(settings.iterdir())}


def web_port(home):
    return int((home / "settings" / "wwwport").read_text())


def answers(port):
    """Whether the web server answers a request with a status line."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /velvaronix.css HTTP/1.1\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 ")
    except OSError:
        return False


class Station:
    """The station started with `run`, or as systemd starts a service (service=True), its log
    going to a file."""

    def __init__(self, tmp_path, command, env=None, service=False):
        self.log_path = tmp_path / "station.log"
        self.notify = None
        full_env = dict(os.environ, **(env or {}))
        args = list(command) + ([] if service else ["run"])
        if service:
            self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.notify.bind(str(tmp_path / "notify"))
            self.notify.settimeout(15)
            full_env.update(NOTIFY_SOCKET=str(tmp_path / "notify"), INVOCATION_ID="7" * 32)
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(args, env=full_env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)

    def log(self):
        return self.log_path.read_bytes().decode(errors="replace")

    def logged(self, text, timeout=15):
        return wait_for(lambda: text in self.log(), timeout)

    def next_report(self):
        return self.notify.recv(4096).decode()

    def close(self):
        stop_process(self.process)
        if self.notify:
            self.notify.close()


@contextlib.contextmanager
def started(*args, **kwargs):
    station = Station(*args, **kwargs)
    try:
        yield station
    finally:
        station.close()
    output = station.log()
    assert "AddressSanitizer" not in output and "runtime error" not in output, output
    assert "hackme" not in output


def check_running(station, port):
    """Running, answering, and still so a moment later."""
    assert wait_for(lambda: answers(port), 60), station.log()
    time.sleep(1)
    assert station.process.poll() is None, station.log()
    assert answers(port), "the web server stopped answering"


@pytest.mark.skipif(not NATIVE, reason="needs the Linux build")
def test_the_control_port_disappears(tmp_path):
    # The station holds the slave of a pty; the test closes the master, as the tuner's USB
    # adapter goes when it is unplugged. The stop's mute then finds the port gone.
    master, slave = os.openpty()
    path = os.ttyname(slave)
    try:
        home, command = make_home(tmp_path, [os.path.realpath(NATIVE)], control_port=path)
        before = snapshot(home / "settings")
        with started(tmp_path, command, service=True) as station:
            assert station.next_report() == "STATUS=start pending"
            assert station.next_report() == "READY=1\nSTATUS=running"
            received = b""
            deadline = time.monotonic() + 5
            while TUNED not in received and time.monotonic() < deadline:
                if select.select([master], [], [], 0.5)[0]:
                    received += os.read(master, 64)
            assert received == TUNED
            os.close(master)
            master = None
            check_running(station, web_port(home))

            station.process.send_signal(signal.SIGTERM)
            assert station.next_report() == "STOPPING=1\nSTATUS=stop pending"
            assert station.next_report() == "STATUS=stopped"
            assert station.process.wait(timeout=10) == 0
            output = station.log()
        assert f"tuner port {path} write failed: Input/output error" in output, output
        assert output.rstrip().endswith("stopped"), output
        assert snapshot(home / "settings") == before
    finally:
        for fd in (master, slave):
            if fd is not None:
                os.close(fd)


@contextlib.contextmanager
def read_only(directory):
    """The directory read-only: a read-only bind mount of itself for root (whom permissions
    do not stop), its permissions for anybody else."""
    if ROOT:
        subprocess.run(["mount", "--bind", str(directory), str(directory)], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", str(directory)], check=True)
            yield "Read-only file system"
        finally:
            subprocess.run(["umount", str(directory)], check=True)
    else:
        os.chmod(directory, 0o555)
        try:
            yield "Permission denied"
        finally:
            os.chmod(directory, 0o755)


@pytest.mark.parametrize("program", programs())
def test_a_read_only_settings_directory(tmp_path, program):
    home, command = make_home(tmp_path, program)
    settings = home / "settings"
    before = snapshot(settings)
    with read_only(settings) as reason:
        with pytest.raises(OSError):
            (settings / "probe").write_text("")  # the directory really is read-only
        with started(tmp_path, command) as station:
            check_running(station, web_port(home))
            # The Windows build says it in the system's words.
            expected = "settings file scserver not written: " + (
                "Access denied." if program[0] == "wine" else reason)
            assert station.logged(expected), station.log()
            assert station.process.poll() is None
        assert snapshot(settings) == before


@contextlib.contextmanager
def full_file_system(directory, size="64k"):
    """A small tmpfs mounted on the directory, holding the directory's files, and filled up."""
    saved = {p.name: (p.read_bytes(), p.stat().st_mode) for p in directory.iterdir()}
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(directory)],
                   check=True)
    try:
        for name, (data, mode) in saved.items():
            (directory / name).write_bytes(data)
            os.chmod(directory / name, mode)
        fd = os.open(directory / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            with contextlib.suppress(OSError):
                while True:
                    os.write(fd, b"\0" * 512)
        finally:
            os.close(fd)
        yield
    finally:
        subprocess.run(["umount", str(directory)], check=True)


@pytest.mark.skipif(not ROOT, reason="mounting a small tmpfs needs root")
@pytest.mark.parametrize("program", programs())
def test_the_disk_fills_during_a_save(tmp_path, program):
    home, command = make_home(tmp_path, program)
    settings = home / "settings"
    with full_file_system(settings):
        before = snapshot(settings)
        assert os.statvfs(settings).f_bavail == 0  # no room left
        with started(tmp_path, command) as station:
            check_running(station, web_port(home))
            expected = "settings file scserver not written: " + (
                "Disk full." if program[0] == "wine" else "No space left on device")
            assert station.logged(expected), station.log()
            assert station.process.poll() is None
        # The old file stays whole and the temporary one is gone.
        assert snapshot(settings) == before


def station_bytes_sent(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/velvaronix/status.json" % port, timeout=10) as answer:
        return json.loads(answer.read().decode())["stream"]["bytes_sent"]


@pytest.mark.skipif(not NATIVE, reason="needs the Linux build")
def test_the_capture_device_vanishes(tmp_path):
    # The line input's PulseAudio server stops under a station that streams from it.
    with running(Icecast()) as server, running(PulseLineIn()) as line_in:
        home, command = make_home(tmp_path, [os.path.realpath(NATIVE)], server_port=server.port)
        before = snapshot(home / "settings")
        with started(tmp_path, command, env=line_in.env()) as station:
            assert wait_for(lambda: (server.source_status() or {}).get("title"), 40), station.log()
            assert station.logged("capture device 0 (Default capture device) opened")
            line_in.stop()
            assert station.logged("capture device failed: "), station.log()
            check_running(station, web_port(home))
            time.sleep(2)
            assert station.process.poll() is None
            assert station.log().count("capture device failed") == 1, station.log()
            # The sound server comes back: so does capture, by itself, and the stream goes on
            # (the driver reads again, or the stream, which found the capture stalled after
            # 3 s, opens the device anew).
            sent = station_bytes_sent(web_port(home))
            line_in.start()
            assert wait_for(lambda: "capture device works again" in station.log() or
                            "capture flowing again after " in station.log(), 20), station.log()
            assert wait_for(line_in.source_outputs, 10), "the station records nothing again"
            assert wait_for(lambda: station_bytes_sent(web_port(home)) > sent + 16000, 20)
            assert server.source_status(), "the source left the server"
        assert snapshot(home / "settings") == before
