"""A complete local station on a machine with no radio and no sound card: an icecast2 with
a shoutcast mount on loopback, a PulseAudio pipe source playing a test signal in real time
in place of the tuner's line output (a spoken announcement between stretches of music-like
tones, looped), a pseudo-terminal in place of the tuner whose received commands are printed
as they arrive, and the station itself, the real program from build/release, in a station
home of its own under build/demo. Ctrl-C (or SIGTERM, or closing its terminal) stops
everything it started, and further ones while it stops change nothing.

Usage: tools/demo.py [STATION_BINARY]"""
import contextlib
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The peers of the end-to-end tests, which lie in the same clone.
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

from audio_peers import (PULSE_SCRIPT, feed_pipe, free_port, free_port_pair, listening, looped,  # noqa: E402
                         stop_process)

RATE = 44100
SECOND_BYTES = RATE * 4  # 16-bit stereo
SOURCE_PASSWORD = "demo-source"

ICECAST_CONFIG = """<icecast>
  <limits><sources>2</sources><source-timeout>60</source-timeout></limits>
  <authentication><source-password>{password}</source-password>
    <admin-user>admin</admin-user><admin-password>{admin}</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address>
    <shoutcast-mount>/stream</shoutcast-mount></listen-socket>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>{dir}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot>{owner}</security>
</icecast>
"""

ANNOUNCEMENT = ("This is the velvaronix demo station. You are listening to a test signal "
                "in place of the radio tuner. Open the panel to tune the radio and to see "
                "the stream on air.")

PRESETS = ("AM\t594\tFrankfurt\nAM\t1134\tZagreb\n"
           "FM\t80.70\tLocal news\nFM\t90.20\tClassic\nFM\t101.30\tCity sound\n")


# Set by the first Ctrl-C, SIGTERM or SIGHUP: the start-up and the wait end at their next
# step, and the clean-up runs.
interrupted = threading.Event()


class Interrupted(Exception):
    pass


def on_stop_signal(*_):
    interrupted.set()


def checkpoint():
    if interrupted.is_set():
        raise Interrupted()


def say(text):
    # A closed terminal (the window shut) must not cut the clean-up short.
    try:
        print("demo: " + text, flush=True)
    except OSError:
        pass


