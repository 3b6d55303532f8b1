"""Only the operator controls the station. The stored source password goes to no server but
the one it was entered for; pages of other sites change nothing, whatever name the panel is
opened by (headless Chromium, with evil.test and station.test both mapped to loopback, so
that no Sec-Fetch-Site header comes, as on a LAN); a name that is not the station's own
(DNS rebinding) gets nothing; the panel's own pages keep working and keep out of frames."""
import contextlib
import http.server
import socket
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
from selenium.webdriver.common.by import By

from audio_peers import free_port, free_port_pair, wait_for
from conftest import programs
from panel_peers import DESKTOP, PanelStation, browser, wait_until
from test_radio_control import tuner_for

NAMES = "MAP evil.test 127.0.0.1, MAP station.test 127.0.0.1"

# Another site's page: a link and an image that tune, and the server form sent at the panel
# by GET (/) or by POST (/post), each submitted as soon as the page has loaded.
ATTACK = """<html><body>
<a id=tune href='{panel}/velvaronix?mode=tune&band=fm&f=66.60'>win a prize</a>
<img src='{panel}/velvaronix?mode=tune&band=am&f=999'>
<form id=server method={method} action='{panel}/velvaronix'>
<input type=hidden name=mode value=configserver>
<input type=hidden name=address value=127.0.0.1>
<input type=hidden name=port value={port}>
<input type=hidden name=password value=>
<input type=hidden name=submit value=Apply>
</form>
<script>setTimeout(function () {{
  // The field named submit hides the form's own submit function.
  HTMLFormElement.prototype.submit.call(document.getElementById('server'));
}}, 300);</script>
</body></html>"""


@contextlib.contextmanager
def other_site(pages):
    """An HTTP server of another origin on loopback serving {path: text}."""

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = pages.get(self.path, "").encode()
            self.send_response(200 if self.path in pages else 404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Page)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)


class Listener:
    """A server of the test's own on a base port and base + 1, as a SHOUTcast server would
    take a source: it records what each connection sends and answers nothing."""

    def __init__(self):
        self.port = free_port_pair()
        self.received = []
        self._sockets = []
        self._stop = threading.Event()
        self._threads = []
        for port in (self.port, self.port + 1):
            s = socket.socket()
            s.bind(("127.0.0.1", port))
            s.listen(8)
            s.settimeout(0.2)
            self._sockets.append(s)
            t = threading.Thread(target=self._accept, args=(s,), daemon=True)
            t.start()
            self._threads.append(t)

    def _accept(self, listening):
        while not self._stop.is_set():
            try:
                conn, _ = listening.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(2)
                try:
                    self.received.append(conn.recv(4096))
                except OSError:
                    self.received.append(b"")

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
        for s in self._sockets:
            s.close()


@contextlib.contextmanager
def listener():
    peer = Listener()
    try:
        yield peer
    finally:
        peer.close()


