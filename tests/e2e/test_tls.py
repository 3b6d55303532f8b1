"""TLS to the servers and to the alert receiver, on both builds. Certificates made by openssl
in the test: an authority of the test's own (the station trusts it through SSL_CERT_FILE, the
trust store's own variable) signs a certificate for "localhost"; icecast2 serves it on an ssl
listen socket beside its plain one. Linux: a TLS PUT mount verified by the trust store and one
verified by its pin each decode to the tone; a wrong pin, a wrong host name and an untrusted
certificate (a self-signed server of the test's own) are refused with their words; plain TCP
to the TLS port and TLS to the plain port fail clearly; status.json, the status page and the
metrics say which destinations are encrypted. An https alert receiver (python's ssl) gets the
alert JSON when its key is pinned, and nothing when its certificate is not trusted. The
Windows build speaks TLS through Schannel and trusts what the Windows certificate store does;
under wine the test's authority is not in it, so there the pinned mount streams the tone and
the names are checked only after a trusted chain."""
import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from audio_peers import (PulseLineIn, analyse, check_frames, decode, free_port, free_port_pair, running,
                         stop_process, wait_for)
from conftest import programs
from panel_peers import PanelStation

ICECAST_TLS_CONFIG = """<icecast>
  <limits><sources>8</sources></limits>
  <authentication><source-password>hackme</source-password>
    <admin-user>admin</admin-user><admin-password>adminpw</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address>
    <shoutcast-mount>/stream</shoutcast-mount></listen-socket>
  <listen-socket><port>{tls_port}</port><bind-address>127.0.0.1</bind-address><ssl>1</ssl></listen-socket>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>{dir}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
    <ssl-certificate>{dir}/server.pem</ssl-certificate></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>4</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
"""


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=60)


def make_certificates(directory):
    """ca.pem (the authority), server.crt/server.key for localhost signed by it, other.crt/
    other.key self-signed for localhost. Returns the base64 pin of each key."""
    d = str(directory)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=velvaRoNix test authority",
            "-days", "2", "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
            "-out", "server.csr", cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.crt", cwd=d)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost", "-days", "2", "-keyout", "other.key", "-out", "other.crt",
            cwd=d)

    def pin(certificate):
        key = subprocess.run(["openssl", "x509", "-in", certificate, "-pubkey", "-noout"], cwd=d, check=True,
                             capture_output=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key, cwd=d, check=True,
                             capture_output=True).stdout
        digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, cwd=d, check=True,
                                capture_output=True).stdout
        return base64.b64encode(digest).decode()

    return {"server": pin("server.crt"), "other": pin("other.crt")}


class TlsIcecast:
    """icecast2 with a plain listen socket (and the v1 source on port + 1) and an ssl one."""

    def __init__(self, certificates):
        self.certificates = str(certificates)
        # Its own directory, which user nobody can reach and write (icecast drops to it).
        self.dir = tempfile.mkdtemp(prefix="velvaronix-icecast-tls-")
        self.port = self.tls_port = None
        self.process = None

    def start(self):
        with open(os.path.join(self.dir, "server.pem"), "w") as f:
            for name in ("server.crt", "server.key"):
                with open(os.path.join(self.certificates, name)) as part:
                    f.write(part.read())
        os.chmod(self.dir, 0o777)
        os.chmod(os.path.join(self.dir, "server.pem"), 0o644)
        for _ in range(5):
            self.port, self.tls_port = free_port_pair(), free_port()
            config = os.path.join(self.dir, "icecast.xml")
            with open(config, "w") as f:
                f.write(ICECAST_TLS_CONFIG.format(port=self.port, tls_port=self.tls_port, dir=self.dir))
            os.chmod(config, 0o644)
            self.process = subprocess.Popen(["icecast2", "-c", config], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_for(lambda: self.process.poll() is not None or self._answers(), 10) and self.process.poll() is None:
                return self
            stop_process(self.process)
        raise RuntimeError("icecast2 did not start: " + self.error_log())

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.tls_port), timeout=0.5):
                return True
        except OSError:
            return False

    def mounts(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(b"GET /status-json.xsl HTTP/1.0\r\n\r\n")
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            text = data.split(b"\r\n\r\n", 1)[1].decode("utf-8", "replace")
            stats = json.loads(text.replace(":-,", ":null,").replace(":-}", ":null}"))["icestats"]
        except (OSError, ValueError, IndexError):
            return {}
        sources = stats.get("source") or []
        sources = sources if isinstance(sources, list) else [sources]
        return {s["listenurl"].rsplit("/", 1)[-1]: s for s in sources if "listenurl" in s}

    def listen_over_tls(self, mount, seconds, ca):
        """What a listener of the mount receives over https, verified by the authority."""
        context = ssl.create_default_context(cafile=ca)
        received = bytearray()
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(("GET /%s HTTP/1.0\r\nHost: localhost\r\n\r\n" % mount).encode())
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    received += chunk
        head, body = bytes(received).split(b"\r\n\r\n", 1)
        assert b" 200 " in head.split(b"\r\n")[0], head
        return body

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def remove(self):
        stop_process(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)


class TlsServer:
    """A TLS server of the test's own on 127.0.0.1 with the given certificate: an HTTPS alert
    receiver that answers every POST 204 and keeps the JSON bodies, or, for a source, only the
    handshake (nothing is answered)."""

    def __init__(self, certificate, key):
        received = self.received = []

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                received.append({"path": self.path, "type": self.headers.get("Content-Type"),
                                 "body": json.loads(body.decode("utf-8"))})
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a client that refused the certificate

        self.server = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True, do_handshake_on_connect=False)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def remove(self):
        self.server.shutdown()
        self.server.server_close()


