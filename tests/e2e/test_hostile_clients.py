"""Hostile and broken web clients against a station that streams: icecast2 as the server, a
PulseAudio pipe source as the line input, a large file in the home's www/. After each kind
of client the station is still running, its web server answers, the stream
went on without a gap (a listener on icecast received bytes all along, and the station never
lost its source connection) and, natively, the station holds as many descriptors and
threads as before."""
import os
import random
import re
import resource
import select
import shutil
import socket
import struct
import subprocess
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from audio_peers import Icecast, PulseLineIn, make_station_home, stop_process, wait_for
from conftest import programs

WWW = Path(os.environ.get("VELVARONIX_WWW", Path(__file__).parents[2] / "www"))
LARGE_SIZE = 16 * 1024 * 1024  # more than the loopback's send and receive buffers hold
RECEIVE_TIMEOUT = 10           # the server's receive and send time-outs, in seconds
CONNECTION_THREADS = 10
STATUS_LINE = re.compile(rb"HTTP/1\.1 \d{3} [A-Za-z -]+\r\n")


class Listener:
    """A listener of the station's stream on icecast, on a thread of its own, that notes
    when each piece arrives."""

    def __init__(self, port):
        self.url = "http://127.0.0.1:%d/stream" % port
        self.arrivals = []  # (time, bytes)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._listen, daemon=True)
        self._thread.start()

    def _listen(self):
        while not self._stop.is_set():
            try:
                with urllib.request.urlopen(self.url, timeout=5) as answer:
                    while not self._stop.is_set():
                        chunk = answer.read(2048)
                        if not chunk:
                            break
                        self.arrivals.append((time.monotonic(), len(chunk)))
            except OSError:
                time.sleep(0.2)

    def check_flowing(self, since):
        """The stream since the given time: no gap of 3 s, and about 16 KB a second."""
        now = time.monotonic()
        times = [since] + [t for t, _ in self.arrivals if t >= since] + [now]
        gap = max(b - a for a, b in zip(times, times[1:]))
        received = sum(n for t, n in self.arrivals if t >= since)
        assert gap < 3, "the stream stopped for %.1f s" % gap
        assert received >= 12000 * (now - since) - 40000, \
            "%d bytes in %.1f s" % (received, now - since)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)


class Station:
    def __init__(self, tmp, program):
        self.program = program
        self.server = Icecast().start()
        self.line_in = PulseLineIn().start()
        self.process = None
        self.listener = None
        home, executable = make_station_home(str(tmp), program[-1], self.server.port)
        shutil.copytree(WWW, os.path.join(home, "www"))
        self.large = os.urandom(LARGE_SIZE)
        with open(os.path.join(home, "www", "large.bin"), "wb") as f:
            f.write(self.large)
        with open(os.path.join(home, "settings", "wwwport")) as f:
            self.port = int(f.read())
        self.log_path = os.path.join(str(tmp), "station.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                list(program[:-1]) + [executable, "run"], env=dict(os.environ, **self.line_in.env()),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        assert wait_for(lambda: (self.server.source_status() or {}).get("title"), 60), self.log()
        self.listener = Listener(self.server.port)
        assert wait_for(lambda: self.listener.arrivals, 20), "no listener bytes"
        assert wait_for(lambda: self.answers(), 30), self.log()
        self.native = program[0] != "wine"
        self.baseline = self.counts() if self.native else None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def answers(self, timeout=5):
        try:
            return get(self.port, "/velvaronix.css", timeout).startswith(b"HTTP/1.1 200 OK\r\n")
        except OSError:
            return False

    def counts(self):
        """Open descriptors and threads of the station's process."""
        pid = self.process.pid
        return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))

    def close(self):
        if self.listener:
            self.listener.stop()
        stop_process(self.process)
        self.line_in.remove()
        self.server.remove()


def get(port, target, timeout=20):
    """Everything the station sends for one GET, until it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target.encode())
        received = b""
        while chunk := s.recv(65536):
            received += chunk
        return received


def answer_to(port, payload, timeout=30):
    """Sends the payload (as much as the station takes) and gives what came back before the
    station closed the connection; a reset counts as the end."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # closed by the station before it took everything
        received = b""
        try:
            while chunk := s.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        return received


def closed_without_answer(port, payload):
    assert answer_to(port, payload) == b""


@pytest.fixture(scope="module", params=programs())
def station(request, tmp_path_factory):
    program = request.param
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    # Room for a thousand client sockets.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    s = Station(tmp_path_factory.mktemp("hostile"), program)
    try:
        yield s
    finally:
        s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    output = s.log()
    assert "AddressSanitizer" not in output and "runtime error" not in output, output


