"""The station's own web server, on both builds: the style sheet and the answers for a
missing file, exactly as they go on the wire, from a station started with `run` in a
temporary home. The Windows build also refuses device names; the Linux build refuses a FIFO.
Nothing that a link leads to outside www/ is served, by either build (the Windows build under
wine sees the Linux links of its file system).
With settings/wwwaddress the station listens on that one address, and with an address it
cannot listen on it serves no panel at all."""
import contextlib
import http.client
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from audio_peers import PulseLineIn, stop_process, wait_for
from conftest import programs
from test_radio_control import running, station_home
from test_service import free_port

WWW = Path(os.environ.get("VELVARONIX_WWW", Path(__file__).parents[2] / "www"))


def fetch(port, target):
    """Everything the station sends for one GET, until it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        received = b""
        while chunk := s.recv(65536):
            received += chunk
        return received


def wait_until_listening(process, port, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert process.poll() is None, process.stderr.read()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    pytest.fail("the station's web port never answered")


def not_found(body=b"404 Not Found"):
    return b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n\r\n" + body


@pytest.mark.parametrize("program", programs())
def test_station_serves_its_www_directory(tmp_path, program):
    port = free_port()
    # No control port: the station tunes nothing and touches no serial device.
    home, command = station_home(tmp_path, program, {"wwwport": f"{port}\n", "device": "0\t\n"})
    shutil.copytree(WWW, home / "www")
    if program[0] != "wine":
        os.mkfifo(home / "www" / "pipe.css")
    (home / "secret.css").write_text("secret")
    (home / "outside").mkdir()
    (home / "outside" / "secret.css").write_text("secret")
    os.symlink(home / "secret.css", home / "www" / "out.css")
    os.symlink("../settings/wwwport", home / "www" / "port.txt")
    os.symlink(home / "outside", home / "www" / "outdir")
    os.symlink("velvaronix.css", home / "www" / "in.css")
    style = (WWW / "velvaronix.css").read_bytes()

    with running(command) as process:
        wait_until_listening(process, port)

        assert fetch(port, "/velvaronix.css") == b"HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nX-Content-Type-Options: nosniff\r\n\r\n" + style
        assert fetch(port, "/missing.css") == not_found()
        assert fetch(port, "/") == b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n\r\n403 Forbidden"
        assert fetch(port, "/../settings/wwwport") == (
            b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n\r\n400 Bad Request")
        for target in ("/out.css", "/port.txt", "/outdir/secret.css"):
            assert fetch(port, target) == not_found(), target
        if program[0] == "wine":
            # Never the serial port or the console behind these names.
            assert fetch(port, "/COM1") == not_found()
            assert fetch(port, "/con.txt") == not_found()
        else:
            # Never opened for reading: the answer comes at once and the FIFO has no reader.
            assert fetch(port, "/pipe.css") == not_found()
            # A link in a file's place is refused even when it stays inside (wine shows such
            # a link to a Windows program as the file it leads to).
            assert fetch(port, "/in.css") == not_found()

        # An ordinary HTTP client reads the answer to its end without a Content-Length.
        client = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        client.request("GET", "/velvaronix.css")
        answer = client.getresponse()
        assert (answer.status, answer.reason) == (200, "OK")
        assert answer.getheader("Content-Type") == "text/css"
        assert answer.read() == style
        client.close()

        assert process.poll() is None
        process.kill()


@contextlib.contextmanager
def running_with_log(command, log_path, env=None):
    """The station run with its log in a file, so that the test can read it while it runs."""
    with open(log_path, "wb") as log:
        process = subprocess.Popen(command + ["run"], stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                   env=dict(os.environ, **(env or {})))
    try:
        yield process
    finally:
        stop_process(process)


def connects(address, port):
    try:
        socket.create_connection((address, port), timeout=5).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("program", programs())
def test_station_listens_on_the_address_of_wwwaddress(tmp_path, program):
    port = free_port()
    home, command = station_home(tmp_path, program, {
        "wwwport": f"{port}\n", "device": "0\t\n", "wwwaddress": "127.0.0.1\r\n"})
    shutil.copytree(WWW, home / "www")
    log_path = tmp_path / "station.log"
    with running_with_log(command, log_path) as process:
        assert wait_for(lambda: process.poll() is not None or connects("127.0.0.1", port), 90)
        assert process.poll() is None, log_path.read_text(errors="replace")
        assert fetch(port, "/velvaronix.css").startswith(b"HTTP/1.1 200 OK\r\n")
        # 127.0.0.2 is loopback too: a listener on every interface would take it.
        assert not connects("127.0.0.2", port)
    log = log_path.read_text(errors="replace")
    assert f", web port {port} on 127.0.0.1\n" in log, log


@pytest.mark.parametrize("program", programs())
def test_station_with_a_wwwaddress_it_cannot_listen_on_serves_no_panel(tmp_path, program):
    """A name in place of an address: the station runs on without a web server rather than
    listening on every interface, and says why."""
    port = free_port()
    home, command = station_home(tmp_path, program, {
        "wwwport": f"{port}\n", "device": "0\t\n", "wwwaddress": "radio.lan\n"})
    log_path = tmp_path / "station.log"
    with running_with_log(command, log_path) as process:
        assert wait_for(lambda: "capture device" in log_path.read_text(errors="replace"), 90), \
            log_path.read_text(errors="replace")
        assert process.poll() is None
        assert not connects("127.0.0.1", port)
        assert not connects("127.0.0.2", port)
    log = log_path.read_text(errors="replace")
    assert ', web server off: settings/wwwaddress: "radio.lan" is no IPv4 ' in log, log
    # No panel is served, so the log says nothing of one (whom it answers, whether it is open).
    assert "panel" not in log, log


TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ")


@pytest.mark.parametrize("program", programs())
def test_every_line_of_a_failed_login_and_a_taken_port_carries_its_time(tmp_path, program):
    """A web port that another program holds and a server that is not there: the station's
    standard error holds only log lines, each with its UTC time, the failed bind and the
    failed connect told with their reasons in words."""
    port = free_port()
    source_port = free_port()  # nothing listens there: the login's connect fails
    holder = socket.socket()
    holder.bind(("0.0.0.0", port))
    holder.listen(1)
    # A sound server for the capture, so that the one under wine has no complaint of its own.
    line_in = PulseLineIn()
    try:
        line_in.start()
        home, command = station_home(tmp_path, program, {
            "wwwport": f"{port}\n", "device": "0\t\n", "scserver": f"127.0.0.1\t{source_port - 1}\tpw"})
        log_path = tmp_path / "station.log"
        with running_with_log(command, log_path, env=line_in.env()) as process:
            def logged():
                return log_path.read_text(errors="replace")
            assert wait_for(lambda: "bind() failed" in logged() and logged().count("connect() failed") >= 2, 90), \
                logged()
            assert process.poll() is None
        log = logged()
    finally:
        holder.close()
        line_in.remove()
    lines = log.splitlines()
    assert lines and all(TIMESTAMP.match(line) for line in lines), log
    assert re.search(rf"Z bind\(\) failed: \S.*; web port {port} not bound, trying again every \d+ s\n", log), log
    assert re.search(r"Z connect\(\) failed: \S", log), log
    assert "connect() failed: no connection" not in log, "the system's words, not the status's"