def skip_without_prefix(program):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(text.encode("utf-8"))


@pytest.mark.parametrize("program", programs())
def test_tls_destinations_and_alerts(program, tmp_path):
    skip_without_prefix(program)
    windows = program[0] == "wine"
    certificates = tmp_path / "certificates"
    certificates.mkdir()
    pins = make_certificates(certificates)
    ca = str(certificates / "ca.pem")
    wrong_pin = base64.b64encode(b"\x01" * 32).decode()
    with running(TlsIcecast(certificates)) as server, running(PulseLineIn()) as line_in, \
            running(TlsServer(str(certificates / "other.crt"), str(certificates / "other.key"))) as untrusted, \
            running(TlsServer(str(certificates / "other.crt"), str(certificates / "other.key"))) as receiver:
        lines = [
            "icecast2 tls\tlocalhost\t%d\t/trusted\t\thackme" % server.tls_port,
            "icecast2 tls pin=%s\t127.0.0.1\t%d\t/pinned\t\thackme" % (pins["server"], server.tls_port),
            "icecast2 tls pin=%s\t127.0.0.1\t%d\t/wrongpin\t\thackme" % (wrong_pin, server.tls_port),
            "icecast2 tls\t127.0.0.1\t%d\t/wrongname\t\thackme" % server.tls_port,
            "icecast2 tls\tlocalhost\t%d\t/untrusted\t\thackme" % untrusted.port,
            "icecast2\t127.0.0.1\t%d\t/plaintotls\t\thackme" % server.tls_port,
            "icecast2 tls pin=%s\t127.0.0.1\t%d\t/tlstoplain\t\thackme" % (pins["server"], server.port),
            "icecast2\t127.0.0.1\t%d\t/plain\t\thackme" % server.port,
        ]
        station = PanelStation(tmp_path / "station", program, {
            "device": "0\t\n",
            "scserver": "127.0.0.1\t%d\thackme" % server.port,
            "alert": "https://127.0.0.1:%d/hooks/radio?token=abc pin=%s\n" % (receiver.port, pins["other"]),
        }, env=dict(line_in.env(), SSL_CERT_FILE=ca))
        write_private(os.path.join(station.home, "settings", "outputs"), "\n".join(lines) + "\n")
        try:
            station.start()

            def failure(mount, words):
                return "icecast2 %s: login failed: %s" % (mount, words)

            place = "127.0.0.1:%d" % server.tls_port
            # Under wine the trust store is the Windows one, which SSL_CERT_FILE does not reach:
            # the test's authority is unknown there, and only the pin is trusted.
            streamed = ["pinned"] if windows else ["trusted", "pinned"]
            assert wait_for(lambda: set(streamed + ["plain"]) <= set(server.mounts()), 60), \
                (server.mounts(), station.log(), server.error_log())
            for mount in streamed:
                received = server.listen_over_tls(mount, 5, ca)
                frames = check_frames(received)
                assert frames >= 150, "%s: only %d frames in 5 s" % (mount, frames)
                frequency, level_db = analyse(decode(received, str(tmp_path)))
                assert abs(frequency - 440) < 2, "%s: dominant frequency %.1f Hz" % (mount, frequency)
                assert abs(level_db) < 1, "%s: level %.2f dB from the input's" % (mount, level_db)

            expected = [
                failure(place + "/wrongpin", "pin mismatch"),
                failure(place + "/wrongname",
                        "certificate not trusted" if windows else "name mismatch: certificate is for localhost"),
                failure("localhost:%d/untrusted" % untrusted.port, "certificate not trusted"),
            ]
            if windows:
                expected.append(failure("localhost:%d/trusted" % server.tls_port, "certificate not trusted"))
            assert wait_for(lambda: all(e in station.log() for e in expected), 60), station.log()
            # A plain login to the TLS port, and TLS to the plain port: each says what it met.
            plain_to_tls = failure(place + "/plaintotls", "refused")
            tls_to_plain = failure("127.0.0.1:%d/tlstoplain" % server.port, "")
            assert wait_for(lambda: plain_to_tls in station.log() and tls_to_plain in station.log(), 60), station.log()
            log = station.log()
            said = [line.split(tls_to_plain, 1)[1] for line in log.splitlines() if tls_to_plain in line]
            assert said and all(s.startswith("TLS handshake failed") or s == "no TLS answer in time" for s in said), said
            for mount in ("wrongpin", "wrongname", "untrusted", "plaintotls", "tlstoplain"):
                assert mount not in server.mounts(), server.mounts()
            # Refused ones are tried again with the back-off.
            assert wait_for(lambda: station.log().count(expected[0]) >= 2, 30), station.log()

            # Which destinations are encrypted: status.json, the status page and the metrics.
            status = station.status()
            encrypted = {d["where"]: d["encrypted"] for d in status["destinations"]}
            assert encrypted[place + "/pinned"] is True, encrypted
            assert encrypted["localhost:%d/trusted" % server.tls_port] is True, encrypted
            assert encrypted["127.0.0.1:%d/plain" % server.port] is False, encrypted
            page = station.get("/velvaronix/status")[1].decode()
            assert "encrypted (TLS)" in page, page
            metrics = station.get("/velvaronix/metrics")[1].decode()
            assert 'velvaronix_destination_encrypted{destination="%s/pinned",kind="icecast2"} 1' % place in metrics, \
                metrics
            assert 'velvaronix_destination_encrypted{destination="127.0.0.1:%d/plain",kind="icecast2"} 0' \
                % server.port in metrics, metrics

            # The listener count of a TLS mount is read from the server's status page over TLS.
            def listeners(where):
                found = [d for d in station.status()["destinations"] if d["where"] == where]
                return found and found[0]["listeners"] is not None
            assert wait_for(lambda: listeners(place + "/pinned"), 45), (station.status(), station.log())

            # The pinned https receiver has the station's first alert.
            assert wait_for(lambda: receiver.received, 30), station.log()
            alert = receiver.received[0]
            assert alert["path"] == "/hooks/radio?token=abc", alert
            assert alert["type"] == "application/json", alert
            assert alert["body"]["event"] == "station_started", alert
        finally:
            station.stop()
            print(station.log())
        output = station.log()
        assert "AddressSanitizer" not in output and "runtime error" not in output, output
        assert "hackme" not in output and "token=abc" not in output, output

        # A receiver whose certificate the trust store does not know gets nothing.
        other = PanelStation(tmp_path / "other", program, {
            "device": "0\t\n",
            "scserver": "127.0.0.1\t%d\thackme" % server.port,
            "alert": "https://localhost:%d/hooks/radio\n" % receiver.port,
        }, env=dict(line_in.env(), SSL_CERT_FILE=ca))
        try:
            before = len(receiver.received)
            other.start()
            given_up = "alert station_started to https://localhost:%d given up after 4 tries: certificate not trusted" \
                % receiver.port
            assert wait_for(lambda: given_up in other.log(), 30), other.log()
            assert len(receiver.received) == before
        finally:
            other.stop()
