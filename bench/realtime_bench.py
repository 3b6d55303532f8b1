"""The whole station in real time, side by side with darkice: both capture the same paced pink
noise from one PulseAudio line input and stream it to their own mount on one icecast2, at
once, for some rounds; after each round the library alone encodes the same audio, set up as
the station sets it up (velvaronix_bench --encode), as the floor. For each it prints:

- CPU (utime + stime from /proc, every thread) per second of audio, over a window that opens
  once both streams are up, and the ratios station/darkice and station/library of each
  round, then the medians of those ratios;
- the same library encode paced as capture buffers come (ten calls every 261 ms, during the
  window), which shows what encoding costs in real time, where the encoder's memory has
  gone cold between buffers;
- peak resident memory (VmHWM) and the number of threads;
- private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup), and its
  anonymous and file-backed parts (from the mappings of /proc/PID/smaps), of both programs
  at the end of the window, and the median of the per-round ratios station/darkice;
- which threads of each program used the CPU (from /proc/PID/task/*/stat);
- capture-to-listener latency: the feed carries a click every 441000 samples (10 s); each
  click is timed from the moment it is written to the line input's pipe to the moment the
  MP3 frame that plays it has reached a listener of the mount;
- lost audio: at each listener the decoded clicks must stay exactly 441000 samples apart.

With --fanout each round also runs the station with three destinations (its SHOUTcast v1
server and two Icecast2 mounts of settings/outputs) beside darkice with three outputs to three
mounts, on the same icecast2 and the same paced input, and prints the medians of the per-round
ratios: station with three / station with one (CPU, peak and private memory) and station with
three / darkice with three.

With --opus each round also runs the station with one MP3 destination (its SHOUTcast v1
server) and one Opus destination (an Icecast2 mount of settings/outputs, at 96 kbit/s) beside
darkice with an MP3 and an Opus output (its own Opus encoder, at the same bitrate; it records
at 48 kHz, as its Opus output needs, and resamples to 44.1 kHz for MP3), on the same icecast2
and the same paced input, and prints the medians of the per-round ratios: CPU per
audio second station/darkice, and station with Opus / station with MP3 only; then the Opus
encode path alone on the feed (velvaronix_bench --opus), the station's encode against
libsoxr, libopus and libogg called directly. A listener of each Opus mount decodes what it
receives (ffmpeg), and the clicks in it must stay exactly 480000 samples (10 s at 48 kHz) apart.

With --loudness each round also runs, at once on the same paced input, the station (which
measures the loudness of what it captures), the same station with the meter off
(settings/loudness "off"; it streams to a second icecast2, as a v1 server takes one source)
and darkice, and prints the medians of the per-round ratios: CPU per audio second with the
meter / without it, and with the meter / darkice.

usage: realtime_bench.py PATH-TO-velvaronix PATH-TO-velvaronix_bench [--rounds N] [--seconds S] [--fanout]
       [--opus] [--loudness]"""
import argparse
import contextlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from audio_peers import (Icecast, PulseLineIn, feed_pipe, frame_length, looped, make_station_home,  # noqa: E402
                         running, stop_process, wait_for)

RATE = 44100
FRAME_BYTES = 4
CLICK_GAP = 441000                     # samples between clicks in the feed
LOOP_SECONDS = 60                      # the feed repeats; a whole number of click gaps
CLICK_AT = RATE // 2                   # the first click, 0.5 s into the loop
CLICK = np.array([0.9, 0.9, -0.9, -0.9])
SAMPLES_PER_FRAME = 1152
STATION_MOUNT = "/stream"
DARKICE_MOUNT = "/darkice"
TICK = os.sysconf("SC_CLK_TCK")

CPU_TARGET_DARKICE = 0.5
CPU_TARGET_LIBRARY = 1.3
CPU_TARGET_PACED = 1.2       # station / the library encode paced like capture buffers
MEMORY_TARGET_MIB = 8
PRIVATE_TARGET_DARKICE = 0.8  # station's private memory / darkice's
FANOUT_TARGET_ONE = 1.1      # station with three destinations / station with one
FANOUT_TARGET_DARKICE = 0.3  # station with three / darkice with three
FANOUT_STATION_MOUNTS = ("/stream", "/m2", "/m3")   # /stream: the shoutcast mount
FANOUT_DARKICE_MOUNTS = ("/darkice", "/darkice2", "/darkice3")
OPUS_KBPS = 96
OPUS_RATE = 48000
OPUS_CLICK_GAP = CLICK_GAP * OPUS_RATE // RATE
OPUS_TARGET_DARKICE = 0.5    # station with MP3 and Opus / darkice with MP3 and Opus
OPUS_TARGET_LIBRARY = 1.2    # the station's Opus encode / the libraries called directly
OPUS_STATION_MOUNTS = ("/stream", "/opus")          # /stream: the shoutcast mount, MP3
LOUDNESS_TARGET_OFF = 1.1    # station with the loudness meter / without it
LOUDNESS_TARGET_DARKICE = 0.5
OPUS_DARKICE_MOUNTS = ("/darkice", "/darkice-opus")

