"""The station streams its line input to a real SHOUTcast v1 server, from start to the end:
icecast2 with a shoutcast mount as the server, a PulseAudio pipe source playing a 440 Hz tone
as the line input, the station started from a temporary home whose settings/scserver points
at the server. A listener's bytes are checked frame by frame and decoded back to the tone.
Then the server goes away under the running station, which must carry on."""
import os
import signal
import socket
import subprocess
import time

import pytest

from audio_peers import (Icecast, PulseLineIn, alive, analyse, check_frames, decode, listening,
                         make_station_home, running, stop_process, wait_for)
from conftest import NATIVE, programs


def read_settings_port(home):
    with open(os.path.join(home, "settings", "wwwport")) as f:
        return int(f.read().strip())


@pytest.mark.parametrize("program", programs())
def test_streams_the_line_input_and_survives_the_server_going_away(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    with running(Icecast()) as server, running(PulseLineIn()) as line_in:
        home, executable = make_station_home(str(tmp_path), program[-1], server.port)
        log_path = tmp_path / "station.log"
        env = dict(os.environ, **line_in.env())
        with open(log_path, "wb") as log:
            station = subprocess.Popen(list(program[:-1]) + [executable, "run"], env=env,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            # The station logs in as the source and sends the song request.
            source = wait_for(server.source_status, 40)
            assert source, "no source on /stream; icecast says:\n" + server.error_log()
            # The title shows once audio flows after the song request (under wine the first
            # audio can take a while, see audio_peers).
            assert wait_for(lambda: (server.source_status() or {}).get("title") == "Unnamed Song", 45), \
                server.source_status()

            received = server.listen(5)
            frames = check_frames(received)
            assert frames >= 150, "only %d frames in 5 s" % frames

            frequency, level_db = analyse(decode(received, str(tmp_path)))
            assert abs(frequency - 440) < 2, "dominant frequency %.1f Hz" % frequency
            assert abs(level_db) < 1, "level %.2f dB from the input's" % level_db

            # The capture is a recording stream of the line input's server.
            assert line_in.source_outputs(), "the station records nothing"
            web_port = read_settings_port(home)
            assert listening(web_port), "the panel's server does not listen"

            # The server goes away under the running station. Its sends fail from now on and
            # it carries on capturing while it tries to log in again.
            server.stop()
            time.sleep(3)
            assert alive(station), "the station ended when the server went away"
            assert line_in.source_outputs(), "capture stopped when the server went away"
            assert listening(web_port), "the panel's server stopped listening"

            # The server comes back: so does the stream, by itself, within the back-off.
            server.restart()
            assert wait_for(lambda: (server.source_status() or {}).get("title") == "Unnamed Song", 45), \
                log_path.read_text(errors="replace")
            # A listener that joins a restarted mount may first get a frame or two that refer
            # to audio it never had: the start of what it hears is left out.
            received = server.listen(6)
            frequency, _ = analyse(decode(received, str(tmp_path)), skip_seconds=1.5)
            assert abs(frequency - 440) < 3, "dominant frequency %.1f Hz" % frequency
        finally:
            stop_process(station)
        output = log_path.read_bytes().decode(errors="replace")
        assert "AddressSanitizer" not in output and "runtime error" not in output, output
        address = "127.0.0.1:%d" % server.port
        login = "login to %s (source port %d)" % (address, server.port + 1)
        assert output.count("%s succeeded" % login) >= 2, output
        assert "connection to %s lost: send failed" % address in output, output
        assert "%s failed: no connection" % login in output, output
        assert "hackme" not in output


@pytest.mark.parametrize("program", programs())
def test_a_refused_password_is_retried_with_growing_pauses(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    with running(Icecast()) as server:
        home, executable = make_station_home(str(tmp_path), program[-1], server.port,
                                             password="not-the-password")
        log_path = tmp_path / "station.log"
        with open(log_path, "wb") as log:
            station = subprocess.Popen(list(program[:-1]) + [executable, "run"],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            address = "127.0.0.1:%d (source port %d)" % (server.port, server.port + 1)
            refused = "login to %s failed: refused" % address
            assert wait_for(lambda: log_path.read_text().count(refused) >= 3, 40), log_path.read_text()
            assert server.source_status() is None
        finally:
            stop_process(station)
        output = log_path.read_text(errors="replace")
        waits = [line.rsplit(" ", 2)[-2] for line in output.splitlines() if "next retry in" in line]
        assert waits[:3] == ["1", "2", "4"], output
        assert "not-the-password" not in output



@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
def test_service_stop_drains_capture_and_closes_the_source_connection(tmp_path):
    # Started as systemd starts a Type=notify service; SIGTERM is the stop control, and the
    # shut-down drains capture and closes the stream before the stopped report.
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(str(tmp_path / "notify"))
    notify.settimeout(15)
    with running(Icecast()) as server, running(PulseLineIn()) as line_in:
        home, executable = make_station_home(str(tmp_path), os.path.realpath(NATIVE), server.port)
        env = dict(os.environ, NOTIFY_SOCKET=str(tmp_path / "notify"), INVOCATION_ID="5" * 32,
                   **line_in.env())
        log_path = tmp_path / "station.log"
        with open(log_path, "wb") as log:
            station = subprocess.Popen([executable], env=env, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=log)
        try:
            messages = [notify.recv(4096).decode(), notify.recv(4096).decode()]
            assert messages == ["STATUS=start pending", "READY=1\nSTATUS=running"]
            assert wait_for(lambda: (server.source_status() or {}).get("title"), 30)
            assert check_frames(server.listen(2)) > 0
            assert line_in.source_outputs(), "the station records nothing"

            station.send_signal(signal.SIGTERM)
            assert notify.recv(4096).decode() == "STOPPING=1\nSTATUS=stop pending"
            assert notify.recv(4096).decode() == "STATUS=stopped"
            assert station.wait(timeout=10) == 0
            # The stream let go of its source connection: the server drops the mount.
            assert wait_for(lambda: server.source_status() is None, 10), server.source_status()
        finally:
            stop_process(station)
            notify.close()
        # Only the log's lines, each with its time, in the order of the events.
        lines = log_path.read_bytes().decode(errors="replace").splitlines()
        events = [line.split(" ", 1)[1] for line in lines]
        assert all(line[:4].isdigit() and line[10] == "T" for line in lines), lines
        address = "127.0.0.1:%d (source port %d)" % (server.port, server.port + 1)
        assert events[0].startswith("velvaRoNix ") and " started: home " in events[0], events
        assert "login to %s succeeded" % address in events, events
        assert "song request sent" in events, events
        assert "capture device 0 (Default capture device) opened" in events, events
        # The stop lines: what stops, in the shut-down's order, then the final one.
        assert events[events.index("stopping"):] == [
            "stopping", "capture and stream stopped", "web server stopped", "stopped"], events
        assert not any("hackme" in line for line in lines), lines
