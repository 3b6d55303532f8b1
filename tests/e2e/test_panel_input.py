"""What an operator types into the panel, on both builds, cannot harm what the station keeps
or writes: a server address with terminal escape sequences reaches the log with spaces in
their place, and presets inserted until the presets file is full all read back after a
restart, the next insert still refused."""
import http.client
import os
import re
import urllib.parse

import pytest

from audio_peers import wait_for
from conftest import programs
from panel_peers import PanelStation


def skip_without_prefix(program):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")


def panel_request(station, **fields):
    """A panel request as a form sends it: the status and the body of the answer itself (a
    redirect is not followed)."""
    connection = http.client.HTTPConnection("127.0.0.1", station.port, timeout=20)
    try:
        connection.request("GET", "/velvaronix?" + urllib.parse.urlencode(fields))
        answer = connection.getresponse()
        return answer.status, answer.read().decode("utf-8", errors="replace")
    finally:
        connection.close()


@pytest.mark.parametrize("program", programs())
def test_a_server_address_with_escape_sequences_is_logged_with_spaces(program, tmp_path):
    skip_without_prefix(program)
    station = PanelStation(tmp_path, program, {"device": "0\t\n", "scserver": "127.0.0.1\t9\tpw"})
    # A screen clear, a window title with its bell, a forged line. The label of 70 letters is
    # longer than a DNS query can carry (63), so the look-up fails on this machine and no
    # query leaves it.
    address = "\x1b[2J\x1b]0;owned\x07\r\nforged" + "a" * 70
    try:
        station.start()
        assert panel_request(station, mode="configserver", address=address, port="8000",
                             password="pw", submit="Apply")[0] == 303
        shown = " [2J ]0;owned   forged" + "a" * 70 + ":8001"
        assert wait_for(lambda: ("login to %s failed" % shown) in station.log(), 30), station.log()
    finally:
        station.stop()
    log = station.log_path.read_bytes()
    for control in set(range(0x20)) - {0x09, 0x0A, 0x0D} | {0x7F}:
        assert bytes([control]) not in log, (control, log[-2000:])
    # Each line ends where the station ended it (wine's console may add a CR before it).
    assert b"\nforged" not in log and b"\rforged" not in log


REFUSED = re.compile(r"<p id=refused>([^<]*)</p>")


def preset_descriptions(station):
    """The descriptions of the presets that the main page lists, in its order."""
    page = station.get("/velvaronix")[1].decode("utf-8")
    return re.findall(r"<td><a href='/velvaronix\?mode=tune[^']*'>([^<]*)</a></td>", page)


@pytest.mark.parametrize("program", programs())
def test_presets_filled_to_the_bound_read_back_whole_after_a_restart(program, tmp_path):
    """Presets with long descriptions inserted through the panel, both bands in turn, until
    the presets file is full; after a restart every one is there, and the next insert is still
    refused."""
    skip_without_prefix(program)
    station = PanelStation(tmp_path, program, {"device": "0\t\n"})
    inserted = []
    try:
        station.start()
        for i in range(2000):
            tune = "AM%d" % (531 + 9 * (i // 2)) if i % 2 == 0 else "FM%.2f" % (87.5 + 0.05 * (i // 2))
            description = "%04d " % i + "d" * 840
            status, page = panel_request(station, mode="insertpreset", tune=tune, desc=description,
                                         submit="Insert")
            if status != 303:
                break
            inserted.append(description)
        assert status == 200 and REFUSED.search(page).group(1) == "The presets file is full (512 KiB).", page[-500:]
        stored = station.settings("presets")
        assert len((station.home / "settings" / "presets").read_bytes()) <= 512 * 1024
        assert sorted(preset_descriptions(station)) == sorted(inserted)
        station.stop()

        station.start()
        assert sorted(preset_descriptions(station)) == sorted(inserted)
        status, page = panel_request(station, mode="insertpreset", tune=tune, desc=description,
                                     submit="Insert")
        assert status == 200 and REFUSED.search(page).group(1) == "The presets file is full (512 KiB).", page[-500:]
        assert station.settings("presets") == stored
    finally:
        station.stop()
    assert "cut at" not in station.log()