DARKICE_CONFIG = """[general]
duration = 0
bufferSecs = 1
reconnect = yes
realtime = no

[input]
device = pulseaudio
sampleRate = 44100
bitsPerSample = 16
channel = 2
paSourceName = default
"""

DARKICE_OUTPUT = """
[icecast2-{index}]
format = mp3
bitrateMode = cbr
bitrate = 128
quality = 0.7
server = 127.0.0.1
port = {port}
password = {password}
mountPoint = {mount}
"""

DARKICE_OPUS_OUTPUT = """
[icecast2-{index}]
format = opus
bitrateMode = cbr
bitrate = %d
server = 127.0.0.1
port = {port}
password = {password}
mountPoint = {mount}
""" % OPUS_KBPS


def darkice_config(path, server, mounts, opus_mounts=()):
    """A darkice configuration with one output (its own encoder) per mount: MP3 for mounts,
    Opus for opus_mounts. darkice's Opus output works only from a 48 kHz input (from 44.1 kHz
    it sends the headers and drops the connection, again every second), so with Opus it
    records at 48 kHz (the sound server resamples the line input for it) and resamples to
    44.1 kHz itself for MP3: like the station, it makes one resampled copy of the audio."""
    with open(path, "w") as f:
        mp3 = DARKICE_OUTPUT
        if opus_mounts:
            f.write(DARKICE_CONFIG.replace("sampleRate = 44100", "sampleRate = %d" % OPUS_RATE))
            mp3 = DARKICE_OUTPUT.replace("mountPoint", "sampleRate = %d\nmountPoint" % RATE)
        else:
            f.write(DARKICE_CONFIG)
        outputs = [(mp3, m) for m in mounts] + [(DARKICE_OPUS_OUTPUT, m) for m in opus_mounts]
        for index, (output, mount) in enumerate(outputs):
            f.write(output.format(index=index, port=server.port, password=server.password,
                                  mount=mount.lstrip("/")))
    return path


def fanout_station(root, station, server):
    """A second station home whose settings/outputs adds two Icecast2 mounts beside the v1
    server of settings/scserver."""
    home, exe = make_station_home(root, station, server.port)
    path = os.path.join(home, "settings", "outputs")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        for mount in FANOUT_STATION_MOUNTS[1:]:
            f.write("icecast2\t127.0.0.1\t%d\t%s\tsource\t%s\n" % (server.port, mount, server.password))
    return exe


def opus_station(root, station, server):
    """A station home whose settings/outputs adds one Icecast2 mount in Opus beside the v1
    server (MP3) of settings/scserver."""
    home, exe = make_station_home(root, station, server.port)
    path = os.path.join(home, "settings", "outputs")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("icecast2 opus=%d\t127.0.0.1\t%d\t%s\tsource\t%s\n" % (
            OPUS_KBPS, server.port, OPUS_STATION_MOUNTS[1], server.password))
    return exe


def make_feed(path):
    """LOOP_SECONDS of stereo pink noise (sox, a fixed seed) with a click every CLICK_GAP
    samples, as raw S16_LE. Returns the samples' bytes."""
    subprocess.run(["sox", "-R", "-n", "-r", str(RATE), "-c", "2", "-b", "16", "-e", "signed-integer",
                    "-t", "raw", path, "synth", str(LOOP_SECONDS), "pinknoise", "gain", "-10"], check=True)
    pcm = np.fromfile(path, dtype="<i2").reshape(-1, 2).copy()
    assert len(pcm) % CLICK_GAP == 0
    for at in range(CLICK_AT, len(pcm), CLICK_GAP):
        pcm[at:at + len(CLICK), :] = np.round(CLICK * 32767).astype("<i2")[:, None]
    pcm.tofile(path)
    return pcm.tobytes()


