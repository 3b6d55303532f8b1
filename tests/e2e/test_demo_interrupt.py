"""The demo (tools/demo.py) stops everything it started when it is interrupted: once, and
with more interrupts arriving while it stops (Ctrl-C pressed again and again, or `timeout -s
INT` on top of a Ctrl-C). Afterwards none of its icecast2, PulseAudio or station processes
runs and their ports are free."""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import NATIVE

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

pytestmark = pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                # The parent's pid follows the command name in brackets and the state.
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return None


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


class Demo:
    """The demo run from a copy of tools/ of its own (with the peers it takes from
    tests/e2e/), so that its station home (build/demo beside tools/) lies in the test's
    directory, with the built program."""

    def __init__(self, root):
        os.makedirs(root / "tools")
        os.makedirs(root / "tests" / "e2e")
        shutil.copy2(os.path.join(TOP, "tools", "demo.py"), root / "tools" / "demo.py")
        shutil.copy2(os.path.join(TOP, "tests", "e2e", "audio_peers.py"), root / "tests" / "e2e" / "audio_peers.py")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(root / "tools" / "demo.py"), os.path.realpath(NATIVE)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        self.output = b""

    def read_until(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.output and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    break
                self.output += chunk
        return text in self.output

    def rest(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    break
                self.output += chunk
        return self.output.decode(errors="replace")


@pytest.mark.parametrize("interrupts", [
    [signal.SIGINT],
    # More interrupts while it stops: every 50 ms for 1.5 s, over the station's shut-down and
    # on into the others'.
    [signal.SIGINT] + [signal.SIGINT, signal.SIGTERM] * 15,
], ids=["one-interrupt", "interrupts-while-stopping"])
def test_an_interrupt_stops_everything_the_demo_started(tmp_path, interrupts):
    demo = Demo(tmp_path)
    started = {}
    try:
        assert demo.read_until(b"press Ctrl-C to stop everything", 60), demo.rest(0)
        text = demo.output.decode()
        ports = [int(p) for p in re.search(r"icecast2 listening on 127\.0\.0\.1:(\d+) \(source on (\d+)\)",
                                           text).groups()]
        ports.append(int(re.search(r"panel: +http://127\.0\.0\.1:(\d+)/velvaronix", text).group(1)))
        started = {pid: command_line(pid) for pid in children(demo.process.pid)}
        assert len(started) == 3, text  # icecast2, PulseAudio, the station
        assert not any(port_is_free(p) for p in ports)
        # The demo's panel has no password: it listens on 127.0.0.1 alone, so another address
        # of the machine (here loopback's 127.0.0.2) gets no answer.
        with socket.socket() as probe:
            probe.settimeout(2)
            assert probe.connect_ex(("127.0.0.2", ports[2])) != 0

        for number in interrupts:
            demo.process.send_signal(number)
            time.sleep(0.05)
        assert demo.process.wait(timeout=40) == 0, demo.rest(1)
        output = demo.rest(1)
        assert "Traceback" not in output, output
        for name in ("station", "pulseaudio", "icecast2"):
            assert "demo: %s stopped" % name in output, output
        assert "demo: everything stopped" in output
        assert not [pid for pid in started if alive(pid)]
        assert all(port_is_free(p) for p in ports), ports
    finally:
        if demo.process.poll() is None:
            demo.process.kill()
            demo.process.wait()
        # Only what is still the process the demo started (its number is not reused).
        for pid, command in started.items():
            if alive(pid) and command_line(pid) == command:
                os.kill(pid, signal.SIGKILL)
