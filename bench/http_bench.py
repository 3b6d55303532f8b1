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

Timed figures on a shared machine vary; the medians of per-round ratios are what to compare.

usage: http_bench.py BENCH-DIRECTORY [--rounds N] [--requests N] [--generators N]
                     [--clients N] [--burst-requests N]"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
CONNECT_LIMIT_MS = 100


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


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


def nginx_conf(root, port, www):
    return f"""daemon off;
worker_processes 1;
user root;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log;
events {{ worker_connections 1024; }}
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


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description="The web server against nginx.")
    parser.add_argument("bench", help="the directory holding velvaronix_http_bench_server")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=20000, help="requests per server and round")
    parser.add_argument("--generators", type=int, default=4, help="ab processes at once")
    parser.add_argument("--clients", type=int, default=5, help="concurrent clients of each ab")
    parser.add_argument("--burst-requests", type=int, default=20000,
                        help="requests of each connect-time run")
    args = parser.parse_args()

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
    try:
        our_port = int(ours.stdout.readline())
        if not wait_listening(nginx_port) or not wait_listening(our_port):
            print("a server did not start")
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
    finally:
        ours.stdin.close()
        stop(ours)
        stop(nginx)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
