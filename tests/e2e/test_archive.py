"""The archive beside the SHOUTcast v1 stream, from one encode: the station with an archive
line in settings/outputs writes hourly files that play from their start while the v1 stream
keeps streaming; and an archive on a disk that fills up (a small tmpfs) is logged once and
leaves the stream untouched."""
import contextlib
import os
import subprocess
import tempfile
import time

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


def start_station(program, tmp_path, server, line_in, archive_directory):
    home, executable = make_station_home(str(tmp_path), program[-1], server.port)
    with open(os.path.join(home, "settings", "outputs"), "w") as f:
        f.write("archive\t%s\t7\n" % archive_directory)
    log_path = tmp_path / "station.log"
    env = dict(os.environ, **line_in.env())
    with open(log_path, "wb") as log:
        station = subprocess.Popen(list(program[:-1]) + [executable, "run"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    return home, station, log_path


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
    output = log_path.read_bytes().decode(errors="replace")
    assert "AddressSanitizer" not in output and "runtime error" not in output, output
    assert "hackme" not in output
    return output


@pytest.mark.parametrize("program", programs())
def test_the_archive_plays_from_its_start_beside_the_stream(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    with running(Icecast()) as server, running(PulseLineIn()) as line_in:
        # An empty directory means the home's archive/, which the station creates.
        home, station, log_path = start_station(program, tmp_path, server, line_in, "")
        archive = os.path.join(home, "archive")
        try:
            assert wait_for(lambda: (server.source_status() or {}).get("title"), 45), \
                log_path.read_text(errors="replace")
            # About four seconds of audio in the archive.
            assert wait_for(lambda: archived_bytes(archive) > 64 * 1024, 30), \
                log_path.read_text(errors="replace")
            check_stream(server, tmp_path, 5)
        finally:
            stop_process(station)
        check_log(log_path)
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
            # The archive paused: nothing more was written after the error.
            assert archived_bytes(disk) == full_at
        finally:
            stop_process(station)
        output = check_log(log_path)
        # Logged once, with the system's reason (wine's text for ERROR_DISK_FULL is its own),
        # and the next attempt an hour later.
        reasons = (["There is not enough space on the disk", "Disk full"] if program[0] == "wine"
                   else ["No space left on device"])
        assert sum(output.count(".mp3: " + reason) for reason in reasons) == 1, output
        assert output.count("next retry in 3600 s") == 1, output
        # What did fit ends on a frame boundary.
        for path in files:
            with open(path, "rb") as f:
                whole_frames(f.read())
