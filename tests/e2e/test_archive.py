"""The archive beside the SHOUTcast v1 stream, from one encode: the station with an archive
line in settings/outputs writes hourly files that play from their start while the v1 stream
keeps streaming, and says so in its own words on the status page and in the log; an archive
on a disk that fills up (a small tmpfs) is logged on each try, paused 1 s doubling between
tries, and leaves the stream untouched; and an archive line whose directory could not be
recorded into is not used, and the log says why."""
import contextlib
import json
import os
import re
import subprocess
import tempfile
import time
import urllib.request

import pytest

from audio_peers import (Icecast, PulseLineIn, alive, analyse, check_frames, decode, frame_length,
                         make_station_home, running, stop_process, wait_for)
from conftest import programs

FRAME_SECONDS = 1152 / 44100


def archive_files(directory):
    """The archive's files of the station's naming ("YYYY-MM-DD_HH.mp3"), oldest first."""
    if not os.path.isdir(directory):
        return []
    return sorted(os.path.join(directory, name) for name in os.listdir(directory)
                  if len(name) == 17 and name.endswith(".mp3") and name[10] == "_")


def archived_bytes(directory):
    return sum(os.path.getsize(path) for path in archive_files(directory))


def whole_frames(data):
    """The number of frames in data, which must begin with a frame header and end where a
    frame ends: a file that plays from its start and holds no part of a frame."""
    at, frames = 0, 0
    while at < len(data):
        length = frame_length(data, at)
        assert length, "byte %d of %d: not a frame header: %s" % (at, len(data), data[at:at + 4].hex())
        at += length
        frames += 1
    assert at == len(data), "the last frame is cut: %d bytes past the end" % (at - len(data))
    return frames


def station_path(program, path):
    """A path as the program sees it: the Windows build under wine sees / as drive Z:."""
    return "Z:" + str(path).replace("/", "\\") if program[0] == "wine" else str(path)


@contextlib.contextmanager
def small_disk(size="64k"):
    """A tmpfs of the test's own, unmounted on every path (mounting takes root)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs takes root")
    directory = tempfile.mkdtemp(prefix="velvaronix-archive-disk-")
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", directory],
                       check=True, capture_output=True, timeout=10)
    except subprocess.CalledProcessError as error:
        os.rmdir(directory)
        pytest.skip("mounting a tmpfs failed: " + error.stderr.decode(errors="replace"))
    try:
        yield directory
    finally:
        subprocess.run(["umount", "-l", directory], capture_output=True, timeout=10)
        os.rmdir(directory)


def start_station(program, tmp_path, server, line_in, archive_directory, more_lines=""):
    home, executable = make_station_home(str(tmp_path), program[-1], server.port)
    with open(os.path.join(home, "settings", "outputs"), "w") as f:
        f.write(more_lines + "archive\t%s\t7\n" % archive_directory)
    log_path = tmp_path / "station.log"
    env = dict(os.environ, **line_in.env())
    with open(log_path, "wb") as log:
        station = subprocess.Popen(list(program[:-1]) + [executable, "run"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    return home, station, log_path


def station_status(home):
    """status.json of the station in home, or None while it does not answer."""
    with open(os.path.join(home, "settings", "wwwport")) as f:
        port = int(f.read())
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/velvaronix/status.json" % port, timeout=5) as answer:
            return json.loads(answer.read().decode("utf-8"))
    except OSError:
        return None


def archive_row(home):
    """The archive's state in status.json and its words on the status page (the second row,
    after the scserver server)."""
    status = station_status(home) or {"destinations": [], "display": {"texts": {}}}
    rows = [d for d in status["destinations"] if d["kind"] == "archive"]
    return (rows[0]["state"] if rows else None), status["display"]["texts"].get("dest2state", "")


def check_stream(server, tmp_path, seconds):
    """A listener's seconds of the v1 stream: whole frames, without a gap, and the tone."""
    started = time.monotonic()
    received = server.listen(seconds)
    elapsed = time.monotonic() - started
    frames = check_frames(received)
    # A gap of more than half a second anywhere would leave fewer frames than this.
    assert frames * FRAME_SECONDS >= elapsed - 1.0, "%d frames in %.1f s" % (frames, elapsed)
    frequency, _ = analyse(decode(received, str(tmp_path)))
    assert abs(frequency - 440) < 2, "dominant frequency %.1f Hz" % frequency


