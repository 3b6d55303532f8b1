"""The station's own web server, on both builds: the style sheet and the answers for a
missing file, exactly as they go on the wire, from a station started with `run` in a
temporary home. The Windows build also refuses device names; the Linux build refuses a FIFO."""
import http.client
import os
import shutil
import socket
import time
from pathlib import Path

import pytest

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
    style = (WWW / "velvaronix.css").read_bytes()

    with running(command) as process:
        wait_until_listening(process, port)

        assert fetch(port, "/velvaronix.css") == b"HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nX-Content-Type-Options: nosniff\r\n\r\n" + style
        assert fetch(port, "/missing.css") == not_found()
        assert fetch(port, "/") == b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n\r\n403 Forbidden"
        assert fetch(port, "/../settings/wwwport") == (
            b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n\r\n400 Bad Request")
        if program[0] == "wine":
            # Never the serial port or the console behind these names.
            assert fetch(port, "/COM1") == not_found()
            assert fetch(port, "/con.txt") == not_found()
        else:
            # Never opened for reading: the answer comes at once and the FIFO has no reader.
            assert fetch(port, "/pipe.css") == not_found()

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
