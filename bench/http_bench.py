"""The web server against nginx in the same run: Debian's nginx-light with one worker and
keep-alive off serves the same 1 KiB file from the same directory, and the load generator
bench/http_load.cpp drives each server with 10 concurrent clients, every request on a
connection of its own, each answer read until the server closes the connection (the
station sends no Content-Length, so a client that stops at a length would not do). Prints requests per second and the 99th-percentile latency of the static file on
both, their ratios against the targets (at least 1.0 times nginx's requests per second, at
most 1.5 times its 99th-percentile latency), and the same figures for a page of 1 KiB made
by a registered handler.

usage: http_bench.py BENCH-DIRECTORY [SECONDS]"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CLIENTS = 10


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


def load(generator, port, path, seconds):
    """Requests per second and the 99th-percentile latency in milliseconds."""
    out = subprocess.run([generator, str(port), path, str(seconds), str(CLIENTS)],
                         capture_output=True, text=True, check=True).stdout.split()
    if int(out[2]):
        print(f"  (port {port} {path}: {out[2]} failed requests)")
    return float(out[0]), float(out[1])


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
    bench = os.path.abspath(sys.argv[1])
    server_program = os.path.join(bench, "velvaronix_http_bench_server")
    generator = os.path.join(bench, "velvaronix_http_load")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    nginx_program = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx_program):
        print("nginx is not installed (tools/setup installs nginx-light)")
        return 1
    root = tempfile.mkdtemp(prefix="velvaronix-http-bench-")
    www = os.path.join(root, "www")
    os.mkdir(www)
    with open(os.path.join(www, "file.html"), "wb") as f:
        f.write(b"<!DOCTYPE html>\n" + b"y" * (1024 - 17) + b"\n")

    nginx_port = free_port()
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(nginx_conf(root, nginx_port, www))
    nginx = subprocess.Popen([nginx_program, "-c", os.path.join(root, "nginx.conf"),
                              "-p", root], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    ours = subprocess.Popen([server_program, www], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        our_port = int(ours.stdout.readline())
        if not wait_listening(nginx_port) or not wait_listening(our_port):
            print("a server did not start")
            return 1
        nginx_rate, nginx_p99 = load(generator, nginx_port, "/file.html", seconds)
        file_rate, file_p99 = load(generator, our_port, "/file.html", seconds)
        page_rate, page_p99 = load(generator, our_port, "/page", seconds)
    finally:
        ours.stdin.close()
        stop(ours)
        stop(nginx)
        shutil.rmtree(root, ignore_errors=True)

    print(f"web server, {CLIENTS} clients, one request per connection, 1 KiB, {seconds} s each:")
    print(f"  nginx static file:      {nginx_rate:10.0f} requests/s, 99th percentile {nginx_p99:7.2f} ms")
    print(f"  station static file:    {file_rate:10.0f} requests/s, 99th percentile {file_p99:7.2f} ms")
    print(f"  station handler page:   {page_rate:10.0f} requests/s, 99th percentile {page_p99:7.2f} ms")
    print(f"  static file against nginx: {file_rate / nginx_rate:.2f} times the requests/s (target at least 1.0), "
          f"{file_p99 / nginx_p99:.2f} times the 99th-percentile latency (target at most 1.5)")
    print(f"  handler page against nginx's file: {page_rate / nginx_rate:.2f} times the requests/s, "
          f"{page_p99 / nginx_p99:.2f} times the 99th-percentile latency")
    return 0


if __name__ == "__main__":
    sys.exit(main())
