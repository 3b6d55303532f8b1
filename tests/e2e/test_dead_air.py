"""Dead air and the alerts, on both builds: a station streams a tone from a line input to
icecast2 with settings/silence "-50<TAB>2"; the line goes silent, then the tone comes back.
The log lines, the status page's banner and status.json follow, and a receiver of the test's
own (a small HTTP server on loopback) gets each event as JSON. A receiver that takes the
connection and never answers, and then one that is down, cannot hold the station: a listener
of icecast2 keeps receiving, the status answers, the alerts are given up and counted. A line
input whose sound server stops delivering (a suspended source) is a stalled capture, shown and
alerted, and flowing again once it resumes (where the build watches its capture for stalls)."""
import calendar
import json
import os
import re
import signal
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from audio_peers import TONE_AMPLITUDE, Icecast, PulseLineIn, TimedListener, running, wait_for
from conftest import programs
from panel_peers import PanelStation

# A listener of the station's mount never waits longer than this for its next bytes.
LONGEST_GAP = 1.0


class AlertReceiver:
    """An HTTP server on 127.0.0.1 that answers every POST 204 and keeps what came."""

    def __init__(self):
        received = self.received = []

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                received.append({"path": self.path, "type": self.headers.get("Content-Type"),
                                 "body": json.loads(body.decode("utf-8"))})
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def events(self):
        return [alert["body"]["event"] for alert in list(self.received)]

    def alert(self, event):
        return next((alert for alert in list(self.received) if alert["body"]["event"] == event), None)

    def remove(self):
        self.server.shutdown()
        self.server.server_close()


class HangingReceiver:
    """Takes each connection and never answers; close() makes it a receiver that is down."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []  # (when accepted, socket)
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        self.listener.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            self.connections.append((time.monotonic(), conn))

    def start(self):
        self.thread.start()
        return self

    def close(self):
        self._stop.set()
        self.thread.join(timeout=5)
        self.listener.close()
        for _, conn in self.connections:
            conn.close()

    def remove(self):
        if not self._stop.is_set():
            self.close()


def skip_without_prefix(program):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")


def station_for(tmp_path, program, server, line_in, alert_port, silence="-50\t2\n"):
    return PanelStation(tmp_path, program, {
        "device": "0\t\n",
        "scserver": "127.0.0.1\t%d\thackme" % server.port,
        "tune": "FM88.30",
        "silence": silence,
        "alert": "http://127.0.0.1:%d/hooks/radio?token=abc\n" % alert_port,
    }, env=line_in.env())


def shut_down(station, timeout=15):
    """Stops the station as an interrupt does (wine hands SIGINT to the program as Ctrl-C), so
    that it runs its shut-down; what is left after the time is ended by force."""
    if station.process and station.process.poll() is None:
        station.process.send_signal(signal.SIGINT)
        wait_for(lambda: station.process.poll() is not None, timeout)
    station.stop()


def monitor(station):
    return station.status()["monitor"]


def log_lines(station):
    """The log's lines without their timestamps."""
    return [line.split(" ", 1)[-1] for line in station.log().splitlines()]


