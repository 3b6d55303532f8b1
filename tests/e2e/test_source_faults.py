"""What a SHOUTcast server cannot do to the station: stop reading in the middle of the
stream, take the login and never answer it, or drop every connection attempt on its song
port. Each time the station starts, tunes the radio, keeps streaming or retrying, says so in
its log, and stops within seconds, as systemd starts and stops it."""
import os
import signal
import socket
import subprocess
import time

import pytest

from audio_peers import PulseLineIn, free_port, running, wait_for
from conftest import NATIVE, WINDOWS
from source_peers import DroppingPort, StallingSource
from test_radio_control import COM_PORT, Tuner, tuner_behind_com5
from test_service import WineService, boot_prefix, make_home, remove_service, station_pids

TUNED = b"8010\rfm\r"
PASSWORD = "s3cret-source"


class ServiceStation:
    """The Linux build started as systemd starts a Type=notify service, in a home of its own
    whose settings point at the given server and tuner; its log goes to a file."""

    def __init__(self, root, server_port, tuner, env=None):
        home = root / "home"
        for d in ("bin", "settings", "www"):
            (home / d).mkdir(parents=True)
        settings = home / "settings"
        (settings / "scserver").write_text(f"127.0.0.1\t{server_port}\t{PASSWORD}")
        (settings / "device").write_text(f"0\t{tuner.path}\n")
        (settings / "tune").write_text("FM80.10")
        (settings / "wwwport").write_text(f"{free_port()}\n")
        program = home / "bin" / "velvaronix"
        program.write_bytes(open(os.path.realpath(NATIVE), "rb").read())
        program.chmod(0o755)
        self.notify_path = str(root / "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.log_path = root / "station.log"
        full_env = dict(os.environ, NOTIFY_SOCKET=self.notify_path, INVOCATION_ID="7" * 32, **(env or {}))
        full_env.pop("JOURNAL_STREAM", None)
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([str(program)], env=full_env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)

    def next_report(self, timeout=15):
        self.notify.settimeout(timeout)
        return self.notify.recv(4096).decode()

    def log(self):
        return self.log_path.read_text(errors="replace")

    def logged(self, text, timeout=20):
        return wait_for(lambda: text in self.log(), timeout)

    def stop(self, timeout=10):
        """SIGTERM, as systemctl stop sends it; returns the seconds until the process ended."""
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        assert self.next_report() == "STOPPING=1\nSTATUS=stop pending"
        assert self.next_report(timeout) == "STATUS=stopped"
        assert self.process.wait(timeout=timeout) == 0
        return time.monotonic() - started

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.notify.close()


@pytest.fixture
def tuner():
    t = Tuner()
    yield t
    t.close()


def started(station):
    assert station.next_report() == "STATUS=start pending"
    assert station.next_report() == "READY=1\nSTATUS=running"


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
def test_a_server_that_stops_reading_cannot_hold_the_stream_or_the_stop(tmp_path, tuner):
    with running(PulseLineIn()) as line_in:
        peer = StallingSource()
        station = ServiceStation(tmp_path, peer.port, tuner, line_in.env())
        try:
            started(station)
            assert tuner.read_until(TUNED, timeout=5) == TUNED
            assert peer.wait_until_stalled(0), "the station's sends never filled the connection"
            # The blocked send runs out of time: the connection is given up and the station
            # logs in again on its own, and stalls there again.
            assert station.logged("lost: send timed out"), station.log()
            assert wait_for(lambda: len(peer.connections) >= 2, 10), station.log()
            assert peer.wait_until_stalled(1)
            took = station.stop()
            assert took < 8, "the stop took %.1f s" % took
            assert tuner.read_all_after_close() == TUNED + b"mute\r"
            log = station.log()
            address = "127.0.0.1:%d" % peer.port
            assert f"login to {address} (source port {peer.port + 1}) succeeded" in log
            assert f"connection to {address} lost: send timed out" in log
            assert "next retry in 1 s" in log
            assert PASSWORD not in log
            assert peer.logins[0] == (PASSWORD + "\n").encode()
        finally:
            station.close()
            peer.close()


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
def test_a_server_that_never_answers_the_login_cannot_hold_the_start(tmp_path, tuner):
    peer = StallingSource(answer=None)
    station = ServiceStation(tmp_path, peer.port, tuner)
    try:
        started(station)
        assert tuner.read_until(TUNED, timeout=5) == TUNED
        address = "127.0.0.1:%d (source port %d)" % (peer.port, peer.port + 1)
        assert station.logged(f"login to {address} failed: no answer"), station.log()
        assert station.logged("next retry in 1 s")
        # And again, after the pause.
        assert wait_for(lambda: len(peer.connections) >= 2, 15), station.log()
        assert station.stop() < 5
        assert tuner.read_all_after_close() == TUNED + b"mute\r"
        assert PASSWORD not in station.log()
    finally:
        station.close()
        peer.close()


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
def test_a_song_port_that_drops_connection_attempts_cannot_hold_the_login(tmp_path, tuner):
    peer = StallingSource(song=False)
    dropping = DroppingPort(peer.port)
    if not dropping.drops():
        dropping.close()
        peer.close()
        pytest.skip("this system accepts connections beyond the listen queue")
    station = ServiceStation(tmp_path, peer.port, tuner)
    try:
        started(station)
        assert tuner.read_until(TUNED, timeout=5) == TUNED
        assert station.logged("song request not sent", timeout=15), station.log()
        assert f"login to 127.0.0.1:{peer.port} (source port {peer.port + 1}) succeeded" in station.log()
        assert station.stop() < 5
    finally:
        station.close()
        dropping.close()
        peer.close()


# --- the Windows build under wine's service manager ---------------------------------------

@pytest.mark.skipif(not WINDOWS or not os.environ.get("VELVARONIX_WINE_PULSE_DIR"),
                    reason="the Windows build runs only in the build tree's own wine prefix")
def test_windows_service_stop_is_not_held_by_a_server_that_stops_reading(tmp_path):
    prefix = os.environ["WINEPREFIX"]
    pulse_dir = os.environ["VELVARONIX_WINE_PULSE_DIR"]
    server_was_running = boot_prefix(prefix, pulse_dir)
    peer = StallingSource()
    with running(PulseLineIn(pulse_dir)), tuner_behind_com5() as tuner:
        home, exe = make_home(tmp_path, WINDOWS, COM_PORT)
        (home / "settings" / "scserver").write_text(f"127.0.0.1\t{peer.port}\t{PASSWORD}")
        service = WineService(exe)
        marker = ("Z:" + str(exe).replace("/", "\\")).encode()
        try:
            service("stop")
            service("uninstall")
            assert service("install") == (0, "", "")
            assert service("start") == (0, "", "")
            assert service.wait_for_state("running") == "velvaronix service: running\n"
            assert tuner.read_until(TUNED, timeout=10) == TUNED
            assert peer.wait_until_stalled(0, timeout=90), "the service's sends never filled the connection"
            log_file = home / "log" / "velvaronix.log"
            assert wait_for(lambda: log_file.exists() and "lost: send timed out" in log_file.read_text(), 20)
            assert wait_for(lambda: len(peer.connections) >= 2, 10)
            assert peer.wait_until_stalled(1, timeout=60)

            started = time.monotonic()
            assert service("stop") == (0, "", "")
            assert service.wait_for_state("stopped", timeout=10) == "velvaronix service: stopped\n"
            assert wait_for(lambda: not station_pids(marker), 10), "the service process did not end"
            assert time.monotonic() - started < 12
            assert tuner.read_all_after_close() == TUNED + b"mute\r"
            log = log_file.read_text()
            assert "login to 127.0.0.1:%d (source port %d) succeeded" % (peer.port, peer.port + 1) in log
            assert "stopped" in log.splitlines()[-1]
            assert PASSWORD not in log
        finally:
            peer.close()
            remove_service(service, marker, server_was_running)
