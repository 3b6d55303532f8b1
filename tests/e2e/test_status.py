"""The on-air status of a station that streams a tone to icecast2: status.json read with
Python's JSON parser while the figures move (bytes sent grow, the input peak is the tone's
level), the status page's figures without script, and the figures while the server is away
and after it came back. On both builds."""
import math
import time
import os

import pytest

from audio_peers import TONE_AMPLITUDE, Icecast, PulseLineIn, running, wait_for
from conftest import programs
from panel_peers import PanelStation

# The tone's peak: TONE_AMPLITUDE of full scale, as 16-bit samples.
TONE_PEAK_DBFS = 20 * math.log10(round(TONE_AMPLITUDE * 32767) / 32768)


@pytest.mark.parametrize("program", programs())
def test_status_json_follows_the_stream(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    with running(Icecast()) as server, running(PulseLineIn()) as line_in:
        station = PanelStation(tmp_path, program, {
            "device": "0\t\n",
            "scserver": "127.0.0.1\t%d\thackme" % server.port,
            "tune": "FM80.70",
            "presets": "FM\t80.70\tB3 \"Rock\" & Pop\n",
        }, env=line_in.env())
        try:
            station.start()
            on_air = wait_for(lambda: (station.status() if station.status()["on_air"] else None), 60)
            assert on_air, station.log()
            first = station.status()
            assert first["program"] == "velvaRoNix"
            assert first["version"]
            assert first["stream"]["capturing"] is True
            assert first["stream"]["link"] == "connected"
            assert first["stream"]["next_attempt_in"] is None
            assert first["server"] == {"address": "127.0.0.1", "port": server.port}
            assert first["tuning"] == {"band": "FM", "frequency": 80.7, "description": 'B3 "Rock" & Pop'}
            assert first["uptime"] >= 0

            # The figures move while the station streams.
            assert wait_for(lambda: station.status()["stream"]["bytes_sent"] > first["stream"]["bytes_sent"]
                            + 16000, 20), station.status()
            later = station.status()
            assert later["stream"]["buffers_handled"] > first["stream"]["buffers_handled"]
            assert later["stream"]["connected_for"] >= first["stream"]["connected_for"]
            assert later["stream"]["reconnects"] == 0

            # The input peak of the last second is the tone's, within 1 dB; wait past the
            # first second, which may have begun in silence.
            assert wait_for(lambda: abs((station.status()["input"]["peak_dbfs"] or -120) - TONE_PEAK_DBFS) < 1,
                            20), (station.status(), TONE_PEAK_DBFS)

            # The page for a person shows the same, without script.
            content_type, page = station.get("/velvaronix/status")
            assert content_type == "text/html"
            page = page.decode("utf-8")
            assert "<div id=onairstate class=on>On air</div>" in page
            assert "<td id=server>127.0.0.1:%d</td>" % server.port in page
            assert "<td id=tuning>80.70MHz FM</td>" in page
            assert "<td id=station>B3 &quot;Rock&quot; &amp; Pop</td>" in page
            shown_peak = float(page.split("<div id=peak>")[1].split(" dBFS")[0])
            assert abs(shown_peak - TONE_PEAK_DBFS) < 1, page

            # A quieter tone: the level follows, 20 dB lower.
            line_in.set_amplitude(TONE_AMPLITUDE / 10)
            assert wait_for(lambda: abs((station.status()["input"]["peak_dbfs"] or 0) - (TONE_PEAK_DBFS - 20))
                            < 1, 20), station.status()

            # The server goes away: off air, retrying, with the next attempt counted down.
            server.stop()
            retrying = wait_for(lambda: (lambda s: s if s["stream"]["link"] in ("retrying", "connecting")
                                         and not s["on_air"] else None)(station.status()), 30)
            assert retrying, station.status()
            assert retrying["stream"]["capturing"] is True
            waiting = wait_for(lambda: (lambda s: s if s["stream"]["link"] == "retrying" else None)(
                station.status()), 30)
            assert waiting and isinstance(waiting["stream"]["next_attempt_in"], int), waiting

            # It comes back: on air again, one reconnection counted.
            server.restart()
            back = wait_for(lambda: (lambda s: s if s["on_air"] else None)(station.status()), 60)
            assert back and back["stream"]["reconnects"] == 1, (station.status(), station.log())
            assert "hackme" not in station.get("/velvaronix/status.json")[1].decode()
            assert "hackme" not in station.get("/velvaronix/status")[1].decode()
        finally:
            station.stop()
        log = station.log()
        assert "AddressSanitizer" not in log and "runtime error" not in log, log


@pytest.mark.parametrize("program", programs())
def test_a_fresh_station_without_server_or_sound_counts_nothing_that_does_not_happen(program, tmp_path):
    """A station as it is first started: no server set and no sound server to capture from.
    The page says "No server set", says no silence is sent (there is nowhere to send it), and
    counts no buffers lost by a capture that never opened nor unsent to a server that is not
    there."""
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    station = PanelStation(tmp_path, program, {}, env={"PULSE_SERVER": "unix:%s" % (tmp_path / "no-sound-server")})
    try:
        station.start()
        # Past the first re-open of the device (every 5 s).
        assert wait_for(lambda: station.status()["capture"]["state"] == "failed", 30), station.status()
        time.sleep(6)
        figures = station.status()
        assert figures["capture"]["failures"] == 1 and figures["capture"]["buffers_lost"] == 0, figures
        assert figures["stream"]["buffers_unsent"] == 0 and figures["destinations"] == [], figures
        assert not figures["on_air"]
        content_type, page = station.get("/velvaronix/status")
        page = page.decode("utf-8")
        assert "<td id=server>No server set</td>" in page, page
        assert "<td id=capture>Device failed (" in page, page
        for absent in (":0<", "silence is sent", "lost by the capture", "not sent while the server was away"):
            assert absent not in page, (absent, page)
        # The control panel says it too, with no link to a server that is not there.
        main = station.get("/velvaronix")[1].decode("utf-8")
        assert "<p id=noserver>No server set.</p>" in main and "http://:0/" not in main, main
    finally:
        station.stop()