@pytest.mark.parametrize("program", programs())
def test_dead_air_is_logged_shown_and_alerted(program, tmp_path):
    skip_without_prefix(program)
    with running(Icecast()) as server, running(PulseLineIn()) as line_in, running(AlertReceiver()) as receiver:
        station = station_for(tmp_path, program, server, line_in, receiver.port)
        try:
            station.start()
            assert wait_for(lambda: station.status()["on_air"], 60), station.log()
            assert wait_for(lambda: "station_started" in receiver.events(), 10), station.log()
            first = monitor(station)
            assert first["silence"] == {"threshold_dbfs": -50, "seconds": 2}
            assert first["dead_air"] is False and first["dead_air_for"] is None
            assert first["alerts"]["dropped"] == 0

            # Silence on the line: dead air after two seconds below -50 dBFS.
            line_in.set_amplitude(0)
            dead = wait_for(lambda: (lambda m: m if m["dead_air"] else None)(monitor(station)), 15)
            assert dead, station.status()
            assert isinstance(dead["dead_air_for"], int) and dead["dead_air_for"] >= 2, dead
            assert dead["dead_air_count"] == 1
            assert station.status()["on_air"], "dead air is still on air"
            assert "dead air: input below -50 dBFS for 2 s" in log_lines(station), station.log()
            page = station.get("/velvaronix/status")[1].decode()
            assert re.search(r"<div id=banner role=alert>Dead air for \d+ s: input below -50 dBFS</div>", page), page
            banner = station.status()["display"]["texts"]["banner"]
            assert banner.startswith("Dead air for ") and banner.endswith(": input below -50 dBFS"), banner

            # The tone comes back: dead air ends after two seconds above the threshold.
            line_in.set_amplitude(TONE_AMPLITUDE)
            ended = wait_for(lambda: (lambda m: m if not m["dead_air"] else None)(monitor(station)), 15)
            assert ended and ended["dead_air_count"] == 1, station.status()
            assert station.status()["display"]["texts"]["banner"] == ""
            assert "<div id=banner role=alert></div>" in station.get("/velvaronix/status")[1].decode()
            ended_lines = [line for line in log_lines(station) if line.startswith("dead air ended after ")]
            assert len(ended_lines) == 1 and re.fullmatch(r"dead air ended after \d+ s", ended_lines[0]), \
                station.log()

            # Both reached the receiver, each as JSON with its sentence and its fields.
            assert wait_for(lambda: receiver.alert("dead_air_ended"), 10), receiver.events()
            started, finished = receiver.alert("dead_air_started"), receiver.alert("dead_air_ended")
            for alert in (started, finished):
                assert alert["path"] == "/hooks/radio?token=abc"
                assert alert["type"] == "application/json"
                body = alert["body"]
                assert set(body) == {"text", "event", "time", "station", "tuning", "destination", "detail",
                                     "duration"}, body
                assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", body["time"]), body
                assert abs(calendar.timegm(time.strptime(body["time"], "%Y-%m-%dT%H:%M:%SZ")) - time.time()) \
                    < 120, body
                assert body["station"] and body["station"].rstrip("\\/").endswith("home"), body
                assert body["tuning"] == "88.30 MHz FM", body
                assert body["destination"] is None and body["detail"] is None
            assert started["body"]["text"] == started["body"]["station"] + \
                ": Dead air: input below -50 dBFS for 2 s.", started
            assert started["body"]["duration"] is None
            duration = finished["body"]["duration"]
            assert isinstance(duration, int) and duration >= 2, finished
            assert finished["body"]["text"].endswith(": Dead air ended after %d s." % duration), finished
            assert wait_for(lambda: monitor(station)["alerts"]["sent"] >= 3, 10), monitor(station)
            assert monitor(station)["alerts"]["failed"] == 0
        finally:
            shut_down(station)
        # The stop's own alert went out before the station ended.
        assert wait_for(lambda: "station_stopping" in receiver.events(), 5), receiver.events()
        log = station.log()
        assert "token=abc" not in log, "the receiver's path is not logged"
        assert "alerts go to http://127.0.0.1:%d" % receiver.port in log
        assert "AddressSanitizer" not in log and "runtime error" not in log, log


