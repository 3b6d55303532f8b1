"""Real peers for the streaming tests: a SHOUTcast v1 server (Debian's icecast2 with a
shoutcast mount), a line input (a PulseAudio server of the test's own whose default source is
a pipe fed with a tone in real time), a station home, and the checks on what a listener
receives (MP3 frame headers, decoded tone and level)."""
import contextlib
import json
import os
import random
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import urllib.request

import numpy as np

RATE = 44100
TONE_HZ = 440
TONE_AMPLITUDE = 0.5  # of full scale: an RMS level of -9.0 dBFS


# Ports for the test's servers and stations come from below the system's range of ports for
# outgoing connections (32768 and up on Linux): a port the system just gave one of the many
# outgoing connections of a run, or one still held by such a connection's TIME_WAIT, cannot be
# bound by a program under wine (which binds without SO_REUSEADDR, as Windows does).
TEST_PORTS = range(20000, 32000)
_ports = random.Random(os.getpid() ^ int(time.time()))


def _bindable(port):
    for address in ("127.0.0.1", "0.0.0.0"):
        with socket.socket() as s:
            try:
                s.bind((address, port))
            except OSError:
                return False
    return True


def free_port_pair(preferred=None):
    """A base port P on 127.0.0.1 with P and P + 1 both free (the source port is P + 1): the
    preferred one when it is, else one of TEST_PORTS."""
    if preferred and _bindable(preferred) and _bindable(preferred + 1):
        return preferred
    for _ in range(1000):
        port = _ports.randrange(TEST_PORTS.start, TEST_PORTS.stop - 1)
        if _bindable(port) and _bindable(port + 1):
            return port
    raise RuntimeError("no two adjacent free ports")


def free_port(preferred=None):
    """A free port on 127.0.0.1: the preferred one when it is, else one of TEST_PORTS."""
    if preferred and _bindable(preferred):
        return preferred
    for _ in range(1000):
        port = _ports.randrange(TEST_PORTS.start, TEST_PORTS.stop)
        if _bindable(port):
            return port
    raise RuntimeError("no free port")


def stop_process(process, timeout=5):
    """Ends a process that this test started, by its PID: SIGTERM, then SIGKILL. True when it
    was running."""
    if process is None or process.poll() is not None:
        return False
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=timeout)
    return True


def wait_for(condition, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# The source time-out is raised from icecast's 10 s: under wine the first start of a
# program in a fresh wineserver session can spend ten seconds waiting for its desktop
# process, between the station's login and its first audio.
ICECAST_CONFIG = """<icecast>
  <limits><sources>{sources}</sources><source-timeout>60</source-timeout></limits>
  <authentication><source-password>{password}</source-password>
    <admin-user>admin</admin-user><admin-password>adminpw</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address>
    <shoutcast-mount>/stream</shoutcast-mount></listen-socket>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>{dir}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>4</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
"""


class Icecast:
    """icecast2 on 127.0.0.1:port (listeners, song requests) and port + 1 (the source)."""

    def __init__(self, password="hackme", sources=2):
        self.password = password
        self.sources = sources  # how many sources it takes at once
        self.port = None
        self.process = None
        # Its own directory, which user nobody can reach and write (icecast drops to it).
        self.dir = tempfile.mkdtemp(prefix="velvaronix-icecast-")
        os.chmod(self.dir, 0o777)

    def start(self):
        for _ in range(5):
            self.port = free_port_pair()
            config = os.path.join(self.dir, "icecast.xml")
            with open(config, "w") as f:
                f.write(ICECAST_CONFIG.format(password=self.password, port=self.port, dir=self.dir,
                                             sources=self.sources))
            os.chmod(config, 0o644)
            self.process = subprocess.Popen(["icecast2", "-c", config], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_for(lambda: self.process.poll() is not None or self._answers(), 10):
                if self.process.poll() is None:
                    return self
            stop_process(self.process)  # a port taken meanwhile: try another pair
        raise RuntimeError("icecast2 did not start: " + self.error_log())

    def restart(self):
        """Starts it again on the same ports, after stop."""
        config = os.path.join(self.dir, "icecast.xml")
        self.process = subprocess.Popen(["icecast2", "-c", config], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: self.process.poll() is not None or self._answers(), 10) or \
                self.process.poll() is not None:
            raise RuntimeError("icecast2 did not start again: " + self.error_log())
        return self

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def status(self):
        """The sources in status-json.xsl, as a list."""
        url = "http://127.0.0.1:%d/status-json.xsl" % self.port
        with urllib.request.urlopen(url, timeout=5) as answer:
            text = answer.read().decode("utf-8", "replace")
        # icecast 2.4 writes "title": - for a missing value; such text is not JSON.
        stats = json.loads(text.replace(":-,", ":null,").replace(":-}", ":null}"))["icestats"]
        source = stats.get("source")
        if source is None:
            return []
        return source if isinstance(source, list) else [source]

    def source_status(self):
        try:
            sources = self.status()
        except (OSError, ValueError):
            return None
        for source in sources:
            if source.get("listenurl", "").endswith("/stream"):
                return source
        return None

    def mount_status(self, mount):
        """The mount's source in status-json.xsl, or None."""
        try:
            sources = self.status()
        except (OSError, ValueError):
            return None
        for source in sources:
            if source.get("listenurl", "").endswith(":%d%s" % (self.port, mount)):
                return source
        return None

    def listen(self, seconds):
        """What a listener of /stream receives in the given time."""
        return self.listen_to("/stream", seconds)

    def listen_to(self, mount, seconds):
        """What a listener of the mount receives in the given time."""
        received = bytearray()
        deadline = time.monotonic() + seconds
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, mount), timeout=5) as answer:
            while time.monotonic() < deadline:
                chunk = answer.read(4096)
                if not chunk:
                    break
                received += chunk
        return bytes(received)

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def stop(self):
        stop_process(self.process)

    def remove(self):
        # The test is over: the server is ended at once (its own shut-down takes more than a
        # second, a second in every test that uses one), by its PID.
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=5)
        shutil.rmtree(self.dir, ignore_errors=True)


