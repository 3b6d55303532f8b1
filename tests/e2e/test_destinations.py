"""Every kind of destination at once, from one encode, on both builds: the station's own
SHOUTcast v1 server (icecast2's shoutcast mount), an Icecast2 mount on the same icecast2, an
archive in the home, a SHOUTcast v1 server that stops reading, and an Icecast2 mount on a
second icecast2 that is stopped in the middle of the stream and started again. While the
faults happen, the listeners of the v1 mount and of the Icecast2 mount hear the tone without
a gap, the archive keeps growing, status.json tells each destination's state, and the
stopped server's destination logs its loss and logs in again once it is back."""
import json
import os
import subprocess
import time
import urllib.request

import pytest

from audio_peers import (Icecast, PulseLineIn, TimedListener, analyse, check_frames, decode,
                         make_station_home, running, stop_process, wait_for)
from conftest import programs
from source_peers import StallingSource
from test_archive import archive_files, archived_bytes, whole_frames

# The station sends a piece of ten frames (261 ms of audio) at a time; icecast2 passes each
# on to its listeners as it comes. A longer wait than this means the piece came late.
LONGEST_GAP = 0.5
# Bytes of the 128 kbit/s stream in a second.
STREAM_RATE = 16000
FAR_PASSWORD = "far-secret"
STALL_PASSWORD = "stall-secret"