def check_log(log_path):
    # The Windows build's lines end in CR LF.
    output = log_path.read_bytes().decode(errors="replace").replace("\r\n", "\n")
    assert "AddressSanitizer" not in output and "runtime error" not in output, output
    assert "hackme" not in output
    return output


@pytest.mark.parametrize("program", programs())
def test_the_archive_plays_from_its_start_beside_the_stream(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    with running(Icecast()) as server, running(PulseLineIn()) as line_in:
        # An empty directory means the home's archive/, which the station creates. A relative
        # one is refused at start, before it could fail.
        home, station, log_path = start_station(program, tmp_path, server, line_in, "",
                                                more_lines="archive\trelative/dir\t7\n")
        archive = os.path.join(home, "archive")
        try:
            assert wait_for(lambda: (server.source_status() or {}).get("title"), 45), \
                log_path.read_text(errors="replace")
            # About four seconds of audio in the archive.
            assert wait_for(lambda: archived_bytes(archive) > 64 * 1024, 30), \
                log_path.read_text(errors="replace")
            check_stream(server, tmp_path, 5)
            # The status page in the archive's own words: the file it records to.
            state, shown = archive_row(home)
            names = [os.path.basename(path) for path in archive_files(archive)]
            assert state == "recording" and shown[len("Recording to "):] in names, (state, shown, names)
        finally:
            stop_process(station)
        output = check_log(log_path)
        assert "settings file outputs: line 1 not used: the directory must be an absolute path\n" in output, output
        # Its log lines are its own: the file it records to, no login and no title.
        assert re.search(r"archive [^\n]*archive: recording to \d{4}-\d\d-\d\d_\d\d\.mp3\n", output), output
        assert not re.search(r"archive [^\n]*: (login|title|connection|next retry)", output), output
        files = archive_files(archive)
        assert files, os.listdir(archive)
        assert sorted(os.listdir(archive)) == [os.path.basename(path) for path in files]
        for path in files:
            with open(path, "rb") as f:
                whole_frames(f.read())
        # The longest file (the run may have crossed an hour) decodes to the tone.
        with open(max(files, key=os.path.getsize), "rb") as f:
            data = f.read()
        frequency, level_db = analyse(decode(data, str(tmp_path)))
        assert abs(frequency - 440) < 2, "dominant frequency %.1f Hz" % frequency
        assert abs(level_db) < 1, "level %.2f dB from the input's" % level_db


@pytest.mark.parametrize("program", programs())
def test_a_full_archive_disk_is_logged_once_and_leaves_the_stream_alone(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    with small_disk() as disk, running(Icecast()) as server, running(PulseLineIn()) as line_in:
        home, station, log_path = start_station(program, tmp_path, server, line_in,
                                                station_path(program, disk))
        try:
            assert wait_for(lambda: (server.source_status() or {}).get("title"), 45), \
                log_path.read_text(errors="replace")
            # 64 KiB hold about four seconds: the disk fills while a listener listens.
            check_stream(server, tmp_path, 8)
            assert alive(station)
            # One file (two when the run crossed an hour), nothing else.
            files = archive_files(disk)
            assert files and sorted(os.listdir(disk)) == [os.path.basename(path) for path in files]
            full_at = archived_bytes(disk)
            check_stream(server, tmp_path, 5)
            # The archive paused: nothing more was written after the error, and the status
            # page says why and that it waits.
            assert archived_bytes(disk) == full_at
            assert wait_for(lambda: archive_row(home)[1].startswith("Cannot write: "), 20), archive_row(home)
            assert "paused, trying again in" in archive_row(home)[1], archive_row(home)
        finally:
            stop_process(station)
        output = check_log(log_path)
        # Logged on each try, with the system's reason (wine's text for ERROR_DISK_FULL is its
        # own), paused 1 s after the first, twice as long after each further one, never for an
        # hour.
        reasons = (["There is not enough space on the disk", "Disk full"] if program[0] == "wine"
                   else ["No space left on device"])
        place = "archive %s: " % station_path(program, disk)
        failures = output.count(place + "cannot write: ")
        assert failures >= 3 and sum(output.count(".mp3: " + reason) for reason in reasons) == failures, output
        pauses = [int(n) for n in re.findall(re.escape(place) + r"paused, trying again in (\d+) s\n", output)]
        assert pauses[:3] == [1, 2, 4] and pauses == [2 ** n for n in range(len(pauses))], output
        assert "3600 s" not in output and "next retry" not in output, output
        # What did fit ends on a frame boundary.
        for path in files:
            with open(path, "rb") as f:
                whole_frames(f.read())