class TimedListener:
    """A listener of a mount that notes when each piece of its bytes arrived, so that a test
    can tell the longest wait between two arrivals. It reads the raw socket (a buffered
    reader would hold bytes back until its buffer filled)."""

    def __init__(self, port, mount, timeout=10):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.socket.sendall(b"GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (mount.encode(), port))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.socket.recv(4096)
            if not chunk:
                raise AssertionError("the mount %s closed before its head: %r" % (mount, head))
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        if b" 200 " not in head.split(b"\r\n", 1)[0]:
            self.socket.close()
            raise AssertionError("the mount %s answered %r" % (mount, head))
        self.mount = mount
        self._lock = threading.Lock()
        self._data = bytearray(rest)
        self._arrivals = [(time.monotonic(), len(self._data))]  # (when, bytes so far)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        self.socket.settimeout(0.2)
        while not self._stop.is_set():
            try:
                chunk = self.socket.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            with self._lock:
                self._data += chunk
                self._arrivals.append((time.monotonic(), len(self._data)))

    def longest_gap(self, since, until):
        """The longest time between since and until in which no byte arrived, in seconds."""
        with self._lock:
            times = [when for when, _ in self._arrivals if since <= when <= until]
        points = [since] + times + [until]
        return max(later - earlier for earlier, later in zip(points, points[1:]))

    def received(self, since, until):
        """The bytes that arrived between since and until."""
        with self._lock:
            before = [count for when, count in self._arrivals if when < since]
            upto = [count for when, count in self._arrivals if when <= until]
            return bytes(self._data[before[-1] if before else 0:upto[-1] if upto else 0])

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.socket.close()


PULSE_SCRIPT = """load-module module-native-protocol-unix auth-anonymous=1 socket={dir}/native
load-module module-null-sink sink_name=nullout
load-module module-pipe-source source_name=linein file={dir}/line-in.fifo format=s16le rate=44100 channels=2
set-default-source linein
set-default-sink nullout
"""


def feed_pipe(fifo, next_piece, stopping, ahead=0.2, wrote=None):
    """Writes stereo S16_LE into a pipe source at the real pace (176400 bytes a second),
    `ahead` seconds ahead of real time so that it never runs dry, until stopping (an Event) is
    set; opens the pipe again whenever its reader closes it. next_piece(written) gives the
    bytes to write once `written` bytes went in; wrote(written, piece, now), when given, is
    told of each piece as it went in."""
    written = 0
    while not stopping.is_set():
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.05)
            continue
        os.set_blocking(fd, True)
        try:
            start = time.monotonic() - ahead - written / 176400
            while not stopping.is_set():
                piece = next_piece(written)
                os.write(fd, piece)
                if wrote:
                    wrote(written, piece, time.monotonic())
                written += len(piece)
                delay = start + written / 176400 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except OSError:
            pass  # the reader closed the pipe: open it again
        finally:
            os.close(fd)


