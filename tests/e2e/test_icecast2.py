"""Icecast2 mounts as further destinations, on both builds: Debian's icecast2 on loopback takes
the station's PUT login on a mount whose listener decodes the line input's tone, with the
ice-* fields on its status page and the tuned preset's description ("Radio Caf\u00e9") as the
title; a wrong password and a mount that another source holds give their log lines; and a
small server of the test's own that refuses PUT gets the login again as SOURCE, and SOURCE
alone from then on. All from one station, whose first destination is the same icecast2's
SHOUTcast v1 mount."""
import base64
import os
import socket
import subprocess
import threading

import pytest

from audio_peers import (Icecast, PulseLineIn, analyse, check_frames, decode, make_station_home,
                         running, stop_process, wait_for)
from conftest import programs


class HeldMount:
    """A source of the test's own that logs in to a mount with PUT and keeps it."""

    def __init__(self, port, mount, password):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=5)
        credentials = base64.b64encode(b"source:" + password.encode()).decode()
        self.socket.sendall(("PUT %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Basic %s\r\n"
                             "Content-Type: audio/mpeg\r\nExpect: 100-continue\r\n\r\n"
                             % (mount, port, credentials)).encode())
        self.answer = self.socket.recv(4096)

    def close(self):
        self.socket.close()


class PutRefusingServer:
    """A server from before PUT: it answers PUT with 405 and SOURCE with 200, then records the
    audio; the first source connection is closed after some audio, so that the station logs
    in again. Metadata requests are answered 200 and counted."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.logins = []      # the request line of each login, in order
        self.audio = []       # the bytes after each accepted login's head
        self.titles = []      # the request line of each metadata request
        self.status_requests = []  # the request line of each status page request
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
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(10)
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    head += chunk
            except OSError:
                return
            head, rest = head.split(b"\r\n\r\n", 1)
            line = head.split(b"\r\n", 1)[0].decode(errors="replace")
            if line.startswith("GET /admin/metadata"):
                self.titles.append(line)
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
                return
            if line.startswith("GET /status-json.xsl"):
                # The station asks for the listeners; a server this old has no such page.
                self.status_requests.append(line)
                conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                return
            self.logins.append(line)
            if line.startswith("PUT "):
                conn.sendall(b"HTTP/1.0 405 Method Not Allowed\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
            received = bytearray(rest)
            self.audio.append(received)
            first = len(self.audio) == 1
            try:
                while not self._stop.is_set() and not (first and len(received) >= 64000):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    received += chunk
            except OSError:
                pass

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.listener.close()


def skip_without_prefix(program):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")


@pytest.mark.parametrize("program", programs())
def test_streams_to_icecast2_mounts(program, tmp_path):
    skip_without_prefix(program)
    old = PutRefusingServer()
    held = None
    try:
        # Room for the v1 mount, the station's mounts and the test's own source.
        with running(Icecast(sources=6)) as server, running(PulseLineIn()) as line_in:
            held = HeldMount(server.port, "/busy", server.password)
            assert b" 100 Continue" in held.answer, held.answer
            home, executable = make_station_home(str(tmp_path), program[-1], server.port)
            lines = [
                # The user left empty means "source"; name, description, URL and genre follow.
                "icecast2\t127.0.0.1\t%d\t/live\t\thackme\tRadio Caf\u00e9\tThe tuner\thttp://radio.test/\tJazz"
                % server.port,
                "icecast2\t127.0.0.1\t%d\t/wrong\tsource\tnot-the-password" % server.port,
                "icecast2\t127.0.0.1\t%d\t/busy\tsource\thackme" % server.port,
                "icecast2\t127.0.0.1\t%d\t/old\tsource\tsecret-old" % old.port,
            ]
            # Tuned at start to a preset whose description is the title.
            with open(os.path.join(home, "settings", "tune"), "w") as f:
                f.write("FM88.30")
            with open(os.path.join(home, "settings", "presets"), "wb") as f:
                f.write("FM\t88.30\tRadio Caf\u00e9\n".encode("utf-8"))
            outputs = os.path.join(home, "settings", "outputs")
            fd = os.open(outputs, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(("\n".join(lines) + "\n").encode("utf-8"))
            log_path = tmp_path / "station.log"
            env = dict(os.environ, **line_in.env())
            with open(log_path, "wb") as log:
                station = subprocess.Popen(list(program[:-1]) + [executable, "run"], env=env,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            try:
                def log_text():
                    return log_path.read_text(errors="replace")

                # The PUT login with the stream's fields; the title goes out after it (and again
                # once the tuning is known, at most one title in 2 s).
                live = wait_for(lambda: (server.mount_status("/live") or {}).get("title") == "Radio Caf\u00e9" and
                                server.mount_status("/live"), 60)
                assert live, "no title on /live: %s\n%s\n%s" % (server.status(), log_text(), server.error_log())
                assert live["title"] == "Radio Caf\u00e9", live
                assert live["server_name"] == "Radio Caf\u00e9", live
                assert live["server_description"] == "The tuner", live
                assert live["genre"] == "Jazz", live
                assert live["server_url"] == "http://radio.test/", live
                assert live["audio_info"] == "ice-samplerate=44100;ice-bitrate=128;ice-channels=2", live

                received = server.listen_to("/live", 5)
                frames = check_frames(received)
                assert frames >= 150, "only %d frames in 5 s" % frames
                frequency, level_db = analyse(decode(received, str(tmp_path)))
                assert abs(frequency - 440) < 2, "dominant frequency %.1f Hz" % frequency
                assert abs(level_db) < 1, "level %.2f dB from the input's" % level_db
                # The first destination, the v1 mount, streams beside it with the same title.
                assert wait_for(lambda: (server.mount_status("/stream") or {}).get("title") == "Radio Caf\u00e9",
                                30), server.status()

                # The refusals, in the log by kind and place.
                place = "icecast2 127.0.0.1:%d" % server.port
                wrong = place + "/wrong: login failed: wrong user or password"
                busy = place + "/busy: login failed: mount in use or too many sources: Mountpoint in use"
                assert wait_for(lambda: wrong in log_text() and busy in log_text(), 30), log_text()
                assert server.mount_status("/wrong") is None

                # The server that refuses PUT: asked again with SOURCE at once, and after the
                # lost connection with SOURCE alone.
                assert wait_for(lambda: len(old.logins) >= 3, 30), (old.logins, log_text())
                assert old.logins[0] == "PUT /old HTTP/1.1", old.logins
                assert old.logins[1:3] == ["SOURCE /old HTTP/1.0"] * 2, old.logins
                assert check_frames(bytes(old.audio[0])) >= 100
                assert "GET /admin/metadata?mount=/old&mode=updinfo&song=Radio%20Caf%C3%A9&charset=UTF-8 HTTP/1.0" \
                    in old.titles, old.titles
                # Lost on a send, or seen closed by the look at the socket between sends.
                lost = "icecast2 127.0.0.1:%d/old: connection lost: " % old.port
                assert lost + "send failed" in log_text() or \
                    lost + "the server closed the connection" in log_text(), log_text()
            finally:
                stop_process(station)
            output = log_path.read_text(errors="replace")
            assert "AddressSanitizer" not in output and "runtime error" not in output, output
            for secret in ("hackme", "not-the-password", "secret-old"):
                assert secret not in output, output
    finally:
        if held:
            held.close()
        old.close()