class FeedLineIn(PulseLineIn):
    """The line input of the end-to-end tests, fed with the looped feed in pieces of 10 ms, on
    time (as a sound card delivers its periods), noting when each click went into the pipe.
    The sound server takes each piece in as soon as it is written, so that is the click's
    time, to the piece."""

    def __init__(self, feed):
        super().__init__()
        self._feed = feed
        self.click_times = []  # monotonic times at which a click was written, in order
        self.lock = threading.Lock()

    def _write_tone(self, fifo):
        loop = len(self._feed)
        clicks = set(range(CLICK_AT * FRAME_BYTES, loop, CLICK_GAP * FRAME_BYTES))

        def wrote(written, piece, now):
            at = written % loop
            if any(at <= c < at + len(piece) for c in clicks):
                with self.lock:
                    self.click_times.append(now)

        feed_pipe(fifo, looped(lambda: self._feed, RATE // 100 * FRAME_BYTES), self._stop, ahead=0.02, wrote=wrote)

    def clicks_between(self, first, last):
        with self.lock:
            return [t for t in self.click_times if first <= t <= last]


class Listener:
    """A listener of one mount on a raw socket: every piece it receives, with its time."""

    def __init__(self, port, mount):
        self.port, self.mount = port, mount
        self.data = bytearray()
        self.arrivals = []  # (monotonic time, bytes received so far)
        self.connected_at = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % self.mount).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                piece = s.recv(1)
                if not piece:
                    return
                head += piece
            self.connected_at = time.monotonic()
            s.settimeout(0.5)
            while not self._stop.is_set():
                try:
                    piece = s.recv(65536)
                except socket.timeout:
                    continue
                if not piece:
                    return
                self.data += piece
                self.arrivals.append((time.monotonic(), len(self.data)))

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)

    def arrival_of(self, byte_end):
        """When the first byte_end bytes had all arrived."""
        for at, total in self.arrivals:
            if total >= byte_end:
                return at
        return None


def frames_of(data):
    """(offset, length) of each whole MP3 frame, from the first frame header on."""
    start = next((i for i in range(min(len(data), 4000))
                  if frame_length(data, i) and frame_length(data, i + frame_length(data, i))), None)
    frames = []
    at = start if start is not None else len(data)
    while True:
        length = frame_length(data, at)
        if not length or at + length > len(data):
            break
        frames.append((at, length))
        at += length
    return frames


def find_clicks(samples):
    """Positions of the clicks in decoded mono audio: peaks of a matched filter on the
    differenced signal (pink noise is mostly low frequencies; the click is not)."""
    template = np.diff(CLICK)
    score = np.correlate(np.diff(samples), template, mode="same")
    threshold = 0.5 * np.dot(template, template)  # half of a clean click's score
    peaks = []
    for i in np.flatnonzero(score > threshold):
        if peaks and i - peaks[-1] < RATE:
            if score[i] > score[peaks[-1]]:
                peaks[-1] = i
        else:
            peaks.append(i)
    return peaks


def analyse_listener(listener, line_in, directory):
    """Latencies (s) of the clicks written after the listener joined (earlier ones can come in
    the server's burst of the past), and the gaps (samples) between successive clicks."""
    data = bytes(listener.data)
    frames = frames_of(data)
    if len(frames) < 100:
        return None
    first, end = frames[0][0], frames[-1][0] + frames[-1][1]
    path = os.path.join(directory, "listener.mp3")
    with open(path, "wb") as f:
        f.write(data[first:end])
    out = subprocess.run(["mpg123", "-q", "-s", "-e", "s16", "-r", str(RATE), "--stereo", "--no-gapless", path],
                         capture_output=True, timeout=120).stdout
    mono = np.frombuffer(out, dtype="<i2").reshape(-1, 2).astype(np.float64).mean(axis=1) / 32768
    # The decoder may leave out what it cannot decode at the start; the rest lines up with
    # the frames from the end.
    missing = len(frames) * SAMPLES_PER_FRAME - len(mono)
    clicks = find_clicks(mono)
    gaps = [b - a for a, b in zip(clicks, clicks[1:])]
    written = line_in.clicks_between(listener.connected_at, time.monotonic())
    latencies = []
    for position in clicks:
        frame = (position + missing) // SAMPLES_PER_FRAME
        if frame >= len(frames):
            continue
        heard = listener.arrival_of(frames[frame][0] + frames[frame][1])
        sent = [t for t in written if t <= heard] if heard else []
        if sent and heard - sent[-1] < CLICK_GAP / RATE / 2:
            latencies.append(heard - sent[-1])
    return {"latencies": latencies, "gaps": gaps, "seconds": len(mono) / RATE}


