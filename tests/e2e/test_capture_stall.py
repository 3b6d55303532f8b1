"""A capture that breaks under the running station: the line input's sound server stops
delivering (its source suspended) or is not there at the start. The status says so within
seconds, a listener on icecast2 keeps receiving the stream (encoded silence) meanwhile, and
capture flows again by itself once the sound server delivers. A server that drops the source
meanwhile is noticed within seconds."""
import json
import os
import subprocess
import time
import urllib.request

import pytest

from audio_peers import Icecast, PulseLineIn, TimedListener, make_station_home, running, stop_process, wait_for
from conftest import programs


def web_port(home):
    with open(os.path.join(home, "settings", "wwwport")) as f:
        return int(f.read().strip())


def status(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/velvaronix/status.json" % port, timeout=3) as answer:
            return json.loads(answer.read())
    except (OSError, ValueError):
        return None


def history(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/velvaronix/status.json?history=1" % port, timeout=3) as answer:
        return json.loads(answer.read())


def metrics(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/velvaronix/metrics" % port, timeout=3) as answer:
        return answer.read().decode()


def capture_state(port):
    figures = status(port)
    return figures and figures["capture"]["state"]


def suspend_source(line_in, suspended):
    subprocess.run(["pactl", "suspend-source", "linein", "1" if suspended else "0"], check=True, timeout=10,
                   env=dict(os.environ, PULSE_SERVER=line_in.server), capture_output=True)


def start_station(program, home, executable, line_in, log_path):
    env = dict(os.environ, **line_in.env())
    with open(log_path, "wb") as log:
        return subprocess.Popen(list(program[:-1]) + [executable, "run"], env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)


def check_log(log_path):
    output = log_path.read_bytes().decode(errors="replace")
    assert "AddressSanitizer" not in output and "runtime error" not in output, output
    return output


def break_line_in(line_in, outage):
    """The line input stops delivering: its source suspended, or its sound server ended."""
    if outage == "suspended":
        suspend_source(line_in, True)
    else:
        line_in.stop()


def mend_line_in(line_in, outage):
    if outage == "suspended":
        suspend_source(line_in, False)
    else:
        line_in.start()


@pytest.mark.parametrize("outage", ["suspended", "killed"])
@pytest.mark.parametrize("program", programs())
def test_a_stalled_capture_keeps_the_listeners_and_flows_again(program, outage, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    with running(Icecast()) as server, running(PulseLineIn()) as line_in:
        home, executable = make_station_home(str(tmp_path), program[-1], server.port)
        port = web_port(home)
        log_path = tmp_path / "station.log"
        station = start_station(program, home, executable, line_in, log_path)
        listener = None
        try:
            assert wait_for(lambda: (server.source_status() or {}).get("title") == "Unnamed Song", 45), \
                log_path.read_text(errors="replace")
            assert wait_for(lambda: capture_state(port) == "flowing", 10), status(port)
            figures = status(port)
            assert figures["on_air"] and figures["stream"]["capturing"]
            assert figures["input"]["peak_dbfs"] is not None
            listener = TimedListener(server.port, "/stream")

            # The line input stops delivering: stalled within 5 s, no level, not on air.
            break_line_in(line_in, outage)
            stopped = time.monotonic()
            assert wait_for(lambda: capture_state(port) == "stalled", 5), status(port)
            stalled = time.monotonic()
            stalled_at = int(time.time())
            figures = status(port)
            assert figures["capture"]["stalls"] == 1 and figures["capture"]["problem"] == "no buffer for 3 s"
            assert figures["input"]["peak_dbfs"] is None and figures["input"]["peak_left_dbfs"] is None
            assert not figures["stream"]["capturing"] and not figures["on_air"]
            time.sleep(7 - (time.monotonic() - stopped))

            # The listener kept receiving: a gap of about the stall's 3 s, then silence at
            # the stream's pace (icecast's own source time-out is 10 s).
            during = time.monotonic()
            assert listener.longest_gap(stopped, during) < 4.5, listener.longest_gap(stopped, during)
            assert listener.longest_gap(stalled + 0.5, during) < 1.5, listener.longest_gap(stalled + 0.5, during)
            assert len(listener.received(stalled + 0.5, during)) > 16000 * 2
            assert status(port)["capture"]["buffers_lost"] >= 8
            # One rule of on air while the silence goes out: the badge, the destination, its
            # lane in the chart's history and the metrics all say off air.
            figures = history(port)
            server_where = "127.0.0.1:%d" % server.port
            assert not figures["on_air"] and figures["display"]["texts"]["onairstate"] == "Off air", figures
            destination = figures["destinations"][0]
            assert destination["where"] == server_where and destination["state"] == "connected", destination
            assert not destination["on_air"] and destination["off_air_for"] >= 2, destination
            lanes = {lane["where"]: lane["on_air"] for lane in figures["history"]["destinations"]}
            assert all(end <= stalled_at + 2 for begin, end in lanes[server_where]), (stalled_at, lanes)
            assert "velvaronix_destination_up{destination=\"%s\",kind=\"shoutcast1\"} 0\n" % server_where \
                in metrics(port)

            # Delivering again: flowing within a re-open or two, and the listener never left.
            mend_line_in(line_in, outage)
            assert wait_for(lambda: capture_state(port) == "flowing", 12), status(port)
            assert wait_for(lambda: (status(port) or {}).get("on_air"), 6), status(port)
            back = time.monotonic()
            time.sleep(1)
            assert listener.longest_gap(during, back + 1) < 4.5
            if outage == "suspended":
                # Stalled again, and icecast2 drops the source meanwhile: noticed within seconds.
                suspend_source(line_in, True)
                assert wait_for(lambda: capture_state(port) == "stalled", 5), status(port)
                with urllib.request.urlopen(urllib.request.Request(
                        "http://127.0.0.1:%d/admin/killsource?mount=/stream" % server.port,
                        headers={"Authorization": "Basic YWRtaW46YWRtaW5wdw=="}), timeout=5):
                    pass
                killed = time.monotonic()
                assert wait_for(lambda: (status(port) or {"stream": {}})["stream"].get("link") != "connected", 5), \
                    status(port)
                assert time.monotonic() - killed < 5
        finally:
            if listener:
                listener.close()
            stop_process(station)
        output = check_log(log_path)
        assert "capture stalled: no buffer from device 0 for 3 s" in output, output
        assert "capture flowing again after " in output, output
        if outage == "suspended":
            assert "connection to 127.0.0.1:%d lost: " % server.port in output, output


@pytest.mark.parametrize("program", programs())
def test_a_station_started_before_its_sound_server_captures_once_it_is_there(program, tmp_path):
    if program[0] == "wine":
        pytest.skip("wine's multimedia layer lists its devices once, at the first use: a program started "
                    "without a sound server has none for good")
    with running(Icecast()) as server:
        line_in = PulseLineIn()
        home, executable = make_station_home(str(tmp_path), program[-1], server.port)
        port = web_port(home)
        log_path = tmp_path / "station.log"
        station = start_station(program, home, executable, line_in, log_path)
        try:
            assert wait_for(lambda: capture_state(port) == "failed", 20), status(port)
            figures = status(port)
            assert figures["capture"]["failures"] == 1 and figures["capture"]["problem"]
            assert not figures["on_air"] and figures["input"]["peak_dbfs"] is None
            # The login holds the source slot, and silence goes out, so icecast2 keeps it.
            assert wait_for(lambda: (server.source_status() or {}).get("title") == "Unnamed Song", 20), \
                log_path.read_text(errors="replace")
            line_in.start()
            assert wait_for(lambda: capture_state(port) == "flowing", 15), status(port)
            assert wait_for(lambda: (status(port) or {}).get("on_air"), 6), status(port)
            assert status(port)["capture"]["failures"] == 1
        finally:
            stop_process(station)
            line_in.remove()
        output = check_log(log_path)
        assert "capture device 0 (" in output and "opened" in output, output