def looped(samples, piece_bytes):
    """A next_piece for feed_pipe that plays samples() (bytes, looked up anew for each piece)
    round and round, piece_bytes at a time."""
    def next_piece(written):
        loop = samples()
        at = written % len(loop)
        return loop[at:at + piece_bytes]
    return next_piece


def tone(seconds, amplitude=TONE_AMPLITUDE, frequency=TONE_HZ):
    """Stereo S16_LE samples of a sine, the same on both channels."""
    t = np.arange(int(RATE * seconds)) / RATE
    mono = np.round(np.sin(2 * np.pi * frequency * t) * amplitude * 32767).astype("<i2")
    return np.repeat(mono, 2).tobytes()


class PulseLineIn:
    """A PulseAudio server of the test's own whose default source is a pipe, fed with a tone
    in real time (176400 bytes a second) by a thread of the test."""

    def __init__(self, directory=None):
        """In a new temporary directory, or in the given one (which must not hold a running
        server), so that a server can be found where a program started earlier expects it."""
        self.own_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="velvaronix-pulse-")
        os.makedirs(self.dir, exist_ok=True)
        self.process = None
        self._stop = threading.Event()
        self._writer = None
        # One second of the tone, repeated: 44100 samples hold 440 whole periods.
        self._second = tone(1.0)

    @property
    def server(self):
        return "unix:%s/native" % self.dir

    def env(self):
        return {"PULSE_SERVER": self.server}

    def start(self):
        """Starts the server, also again after stop (in the same directory and socket)."""
        self._stop.clear()
        for name in ("native", "pid"):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(self.dir, name))
        script = os.path.join(self.dir, "pa.pa")
        with open(script, "w") as f:
            f.write(PULSE_SCRIPT.format(dir=self.dir))
        env = dict(os.environ, HOME=self.dir, PULSE_RUNTIME_PATH=self.dir, PULSE_STATE_PATH=self.dir)
        env.pop("PULSE_SERVER", None)
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "-F", script, "--exit-idle-time=-1", "--daemonize=no",
             "--disallow-exit", "--log-target=file:" + os.path.join(self.dir, "pa.log")],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fifo = os.path.join(self.dir, "line-in.fifo")
        ready = wait_for(lambda: self.process.poll() is not None or (
            os.path.exists(fifo) and stat.S_ISFIFO(os.stat(fifo).st_mode) and
            os.path.exists(os.path.join(self.dir, "native"))), 10)
        if not ready or self.process.poll() is not None:
            raise RuntimeError("pulseaudio did not start")
        self._writer = threading.Thread(target=self._write_tone, args=(fifo,), daemon=True)
        self._writer.start()
        return self

    def set_amplitude(self, amplitude):
        """From the next 10 ms on, the tone plays at this share of full scale."""
        self._second = tone(1.0, amplitude)

    def _write_tone(self, fifo):
        # 10 ms at a time, as a sound card delivers its periods: wine's capture keeps about
        # 100 ms of its own, and loses part of a larger piece that the sound server passes on
        # at once (about one tenth of the audio with 100 ms pieces).
        feed_pipe(fifo, looped(lambda: self._second, 441 * 4), self._stop)

    def suspend(self, suspended=True):
        """Suspends the line input (its recording streams get no more audio, as from a sound
        card whose driver hung), or resumes it."""
        subprocess.run(["pactl", "suspend-source", "linein", "1" if suspended else "0"], check=True,
                       env=dict(os.environ, PULSE_SERVER=self.server), timeout=10,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def source_outputs(self):
        """The recording streams connected to the server (pactl's short list)."""
        result = subprocess.run(["pactl", "list", "short", "source-outputs"], capture_output=True,
                                env=dict(os.environ, PULSE_SERVER=self.server), timeout=10)
        return [line for line in result.stdout.decode().splitlines() if line.strip()]

    def stop(self):
        self._stop.set()
        stop_process(self.process)
        if self._writer:
            self._writer.join(timeout=5)

    def remove(self):
        self.stop()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            for name in ("native", "line-in.fifo", "pid"):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(self.dir, name))


