"""Ogg/Opus from the same capture, on both builds, against Debian's icecast2: an Opus mount
whose capture opusinfo validates (48 kHz, two channels, the bitrate asked) and that decodes
to the line input's tone; a tune that changes the title in the tags of the stream's next
logical stream (icecast2 2.4.4 shows no title for an Opus mount on its status page: it reads
no Opus tags and refuses metadata requests for Ogg mounts); headless Chromium playing the mount in an
<audio> element; an Opus archive whose hourly file begins with its headers; and MP3 and Opus
destinations fed at once, none gapped when another's server stops reading."""
import os
import re
import socket
import struct
import subprocess
import threading
import time

import numpy as np
import pytest

from audio_peers import Icecast, PulseLineIn, TimedListener, analyse, running, wait_for
from conftest import programs
from panel_peers import PanelStation, browser, panel_change
from source_peers import StallingSource
from test_radio_control import tuner_for


def skip_without_prefix(program):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")


def ogg_pages(data):
    """The pages of an Ogg stream from its first page on: (flags, granule, serial, packets),
    each packet whole on the page it ends on."""
    start = data.find(b"OggS")
    assert start >= 0, "no Ogg page in %r" % data[:32]
    pages, at, partial = [], start, b""
    while at + 27 <= len(data):
        assert data[at:at + 4] == b"OggS", "byte %d: no page" % at
        flags, granule, serial, segments = data[at + 5], struct.unpack_from("<q", data, at + 6)[0], \
            struct.unpack_from("<I", data, at + 14)[0], data[at + 26]
        laces = data[at + 27:at + 27 + segments]
        body = at + 27 + segments
        if body + sum(laces) > len(data):
            break  # the capture ended inside this page
        packets = []
        for lace in laces:
            partial += data[body:body + lace]
            body += lace
            if lace < 255:
                packets.append(partial)
                partial = b""
        pages.append((flags, granule, serial, packets))
        at = body
    return pages


def link_titles(data):
    """The TITLE of each logical stream that begins in the data, in order."""
    titles = []
    for flags, _, _, packets in ogg_pages(data):
        for packet in packets:
            if packet.startswith(b"OpusTags"):
                vendor = struct.unpack_from("<I", packet, 8)[0]
                at = 12 + vendor
                count = struct.unpack_from("<I", packet, at)[0]
                at += 4
                for _ in range(count):
                    length = struct.unpack_from("<I", packet, at)[0]
                    comment = packet[at + 4:at + 4 + length].decode("utf-8")
                    at += 4 + length
                    if comment.startswith("TITLE="):
                        titles.append(comment[6:])
    return titles


def opusinfo(path):
    result = subprocess.run(["opusinfo", path], capture_output=True, timeout=60)
    return result.returncode, result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")


def check_opusinfo(path, kbps):
    """opusinfo's word on a capture: no fault but those of a live stream joined and left
    mid-way (a gap in the page numbers, with its jump in time, and no end), 48 kHz, two
    channels, the bitrate within 10 %."""
    # Its exit code is 1 for any warning, the missing end of a capture cut off included.
    _, info = opusinfo(path)
    assert "Processing file" in info, info
    live = ("normal for live streams", "discontinuity in stream")
    faults = [line for line in info.splitlines()
              if ("WARNING" in line or "ERROR" in line) and not any(word in line for word in live)]
    assert not faults, info
    assert "Channels: 2" in info, info
    assert "Original sample rate: 48000 Hz" in info, info
    rates = [float(rate) for rate in re.findall(r"Average bitrate: ([0-9.]+) kbit/s", info)]
    assert rates and all(abs(rate - kbps) < kbps * 0.1 for rate in rates), info
    return info


def decode_opus(path):
    """The file decoded by ffmpeg to 44100 Hz 16-bit stereo (frames x 2)."""
    result = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "2", "-ar", "44100", "-"],
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return np.frombuffer(result.stdout, dtype="<i2").reshape(-1, 2).astype(np.float64) / 32768


