"""What an operator types into the panel, on both builds, cannot harm what the station keeps
or writes: a server address with terminal escape sequences reaches the log with spaces in
their place."""
import os
import urllib.parse

import pytest

from audio_peers import wait_for
from conftest import programs
from panel_peers import PanelStation


def skip_without_prefix(program):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")


def panel_request(station, **fields):
    """A panel request as a form sends it; the answer's body (redirects followed)."""
    return station.get("/velvaronix?" + urllib.parse.urlencode(fields))[1]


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
        panel_request(station, mode="configserver", address=address, port="8000",
                      password="pw", submit="Apply")
        shown = " [2J ]0;owned   forged" + "a" * 70 + ":8001"
        assert wait_for(lambda: ("login to %s failed" % shown) in station.log(), 30), station.log()
    finally:
        station.stop()
    log = station.log_path.read_bytes()
    for control in set(range(0x20)) - {0x09, 0x0A, 0x0D} | {0x7F}:
        assert bytes([control]) not in log, (control, log[-2000:])
    # Each line ends where the station ended it (wine's console may add a CR before it).
    assert b"\nforged" not in log and b"\rforged" not in log
