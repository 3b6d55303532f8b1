"""The tuner's control port as the station tells it, on both builds, with a pseudo-terminal as
the tuner (behind \\\\.\\COM5 or \\\\.\\COM9 of the wine prefix for the Windows build):
status.json answers at once while a tuning waits on a line that takes nothing, and the tuned
frequency of the metrics stays what the tuner last took whole; a port that does not open is
shown as failed, a tuning then is refused with the reason and kept nowhere, and once the port
is there it is opened within the retry's 5 s and tuned to the station's tuning."""
import contextlib
import fcntl
import os
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from audio_peers import wait_for
from conftest import programs
from panel_peers import PanelStation
from test_radio_control import Tuner, tuner_for

# Scripts change the station with this header; the panel's own pages need none of it.
CONTROL = {"X-Velvaronix-Control": "1"}


def fetch(station, target, headers=None, timeout=30):
    """The status code, the body as text and the seconds that the answer took."""
    request = urllib.request.Request(station.url + target, headers=headers or {})
    started = time.monotonic()
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        body = answer.read().decode("utf-8", errors="replace")
        return answer.status, body, time.monotonic() - started


def metrics(station):
    return fetch(station, "/velvaronix/metrics")[1]


def fill_line(tuner):
    """Fills the line's buffer from the test's own end of the slave, so that the station's
    next write finds no room and waits out its limit (the tuner reads nothing meanwhile)."""
    flags = fcntl.fcntl(tuner.slave, fcntl.F_GETFL)
    fcntl.fcntl(tuner.slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        # The kernel moves written bytes on to the master's side a moment later, which makes
        # room again: filled until a pause makes none.
        quiet = 0
        while quiet < 3:
            written = 0
            # Down to single bytes: a large write is refused while a few bytes still fit.
            for size in (4096, 256, 16, 1):
                with contextlib.suppress(BlockingIOError):
                    while True:
                        written += os.write(tuner.slave, b"x" * size)
            quiet = quiet + 1 if written == 0 else 0
            time.sleep(0.1)
    finally:
        fcntl.fcntl(tuner.slave, fcntl.F_SETFL, flags)


def metric_line(name, port):
    return '%s{port="%s"}' % (name, port.replace("\\", "\\\\"))


@pytest.mark.parametrize("program", programs())
def test_status_answers_at_once_while_a_tuning_waits_on_a_stalled_tuner(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    with tuner_for(program) as (tuner, port):
        station = PanelStation(tmp_path, program, {"device": "-2\t%s\n" % port, "tune": "FM88.30"})
        try:
            station.start()
            assert b"8830\rfm\r" in tuner.read_until(b"8830\rfm\r", 30), station.log()
            assert station.status()["tuner"] == {"port": port, "state": "open", "problem": ""}
            # Published a moment after the bytes went out.
            assert wait_for(lambda: 'velvaronix_tuned_frequency_hertz{band="FM"} 88300000\n' in metrics(station), 5)

            fill_line(tuner)
            tuning = {}

            def tune():
                started = time.monotonic()
                tuning["code"] = fetch(station, "/velvaronix?mode=tune&band=fm&f=90.1", CONTROL, 60)[0]
                tuning["ended"] = time.monotonic()
                tuning["took"] = tuning["ended"] - started

            thread = threading.Thread(target=tune)
            thread.start()
            time.sleep(0.5)
            _, body, took = fetch(station, "/velvaronix/status.json", timeout=30)
            asked_at = time.monotonic() - took
            thread.join(60)
            assert not thread.is_alive(), station.log()
            assert tuning["code"] == 200, station.log()  # the redirect, followed to the main page
            # The tuning waited seconds on the line; status.json, asked while it waited, did not.
            assert tuning["took"] > 1.5, (tuning, station.log())
            assert asked_at < tuning["ended"]
            print("status.json answered in %.3f s during a tuning of %.3f s" % (took, tuning["took"]))
            assert took < 1.0, (took, tuning["took"])
            assert '"tuner":{"port":' in body

            # The number's write was dropped: the tuner did not take that tuning whole, so the
            # metric stays at the last one it did.
            text = metrics(station)
            assert 'velvaronix_tuned_frequency_hertz{band="FM"} 88300000\n' in text, text
            assert metric_line("velvaronix_tuner_open", port) + " 1\n" in text, text
            assert station.status()["tuning"]["frequency"] == 90.1
            assert "write failed: timed out" in station.log()
        finally:
            station.stop()


@contextlib.contextmanager
def missing_port(program, tmp_path):
    """A control port with nothing behind it yet, and a function that puts a tuner there:
    a path in the test's folder, or for the Windows build \\\\.\\COM9 linked to that path."""
    behind = tmp_path / "ttyUSB9"
    link = None
    saved = None
    if program[0] == "wine":
        link = Path(os.environ["WINEPREFIX"]) / "dosdevices" / "com9"
        saved = os.readlink(link) if link.is_symlink() else None
        if link.is_symlink():
            link.unlink()
        link.symlink_to(behind)
        port = "\\\\.\\COM9"
    else:
        port = str(behind)
    tuner = Tuner()
    try:
        yield port, tuner, lambda: behind.symlink_to(tuner.path)
    finally:
        if link is not None:
            link.unlink()
            if saved is not None:
                link.symlink_to(saved)
        tuner.close()


@pytest.mark.parametrize("program", programs())
def test_a_port_that_does_not_open_refuses_tunings_and_is_tried_again(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    with missing_port(program, tmp_path) as (port, tuner, plug_in):
        station = PanelStation(tmp_path, program, {"device": "-2\t%s\n" % port, "tune": "FM88.30"})
        try:
            station.start()
            # The panel answers before the radio is opened: "none" until the first open.
            assert wait_for(lambda: station.status()["tuner"]["state"] == "failed", 30), station.status()
            tuner_state = station.status()["tuner"]
            assert tuner_state["port"] == port
            assert tuner_state["state"] == "failed", tuner_state
            problem = tuner_state["problem"]
            assert problem
            text = metrics(station)
            assert metric_line("velvaronix_tuner_open", port) + " 0\n" in text, text
            assert "velvaronix_tuned_frequency_hertz" not in text

            code, page, _ = fetch(station, "/velvaronix?mode=tune&band=am&f=594", CONTROL)
            assert code == 200
            said = "Not tuned: the tuner port %s is not open: %s" % (port, problem)
            assert "<p id=refused>%s</p>" % (said if said.endswith(".") else said + ".") in page, page
            assert station.settings("tune") == b"FM88.30"
            assert station.status()["tuning"]["band"] == "FM"
            status_page = fetch(station, "/velvaronix/status")[1]
            assert "not open (%s), trying again every 5 s" % problem in status_page

            # Plugged in: opened by the next retry and tuned to the station's tuning.
            plug_in()
            plugged_at = time.monotonic()
            assert b"8830\rfm\r" in tuner.read_until(b"8830\rfm\r", 15), station.log()
            assert time.monotonic() - plugged_at < 10
            assert wait_for(lambda: station.status()["tuner"]["state"] == "open", 5), station.status()
            assert "open again after" in station.log()
            assert "tuning it to 88.30MHz FM again" in station.log()
            assert wait_for(lambda: 'velvaronix_tuned_frequency_hertz{band="FM"} 88300000\n' in metrics(station), 5)
        finally:
            station.stop()
