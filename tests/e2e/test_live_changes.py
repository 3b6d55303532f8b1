"""Changes from the panel while the station streams, on both builds: only what changes moves.
A listener of the station's own server (icecast2's shoutcast mount) and one of a further
Icecast2 mount keep receiving, with no wait over a second between their bytes, through
capture device changes and through an Apply of the server form that changes nothing, and no
destination (the archive beside them included) logs in again; a new server logs in anew
alone, while the further mount's source and listener stay. The device page's Off writes a
device below -1 that is still off after a restart."""
import os
import re
import time

import pytest

from audio_peers import Icecast, PulseLineIn, TimedListener, check_frames, running, wait_for
from conftest import programs
from panel_peers import PanelStation

# No more than this between two arrivals of a listener's bytes over a change.
LONGEST_GAP = 1.0
OTHER_PASSWORD = "other-secret"


def skip_without_prefix(program):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")


def full_log(station):
    return station.log_path.read_text(errors="replace")


def destinations(station):
    try:
        return station.status()["destinations"]
    except (OSError, ValueError):
        return []


def capture_state(station):
    try:
        return station.status()["capture"]["state"]
    except (OSError, ValueError):
        return None


def listed_devices(station):
    """The capture devices of the device page, as their option values."""
    page = station.get("/velvaronix?mode=configdevice")[1].decode()
    select = page.split("<select name=device>", 1)[1].split("</select>", 1)[0]
    return [int(value) for value in re.findall(r"<option value=(-?\d+)", select)]


def check_gaps(listeners, since, until, what):
    for listener in listeners:
        gap = listener.longest_gap(since, until)
        print("%s: longest wait %.2f s over %s" % (listener.mount, gap, what))
        assert gap <= LONGEST_GAP, "%s: %.2f s without a byte over %s (%.1f s)" % (
            listener.mount, gap, what, until - since)
        check_frames(listener.received(since, until))


@pytest.mark.parametrize("program", programs())
def test_a_change_moves_only_what_changed(program, tmp_path):
    skip_without_prefix(program)
    listeners = []
    with running(Icecast(sources=4)) as first, running(Icecast(password=OTHER_PASSWORD)) as other, \
            running(PulseLineIn()) as line_in:
        station = PanelStation(tmp_path, program, {
            "device": "0\t\n",
            "scserver": "127.0.0.1\t%d\thackme" % first.port,
            "outputs": "icecast2\t127.0.0.1\t%d\t/live\tsource\thackme\narchive\t\t7\n" % first.port,
        }, env=line_in.env())
        server_login = "login to 127.0.0.1:%d (source port %d) succeeded" % (first.port, first.port + 1)
        mount_login = "icecast2 127.0.0.1:%d/live: login succeeded" % first.port
        try:
            station.start()
            assert wait_for(lambda: first.mount_status("/stream") and first.mount_status("/live") and
                            [d["state"] for d in destinations(station)] == ["connected", "connected", "recording"] and
                            capture_state(station) == "flowing", 90), (destinations(station), station.log())
            listeners = [TimedListener(first.port, "/stream"), TimedListener(first.port, "/live")]
            # Past the listeners' first burst, which icecast2 sends at once.
            time.sleep(1.5)

            # Capture device changes: to each other listed device (on Linux the sound server's
            # own device; wine lists the line input alone), to the system's default (-1) and
            # back, each given a few seconds of audio from the new device.
            others = [d for d in listed_devices(station) if d > 0]
            print("devices listed: %s; switched to %s" % (listed_devices(station), others[-1:] + [-1, 0]))
            since = time.monotonic()
            for device in others[-1:] + [-1, 0]:
                opened = "capture device %d (" % device
                before = full_log(station).count(opened)
                assert station.submit(mode="configdevice", device=str(device), comport="", submit="Apply")[0] == 303
                assert "<p id=done>Capture device set to %d.</p>" % device in station.get("/velvaronix")[1].decode()
                assert wait_for(lambda: full_log(station).count(opened) > before, 10), station.log()
                assert wait_for(lambda: capture_state(station) == "flowing", 20), station.status()
                time.sleep(3)
            # The server form applied as it stands (the password field left empty).
            assert station.submit(mode="configserver", address="127.0.0.1", port=str(first.port), password="",
                                  submit="Apply")[0] == 303
            assert "<p id=done>Nothing changed.</p>" in station.get("/velvaronix")[1].decode()
            time.sleep(3)
            until = time.monotonic()
            check_gaps(listeners, since, until, "device changes and an unchanged Apply")
            log = full_log(station)
            assert log.count(server_login) == 1 and log.count(mount_login) == 1, log
            assert [(d["state"], d["reconnects"]) for d in destinations(station)] == \
                [("connected", 0), ("connected", 0), ("recording", 0)], \
                destinations(station)
            assert station.settings("device") == b"0\t\n"
            assert station.settings("scserver") == ("127.0.0.1\t%d\thackme" % first.port).encode()

            # A new server: its destination logs in there; the further mount goes on.
            since = time.monotonic()
            assert station.submit(mode="configserver", address="127.0.0.1", port=str(other.port),
                                  password=OTHER_PASSWORD, submit="Apply")[0] == 303
            assert ("<p id=done>Server set to 127.0.0.1:%d, logging in.</p>" % other.port) in \
                station.get("/velvaronix")[1].decode()
            assert wait_for(lambda: other.mount_status("/stream"), 30), (other.status(), station.log())
            assert wait_for(lambda: not first.mount_status("/stream"), 15), first.status()
            time.sleep(3)
            until = time.monotonic()
            check_gaps(listeners[1:], since, until, "a server change")
            assert full_log(station).count(mount_login) == 1, station.log()
            assert [(d["state"], d["reconnects"]) for d in destinations(station)][1:] == \
                [("connected", 0), ("recording", 0)], \
                destinations(station)

            # Off: a device below -1, kept over a restart; -1 would be the system's default.
            assert station.submit(mode="configdevice", device="-2", comport="", submit="Apply")[0] == 303
            assert "<p id=done>Capture off.</p>" in station.get("/velvaronix")[1].decode()
            assert station.settings("device") == b"-2\t\n"
            assert wait_for(lambda: capture_state(station) == "off", 10), station.status()
            assert "capture off (device -2)" in full_log(station)
            station.stop()
            station.start()
            assert wait_for(lambda: full_log(station).count("capture off (device -2)") == 2, 30), station.log()
            assert capture_state(station) == "off", station.status()
            assert "<option value=-2 selected>Off (capture nothing)</option>" in \
                station.get("/velvaronix?mode=configdevice")[1].decode()
            assert station.settings("device") == b"-2\t\n"
        finally:
            for listener in listeners:
                listener.close()
            station.stop()
        output = full_log(station)
        assert "AddressSanitizer" not in output and "runtime error" not in output, output
        for secret in ("hackme", OTHER_PASSWORD):
            assert secret not in output, output