@pytest.mark.parametrize("program", programs())
def test_an_opus_mount_carries_the_tone_and_the_title_and_plays_in_a_browser(program, tmp_path):
    skip_without_prefix(program)
    # The home's own archive directory (a path both builds read alike).
    archive = tmp_path / "home" / "archive"
    with running(Icecast(sources=4)) as server, running(PulseLineIn()) as line_in, \
            tuner_for(program) as (_, port):
        outputs = ("icecast2 opus=64\t127.0.0.1\t%d\t/radio.opus\t\thackme\tOpus Radio\n"
                   "archive opus=48\t\t7\n") % server.port
        station = PanelStation(tmp_path, program,
                               {"device": "0\t%s\n" % port, "scserver": "127.0.0.1\t%d\thackme" % server.port,
                                "presets": "FM\t88.30\tRadio Caf\u00e9\n", "outputs": outputs},
                               env=line_in.env())
        try:
            station.start()
            mount = wait_for(lambda: (server.mount_status("/radio.opus") or {}).get("subtype") and
                             server.mount_status("/radio.opus"), 60)
            assert mount, (server.status(), station.log())
            assert mount["server_type"] == "audio/ogg", mount
            assert mount["subtype"] == "Opus", mount
            assert mount["server_name"] == "Opus Radio", mount
            assert mount["audio_info"] == "ice-samplerate=48000;ice-bitrate=64;ice-channels=2", mount
            status = station.status()["destinations"]
            assert [(d["kind"], d["codec"]) for d in status] == \
                [("shoutcast1", "mp3"), ("icecast2", "opus"), ("archive", "opus")], status
            assert status[1]["kbps"] == 64, status

            # A listener from before the tune to after it: the tone, at the rate asked.
            listener = TimedListener(server.port, "/radio.opus")
            try:
                time.sleep(6)
                assert panel_change(station.port, {"mode": "tune", "band": "fm", "f": "88.30"})[0] in (200, 303)
                # At most one title in 2 s; the link changes at the next buffer once due.
                time.sleep(4)
            finally:
                listener.close()
            captured = listener.received(0, time.monotonic())
            path = str(tmp_path / "captured.opus")
            with open(path, "wb") as f:
                f.write(captured)
            info = check_opusinfo(path, 64)
            assert "Encoded with velvaRoNix " in info, info
            # The listener joined mid-link (icecast2 gives it the link's headers); the tune
            # began the next logical stream, with the new title in its tags.
            assert link_titles(captured) == ["Unnamed Song", "Radio Caf\u00e9"], link_titles(captured)
            frequency, level_db = analyse(decode_opus(path))
            assert abs(frequency - 440) < 2, "dominant frequency %.1f Hz" % frequency
            assert abs(level_db) < 1, "level %.2f dB from the input's" % level_db

            # A browser plays the mount.
            with browser(arguments=("--autoplay-policy=no-user-gesture-required",)) as driver:
                driver.get(station.url + "/")
                driver.execute_script(
                    "window.played = document.createElement('audio');"
                    "window.played.muted = true; window.played.src = arguments[0];"
                    "document.body.appendChild(window.played); window.played.play();",
                    "http://127.0.0.1:%d/radio.opus" % server.port)
                assert wait_for(lambda: driver.execute_script("return window.played.currentTime") > 2, 30), \
                    driver.execute_script("return [window.played.error && window.played.error.message, "
                                          "window.played.readyState, window.played.networkState, "
                                          "window.played.paused, window.played.currentTime]")

            # The archive's hour file: headers first, valid, at its own rate.
            files = sorted(archive.glob("*.opus"))
            assert len(files) == 1, list(archive.iterdir())
            data = files[0].read_bytes()
            pages = ogg_pages(data)
            assert data.startswith(b"OggS") and pages[0][0] & 2 and pages[0][3][0].startswith(b"OpusHead"), data[:64]
            assert pages[1][3][0].startswith(b"OpusTags"), pages[1]
            check_opusinfo(str(files[0]), 48)
        finally:
            station.stop()
        log = station.log()
        assert "AddressSanitizer" not in log and "runtime error" not in log, log
        assert "icecast2 127.0.0.1:%d/radio.opus: login succeeded" % server.port in log, log
        # An Ogg mount's title goes in the stream, never as a metadata request.
        assert "/radio.opus: title" not in log, log
        assert "hackme" not in log


class StallingMount:
    """An Icecast2 server that accepts each source login and then reads nothing more, with a
    small receive buffer, so the station's sends fill the connection and block."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        self.listener.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            head = b""
            conn.settimeout(5)
            try:
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(1)
                    if not chunk:
                        break
                    head += chunk
                if head.startswith(b"PUT ") or head.startswith(b"SOURCE "):
                    conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
                    self.connections.append(conn)
                    continue
            except OSError:
                pass
            conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        for conn in self.connections:
            conn.close()
        self.listener.close()


@pytest.mark.parametrize("program", programs())
def test_mp3_and_opus_destinations_are_fed_at_once_without_a_gap_when_another_stalls(program, tmp_path):
    skip_without_prefix(program)
    stalled_v1 = StallingSource()
    stalled_opus = StallingMount()
    try:
        with running(Icecast(sources=4)) as server, running(PulseLineIn()) as line_in:
            outputs = ("icecast2 opus\t127.0.0.1\t%d\t/o.opus\t\thackme\n"
                       "icecast2\t127.0.0.1\t%d\t/m.mp3\t\thackme\n"
                       "icecast2 opus\t127.0.0.1\t%d\t/stuck.opus\t\thackme\n") % (
                server.port, server.port, stalled_opus.port)
            station = PanelStation(tmp_path, program,
                                   {"device": "0\t\n", "scserver": "127.0.0.1\t%d\thackme" % stalled_v1.port,
                                    "outputs": outputs},
                                   env=line_in.env())
            try:
                station.start()
                assert wait_for(lambda: server.mount_status("/o.opus") and server.mount_status("/m.mp3"), 60), \
                    (server.status(), station.log())
                listeners = [TimedListener(server.port, "/o.opus"), TimedListener(server.port, "/m.mp3")]
                try:
                    # The MP3 server and the other Opus server stop reading; both mounts go on.
                    assert stalled_v1.wait_until_stalled(0), station.log()
                    assert wait_for(lambda: stalled_opus.connections, 30), station.log()
                    since = time.monotonic()
                    time.sleep(8)
                    until = time.monotonic()
                    for listener in listeners:
                        gap = listener.longest_gap(since, until)
                        assert gap < 1.5, "%s: %.2f s without audio" % (listener.mount, gap)
                        assert len(listener.received(since, until)) > 8 * 5000, listener.mount
                finally:
                    for listener in listeners:
                        listener.close()
            finally:
                station.stop()
            log = station.log()
            assert "AddressSanitizer" not in log and "runtime error" not in log, log
    finally:
        stalled_v1.close()
        stalled_opus.close()