def status(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/velvaronix/status.json" % port, timeout=10) as answer:
        return json.loads(answer.read().decode("utf-8"))


def states(port):
    """Each destination's (kind, where, state), in the order of the status."""
    try:
        return [(d["kind"], d["where"], d["state"]) for d in status(port)["destinations"]]
    except (OSError, ValueError):
        return None


# All five up: the servers connected, the archive (the third) recording.
UP = ["connected", "connected", "recording", "connected", "connected"]


def state_list(port):
    """The destinations' states alone, in the order of the status ([] while it does not answer)."""
    return [state for _, _, state in states(port) or []]


def check_tone(data, directory):
    check_frames(data)
    frequency, level_db = analyse(decode(data, directory))
    assert abs(frequency - 440) < 2, "dominant frequency %.1f Hz" % frequency
    assert abs(level_db) < 1, "level %.2f dB from the input's" % level_db


@pytest.mark.parametrize("program", programs())
def test_each_destination_survives_the_others_faults(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    stalling = StallingSource()
    listeners = []
    try:
        with running(Icecast(sources=4)) as near, running(Icecast(password=FAR_PASSWORD)) as far, \
                running(PulseLineIn()) as line_in:
            home, executable = make_station_home(str(tmp_path), program[-1], near.port)
            lines = ["icecast2\t127.0.0.1\t%d\t/live\tsource\thackme" % near.port,
                     "archive\t\t7",  # the home's archive/
                     "shoutcast1\t127.0.0.1\t%d\t%s" % (stalling.port, STALL_PASSWORD),
                     "icecast2\t127.0.0.1\t%d\t/far\tsource\t%s" % (far.port, FAR_PASSWORD)]
            fd = os.open(os.path.join(home, "settings", "outputs"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("\n".join(lines) + "\n")
            with open(os.path.join(home, "settings", "wwwport")) as f:
                panel_port = int(f.read())
            archive = os.path.join(home, "archive")
            log_path = tmp_path / "station.log"

            def log_text():
                return log_path.read_text(errors="replace")

            env = dict(os.environ, **line_in.env())
            with open(log_path, "wb") as log:
                station = subprocess.Popen(list(program[:-1]) + [executable, "run"], env=env,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            try:
                far_place = "icecast2 127.0.0.1:%d/far" % far.port
                stall_place = "shoutcast1 127.0.0.1:%d" % stalling.port
                # Each where as it was typed: a SHOUTcast v1 server's base port.
                expected = [("shoutcast1", "127.0.0.1:%d" % near.port),
                            ("icecast2", "127.0.0.1:%d/live" % near.port),
                            ("archive", None),
                            ("shoutcast1", "127.0.0.1:%d" % stalling.port),
                            ("icecast2", "127.0.0.1:%d/far" % far.port)]
                # All five up, and audio on the three mounts (under wine the first audio can
                # take a while).
                assert wait_for(lambda: all(near.mount_status(m) for m in ("/stream", "/live")) and
                                far.mount_status("/far") and stalling.connections and
                                archived_bytes(archive) > 0 and
                                state_list(panel_port) == UP, 60), \
                    (states(panel_port), near.status(), log_text())
                shown = states(panel_port)
                assert [s[0] for s in shown] == [e[0] for e in expected], shown
                assert all(e[1] is None or s[1] == e[1] for s, e in zip(shown, expected)), shown

                listeners = [TimedListener(near.port, "/stream"), TimedListener(near.port, "/live")]
                # Past the listeners' first burst, which icecast2 sends at once.
                time.sleep(1.5)
                since = time.monotonic()
                archive_before = archived_bytes(archive)
                before = status(panel_port)["destinations"]

                # The fourth stops reading: its sends block until they run out of time.
                assert stalling.wait_until_stalled(0, timeout=30), log_text()
                # The fifth's server goes away in the middle of the stream.
                far.stop()
                assert wait_for(lambda: far_place + ": connection lost: " in log_text(), 15), log_text()
                assert wait_for(lambda: state_list(panel_port)[4:] in (["retrying"], ["connecting"]), 10), \
                    states(panel_port)
                assert state_list(panel_port)[:3] == UP[:3], states(panel_port)
                assert wait_for(lambda: stall_place + ": connection lost: send timed out" in log_text(), 15), \
                    log_text()
                # Its pause before the next login shows too, while the first three stream on.
                assert wait_for(lambda: state_list(panel_port)[:4] == UP[:3] + ["retrying"], 15), \
                    states(panel_port)
                time.sleep(2)
                # And comes back on the same ports: the station logs in again by itself.
                far.restart()
                assert wait_for(lambda: log_text().count(far_place + ": login succeeded") == 2, 30), log_text()
                assert wait_for(lambda: far.mount_status("/far"), 10), far.status()
                assert wait_for(lambda: state_list(panel_port)[4:] == ["connected"], 10), states(panel_port)
                time.sleep(1)
                until = time.monotonic()
                after = status(panel_port)["destinations"]
                # Read with the figures, not after the listeners' checks, which take a while
                # under load while the archive keeps growing.
                archived_after = archived_bytes(archive)

                for listener in listeners:
                    gap = listener.longest_gap(since, until)
                    assert gap <= LONGEST_GAP, "%s: %.2f s without audio in %.1f s of faults" % (
                        listener.mount, gap, until - since)
                    check_tone(listener.received(since, until), str(tmp_path))
                # The healthy ones lost nothing; the stalled one dropped what it could not send.
                for index in (0, 1, 2):
                    assert after[index]["frames_dropped"] == before[index]["frames_dropped"], (before, after)
                    assert after[index]["reconnects"] == 0, after
                assert after[3]["frames_dropped"] > before[3]["frames_dropped"], after
                assert after[4]["reconnects"] == 1, after
                # The archive kept up with the stream: it grew by what the first server was
                # sent meanwhile, give or take a second of audio still in the queues.
                grown = archived_after - archive_before
                sent = after[0]["bytes_sent"] - before[0]["bytes_sent"]
                assert abs(grown - sent) <= STREAM_RATE, "the archive grew %d bytes, the server got %d" % (grown, sent)
            finally:
                stop_process(station)
            output = log_text()
            assert "AddressSanitizer" not in output and "runtime error" not in output, output
            for secret in ("hackme", FAR_PASSWORD, STALL_PASSWORD):
                assert secret not in output, output
            files = archive_files(archive)
            assert files, os.listdir(archive)
            for path in files:
                with open(path, "rb") as f:
                    whole_frames(f.read())
            with open(max(files, key=os.path.getsize), "rb") as f:
                check_tone(f.read(), str(tmp_path))
    finally:
        for listener in listeners:
            listener.close()
        stalling.close()