def analyse_opus_listener(listener, directory):
    """The gaps (samples at 48 kHz) between successive clicks in what a listener of an Ogg/Opus
    mount received, decoded by ffmpeg (the server sends a listener the stream's headers
    first, so it decodes from its first byte)."""
    data = bytes(listener.data)
    if len(data) < 10000:
        return None
    path = os.path.join(directory, "listener.opus")
    with open(path, "wb") as f:
        f.write(data)
    out = subprocess.run(["ffmpeg", "-v", "quiet", "-i", path, "-f", "s16le", "-ar", str(OPUS_RATE), "-ac", "2",
                          "-"], capture_output=True, timeout=120).stdout
    mono = np.frombuffer(out, dtype="<i2").reshape(-1, 2).astype(np.float64).mean(axis=1) / 32768
    clicks = find_clicks(mono)
    return {"gaps": [b - a for a, b in zip(clicks, clicks[1:])], "seconds": len(mono) / OPUS_RATE}


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_cpu(pid):
    """{(tid, name): CPU seconds} of each live thread."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        found[(int(tid), name)] = (int(fields[11]) + int(fields[12])) / TICK
    return found


def private_memory(pid):
    """Private memory in KiB: {"total": Private_Clean + Private_Dirty of smaps_rollup,
    "anon": that of the mappings without a file (heap, stacks, anonymous maps), "file": that
    of the mappings of a file (the program's and libraries' pages that were written to or
    are mapped by this process alone)}."""
    found = {"total": 0, "anon": 0, "file": 0}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                found["total"] += int(line.split()[1])
    kind = "anon"
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                # A mapping's header: range, permissions, offset, device, inode, [path].
                parts = line.split(None, 5)
                path = parts[5].strip() if len(parts) > 5 else ""
                kind = "file" if path.startswith("/") else "anon"
            elif head in ("Private_Clean:", "Private_Dirty:"):
                found[kind] += int(line.split()[1])
    return found


def by_thread(before, after, elapsed):
    return {k: (after[k] - before.get(k, 0)) / elapsed for k in after}


def describe_threads(found):
    busy = sorted(found.items(), key=lambda kv: -kv[1])
    idle = sum(1 for _, cpu in busy if cpu <= 0)
    text = ", ".join("%s/%d %.2f" % (name, tid, cpu * 1000) for (tid, name), cpu in busy if cpu > 0)
    return text + (" (%d more at 0)" % idle if idle else "")


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def mounted(server, mount):
    try:
        return any(s.get("listenurl", "").endswith(mount) for s in server.status())
    except (OSError, ValueError):
        return False


def library_encode(bench, feed_path, paced=False):
    """CPU seconds per second of audio of the library encoding the feed file."""
    out = subprocess.run([bench, "--encode", feed_path] + (["--paced"] if paced else []),
                         capture_output=True, check=True, timeout=LOOP_SECONDS * 3)
    seconds, cpu, _ = out.stdout.split()
    return float(cpu) / float(seconds)


def run_round(args, server, line_in, station_exe, config_path, directory, feed_path):
    env = dict(os.environ, **line_in.env())
    station = darkice = None
    listeners = []
    paced = {}
    try:
        station = subprocess.Popen([station_exe, "run"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        darkice = subprocess.Popen(["darkice", "-v", "0", "-c", config_path], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        if not wait_for(lambda: mounted(server, STATION_MOUNT) and mounted(server, DARKICE_MOUNT), 30):
            raise RuntimeError("the streams did not come up: " + server.error_log())
        listeners = [Listener(server.port, STATION_MOUNT).start(), Listener(server.port, DARKICE_MOUNT).start()]
        time.sleep(2)  # both running steadily
        pacer = threading.Thread(target=lambda: paced.update(cpu=library_encode(args.bench, feed_path, True)))
        pacer.start()
        begin = time.monotonic()
        cpu0 = {p.pid: cpu_seconds(p.pid) for p in (station, darkice)}
        threads0 = {p.pid: thread_cpu(p.pid) for p in (station, darkice)}
        time.sleep(args.seconds)
        cpu1 = {p.pid: cpu_seconds(p.pid) for p in (station, darkice)}
        threads1 = {p.pid: thread_cpu(p.pid) for p in (station, darkice)}
        elapsed = time.monotonic() - begin
        result = {
            "station": (cpu1[station.pid] - cpu0[station.pid]) / elapsed,
            "darkice": (cpu1[darkice.pid] - cpu0[darkice.pid]) / elapsed,
            "station_hwm": status(station.pid, "VmHWM"),
            "darkice_hwm": status(darkice.pid, "VmHWM"),
            "station_anon": status(station.pid, "RssAnon"),
            "station_file": status(station.pid, "RssFile"),
            "station_threads": status(station.pid, "Threads"),
            "darkice_threads": status(darkice.pid, "Threads"),
            "station_by_thread": by_thread(threads0[station.pid], threads1[station.pid], elapsed),
            "darkice_by_thread": by_thread(threads0[darkice.pid], threads1[darkice.pid], elapsed),
            "station_private": private_memory(station.pid),
            "darkice_private": private_memory(darkice.pid),
            "streaming": mounted(server, STATION_MOUNT) and mounted(server, DARKICE_MOUNT),
        }
        time.sleep(1)  # the frames of the last second reach the listeners
        pacer.join()
        result["library_paced"] = paced.get("cpu")
    finally:
        for listener in listeners:
            listener.stop()
        stop_process(station)
        stop_process(darkice)
    result["listeners"] = [analyse_listener(listener, line_in, directory) for listener in listeners]
    return result


def run_fanout_round(args, server, line_in, station_exe, darkice_config_path):
    """The station with three destinations and darkice with three outputs, at once: CPU per
    audio second and memory of each."""
    env = dict(os.environ, **line_in.env())
    station = darkice = None
    try:
        station = subprocess.Popen([station_exe, "run"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        darkice = subprocess.Popen(["darkice", "-v", "0", "-c", darkice_config_path], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        every = FANOUT_STATION_MOUNTS + FANOUT_DARKICE_MOUNTS
        if not wait_for(lambda: all(mounted(server, m) for m in every), 40):
            raise RuntimeError("the six streams did not come up: " + server.error_log())
        time.sleep(2)
        begin = time.monotonic()
        cpu0 = {p.pid: cpu_seconds(p.pid) for p in (station, darkice)}
        time.sleep(args.seconds)
        cpu1 = {p.pid: cpu_seconds(p.pid) for p in (station, darkice)}
        elapsed = time.monotonic() - begin
        return {
            "station": (cpu1[station.pid] - cpu0[station.pid]) / elapsed,
            "darkice": (cpu1[darkice.pid] - cpu0[darkice.pid]) / elapsed,
            "station_hwm": status(station.pid, "VmHWM"),
            "darkice_hwm": status(darkice.pid, "VmHWM"),
            "station_anon": status(station.pid, "RssAnon"),
            "darkice_anon": status(darkice.pid, "RssAnon"),
            "streaming": all(mounted(server, m) for m in every),
        }
    finally:
        stop_process(station)
        stop_process(darkice)


def run_opus_round(args, server, line_in, station_exe, darkice_config_path, directory):
    """The station with an MP3 and an Opus destination and darkice with an MP3 and an Opus
    output, at once: CPU per audio second, memory and the threads' CPU of each, and what a
    listener of each Opus mount decoded."""
    env = dict(os.environ, **line_in.env())
    station = darkice = None
    listeners = []
    try:
        station = subprocess.Popen([station_exe, "run"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        darkice = subprocess.Popen(["darkice", "-v", "0", "-c", darkice_config_path], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        every = OPUS_STATION_MOUNTS + OPUS_DARKICE_MOUNTS
        if not wait_for(lambda: all(mounted(server, m) for m in every), 40):
            raise RuntimeError("the four streams did not come up: " + server.error_log())
        listeners = [Listener(server.port, OPUS_STATION_MOUNTS[1]).start(),
                     Listener(server.port, OPUS_DARKICE_MOUNTS[1]).start()]
        time.sleep(2)
        begin = time.monotonic()
        cpu0 = {p.pid: cpu_seconds(p.pid) for p in (station, darkice)}
        threads0 = {p.pid: thread_cpu(p.pid) for p in (station, darkice)}
        time.sleep(args.seconds)
        cpu1 = {p.pid: cpu_seconds(p.pid) for p in (station, darkice)}
        threads1 = {p.pid: thread_cpu(p.pid) for p in (station, darkice)}
        elapsed = time.monotonic() - begin
        result = {
            "station": (cpu1[station.pid] - cpu0[station.pid]) / elapsed,
            "darkice": (cpu1[darkice.pid] - cpu0[darkice.pid]) / elapsed,
            "station_hwm": status(station.pid, "VmHWM"),
            "darkice_hwm": status(darkice.pid, "VmHWM"),
            "station_private": private_memory(station.pid)["total"],
            "darkice_private": private_memory(darkice.pid)["total"],
            "station_by_thread": by_thread(threads0[station.pid], threads1[station.pid], elapsed),
            "darkice_by_thread": by_thread(threads0[darkice.pid], threads1[darkice.pid], elapsed),
            "streaming": all(mounted(server, m) for m in every),
        }
    finally:
        for listener in listeners:
            listener.stop()
        stop_process(station)
        stop_process(darkice)
    result["listeners"] = [analyse_opus_listener(listener, directory) for listener in listeners]
    return result


def run_loudness_round(args, servers, line_in, on_exe, off_exe, darkice_config_path):
    """The station with the loudness meter (to the first server), without it (to the second)
    and darkice (to the first), at once: CPU per audio second of each, and the threads' CPU of
    the two stations."""
    env = dict(os.environ, **line_in.env())
    commands = {"on": [on_exe, "run"], "off": [off_exe, "run"],
                "darkice": ["darkice", "-v", "0", "-c", darkice_config_path]}
    processes = {}
    try:
        for name, command in commands.items():
            processes[name] = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        first, second = servers

        def up():
            return mounted(first, STATION_MOUNT) and mounted(first, DARKICE_MOUNT) and mounted(second, STATION_MOUNT)
        if not wait_for(up, 30):
            raise RuntimeError("the streams did not come up: " + first.error_log() + second.error_log())
        time.sleep(2)
        begin = time.monotonic()
        cpu0 = {name: cpu_seconds(p.pid) for name, p in processes.items()}
        threads0 = {name: thread_cpu(processes[name].pid) for name in ("on", "off")}
        time.sleep(args.seconds)
        cpu1 = {name: cpu_seconds(p.pid) for name, p in processes.items()}
        threads1 = {name: thread_cpu(processes[name].pid) for name in ("on", "off")}
        elapsed = time.monotonic() - begin
        result = {name: (cpu1[name] - cpu0[name]) / elapsed for name in processes}
        for name in ("on", "off"):
            result[name + "_by_thread"] = by_thread(threads0[name], threads1[name], elapsed)
        result["on_hwm"] = status(processes["on"].pid, "VmHWM")
        result["off_hwm"] = status(processes["off"].pid, "VmHWM")
        result["streaming"] = up()
        return result
    finally:
        for process in processes.values():
            stop_process(process)


def opus_encode(bench, feed_path):
    """CPU seconds per second of audio of the Opus encode path on the feed file: the libraries
    called directly, and the station's encode (medians of three runs of each, alternating)."""
    out = subprocess.run([bench, "--opus", feed_path], capture_output=True, check=True, timeout=LOOP_SECONDS * 3)
    seconds, library, _, product, _ = out.stdout.split()
    return float(library) / float(seconds), float(product) / float(seconds)