@pytest.fixture
def survives(station):
    """Checks, after the test's clients, what no client may change."""
    started = time.monotonic()
    yield station
    assert station.process.poll() is None, "the station ended:\n" + station.log()
    assert wait_for(station.answers, RECEIVE_TIMEOUT + 5), "the web server no longer answers"
    station.listener.check_flowing(started)
    output = station.log()
    assert output.count("login to") == 1 and " lost: " not in output, output
    assert station.server.source_status(), "the source left icecast"
    if station.native:
        # Every connection was closed and every connection thread is back in the pool.
        assert wait_for(lambda: station.counts() == station.baseline, 30), \
            "descriptors and threads %s, before %s" % (station.counts(), station.baseline)


def test_a_thousand_silent_connections(survives):
    port = survives.port
    clients = []
    try:
        for _ in range(1000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            clients.append(s)
        # They hold every connection thread and fill the queue; the stream goes on.
        time.sleep(3)
        assert survives.process.poll() is None
    finally:
        for s in clients:
            s.close()
    stopped = time.monotonic()
    assert wait_for(survives.answers, RECEIVE_TIMEOUT), "no answer within the receive time-out"
    assert time.monotonic() - stopped < RECEIVE_TIMEOUT


HELD_PER_ADDRESS = 8  # the requests the station reads at once from one address


def held_connections(port, count, network, first_bytes):
    """count connections to the station, HELD_PER_ADDRESS from each loopback address of the
    network ("127.10"), each having sent first_bytes; non-blocking."""
    sockets = []
    for i in range(count):
        n = i // HELD_PER_ADDRESS
        s = socket.socket()
        s.bind(("%s.%d.%d" % (network, n // 250, 1 + n % 250), 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        if first_bytes:
            s.sendall(first_bytes)
        s.setblocking(False)
        sockets.append(s)
    return sockets


def still_open(s):
    """True when the station has neither closed nor reset the connection."""
    try:
        s.recv(1)  # b"" for a close; bytes would be an answer: its reading ended
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def test_idle_and_trickling_connections_by_the_thousand(survives):
    """A thousand idle connections (they send nothing) and a hundred that trickle a header
    block a byte at a time, never ending it, eight from each of many addresses (as many as
    the station reads at once from one): the station holds them all, and meanwhile
    status.json answers each time at once, not after their ten seconds."""
    port = survives.port
    idle, trickling = [], []
    try:
        started = time.monotonic()
        idle = held_connections(port, 1000, "127.10", b"")
        trickling = held_connections(port, 100, "127.11", b"GET /velvaronix/status.json HTTP/1.1\r\nX-Slow: ")
        took = []
        # Well within the held requests' ten seconds.
        while time.monotonic() - started < 7:
            for s in trickling:
                try:
                    s.send(b"y")
                except OSError:
                    pass
            asked = time.monotonic()
            answer = get(port, "/velvaronix/status.json", timeout=10)
            took.append(time.monotonic() - asked)
            assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:80]
            time.sleep(0.25)
        # A generous bound that a freeze would pass by far (it took 9-14 s).
        assert max(took) < 2, "status.json took up to %.1f s (%d requests)" % (max(took), len(took))
        assert len(took) >= 10, took
        assert all(still_open(s) for s in trickling), "trickling connections were dropped"
        open_idle = sum(1 for s in idle if still_open(s))
        assert open_idle == len(idle), "%d of %d idle connections held" % (open_idle, len(idle))
    finally:
        for s in idle + trickling:
            s.close()


def test_a_header_block_one_byte_a_second(survives):
    port = survives.port
    request = b"GET /velvaronix.css HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        started = time.monotonic()
        received, ended, served_meanwhile = b"", None, False
        for byte in request:
            try:
                s.send(bytes([byte]))
            except OSError:
                ended = time.monotonic()
                break
            if select.select([s], [], [], 1.0)[0]:
                try:
                    chunk = s.recv(4096)
                except ConnectionResetError:
                    chunk = b""
                received += chunk
                if not chunk:
                    ended = time.monotonic()
                    break
            # Meanwhile the other connection threads serve everybody else.
            if not served_meanwhile and time.monotonic() - started >= 4:
                served_meanwhile = survives.answers()
                assert served_meanwhile
    # No receive begins later than the receive time-out after the accept.
    assert ended is not None, "the station waited for the whole header block"
    assert RECEIVE_TIMEOUT - 1 <= ended - started <= RECEIVE_TIMEOUT + 3, ended - started
    assert received == b""


def test_ten_thousand_header_lines(survives):
    lines = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"y" * 20) for i in range(10000))
    closed_without_answer(survives.port, b"GET /velvaronix.css HTTP/1.1\r\n" + lines + b"\r\n")


def test_a_line_of_one_mebibyte(survives):
    # An over-long line ends the reading of the request: as the request line, nothing is
    # answered; as a header line, the request is answered with the lines before it.
    closed_without_answer(survives.port, b"GET /" + b"a" * (1024 * 1024) + b" HTTP/1.1\r\n\r\n")
    answer = answer_to(survives.port,
                       b"GET /velvaronix.css HTTP/1.1\r\nX-Long: " + b"b" * (1024 * 1024) + b"\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nX-Content-Type-Options: nosniff\r\n\r\n"), answer[:80]


def test_random_bytes(survives):
    generator = random.Random(13)
    payloads = []
    for i in range(60):
        payload = bytearray(generator.randbytes(generator.randint(1, 6000)))
        if i % 2:
            # Line ends here and there, so that some of it reads as lines.
            for _ in range(generator.randint(1, 20)):
                payload[generator.randrange(len(payload))] = 10
        payloads.append(bytes(payload))
    with ThreadPoolExecutor(max_workers=10) as pool:
        answers = list(pool.map(lambda p: answer_to(survives.port, p), payloads))
    for answer in answers:
        assert answer == b"" or STATUS_LINE.match(answer), answer[:80]
    assert any(answers), "no line of the random bytes was answered"


def test_clients_that_reset_half_way_through_a_large_file(survives):
    def reset_half_way():
        with socket.create_connection(("127.0.0.1", survives.port), timeout=20) as s:
            s.sendall(b"GET /large.bin HTTP/1.1\r\n\r\n")
            got = 0
            while got < LARGE_SIZE // 2:
                chunk = s.recv(65536)
                assert chunk, "the file ended early"
                got += len(chunk)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return got

    with ThreadPoolExecutor(max_workers=5) as pool:
        assert all(pool.map(lambda _: reset_half_way(), range(5)))
    # The file is still served whole.
    answer = get(survives.port, "/large.bin")
    assert answer.endswith(b"\r\n\r\n" + survives.large)


def test_clients_that_read_nothing_of_a_large_file(survives):
    clients = []
    try:
        for _ in range(3):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", survives.port))
            s.sendall(b"GET /large.bin HTTP/1.1\r\n\r\n")
            clients.append(s)
        time.sleep(2)
        # Three connection threads wait on them; the others serve everybody else.
        assert survives.answers()
        # A send that finds no room for the send time-out ends its connection, while the
        # clients still hold theirs. While it waits the system may find room a time or two
        # (its send buffer grows), so that takes a few send time-outs.
        if survives.native:
            assert wait_for(lambda: survives.counts() == survives.baseline, 4 * RECEIVE_TIMEOUT), \
                survives.counts()
        else:
            time.sleep(4 * RECEIVE_TIMEOUT)
        for s in clients:
            s.settimeout(10)
            received = 0
            try:
                while chunk := s.recv(1 << 20):
                    received += len(chunk)
            except ConnectionResetError:
                pass
            assert received < LARGE_SIZE
    finally:
        for s in clients:
            s.close()


def test_trickle_readers_on_every_connection_thread(survives):
    """Clients that read 2 KiB of a large file every 2 s, each read well within the send
    time-out, on every connection thread at once, for 12 s: the stream goes on (the fixture
    checks it after each test), and once they go a newcomer is served at once. That the
    station lets such readers go at its connection limit of a minute is the web server's unit
    test, on a clock the test moves (HttpServer.TrickleReadersAreLetGoAtTheConnectionLimit...)."""

    def trickle():
        received = 0
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", survives.port))
            s.sendall(b"GET /large.bin HTTP/1.1\r\n\r\n")
            for _ in range(6):
                chunk = s.recv(2048)
                if not chunk:
                    break
                received += len(chunk)
                time.sleep(2)
        return received

    with ThreadPoolExecutor(max_workers=CONNECTION_THREADS) as pool:
        readers = [pool.submit(trickle) for _ in range(CONNECTION_THREADS)]
        received = [reader.result() for reader in readers]
    assert all(0 < r < LARGE_SIZE for r in received), received
    started = time.monotonic()
    answer = get(survives.port, "/velvaronix.css", 10)
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:80]
    assert time.monotonic() - started < 5
