"""The web server against nginx in the same run. Debian's nginx-light with one worker and
keep-alive off serves the same 1 KiB file from the same directory as
velvaronix_http_bench_server; the load comes from an independent generator, Debian's
ApacheBench (ab, apache2-utils), with every request on a connection of its own (ab reads each
answer until the server closes it, as the station sends no Content-Length).

Two figures, each beside its target:

- CPU per request: in interleaved rounds (the servers' order alternating), each server gets
  the same number of requests from several ab processes at once, so that the generator is not
  the limit, and its CPU (utime+stime of the whole process from /proc, nginx's master and
  worker) over those requests is divided by the requests answered. Printed per round and as
  the median of the per-round ratios against nginx; target at most 1.0 times nginx. The
  station's page made by a registered handler is measured in the same rounds, for comparison.
- Connect-time outliers: one ab with 50, then 200 concurrent clients, each server in turn;
  the requests whose connect took over 100 ms (ab's per-request connect time, -g) and the
  system's listen-queue overflows over that run (TcpExtListenOverflows in /proc/net/netstat,
  counted for the whole machine). Target: none over 100 ms, for the station at 50 and at 200.

- With --station, answers while connections are held: the station (streaming a tone from a
  PulseAudio line input to icecast2) is asked for /velvaronix/status.json on a new connection
  ten times a second, first with nothing else going on, then while 1,000 idle connections
  (they send nothing) and 100 trickling ones (a header block a byte every half second, never
  ended) are held, eight from each of many loopback addresses (as many as the station reads
  at once from one), each opened again as soon as the station has closed it at its ten
  seconds. Printed: p50 and p99 of the answer times (connect to close); target p99 under
  50 ms while held. nginx's answer times for its file under the same held load are printed
  beside them, for comparison.

Timed figures on a shared machine vary; the medians of per-round ratios are what to compare.

usage: http_bench.py BENCH-DIRECTORY [--rounds N] [--requests N] [--generators N]
                     [--clients N] [--burst-requests N] [--station PATH-TO-velvaronix]
                     [--held-seconds S]"""
import argparse
import json
import os
import resource
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from audio_peers import (Icecast, PulseLineIn, free_port, listening, make_station_home, running,  # noqa: E402
                         stop_process, wait_for)

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
CONNECT_LIMIT_MS = 100
HELD_IDLE = 1000
HELD_TRICKLING = 100
HELD_PER_ADDRESS = 8
HELD_P99_TARGET_MS = 50


def wait_listening(port, timeout=10):
    return wait_for(lambda: listening(port), timeout, interval=0.05)


def cpu_seconds(pids):
    """utime+stime of the processes (all their threads), in seconds."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLOCK_TICKS


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def listen_overflows():
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table.get("ListenOverflows", 0))
    return 0


def ab_command(url, requests, clients, gnuplot=None):
    command = ["ab", "-q", "-r", "-s", "30", "-n", str(requests), "-c", str(clients)]
    if gnuplot:
        command += ["-g", gnuplot]
    return command + [url]


def ab_counts(output):
    """(complete, failed) from ab's report."""
    complete = failed = 0
    for line in output.splitlines():
        if line.startswith("Complete requests:"):
            complete = int(line.split()[-1])
        elif line.startswith("Failed requests:"):
            failed = int(line.split()[-1])
        elif line.startswith("Non-2xx responses:"):
            failed += int(line.split()[-1])
    return complete, failed


