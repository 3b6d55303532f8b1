"""An hour (or the given minutes) of unattended streaming: the release build streams a paced
PulseAudio line input to icecast2, icecast2 is restarted twice along the way, and the panel
is under a steady light load (a page or status.json every second). Reports lost capture
buffers (the buffers the audio time calls for, less those the station handled; none may be
missing outside the restarts, and none inside them either, since capture goes on while the
server is away), resident memory at the start and the end, open descriptors and threads at
the start and the end, CPU per second of audio, and the reconnects.

Usage: bench/long_run.py STATION_BINARY [--minutes N]"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from audio_peers import Icecast, PulseLineIn, make_station_home, running, stop_process, wait_for  # noqa: E402

BUFFER_SECONDS = 11520 / 44100


def proc_figures(pid):
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return {
        "rss_kib": int(fields["VmRSS"].split()[0]),
        "threads": int(fields["Threads"]),
        "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "cpu_s": (int(stat[11]) + int(stat[12])) / ticks,
    }


def status(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/velvaronix/status.json" % port, timeout=10) as answer:
        return json.loads(answer.read().decode())["stream"]


class PanelLoad(threading.Thread):
    """One request a second, alternating the main page and status.json; counts failures."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stopping, self.requests, self.failures = port, threading.Event(), 0, 0

    def run(self):
        targets = ["/velvaronix", "/velvaronix/status.json", "/velvaronix/status", "/velvaronix.css"]
        while not self.stopping.wait(1.0):
            target = targets[self.requests % len(targets)]
            self.requests += 1
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, target), timeout=10) as a:
                    a.read()
            except OSError as error:
                self.failures += 1
                if self.failures <= 5:
                    print("  panel request %s failed: %s" % (target, error), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("station")
    parser.add_argument("--minutes", type=float, default=60)
    args = parser.parse_args()
    total = args.minutes * 60
    root = tempfile.mkdtemp(prefix="velvaronix-longrun-")
    with running(Icecast()) as server, running(PulseLineIn()) as line_in:
        home, executable = make_station_home(root, args.station, server.port)
        www = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "www")
        shutil.copytree(www, os.path.join(home, "www"), dirs_exist_ok=True)
        import subprocess
        web_port = int(open(os.path.join(home, "settings", "wwwport")).read())
        log_path = os.path.join(root, "station.log")
        with open(log_path, "wb") as log:
            station = subprocess.Popen([executable, "run"], env=dict(os.environ, **line_in.env()),
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        load = PanelLoad(web_port)
        try:
            assert wait_for(lambda: (server.source_status() or {}).get("title"), 30), open(log_path).read()
            time.sleep(5)  # settled
            first = status(web_port)
            start_figures = proc_figures(station.pid)
            started = time.monotonic()
            load.start()
            restarts = [total / 3, 2 * total / 3]
            outages = []
            while time.monotonic() - started < total:
                if restarts and time.monotonic() - started >= restarts[0]:
                    restarts.pop(0)
                    down = time.monotonic()
                    server.stop()
                    time.sleep(5)
                    server.restart()
                    back = wait_for(lambda: (server.source_status() or {}).get("title"), 60)
                    outages.append((time.monotonic() - down, bool(back)))
                time.sleep(1)
            elapsed = time.monotonic() - started
            last = status(web_port)
            end_figures = proc_figures(station.pid)
        finally:
            load.stopping.set()
            stop_process(station)
    handled = last["buffers_handled"] - first["buffers_handled"]
    expected = elapsed / BUFFER_SECONDS
    cpu = end_figures["cpu_s"] - start_figures["cpu_s"]
    print("long run: %.1f min of streaming, icecast2 restarted %d times" % (elapsed / 60, len(outages)))
    for i, (seconds, back) in enumerate(outages, 1):
        print("  restart %d: stream %s %.1f s after the server stopped" % (i, "back" if back else "NOT back", seconds))
    print("  capture buffers handled %d, expected %.0f from the audio time: %+.0f lost" %
          (handled, expected, expected - handled))
    print("  buffers not sent while no connection was open: %d" % (last["buffers_unsent"] - first["buffers_unsent"]))
    print("  reconnects: %d" % (last["reconnects"] - first["reconnects"]))
    print("  resident memory: %.2f MiB at the start, %.2f MiB at the end (%+.0f KiB)" %
          (start_figures["rss_kib"] / 1024, end_figures["rss_kib"] / 1024,
           end_figures["rss_kib"] - start_figures["rss_kib"]))
    print("  open descriptors: %d -> %d; threads: %d -> %d" %
          (start_figures["fds"], end_figures["fds"], start_figures["threads"], end_figures["threads"]))
    print("  CPU: %.1f ms per second of audio" % (1000 * cpu / elapsed))
    print("  panel requests: %d, failed: %d" % (load.requests, load.failures))


if __name__ == "__main__":
    main()