@contextlib.contextmanager
def running(peer):
    """Starts a peer and removes it on every path."""
    try:
        yield peer.start()
    finally:
        peer.remove()


def make_station_home(root, program, server_port, password="hackme"):
    """A station home under root with a copy of the program in bin/ (the home is found from
    the executable's own path) and the settings that point the stream at the server. The
    radio's control port is left empty, so no serial device is touched."""
    home = os.path.join(root, "home")
    os.makedirs(os.path.join(home, "bin"))
    settings = os.path.join(home, "settings")
    os.makedirs(settings)
    target = os.path.join(home, "bin", os.path.basename(program))
    shutil.copy2(program, target)
    scserver = os.path.join(settings, "scserver")
    fd = os.open(scserver, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("127.0.0.1\t%d\t%s" % (server_port, password))
    with open(os.path.join(settings, "device"), "w") as f:
        f.write("0\t\n")
    with open(os.path.join(settings, "wwwport"), "w") as f:
        f.write("%d\n" % free_port())
    return home, target


# MPEG audio frame headers.

def frame_length(data, at):
    """The length of the MPEG-1 Layer III, 128 kbit/s, 44100 Hz, two-channel frame whose
    header is at the offset, or 0 when there is no such header."""
    if at + 4 > len(data):
        return 0
    b1, b2, b3 = data[at + 1], data[at + 2], data[at + 3]
    if data[at] != 0xFF or (b1 & 0xE0) != 0xE0:
        return 0
    if (b1 >> 3) & 3 != 3 or (b1 >> 1) & 3 != 1:  # MPEG-1, Layer III
        return 0
    if b2 >> 4 != 9 or (b2 >> 2) & 3 != 0:  # 128 kbit/s, 44100 Hz
        return 0
    if b3 >> 6 == 3:  # single channel
        return 0
    return 144 * 128000 // 44100 + ((b2 >> 1) & 1)


def check_frames(data):
    """Walks every frame of what a listener received (it may join mid-frame and end with a
    partial frame). Returns the number of frames; raises AssertionError on a bad header, so
    that a tag (ID3v2 in front, or any between frames) is caught as well."""
    assert not data.startswith(b"ID3"), "the stream begins with an ID3 tag"
    start = next((i for i in range(min(len(data), 2000))
                  if frame_length(data, i) and frame_length(data, i + frame_length(data, i))), None)
    assert start is not None, "no MP3 frame found in the first bytes: %r" % data[:16]
    assert start < 418, "%d bytes before the first frame" % start
    at, frames = start, 0
    while at + 4 <= len(data):
        length = frame_length(data, at)
        assert length, "byte %d: not a 128 kbit/s 44100 Hz stereo Layer III header: %s" % (
            at, data[at:at + 4].hex())
        at += length
        frames += 1
    return frames


def decode(data, directory):
    """The listener's bytes decoded by mpg123 to 16-bit stereo samples (frames x 2)."""
    path = os.path.join(directory, "received.mp3")
    with open(path, "wb") as f:
        f.write(data)
    result = subprocess.run(["mpg123", "-q", "-s", "-e", "s16", "-r", "44100", "--stereo", path],
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return np.frombuffer(result.stdout, dtype="<i2").reshape(-1, 2).astype(np.float64) / 32768


def analyse(samples, skip_seconds=0.5):
    """Dominant frequency (Hz) and RMS level (dB relative to the input tone's level) of the
    decoded audio, leaving out its start (encoder delay, the first silence)."""
    mono = samples[int(skip_seconds * RATE):].mean(axis=1)
    assert len(mono) > RATE, "less than a second of audio decoded"
    window = np.hanning(len(mono))
    spectrum = np.abs(np.fft.rfft(mono * window))
    frequency = np.argmax(spectrum) * RATE / len(mono)
    rms = np.sqrt(np.mean(mono ** 2))
    reference = TONE_AMPLITUDE / np.sqrt(2)
    return frequency, 20 * np.log10(max(rms, 1e-9) / reference)


def alive(process):
    return process.poll() is None


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False