def cpu_per_request(pids, url, requests, generators, clients):
    """Microseconds of server CPU per answered request, and the failed requests."""
    share = max(clients, requests // generators)
    before = cpu_seconds(pids)
    runs = [subprocess.Popen(ab_command(url, share, clients), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True) for _ in range(generators)]
    complete = failed = 0
    for run in runs:
        out, _ = run.communicate()
        c, f = ab_counts(out)
        complete += c
        failed += f
    used = cpu_seconds(pids) - before
    answered = complete - failed
    return (used / answered * 1e6 if answered > 0 else float("inf")), failed


def connect_outliers(url, requests, clients, root):
    """The requests over CONNECT_LIMIT_MS in connect and in all, the slowest of each in ms,
    the failed requests and the listen-queue overflows during the run."""
    gnuplot = os.path.join(root, "ab.tsv")
    # ab writes the file only when it finishes: none from an earlier run may stand in for it.
    if os.path.exists(gnuplot):
        os.remove(gnuplot)
    overflows = listen_overflows()
    out = subprocess.run(ab_command(url, requests, clients, gnuplot), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True).stdout
    overflows = listen_overflows() - overflows
    _, failed = ab_counts(out)
    connects = []
    totals = []
    if not os.path.exists(gnuplot):
        print(f"  (ab gave no timings for {url} with {clients} clients: {out.strip()[-200:]})")
        gnuplot = os.devnull
    with open(gnuplot) as f:
        next(f, None)
        for line in f:
            # starttime, seconds, ctime (connect), dtime, ttime (the whole request), wait
            fields = line.split("\t")
            if len(fields) >= 5:
                connects.append(int(fields[2]))
                totals.append(int(fields[4]))
    return {
        "slow connects": sum(1 for c in connects if c > CONNECT_LIMIT_MS),
        "slowest connect": max(connects, default=0),
        # A connection whose last handshake segment the full queue dropped is connected for
        # the client but waits for the server's retransmission: its wait shows after the
        # connect.
        "slow requests": sum(1 for t in totals if t > CONNECT_LIMIT_MS),
        "slowest request": max(totals, default=0),
        "failed": failed,
        "overflows": overflows,
        "timed": len(connects),
    }



class HeldLoad:
    """Holds idle and trickling connections to a server, HELD_PER_ADDRESS from each loopback
    address (127.10.x.y for the idle, 127.11.x.y for the trickling ones), on a thread of its
    own; a connection the server closed (or answered) is opened again at once. The trickling
    ones send the start of a header block, then a byte every half second."""

    def __init__(self, port, idle, trickling, target):
        self.port = port
        self.start_bytes = b"GET " + target.encode() + b" HTTP/1.1\r\nX-Slow: "
        self.slots = [("127.10", i, False) for i in range(idle)] + \
                     [("127.11", i, True) for i in range(trickling)]
        self.reopened = 0
        self.failed = 0
        self._selector = selectors.DefaultSelector()
        self._sockets = [None] * len(self.slots)
        self._stop = threading.Event()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _open(self, slot):
        network, i, trickles = self.slots[slot]
        n = i // HELD_PER_ADDRESS
        s = socket.socket()
        try:
            s.bind(("%s.%d.%d" % (network, n // 250, 1 + n % 250), 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", self.port))
            if trickles:
                s.sendall(self.start_bytes)
        except OSError:
            s.close()
            self.failed += 1
            return
        s.setblocking(False)
        self._sockets[slot] = s
        self._selector.register(s, selectors.EVENT_READ, slot)

    def _close(self, slot):
        s = self._sockets[slot]
        self._selector.unregister(s)
        s.close()
        self._sockets[slot] = None

    def _run(self):
        for slot in range(len(self.slots)):
            self._open(slot)
        self._ready.set()
        next_byte = time.monotonic()
        while not self._stop.is_set():
            for key, _ in self._selector.select(timeout=0.05):
                slot = key.data
                try:
                    self._sockets[slot].recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                # Closed, reset or answered: its reading ended; another takes its place.
                self._close(slot)
                self._open(slot)
                self.reopened += 1
            for slot, s in enumerate(self._sockets):
                if s is None and not self._stop.is_set():
                    self._open(slot)
            if time.monotonic() >= next_byte:
                next_byte += 0.5
                for slot, s in enumerate(self._sockets):
                    if s is not None and self.slots[slot][2]:
                        try:
                            s.send(b"y")
                        except OSError:
                            pass
        for slot, s in enumerate(self._sockets):
            if s is not None:
                self._close(slot)

    def held(self):
        return sum(1 for s in self._sockets if s is not None)

    def __enter__(self):
        self._thread.start()
        self._ready.wait()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def answer_times(port, target, seconds, rate=10):
    """The times in ms, connect to close, of GETs of target on a connection each, rate a
    second for seconds; and the count of answers that were not 200."""
    times, bad = [], 0
    request = b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    start = time.monotonic()
    for tick in range(int(seconds * rate)):
        time.sleep(max(0.0, start + tick / rate - time.monotonic()))
        began = time.monotonic()
        received = b""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(request)
                while chunk := s.recv(65536):
                    received += chunk
        except OSError:
            pass
        times.append((time.monotonic() - began) * 1000)
        if not received.startswith(b"HTTP/1.1 200 "):
            bad += 1
    return times, bad


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def held_figures(station_program, nginx_port, seconds):
    """Answer times of the station's status.json alone and under the held load, and of
    nginx's file under the same load."""
    figures = {}
    with tempfile.TemporaryDirectory(prefix="velvaronix-held-bench-") as root, \
            running(Icecast()) as server, running(PulseLineIn()) as line_in:
        home, exe = make_station_home(root, station_program, server.port)
        with open(os.path.join(home, "settings", "wwwport")) as f:
            port = int(f.read())
        log = open(os.path.join(root, "station.log"), "wb")
        station = subprocess.Popen([exe, "run"], env=dict(os.environ, **line_in.env()),
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            def on_air():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                        s.sendall(b"GET /velvaronix/status.json HTTP/1.1\r\n\r\n")
                        answer = b""
                        while chunk := s.recv(65536):
                            answer += chunk
                    return json.loads(answer.split(b"\r\n\r\n", 1)[1])["on_air"]
                except (OSError, ValueError, IndexError, KeyError):
                    return False
            if not wait_for(on_air, 60):
                raise RuntimeError("the station never went on air")
            time.sleep(2)
            figures["station alone"] = answer_times(port, "/velvaronix/status.json", seconds) + (None,)
            with HeldLoad(port, HELD_IDLE, HELD_TRICKLING, "/velvaronix/status.json") as load:
                time.sleep(1)
                held_at_start = load.held()
                times, bad = answer_times(port, "/velvaronix/status.json", seconds)
                figures["station held"] = (times, bad, (held_at_start, load.held(), load.reopened, load.failed))
        finally:
            stop_process(station)
            log.close()
    with HeldLoad(nginx_port, HELD_IDLE, HELD_TRICKLING, "/file.html") as load:
        time.sleep(1)
        held_at_start = load.held()
        times, bad = answer_times(nginx_port, "/file.html", seconds)
        figures["nginx held"] = (times, bad, (held_at_start, load.held(), load.reopened, load.failed))
    return figures

def nginx_conf(root, port, www):
    return f"""daemon off;
worker_processes 1;
user root;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi;
  scgi_temp_path {root}/scgi;
  types {{ text/html html; }}
  server {{
    listen 127.0.0.1:{port};
    root {www};
  }}
}}
"""


def main():
    parser = argparse.ArgumentParser(description="The web server against nginx.")
    parser.add_argument("bench", help="the directory holding velvaronix_http_bench_server")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=20000, help="requests per server and round")
    parser.add_argument("--generators", type=int, default=4, help="ab processes at once")
    parser.add_argument("--clients", type=int, default=5, help="concurrent clients of each ab")
    parser.add_argument("--burst-requests", type=int, default=20000,
                        help="requests of each connect-time run")
    parser.add_argument("--station", help="the station program, for the answer times while "
                        "connections are held")
    parser.add_argument("--held-seconds", type=float, default=30,
                        help="seconds of each answer-time run")
    args = parser.parse_args()
    # Room for the held connections and ab's.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))

    server_program = os.path.join(os.path.abspath(args.bench), "velvaronix_http_bench_server")
    nginx_program = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx_program):
        print("nginx is not installed (tools/setup installs nginx-light)")
        return 1
    if not shutil.which("ab"):
        print("ab is not installed (tools/setup installs apache2-utils)")
        return 1
    root = tempfile.mkdtemp(prefix="velvaronix-http-bench-")
    www = os.path.join(root, "www")
    os.mkdir(www)
    with open(os.path.join(www, "file.html"), "wb") as f:
        f.write(b"<!DOCTYPE html>\n" + b"y" * (1024 - 17) + b"\n")

    nginx_port = free_port()
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(nginx_conf(root, nginx_port, www))
    nginx = subprocess.Popen([nginx_program, "-c", os.path.join(root, "nginx.conf"), "-p", root],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    ours = subprocess.Popen([server_program, www], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    rounds = []
    bursts = {}
    held = {}
    try:
        our_port = int(ours.stdout.readline())
        if not wait_listening(nginx_port) or not wait_listening(our_port):
            print("a server did not start")
            return 1
        # The worker that serves is forked after the master listens: its CPU must be counted.
        if not wait_for(lambda: children(nginx.pid), 10):
            print("nginx started no worker")
            return 1
        nginx_pids = [nginx.pid] + children(nginx.pid)
        targets = {
            "nginx": (nginx_pids, f"http://127.0.0.1:{nginx_port}/file.html"),
            "file": ([ours.pid], f"http://127.0.0.1:{our_port}/file.html"),
            "page": ([ours.pid], f"http://127.0.0.1:{our_port}/page"),
        }
        # A short warm-up of both, so that the first round does not pay for the first pages.
        for pids, url in targets.values():
            cpu_per_request(pids, url, 2000, args.generators, args.clients)
        for n in range(args.rounds):
            order = ["nginx", "file", "page"] if n % 2 == 0 else ["page", "file", "nginx"]
            figures = {}
            for name in order:
                pids, url = targets[name]
                figures[name] = cpu_per_request(pids, url, args.requests, args.generators, args.clients)
            rounds.append(figures)
        for clients in (50, 200):
            for name in ("nginx", "file"):
                bursts[(name, clients)] = connect_outliers(targets[name][1], args.burst_requests,
                                                           clients, root)
        if args.station:
            held = held_figures(args.station, nginx_port, args.held_seconds)
    finally:
        ours.stdin.close()
        stop_process(ours, timeout=10)
        stop_process(nginx, timeout=10)
        shutil.rmtree(root, ignore_errors=True)

    print(f"web server against nginx (one worker, keep-alive off), 1 KiB file, one request per "
          f"connection, ab: {args.generators} processes of {args.clients} clients, "
          f"{args.requests} requests per server and round")
    print("  CPU per request (utime+stime), microseconds:")
    print("    round     nginx   station file  ratio   station page  ratio")
    file_ratios = []
    page_ratios = []
    for n, figures in enumerate(rounds, 1):
        nginx_us = figures["nginx"][0]
        file_us = figures["file"][0]
        page_us = figures["page"][0]
        file_ratios.append(file_us / nginx_us)
        page_ratios.append(page_us / nginx_us)
        failed = sum(f[1] for f in figures.values())
        note = f"   ({failed} failed requests)" if failed else ""
        print(f"    {n:5d}  {nginx_us:8.1f}  {file_us:12.1f}  {file_ratios[-1]:5.2f}  "
              f"{page_us:12.1f}  {page_ratios[-1]:5.2f}{note}")
    print(f"  station static file: median {statistics.median(file_ratios):.2f} times nginx's "
          f"CPU per request (target at most 1.0)")
    print(f"  station handler page: median {statistics.median(page_ratios):.2f} times nginx's "
          f"CPU per request for its file")
    print(f"  connect times, {args.burst_requests} requests per run (listen-queue overflows "
          f"are the whole machine's):")
    for (name, clients), b in bursts.items():
        who = "nginx" if name == "nginx" else "station"
        target = " (target 0)" if name == "file" else ""
        print(f"    {who:8s} {clients:4d} clients: {b['slow connects']:5d} requests over "
              f"{CONNECT_LIMIT_MS} ms in connect{target}, slowest {b['slowest connect']} ms; "
              f"{b['slow requests']} over {CONNECT_LIMIT_MS} ms in all, slowest "
              f"{b['slowest request']} ms; {b['overflows']} listen-queue overflows; "
              f"{b['failed']} failed of {b['timed']}")
    if held:
        print(f"  answer times while {HELD_IDLE} idle and {HELD_TRICKLING} trickling connections are "
              f"held ({HELD_PER_ADDRESS} per address), 10 requests a second for "
              f"{args.held_seconds:g} s, connect to close:")
        for name, (times, bad, load) in held.items():
            what = "status.json" if name.startswith("station") else "file.html"
            note = ""
            if load:
                note = (f"; held {load[0]} at the start, {load[1]} at the end, {load[2]} opened again "
                        f"after the server closed them, {load[3]} failed to connect")
            target = f" (target p99 under {HELD_P99_TARGET_MS} ms)" if name == "station held" else ""
            print(f"    {name:14s} {what:12s} p50 {percentile(times, 0.5):6.1f} ms, p99 "
                  f"{percentile(times, 0.99):6.1f} ms{target}, slowest {max(times):.1f} ms, "
                  f"{bad} not 200 of {len(times)}{note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