@pytest.mark.parametrize("program", programs())
def test_a_receiver_that_hangs_or_is_down_cannot_hold_the_station(program, tmp_path):
    skip_without_prefix(program)
    with running(Icecast()) as server, running(PulseLineIn()) as line_in, running(HangingReceiver()) as receiver:
        station = station_for(tmp_path, program, server, line_in, receiver.port)
        listener = None
        try:
            station.start()
            assert wait_for(lambda: station.status()["on_air"], 60), station.log()
            listener = TimedListener(server.port, "/stream")
            since = time.monotonic()
            # The first alert's connection is held; the station goes on with dead air meanwhile.
            assert wait_for(lambda: receiver.connections, 10), station.log()
            line_in.set_amplitude(0)
            assert wait_for(lambda: monitor(station)["dead_air"], 15), station.status()
            line_in.set_amplitude(TONE_AMPLITUDE)
            # The answer is waited for 5 s, then the alert is tried again on a new connection.
            assert wait_for(lambda: len(receiver.connections) >= 2, 15), station.log()
            held = receiver.connections[1][0] - receiver.connections[0][0]
            assert 4.5 <= held <= 9, held
            # Now the receiver is down: the tries left fail at once, and the alert is given up.
            receiver.close()
            given_up = wait_for(lambda: (lambda a: a if a["failed"] >= 1 else None)(monitor(station)["alerts"]), 20)
            assert given_up and given_up["sent"] == 0, (monitor(station), station.log())
            assert re.search(r"alert station_started to http://127\.0\.0\.1:%d given up after 4 tries: "
                             r"no connection" % receiver.port, station.log()), station.log()
            until = time.monotonic()
            status = station.status()
            assert status["on_air"], status
            gap = listener.longest_gap(since, until)
            assert gap <= LONGEST_GAP, "%.2f s without audio while the receiver hung" % gap
        finally:
            if listener:
                listener.close()
            stopping = time.monotonic()
            shut_down(station)
        # The stop waits for its alerts about two seconds at most.
        assert time.monotonic() - stopping < 10
        log = station.log()
        assert "AddressSanitizer" not in log and "runtime error" not in log, log


def capture_state_shown(status):
    """Whether status.json tells the capture's state anywhere: a "capture_state" member, or
    the word of a flowing capture."""
    def search(value):
        if isinstance(value, dict):
            return "capture_state" in value or any(search(v) for v in value.values())
        if isinstance(value, list):
            return any(search(v) for v in value)
        return value == "flowing"
    return search(status)


@pytest.mark.parametrize("program", programs())
def test_a_stalled_capture_is_shown_and_alerted(program, tmp_path):
    skip_without_prefix(program)
    with running(Icecast()) as server, running(PulseLineIn()) as line_in, running(AlertReceiver()) as receiver:
        # A suspended source hands over a moment of silence before it stops: dead air must not
        # begin in the test's few seconds.
        station = station_for(tmp_path, program, server, line_in, receiver.port, silence="-50\t30\n")
        try:
            station.start()
            assert wait_for(lambda: station.status()["on_air"], 60), station.log()
            if not capture_state_shown(station.status()):
                pytest.skip("this build does not watch its capture for stalls")
            # The sound server stops delivering, as a hung driver does: noticed within 5 s.
            line_in.suspend()
            stalled = wait_for(lambda: (lambda m: m if m["capture_stalled"] else None)(monitor(station)), 10)
            assert stalled and stalled["stall_count"] == 1, (station.status(), station.log())
            assert isinstance(stalled["stalled_for"], int), stalled
            assert "Capture stalled for " in station.status()["display"]["texts"]["banner"]
            assert "<div id=banner role=alert>Capture stalled for " in station.get("/velvaronix/status")[1].decode()
            assert wait_for(lambda: receiver.alert("capture_stalled"), 10), receiver.events()
            assert not monitor(station)["dead_air"], "a stall is no dead air"
            time.sleep(2)
            line_in.suspend(False)
            flowing = wait_for(lambda: (lambda m: m if not m["capture_stalled"] else None)(monitor(station)), 20)
            assert flowing and flowing["stall_count"] == 1, (station.status(), station.log())
            assert wait_for(lambda: receiver.alert("capture_flowing"), 10), receiver.events()
            back = receiver.alert("capture_flowing")["body"]
            assert isinstance(back["duration"], int) and back["duration"] >= 2, back
            assert back["text"].endswith("Capture flowing again after %d s." % back["duration"]), back
            assert receiver.alert("capture_stalled")["body"]["detail"], receiver.alert("capture_stalled")
        finally:
            shut_down(station)
        log = station.log()
        assert "AddressSanitizer" not in log and "runtime error" not in log, log
