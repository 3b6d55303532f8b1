"""What watching a station costs it: the CPU (utime + stime from /proc, every thread) of a
station that streams a tone from a PulseAudio line input to icecast2, with its panel locked by
a password, over windows of S seconds each

- left alone (the floor),
- scraped once a second at /velvaronix/metrics, as Prometheus with a 1 s interval would,
- asked for /velvaronix/status.json once a second, as the status page's script does,
- both at once,
- and each of the two twenty times a second, where the CPU of one request stands well above
  the 10 ms tick in which /proc counts it (at one a second it is within the noise),

in a different order each round. Each request is a new connection with the panel password as
Basic credentials. It prints each window's CPU per second, and the medians over the rounds of
what each kind of watching adds: milliseconds of CPU per second of running (the share of one
core) and per request, and the requests' median answer time.

usage: scrape_bench.py PATH-TO-velvaronix [--rounds N] [--seconds S]"""
import argparse
import base64
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from audio_peers import Icecast, PulseLineIn, make_station_home, running, stop_process, wait_for  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
PASSWORD = "bench password"
AUTHORIZATION = "Basic " + base64.b64encode(("monitor:" + PASSWORD).encode()).decode()
# The targets of each kind of watching, and how many times a second each is asked for.
TARGETS = {
    "metrics": (["/velvaronix/metrics"], 1),
    "status.json": (["/velvaronix/status.json"], 1),
    "both": (["/velvaronix/metrics", "/velvaronix/status.json"], 1),
    "metrics 20/s": (["/velvaronix/metrics"], 20),
    "status 20/s": (["/velvaronix/status.json"], 20),
}


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def get(port, target):
    """The status and body of one GET on a connection of its own, and the seconds it took."""
    start = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", target, headers={"Authorization": AUTHORIZATION})
        answer = connection.getresponse()
        body = answer.read()
        return answer.status, body, time.monotonic() - start
    finally:
        connection.close()


class Watcher:
    """Asks for each of targets rate times a second, on time, on a thread of its own."""

    def __init__(self, port, targets, rate):
        self.port, self.targets, self.rate = port, targets, rate
        self.times = []
        self.requests = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        start = time.monotonic()
        tick = 0
        while not self._stop.is_set():
            for target in self.targets:
                status, body, took = get(self.port, target)
                assert status == 200 and body, (target, status)
                self.times.append(took)
                self.requests += 1
            tick += 1
            self._stop.wait(max(0.0, start + tick / self.rate - time.monotonic()))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def window(pid, port, seconds, kind):
    """CPU seconds per second of the station over one window, and the watcher (or None)."""
    watcher = Watcher(port, *TARGETS[kind]) if kind != "alone" else None
    if watcher:
        watcher.__enter__()
    try:
        time.sleep(0.5)  # let the first request's connection settle into the pattern
        first, started = cpu_seconds(pid), time.monotonic()
        time.sleep(seconds)
        used, wall = cpu_seconds(pid) - first, time.monotonic() - started
    finally:
        if watcher:
            watcher.__exit__()
    return used / wall, watcher


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("station")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=15)
    args = parser.parse_args()

    kinds = ["alone"] + list(TARGETS)
    added = {kind: [] for kind in kinds[1:]}
    per_request = {kind: [] for kind in kinds[1:]}
    answer_times = {kind: [] for kind in kinds[1:]}
    with tempfile.TemporaryDirectory(prefix="velvaronix-scrape-bench-") as root, \
            running(Icecast()) as server, running(PulseLineIn()) as line_in:
        home, exe = make_station_home(root, args.station, server.port)
        with open(os.path.join(home, "settings", "wwwport")) as f:
            port = int(f.read())
        subprocess.run([exe, "password"], input=(PASSWORD + "\n").encode(), check=True, capture_output=True,
                       timeout=60)
        log = open(os.path.join(root, "station.log"), "wb")
        station = subprocess.Popen([exe, "run"], env=dict(os.environ, **line_in.env()), stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log)
        try:
            def on_air():
                try:
                    return json.loads(get(port, "/velvaronix/status.json")[1])["on_air"]
                except (OSError, ValueError):
                    return False
            if not wait_for(on_air, 60):
                raise RuntimeError("the station never went on air")
            time.sleep(3)
            print("station CPU while streaming, per second (ms), %d rounds of %g s windows:" %
                  (args.rounds, args.seconds))
            for round_number in range(args.rounds):
                # Each round its own order, so a drift of the machine's load falls on every kind.
                turn = round_number % len(kinds)
                order = kinds[turn:] + kinds[:turn]
                figures = {}
                for kind in order:
                    figures[kind] = window(station.pid, port, args.seconds, kind)
                floor = figures["alone"][0]
                print("  round %d: " % (round_number + 1) +
                      ", ".join("%s %.2f" % (kind, figures[kind][0] * 1000) for kind in kinds))
                for kind in kinds[1:]:
                    cost, watcher = figures[kind]
                    added[kind].append(cost - floor)
                    targets, rate = TARGETS[kind]
                    per_request[kind].append((cost - floor) / (len(targets) * rate))
                    answer_times[kind].extend(watcher.times)
        finally:
            stop_process(station)
            log.close()

    print("what watching adds to the station's CPU (medians of %d rounds):" % args.rounds)
    for kind in kinds[1:]:
        print("  %-12s %+.3f ms per second (%.3f%% of one core), %+.3f ms per request, answered in %.1f ms" % (
            kind, statistics.median(added[kind]) * 1000, statistics.median(added[kind]) * 100,
            statistics.median(per_request[kind]) * 1000, statistics.median(answer_times[kind]) * 1000))


if __name__ == "__main__":
    main()