def wait_for(condition, timeout):
    """Waits for the condition; an interrupt ends the wait (Interrupted)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        checkpoint()
        if condition():
            return True
        time.sleep(0.1)
    checkpoint()
    return condition()


def make_signal(workdir):
    """The looped feed as raw 16-bit stereo at 44100 Hz: the announcement, then about twelve
    seconds of a slow arpeggio of soft tones, then a short pause."""
    speech = os.path.join(workdir, "speech.wav")
    subprocess.run(["espeak-ng", "-s", "150", "-w", speech, ANNOUNCEMENT], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    parts = [os.path.join(workdir, "speech.raw")]
    raw = ["-t", "raw", "-r", str(RATE), "-c", "2", "-b", "16", "-e", "signed-integer"]
    subprocess.run(["sox", speech] + raw + [parts[0], "gain", "-n", "-3"], check=True)
    notes = ["C4", "E4", "G4", "C5", "A3", "C4", "E4", "A4", "F3", "A3", "C4", "F4", "G3", "B3", "D4", "G4"]
    for i, note in enumerate(notes * 2):
        path = os.path.join(workdir, "note%02d.raw" % i)
        subprocess.run(["sox", "-n"] + raw + [path, "synth", "0.38", "pluck", note, "pluck", "%s" % note,
                        "fade", "0", "0.38", "0.3", "gain", "-12"], check=True)
        parts.append(path)
    pause = os.path.join(workdir, "pause.raw")
    subprocess.run(["sox", "-n"] + raw + [pause, "trim", "0", "1.5"], check=True)
    parts.append(pause)
    feed = b"".join(open(p, "rb").read() for p in parts)
    return feed[:len(feed) - len(feed) % 4]


class Feeder(threading.Thread):
    """Writes the feed into the pipe source at the real pace, reopening the pipe whenever the
    reader closes it."""

    def __init__(self, fifo, feed):
        super().__init__(daemon=True)
        self.fifo, self.feed, self.stopping = fifo, feed, threading.Event()

    def run(self):
        feed_pipe(self.fifo, looped(lambda: self.feed, SECOND_BYTES // 10), self.stopping)


class TunerPrinter(threading.Thread):
    """Reads what the station sends to the tuner and prints each command as it arrives:
    "tuner <- 8070 fm", "tuner <- mute"."""

    def __init__(self, master):
        super().__init__(daemon=True)
        self.master, self.stopping = master, threading.Event()

    def run(self):
        pending, number = b"", None
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 256)
            except OSError:
                time.sleep(0.2)  # no station holds the tuner's side now
                continue
            pending += chunk
            while b"\r" in pending:
                word, pending = pending.split(b"\r", 1)
                text = word.decode(errors="replace")
                if text.isdigit():
                    number = text
                elif text in ("am", "fm") and number is not None:
                    say("tuner <- %s %s" % (number, text))
                    number = None
                else:
                    say("tuner <- " + text)


def stop(process, name):
    if process is None or process.poll() is not None:
        return
    try:
        stop_process(process, timeout=10)
    except Exception as e:  # whatever happens here, the other children still get stopped
        say("%s: %s" % (name, e))
        with contextlib.suppress(Exception):
            process.kill()
        return
    say("%s stopped" % name)


def start(processes, name, command, **options):
    """Starts a child in a session of its own (Ctrl-C in the terminal reaches this process
    only) and records it at once, so the clean-up knows every child that was started."""
    processes[name] = subprocess.Popen(command, start_new_session=True, **options)
    return processes[name]


def main():
    # Ctrl-C reaches this process only (the others run in sessions of their own), so that
    # everything is stopped here, the station first.
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build", "release", "station", "bin", "velvaronix")
    if not os.access(binary, os.X_OK):
        sys.exit("demo: no station program at %s (run tools/build first)" % binary)
    demo_dir = os.path.join(TOP, "build", "demo")
    shutil.rmtree(demo_dir, ignore_errors=True)
    home = os.path.join(demo_dir, "home")
    for d in ("bin", "settings", "www"):
        os.makedirs(os.path.join(home, d))
    shutil.copy2(binary, os.path.join(home, "bin", "velvaronix"))
    www = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(binary))), "www")
    if not os.path.isdir(www):
        www = os.path.join(TOP, "www")
    shutil.copytree(www, os.path.join(home, "www"), dirs_exist_ok=True)
    # Short paths: a PulseAudio socket path must stay within the system's limit.
    runtime = tempfile.mkdtemp(prefix="velvaronix-demo-")
    os.chmod(runtime, 0o755)

    processes = {}
    master, slave = os.openpty()
    tuner_path = os.ttyname(slave)
    threads = []
    # The handler only records the request, so no exception can land half-way through a
    # start or inside the clean-up. (A shell that starts the demo in the background leaves
    # SIGINT ignored: this takes it back.)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_stop_signal)
    try:
        say("making the test signal (espeak-ng and sox)")
        feed = make_signal(runtime)
        checkpoint()

        icecast_dir = os.path.join(runtime, "icecast")
        os.makedirs(icecast_dir)
        os.chmod(icecast_dir, 0o777)
        port = free_port_pair(8000)
        owner = "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" if os.geteuid() == 0 else ""
        config = os.path.join(icecast_dir, "icecast.xml")
        with open(config, "w") as f:
            f.write(ICECAST_CONFIG.format(password=SOURCE_PASSWORD, admin="demo-admin", port=port,
                                          dir=icecast_dir, owner=owner))
        os.chmod(config, 0o644)
        start(processes, "icecast2", ["icecast2", "-c", config], stdin=subprocess.DEVNULL,
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: listening(port) or processes["icecast2"].poll() is not None, 10) or \
                processes["icecast2"].poll() is not None:
            sys.exit("demo: icecast2 did not start (see %s/error.log)" % icecast_dir)
        say("icecast2 listening on 127.0.0.1:%d (source on %d)" % (port, port + 1))

        pulse_dir = os.path.join(runtime, "pulse")
        os.makedirs(pulse_dir)
        script = os.path.join(pulse_dir, "pa.pa")
        with open(script, "w") as f:
            f.write(PULSE_SCRIPT.format(dir=pulse_dir))
        env = dict(os.environ, HOME=pulse_dir, PULSE_RUNTIME_PATH=pulse_dir, PULSE_STATE_PATH=pulse_dir)
        env.pop("PULSE_SERVER", None)
        start(processes, "pulseaudio",
              ["pulseaudio", "-n", "-F", script, "--exit-idle-time=-1", "--daemonize=no", "--disallow-exit",
               "--log-target=file:" + os.path.join(pulse_dir, "pa.log")],
              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fifo = os.path.join(pulse_dir, "line-in.fifo")
        if not wait_for(lambda: os.path.exists(fifo) and os.path.exists(os.path.join(pulse_dir, "native")), 10):
            sys.exit("demo: pulseaudio did not start")
        feeder = Feeder(fifo, feed)
        feeder.start()
        threads.append(feeder)
        say("line input: a PulseAudio pipe source playing the test signal (%.0f s, looped)" % (len(feed) / SECOND_BYTES))

        printer = TunerPrinter(master)
        printer.start()
        threads.append(printer)
        say("tuner: the pseudo-terminal %s" % tuner_path)

        web_port = free_port(8080)
        settings = os.path.join(home, "settings")
        with open(os.path.join(settings, "wwwport"), "w") as f:
            f.write("%d\n" % web_port)
        # The demo's panel has no password: it listens on loopback only, never on the
        # machine's other networks.
        with open(os.path.join(settings, "wwwaddress"), "w") as f:
            f.write("127.0.0.1\n")
        with open(os.path.join(settings, "device"), "w") as f:
            f.write("0\t%s\n" % tuner_path)
        fd = os.open(os.path.join(settings, "scserver"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("127.0.0.1\t%d\t%s" % (port, SOURCE_PASSWORD))
        with open(os.path.join(settings, "presets"), "w") as f:
            f.write(PRESETS)
        with open(os.path.join(settings, "tune"), "w") as f:
            f.write("FM80.70")

        station_env = dict(os.environ, PULSE_SERVER="unix:%s/native" % pulse_dir)
        start(processes, "station", [os.path.join(home, "bin", "velvaronix"), "run"],
              env=station_env, stdin=subprocess.DEVNULL)
        if not wait_for(lambda: listening(web_port) or processes["station"].poll() is not None, 15) or \
                processes["station"].poll() is not None:
            sys.exit("demo: the station did not start")
        print("", flush=True)
        say("the station runs from %s" % home)
        say("panel:        http://127.0.0.1:%d/velvaronix" % web_port)
        say("status page:  http://127.0.0.1:%d/velvaronix/status" % web_port)
        say("stream:       http://127.0.0.1:%d/stream  (for example: mpg123 http://127.0.0.1:%d/stream)" % (port, port))
        say("press Ctrl-C to stop everything")
        print("", flush=True)
        while not interrupted.is_set():
            for name, process in processes.items():
                if process.poll() is not None:
                    say("%s ended unexpectedly (exit %s)" % (name, process.returncode))
                    return 1
            interrupted.wait(0.5)
    except Interrupted:
        pass
    except Exception:
        # A step that an interrupt cut short (Ctrl-C in the terminal also ends espeak-ng and
        # sox) is no error of its own.
        if not interrupted.is_set():
            raise
    finally:
        # From here on nothing interrupts: further Ctrl-Cs, SIGTERMs and a closed terminal
        # are ignored until every child is stopped.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        say("stopping")
        for name in ("station", "pulseaudio", "icecast2"):
            stop(processes.get(name), name)
        for t in threads:
            t.stopping.set()
            t.join(timeout=5)
        with contextlib.suppress(OSError):
            os.close(slave)
        with contextlib.suppress(OSError):
            os.close(master)
        shutil.rmtree(runtime, ignore_errors=True)
        say("everything stopped; the demo's station home stays in %s" % home)
    return 0


if __name__ == "__main__":
    sys.exit(main())