def raw(port, request):
    """The whole answer to request bytes sent on one connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(request)
        answer = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return answer
            answer += piece


def head_and_body(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), body


def post(url, fields):
    """The status and body of a form POST, redirects not followed."""
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None
    opener = urllib.request.build_opener(NoRedirect)
    data = urllib.parse.urlencode(fields).encode()
    try:
        with opener.open(urllib.request.Request(url, data=data), timeout=20) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as answer:
        return answer.code, answer.read().decode()


def skip_without_prefix(program):
    if program[0] == "wine" and not __import__("os").environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")


@pytest.mark.parametrize("program", programs())
def test_the_stored_password_goes_to_no_other_server(program, tmp_path):
    skip_without_prefix(program)
    with listener() as peer:
        station = PanelStation(tmp_path, program, {"device": "0\t\n", "scserver": "127.0.0.1\t9\tkept-secret"})
        try:
            station.start()
            before = station.settings("scserver")
            # The request that used to send the stored password to any host: by GET and by
            # POST, to the test's own listener. The form comes back; nothing is applied.
            query = "mode=configserver&address=127.0.0.1&port=%d&password=&submit=Apply" % peer.port
            head, body = head_and_body(raw(station.port, b"GET /velvaronix?%s HTTP/1.1\r\n\r\n" % query.encode()))
            assert head[0] == "HTTP/1.1 200 OK"
            assert "A new server address or port needs its password" in body.decode()
            status, body = post(station.url + "/velvaronix", dict(urllib.parse.parse_qsl(query, keep_blank_values=True)))
            assert status == 200 and "A new server address or port needs its password" in body
            assert "kept-secret" not in body
            time.sleep(2)
            assert peer.received == []
            assert station.settings("scserver") == before

            # A POST with a password (one that a SHOUTcast v2 server reads as a stream
            # choice) is applied, and only that password goes to the new server.
            status, _ = post(station.url + "/velvaronix", {
                "mode": "configserver", "address": "127.0.0.1", "port": str(peer.port),
                "password": "typed:#2", "submit": "Apply"})
            assert status == 303
            assert wait_for(lambda: any(r.startswith(b"typed:#2\n") for r in peer.received), 20), peer.received
            assert station.settings("scserver") == b"127.0.0.1\t%d\ttyped:#2" % peer.port
            assert not any(b"kept-secret" in r for r in peer.received)

            # Only the server form may come by POST.
            status, _ = post(station.url + "/velvaronix", {"mode": "tune", "band": "fm", "f": "90.1"})
            assert status == 405
        finally:
            station.stop()
        assert "kept-secret" not in station.log() and "typed:#2" not in station.log()


@pytest.mark.parametrize("program", programs())
def test_a_name_that_is_not_the_stations_gets_nothing(program, tmp_path):
    skip_without_prefix(program)
    station = PanelStation(tmp_path, program, {"device": "0\t\n", "wwwhosts": "# names\nRadio.Test.\n"})
    try:
        station.start()
        p = station.port
        # A rebinding page: its own name pointed at the station, so the browser calls it
        # same-origin. Refused on every page under the control path; static files stay public.
        for target in (b"/velvaronix", b"/velvaronix/status.json", b"/velvaronix?mode=tune&band=fm&f=90.1"):
            head, _ = head_and_body(raw(p, b"GET %s HTTP/1.1\r\nHost: rebind.attacker.example:%d\r\n"
                                           b"Sec-Fetch-Site: same-origin\r\n\r\n" % (target, p)))
            assert head[0] == "HTTP/1.1 403 Forbidden", target
        head, _ = head_and_body(raw(p, b"GET /velvaronix.css HTTP/1.1\r\nHost: rebind.attacker.example\r\n\r\n"))
        assert head[0] == "HTTP/1.1 200 OK" and "X-Content-Type-Options: nosniff" in head
        assert "refused a request for host rebind.attacker.example:%d" % p in station.log()

        # The station's own names: IP literals, localhost, the names of wwwhosts.
        for host in (b"127.0.0.1:%d" % p, b"localhost:%d" % p, b"radio.test:%d" % p, b"[::1]:%d" % p):
            head, body = head_and_body(raw(p, b"GET /velvaronix/status HTTP/1.1\r\nHost: %s\r\n\r\n" % host))
            assert head[0] == "HTTP/1.1 200 OK", host
            assert "X-Frame-Options: DENY" in head and "Content-Security-Policy: frame-ancestors 'none'" in head
            assert "X-Content-Type-Options: nosniff" in head
    finally:
        station.stop()


@pytest.mark.parametrize("program", programs())
def test_another_sites_page_cannot_change_the_station(program, tmp_path):
    skip_without_prefix(program)
    with tuner_for(program) as (tuner, port), listener() as peer:
        station = PanelStation(tmp_path, program, {
            "device": "0\t%s\n" % port,
            "scserver": "127.0.0.1\t9\tkept-secret",
            "presets": "FM\t80.70\tB3\n",
            "tune": "FM80.70",
            "wwwhosts": "station.test\n",
        })
        try:
            station.start()
            assert tuner.read_until(b"8070\rfm\r", timeout=60).endswith(b"8070\rfm\r")
            settings_before = {name: station.settings(name) for name in ("scserver", "tune", "presets")}
            panel = "http://station.test:%d" % station.port
            pages = {"/": ATTACK.format(panel=panel, method="get", port=peer.port),
                     "/post": ATTACK.format(panel=panel, method="post", port=peer.port)}
            with other_site(pages) as evil_port, browser(DESKTOP, arguments=["--host-resolver-rules=" + NAMES]) as page:
                evil = "http://evil.test:%d" % evil_port
                # The image and the form sent by GET, then by POST.
                for path in ("/", "/post"):
                    page.get(evil + path)
                    wait_until(page, lambda d: d.current_url.startswith(panel + "/velvaronix"), timeout=10)
                    wait_until(page, lambda d: "403 Forbidden" in d.find_element(By.TAG_NAME, "body").text)
                # The link, followed by the operator.
                page.get(evil + "/")
                page.find_element(By.ID, "tune").click()
                wait_until(page, lambda d: "403 Forbidden" in d.find_element(By.TAG_NAME, "body").text)
                assert wait_for(lambda: station.log().count("refused a change requested by another site") >= 4, 10), \
                    station.log()
                assert tuner.read_until(b"\r", timeout=1).endswith(b"8070\rfm\r"), tuner.received
                for name, before in settings_before.items():
                    assert station.settings(name) == before, name
                assert peer.received == []

                # The panel's own pages, opened by the station's name, still work: a preset
                # link tunes, and the server form goes by POST with what was typed.
                page.get(panel + "/velvaronix")
                page.find_element(By.LINK_TEXT, "80.70MHz").click()
                wait_until(page, lambda d: d.current_url == panel + "/velvaronix")
                assert tuner.read_until(b"8070\rfm\r8070\rfm\r", timeout=10).endswith(b"8070\rfm\r8070\rfm\r")
                page.get(panel + "/velvaronix?mode=configserver")
                for name, value in (("address", "127.0.0.1"), ("port", str(peer.port)), ("password", "typed-in")):
                    field = page.find_element(By.NAME, name)
                    field.clear()
                    field.send_keys(value)
                page.find_element(By.NAME, "submit").click()
                wait_until(page, lambda d: d.current_url == panel + "/velvaronix")
                assert wait_for(lambda: station.settings("scserver") == b"127.0.0.1\t%d\ttyped-in" % peer.port, 10)
                assert wait_for(lambda: any(r.startswith(b"typed-in\n") for r in peer.received), 20), peer.received
        finally:
            station.stop()
        assert "kept-secret" not in station.log() and "typed-in" not in station.log()