def describe_listener(name, found, gap=CLICK_GAP):
    if not found:
        return "%s: the listener received too little to decode" % name
    gaps = found["gaps"]
    exact = sum(1 for g in gaps if g == gap)
    lost = sum(gap - g for g in gaps if g < gap)
    text = "%s: %d of %d gaps between clicks exactly %d samples" % (name, exact, len(gaps), gap)
    if exact != len(gaps):
        text += " (others: %s; %d samples lost)" % (", ".join(str(g) for g in gaps if g != gap), lost)
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("station")
    parser.add_argument("bench")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--fanout", action="store_true",
                        help="also the station with three destinations against darkice with three outputs")
    parser.add_argument("--opus", action="store_true",
                        help="also the station with an MP3 and an Opus destination against darkice with the same")
    parser.add_argument("--loudness", action="store_true",
                        help="also the station against the same with its loudness meter off, and darkice, at once")
    args = parser.parse_args()
    if not shutil.which("darkice"):
        print("darkice is not installed (Debian's darkice package; tools/setup installs it)")
        return 1

    root = tempfile.mkdtemp(prefix="velvaronix-realtime-")
    try:
        feed_path = os.path.join(root, "feed.raw")
        feed = make_feed(feed_path)
        rounds = []
        fanouts = []
        opuses = []
        loudness = []
        with running(Icecast(sources=8)) as server, running(FeedLineIn(feed)) as line_in, \
                contextlib.ExitStack() as more:
            if args.loudness:
                second = more.enter_context(running(Icecast()))
                off_home, off_exe = make_station_home(os.path.join(root, "off"), os.path.abspath(args.station),
                                                      second.port)
                with open(os.path.join(off_home, "settings", "loudness"), "w") as f:
                    f.write("off\n")
            _, station_exe = make_station_home(root, os.path.abspath(args.station), server.port)
            config = darkice_config(os.path.join(root, "darkice.cfg"), server, [DARKICE_MOUNT])
            if args.fanout:
                fanout_exe = fanout_station(os.path.join(root, "fanout"), os.path.abspath(args.station), server)
                fanout_config = darkice_config(os.path.join(root, "darkice3.cfg"), server, FANOUT_DARKICE_MOUNTS)
            if args.opus:
                opus_exe = opus_station(os.path.join(root, "opus"), os.path.abspath(args.station), server)
                opus_config = darkice_config(os.path.join(root, "darkice-opus.cfg"), server,
                                             OPUS_DARKICE_MOUNTS[:1], OPUS_DARKICE_MOUNTS[1:])
            for number in range(1, args.rounds + 1):
                if args.fanout:
                    # Interleaved: each round's one-destination run and three-destination run
                    # share the machine's state of the moment.
                    fanned = run_fanout_round(args, server, line_in, fanout_exe, fanout_config)
                    fanouts.append(fanned)
                    print("round %d, three destinations: CPU per audio second station %.2f ms, darkice %.2f ms; "
                          "peak memory station %.2f MiB, darkice %.2f MiB%s" % (
                              number, fanned["station"] * 1000, fanned["darkice"] * 1000,
                              fanned["station_hwm"] / 1024, fanned["darkice_hwm"] / 1024,
                              "" if fanned["streaming"] else "; a stream was lost"), flush=True)
                if args.opus:
                    both = run_opus_round(args, server, line_in, opus_exe, opus_config, root)
                    both["library"], both["encode"] = opus_encode(args.bench, feed_path)
                    opuses.append(both)
                    print("round %d, MP3 and Opus: CPU per audio second station %.2f ms, darkice %.2f ms "
                          "(station/darkice %.3f); Opus encode alone %.2f ms, its libraries directly %.2f ms "
                          "(%.3f); peak memory station %.2f MiB, darkice %.2f MiB%s" % (
                              number, both["station"] * 1000, both["darkice"] * 1000,
                              both["station"] / both["darkice"], both["encode"] * 1000, both["library"] * 1000,
                              both["encode"] / both["library"], both["station_hwm"] / 1024,
                              both["darkice_hwm"] / 1024, "" if both["streaming"] else "; a stream was lost"),
                          flush=True)
                if args.loudness:
                    measured = run_loudness_round(args, (server, second), line_in, station_exe, off_exe, config)
                    loudness.append(measured)
                    print("round %d, loudness: CPU per audio second with the meter %.2f ms, without %.2f ms, "
                          "darkice %.2f ms (with/without %.3f, with/darkice %.3f)%s" % (
                              number, measured["on"] * 1000, measured["off"] * 1000, measured["darkice"] * 1000,
                              measured["on"] / measured["off"], measured["on"] / measured["darkice"],
                              "" if measured["streaming"] else "; a stream was lost"), flush=True)
                found = run_round(args, server, line_in, station_exe, config, root, feed_path)
                found["library"] = library_encode(args.bench, feed_path)
                rounds.append(found)
                print("round %d: CPU per audio second: station %.2f ms, darkice %.2f ms, library %.2f ms "
                      "(paced %.2f ms) (station/darkice %.3f, station/library %.3f); peak memory station "
                      "%.2f MiB, darkice %.2f MiB; private memory station %.2f MiB (anonymous %.2f, file %.2f), "
                      "darkice %.2f MiB (anonymous %.2f, file %.2f)%s" % (
                          number, found["station"] * 1000, found["darkice"] * 1000, found["library"] * 1000,
                          found["library_paced"] * 1000,
                          found["station"] / found["darkice"], found["station"] / found["library"],
                          found["station_hwm"] / 1024, found["darkice_hwm"] / 1024,
                          found["station_private"]["total"] / 1024, found["station_private"]["anon"] / 1024,
                          found["station_private"]["file"] / 1024, found["darkice_private"]["total"] / 1024,
                          found["darkice_private"]["anon"] / 1024, found["darkice_private"]["file"] / 1024,
                          "" if found["streaming"] else "; a stream was lost"), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    median = statistics.median
    print()
    print("real time: %d rounds of %.0f s, the station and darkice streaming the same paced pink noise at "
          "once from one PulseAudio line input to icecast2; the library's direct encode of the same "
          "audio after each round" % (len(rounds), args.seconds))
    print("CPU per second of audio (utime+stime), medians: station %.2f ms, darkice %.2f ms, library %.2f ms" % (
        median(r["station"] for r in rounds) * 1000, median(r["darkice"] for r in rounds) * 1000,
        median(r["library"] for r in rounds) * 1000))
    print("medians of the per-round ratios: station/darkice %.3f (target at most %.1f), "
          "station/library %.3f (target at most %.1f)" % (
              median(r["station"] / r["darkice"] for r in rounds), CPU_TARGET_DARKICE,
              median(r["station"] / r["library"] for r in rounds), CPU_TARGET_LIBRARY))
    print("the library paced as capture buffers come: %.2f ms per audio second (median), station/paced "
          "library %.3f (target at most %.1f)" % (median(r["library_paced"] for r in rounds) * 1000,
                                                  median(r["station"] / r["library_paced"] for r in rounds),
                                                  CPU_TARGET_PACED))
    print("peak resident memory (VmHWM): station %s MiB (target at most %d MiB), darkice %s MiB" % (
        " ".join("%.2f" % (r["station_hwm"] / 1024) for r in rounds), MEMORY_TARGET_MIB,
        " ".join("%.2f" % (r["darkice_hwm"] / 1024) for r in rounds)))
    last = rounds[-1]
    for name in ("station", "darkice"):
        print("private memory (Private_Clean+Private_Dirty), %s, medians: %.2f MiB, anonymous %.2f MiB, "
              "file-backed %.2f MiB" % (name, *(median(r[name + "_private"][part] for r in rounds) / 1024
                                                for part in ("total", "anon", "file"))))
    print("median of the per-round ratios of private memory station/darkice: %.3f (target at most %.1f); "
          "anonymous %.3f, file-backed %.3f" % (
              median(r["station_private"]["total"] / r["darkice_private"]["total"] for r in rounds),
              PRIVATE_TARGET_DARKICE,
              median(r["station_private"]["anon"] / max(r["darkice_private"]["anon"], 1) for r in rounds),
              median(r["station_private"]["file"] / max(r["darkice_private"]["file"], 1) for r in rounds)))
    print("threads: station %d, darkice %d" % (last["station_threads"], last["darkice_threads"]))
    for name in ("station", "darkice"):
        print("%s CPU by thread in the last round (ms per audio second): %s" % (
            name, describe_threads(last[name + "_by_thread"])))
    for index, name in enumerate(("station", "darkice")):
        latencies = [x for r in rounds if r["listeners"][index] for x in r["listeners"][index]["latencies"]]
        if latencies:
            print("capture-to-listener latency, %s: median %.0f ms (%d clicks, %.0f to %.0f ms)" % (
                name, median(latencies) * 1000, len(latencies), min(latencies) * 1000, max(latencies) * 1000))
        else:
            print("capture-to-listener latency, %s: no click timed" % name)
    for index, name in enumerate(("station", "darkice")):
        print("lost audio, " + "; ".join(
            describe_listener("%s round %d" % (name, n + 1), r["listeners"][index]) for n, r in enumerate(rounds)))
    if fanouts:
        pairs = list(zip(fanouts, rounds))
        print()
        print("three destinations (v1 server and two Icecast2 mounts; darkice: three outputs), medians of "
              "the per-round ratios:")
        print("  CPU: station three/one %.3f (target at most %.1f), station three/darkice three %.3f "
              "(target at most %.1f), darkice three/one %.3f" % (
                  median(f["station"] / r["station"] for f, r in pairs), FANOUT_TARGET_ONE,
                  median(f["station"] / f["darkice"] for f, _ in pairs), FANOUT_TARGET_DARKICE,
                  median(f["darkice"] / r["darkice"] for f, r in pairs)))
        print("  peak memory (VmHWM): station three/one %.3f, station three/darkice three %.3f" % (
            median(f["station_hwm"] / r["station_hwm"] for f, r in pairs),
            median(f["station_hwm"] / f["darkice_hwm"] for f, _ in pairs)))
        print("  private memory (RssAnon): station three/one %.3f, station three/darkice three %.3f" % (
            median(f["station_anon"] / r["station_anon"] for f, r in pairs),
            median(f["station_anon"] / f["darkice_anon"] for f, _ in pairs)))
    if opuses:
        pairs = list(zip(opuses, rounds))
        print()
        print("MP3 and Opus (the station: its v1 server and an Icecast2 mount in Opus; darkice: an MP3 and an "
              "Opus output), %d kbit/s Opus, medians:" % OPUS_KBPS)
        print("  CPU per second of audio: station %.2f ms, darkice %.2f ms; per-round ratios: station/darkice %.3f "
              "(target at most %.1f), station with Opus/station with MP3 only %.3f, darkice with Opus/darkice "
              "with MP3 only %.3f" % (
                  median(o["station"] for o in opuses) * 1000, median(o["darkice"] for o in opuses) * 1000,
                  median(o["station"] / o["darkice"] for o in opuses), OPUS_TARGET_DARKICE,
                  median(o["station"] / r["station"] for o, r in pairs),
                  median(o["darkice"] / r["darkice"] for o, r in pairs)))
        print("  the station over the libraries' direct encodes (LAME and Opus) of the same audio: %.3f" % median(
            o["station"] / (r["library"] + o["library"]) for o, r in pairs))
        print("  Opus encode path (resample and encode in Ogg pages) on the feed: station %.2f ms, libsoxr + "
              "libopus + libogg directly %.2f ms per audio second; ratio %.3f (target at most %.1f)" % (
                  median(o["encode"] for o in opuses) * 1000, median(o["library"] for o in opuses) * 1000,
                  median(o["encode"] / o["library"] for o in opuses), OPUS_TARGET_LIBRARY))
        print("  peak memory (VmHWM): station %.2f MiB, darkice %.2f MiB; private memory: station %.2f MiB, "
              "darkice %.2f MiB" % (median(o["station_hwm"] for o in opuses) / 1024,
                                    median(o["darkice_hwm"] for o in opuses) / 1024,
                                    median(o["station_private"] for o in opuses) / 1024,
                                    median(o["darkice_private"] for o in opuses) / 1024))
        for name in ("station", "darkice"):
            print("  %s CPU by thread in the last round (ms per audio second): %s" % (
                name, describe_threads(opuses[-1][name + "_by_thread"])))
        for index, name in enumerate(("station", "darkice")):
            print("  lost audio, Opus, " + "; ".join(
                describe_listener("%s round %d" % (name, n + 1), o["listeners"][index], OPUS_CLICK_GAP)
                for n, o in enumerate(opuses)))
    if loudness:
        print()
        print("loudness meter (the station with it, without it, and darkice, at once), medians:")
        print("  CPU per second of audio: with the meter %.2f ms, without %.2f ms, darkice %.2f ms; per-round "
              "ratios: with/without %.3f (target at most %.2f), with/darkice %.3f (target at most %.1f)" % (
                  median(m["on"] for m in loudness) * 1000, median(m["off"] for m in loudness) * 1000,
                  median(m["darkice"] for m in loudness) * 1000,
                  median(m["on"] / m["off"] for m in loudness), LOUDNESS_TARGET_OFF,
                  median(m["on"] / m["darkice"] for m in loudness), LOUDNESS_TARGET_DARKICE))
        print("  peak memory (VmHWM): with the meter %.2f MiB, without %.2f MiB" % (
            median(m["on_hwm"] for m in loudness) / 1024, median(m["off_hwm"] for m in loudness) / 1024))
        for name, label in (("on", "with the meter"), ("off", "without it")):
            print("  the station %s, CPU by thread in the last round (ms per audio second): %s" % (
                label, describe_threads(loudness[-1][name + "_by_thread"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
