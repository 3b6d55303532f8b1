"""The stream's title follows the tuning, end to end: icecast2 with a shoutcast mount as the
SHOUTcast v1 server, a PulseAudio pipe source as the line input, the station's panel driven
with the requests its forms send. A tuned preset's description shows as the mount's title in
icecast2's status-json.xsl (non-ASCII letters included, which the v1 song request carries in
Latin-1), a frequency without a preset as the panel writes it, and the title comes back by
itself after the server restarts."""
import os

import pytest

from audio_peers import Icecast, PulseLineIn, running, wait_for
from conftest import programs
from panel_peers import PanelStation, panel_change
from test_radio_control import tuner_for


def panel_request(station, **fields):
    return panel_change(station.port, fields)[0]


def title(server):
    return (server.source_status() or {}).get("title")


@pytest.mark.parametrize("program", programs())
def test_the_title_follows_the_tuning_and_survives_a_server_restart(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    # A tuner on its port: without one the panel tunes nothing.
    with running(Icecast()) as server, running(PulseLineIn()) as line_in, tuner_for(program) as (_, port):
        station = PanelStation(tmp_path, program,
                               {"device": "0\t%s\n" % port, "scserver": "127.0.0.1\t%d\thackme" % server.port},
                               env=line_in.env())
        try:
            station.start()
            # Nothing tuned yet: the title of old. (Under wine the first audio, which the
            # title waits for, can take a while.)
            assert wait_for(lambda: title(server) == "Unnamed Song", 60), station.log()

            assert panel_request(station, mode="insertpreset", tune="FM88.30", desc="Radio Café",
                                 submit="Insert") == 303
            assert panel_request(station, mode="tune", band="fm", f="88.30") in (200, 303)
            assert wait_for(lambda: title(server) == "Radio Café", 20), (title(server), station.log())

            assert panel_request(station, mode="tune", band="am", f="1008") in (200, 303)
            assert wait_for(lambda: title(server) == "1008kHz AM", 20), (title(server), station.log())
            assert station.status()["destinations"][0]["state"] == "connected"

            # A new login after the server's restart sends the title again.
            server.stop()
            server.restart()
            assert wait_for(lambda: title(server) == "1008kHz AM", 60), (title(server), station.log())
        finally:
            station.stop()
        log = station.log()
        assert "AddressSanitizer" not in log and "runtime error" not in log, log
        assert log.count("song request sent") >= 3, log
        assert "hackme" not in log
