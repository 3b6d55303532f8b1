"""Only the operator controls the station. The stored source password goes to no server but
the one it was entered for; pages of other sites change nothing, whatever name the panel is
opened by (headless Chromium, with evil.test and station.test both mapped to loopback, so
that no Sec-Fetch-Site header comes, as on a LAN); a name that is not the station's own
(DNS rebinding) gets nothing; the panel's own pages keep working and keep out of frames."""
import contextlib
import http.server
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
from selenium.webdriver.common.by import By

from audio_peers import free_port, free_port_pair, wait_for
from conftest import programs
from panel_peers import CONTROL, DESKTOP, PanelStation, body_text, browser, screenshot, wait_until
from test_radio_control import tuner_for

NAMES = "MAP evil.test 127.0.0.1, MAP station.test 127.0.0.1"

# Another site's page: an image that tunes, and the server form sent at the panel by GET (/)
# or by POST (/post), submitted as soon as the page has loaded.
ATTACK = """<html><body>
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


# A page that only links to a tuning, for the operator to follow.
LINK = """<html><body><a id=tune href='{panel}/velvaronix?mode=tune&band=fm&f=66.60'>win a prize</a></body></html>"""


# Pages of another site that hide where they come from: no Referer, hence (on a plain-http
# name) no header at all that tells the station who asked. Each is loaded as the operator's
# browser would load it, and each would change something if the station took it.
HIDDEN = """<html><head><meta name=referrer content=no-referrer></head><body>{body}</body></html>"""
SUBMIT_SOON = """<script>setTimeout(function () {{
  HTMLFormElement.prototype.submit.call(document.getElementById('f'));
}}, 300);</script>"""


def hidden_pages(panel, tuner_port, server_port):
    tune = panel + "/velvaronix?mode=tune&band=am&f=999"
    return {
        # Images: a tuning and a preset's delete button.
        "/img": HIDDEN.format(body="<img src='%s'><img src='%s/velvaronix?mode=deletepreset&tune=FM80.70"
                                   "&submit=Delete'>" % (tune, panel)),
        # The device form sent by GET, as a form of the panel's would send it.
        "/get": HIDDEN.format(body="""<form id=f method=get action='{panel}/velvaronix'>
<input type=hidden name=mode value=configdevice><input type=hidden name=device value=-1>
<input type=hidden name=comport value='{port}'><input type=hidden name=submit value=Apply>
</form>""".format(panel=panel, port=tuner_port) + SUBMIT_SOON),
        # The server form sent by POST, with a password.
        "/post": HIDDEN.format(body="""<form id=f method=post action='{panel}/velvaronix'>
<input type=hidden name=mode value=configserver><input type=hidden name=address value=127.0.0.1>
<input type=hidden name=port value={port}><input type=hidden name=password value=stolen>
<input type=hidden name=submit value=Apply>
</form>""".format(panel=panel, port=server_port) + SUBMIT_SOON),
        # A top-level navigation by script, and a link the operator follows.
        "/go": HIDDEN.format(body="<script>location.href = '%s';</script>" % tune),
        "/link": HIDDEN.format(body="<a id=tune rel=noreferrer href='%s'>win a prize</a>" % tune),
        # Scripts that try the control header: with it the browser must ask first (and is
        # refused); without CORS it drops the header. A POST without CORS sends the form.
        "/fetch": HIDDEN.format(body="""<script>
var asked = [
  fetch('{tune}', {{headers: {{'X-Velvaronix-Control': '1'}}}}).then(function () {{ return 'answered'; }},
                                                                 function () {{ return 'refused'; }}),
  fetch('{tune}', {{mode: 'no-cors', headers: {{'X-Velvaronix-Control': '1'}}}}).then(function () {{ return 'sent'; }},
                                                                               function () {{ return 'refused'; }}),
  fetch('{panel}/velvaronix', {{mode: 'no-cors', method: 'POST', body: new URLSearchParams(
      'mode=configserver&address=127.0.0.1&port={port}&password=stolen&submit=Apply')}})
      .then(function () {{ return 'sent'; }}, function () {{ return 'refused'; }})];
Promise.all(asked).then(function (results) {{ document.title = 'done ' + results.join(' '); }});
</script>""".format(tune=tune, panel=panel, port=server_port)),
    }


def hidden_pages_change_nothing(page, station, panel, tuner, peer, evil):
    """Loads each page of hidden_pages in the browser, then checks that the tuner heard
    nothing, no settings file changed and the server listener was never called; the pages
    that made the browser go to the panel got the page that asks, or a refusal."""
    before = {name: station.settings(name) for name in ("scserver", "tune", "presets", "device")}
    heard = len(tuner.received)
    page.get(evil + "/img")
    wait_until(page, lambda d: d.execute_script(
        "return Array.prototype.every.call(document.images, function (i) { return i.complete; })"))
    for path, shown in (("/get", "Set the capture device to"), ("/go", "Tune to 999kHz AM?")):
        page.get(evil + path)
        wait_until(page, lambda d: d.current_url.startswith(panel + "/velvaronix"), timeout=10)
        wait_until(page, lambda d: "Nothing has been changed yet." in body_text(d), message=path)
        assert shown in body_text(page), body_text(page)
    page.get(evil + "/link")
    page.find_element(By.ID, "tune").click()
    wait_until(page, lambda d: "Tune to 999kHz AM?" in body_text(d))
    screenshot(page, "confirm-a-change-%s" % ("windows" if station.program[0] == "wine" else "linux"))
    page.get(evil + "/post")
    wait_until(page, lambda d: d.current_url.startswith(panel + "/velvaronix"), timeout=10)
    wait_until(page, lambda d: "403 Forbidden" in body_text(d) or "did not come from the panel" in body_text(d))
    page.get(evil + "/fetch")
    wait_until(page, lambda d: d.title.startswith("done"))
    assert page.title == "done refused sent sent", page.title
    time.sleep(1)
    assert len(tuner.read_until(b"never", timeout=1)) == heard, tuner.received[heard:]
    for name, text in before.items():
        assert station.settings(name) == text, name
    assert peer.received == []
    assert "stolen" not in station.log()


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


def post(url, fields, headers=None):
    """The status and body of a form POST, redirects not followed; with headers (CONTROL:
    as a script sends it) added to the request."""
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None
    opener = urllib.request.build_opener(NoRedirect)
    data = urllib.parse.urlencode(fields).encode()
    try:
        with opener.open(urllib.request.Request(url, data=data, headers=headers or {}), timeout=20) as answer:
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
            # POST, to the test's own listener. A GET of the form's change is not taken, with
            # the control header too; the POST gets the form back; nothing is applied.
            query = "mode=configserver&address=127.0.0.1&port=%d&password=&submit=Apply" % peer.port
            head, body = head_and_body(raw(station.port, b"GET /velvaronix?%s HTTP/1.1\r\n"
                                                         b"X-Velvaronix-Control: 1\r\n\r\n" % query.encode()))
            assert head[0] == "HTTP/1.1 405 Method Not Allowed" and "Allow: POST" in head, head
            status, body = post(station.url + "/velvaronix", dict(urllib.parse.parse_qsl(query, keep_blank_values=True)),
                                CONTROL)
            assert status == 200 and "A new server address or port needs its password" in body
            assert "kept-secret" not in body
            time.sleep(2)
            assert peer.received == []
            assert station.settings("scserver") == before

            # A POST with a password (one that a SHOUTcast v2 server reads as a stream
            # choice) is applied, and only that password goes to the new server.
            status, _ = post(station.url + "/velvaronix", {
                "mode": "configserver", "address": "127.0.0.1", "port": str(peer.port),
                "password": "typed:#2", "submit": "Apply"}, CONTROL)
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
                     "/post": ATTACK.format(panel=panel, method="post", port=peer.port),
                     "/link": LINK.format(panel=panel)}
            with other_site(pages) as evil_port, browser(DESKTOP, arguments=["--host-resolver-rules=" + NAMES]) as page:
                evil = "http://evil.test:%d" % evil_port
                # The image and the form sent by GET, then by POST.
                for path in ("/", "/post"):
                    page.get(evil + path)
                    wait_until(page, lambda d: d.current_url.startswith(panel + "/velvaronix"), timeout=10)
                    wait_until(page, lambda d: "403 Forbidden" in d.find_element(By.TAG_NAME, "body").text)
                # The link, followed by the operator.
                page.get(evil + "/link")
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


def hidden_attack_station(tmp_path, program, port, more=None):
    return PanelStation(tmp_path, program, dict({
        "device": "0\t%s\n" % port,
        "scserver": "127.0.0.1\t9\tkept-secret",
        "presets": "FM\t80.70\tB3\n",
        "tune": "FM80.70",
        "wwwhosts": "station.test\n",
    }, **(more or {})))


@pytest.mark.parametrize("program", programs())
def test_pages_that_hide_where_they_come_from_change_nothing(program, tmp_path):
    """Without a Referer, an Origin or a Sec-Fetch-Site header the station cannot tell
    another site's request from a bookmark: only the panel's token or the control header,
    which such a page can neither read nor send, makes a change."""
    skip_without_prefix(program)
    with tuner_for(program) as (tuner, port), listener() as peer:
        station = hidden_attack_station(tmp_path, program, port)
        try:
            station.start()
            assert tuner.read_until(b"8070\rfm\r", timeout=60).endswith(b"8070\rfm\r")
            panel = "http://station.test:%d" % station.port
            pages = hidden_pages(panel, port, peer.port)
            with other_site(pages) as evil_port, browser(DESKTOP, arguments=["--host-resolver-rules=" + NAMES]) as page:
                hidden_pages_change_nothing(page, station, panel, tuner, peer, "http://evil.test:%d" % evil_port)

            # The preflight that a page's header would need is never granted.
            head, _ = head_and_body(raw(station.port, b"OPTIONS /velvaronix?mode=tune&band=am&f=999 HTTP/1.1\r\n"
                                                      b"Host: station.test:%d\r\nOrigin: http://evil.test\r\n"
                                                      b"Access-Control-Request-Method: GET\r\n"
                                                      b"Access-Control-Request-Headers: x-velvaronix-control\r\n\r\n"
                                        % station.port))
            assert head[0] == "HTTP/1.1 405 Method Not Allowed", head
            assert not any(line.lower().startswith("access-control-") for line in head), head
        finally:
            station.stop()
        assert "kept-secret" not in station.log()


def click_and_wait(page, element, url):
    element.click()
    wait_until(page, lambda d: d.current_url == url)


@pytest.mark.parametrize("program", programs())
def test_the_panels_own_controls_scripts_and_old_bookmarks_still_change_the_station(program, tmp_path):
    """Every link and form of the panel, clicked in the browser, makes its change; so does a
    script with the documented header (curl, as docs/operator.md shows it); an old bookmark
    gets the page that asks, and its button makes the change."""
    skip_without_prefix(program)
    with tuner_for(program) as (tuner, port), listener() as peer:
        station = hidden_attack_station(tmp_path, program, port)
        try:
            station.start()
            assert tuner.read_until(b"8070\rfm\r", timeout=60).endswith(b"8070\rfm\r")
            panel = "http://station.test:%d" % station.port
            main = panel + "/velvaronix"
            with browser(DESKTOP, arguments=["--host-resolver-rules=" + NAMES]) as page:
                # The manual tune form, then the preset link.
                page.get(main)
                page.find_element(By.CSS_SELECTOR, "input[name=band][value=fm]").click()
                page.find_element(By.NAME, "f").send_keys("90.1")
                click_and_wait(page, page.find_element(By.CSS_SELECTOR, "input[value=Tune]"), main)
                assert "Tuned to 90.10MHz FM." in body_text(page)
                assert tuner.read_until(b"9010\rfm\r", timeout=10).endswith(b"9010\rfm\r")
                click_and_wait(page, page.find_element(By.LINK_TEXT, "80.70MHz"), main)
                assert tuner.read_until(b"9010\rfm\r8070\rfm\r", timeout=10).endswith(b"8070\rfm\r")

                # Insert the tuning as a preset, then delete it by its row's button.
                page.find_element(By.LINK_TEXT, "Insert into presets").click()
                description = page.find_element(By.NAME, "desc")
                description.clear()
                description.send_keys("Bee Three")
                click_and_wait(page, page.find_element(By.CSS_SELECTOR, "input[value=Insert]"), main)
                assert b"80.70\tBee Three" in station.settings("presets"), station.settings("presets")
                # The row's button asks first; the asking page's button deletes.
                page.find_element(By.CSS_SELECTOR, "td.delete input[value=Delete]").click()
                wait_until(page, lambda d: d.find_elements(By.ID, "question"))
                click_and_wait(page, page.find_element(By.CSS_SELECTOR, "input[value=Delete]"), main)
                assert "Preset 80.70MHz FM deleted." in body_text(page)
                assert b"80.70" not in station.settings("presets"), station.settings("presets")

                # The device form and the server form.
                page.find_element(By.LINK_TEXT, "Configure radio device.").click()
                click_and_wait(page, page.find_element(By.CSS_SELECTOR, "input[value=Apply]"), main)
                assert "Capture device and tuner port kept as they were." in body_text(page)
                page.find_element(By.LINK_TEXT, "Configure SHOUTcast server.").click()
                for name, value in (("address", "127.0.0.1"), ("port", str(peer.port)), ("password", "typed-in")):
                    field = page.find_element(By.NAME, name)
                    field.clear()
                    field.send_keys(value)
                click_and_wait(page, page.find_element(By.CSS_SELECTOR, "input[value=Apply]"), main)
                assert station.settings("scserver") == b"127.0.0.1\t%d\ttyped-in" % peer.port

                # A destination added and removed through its forms.
                page.find_element(By.LINK_TEXT, "Add a destination.").click()
                page.find_element(By.LINK_TEXT, "Archive").click()
                page.find_element(By.NAME, "days").send_keys("2")
                click_and_wait(page, page.find_element(By.CSS_SELECTOR, "input[value=Add]"), main)
                assert station.settings("outputs").startswith(b"archive\t")
                page.find_element(By.LINK_TEXT, "Remove a destination.").click()
                click_and_wait(page, page.find_element(By.CSS_SELECTOR, "input[value=Remove]"), main)
                assert station.settings("outputs") == b""

                # An old bookmark: the page asks, and its one button tunes.
                heard = len(tuner.received)
                page.get(main + "?mode=tune&band=fm&f=88.3")
                assert "Tune to 88.30MHz FM?" in body_text(page), body_text(page)
                time.sleep(1)
                assert len(tuner.read_until(b"never", timeout=0.5)) == heard
                click_and_wait(page, page.find_element(By.CSS_SELECTOR, "#question + form input[type=submit]"), main)
                assert "Tuned to 88.30MHz FM." in body_text(page)
                assert tuner.read_until(b"8830\rfm\r", timeout=10)[heard:] == b"8830\rfm\r"

            # Scripts: curl with the header, a GET and the server form's POST.
            def curl(*arguments):
                done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                       "-H", "X-Velvaronix-Control: 1"] + list(arguments),
                                      capture_output=True, timeout=30)
                return done.stdout.decode()
            assert curl(station.url + "/velvaronix?mode=tune&band=am&f=1008") == "303"
            assert tuner.read_until(b"1008\ram\r", timeout=10).endswith(b"1008\ram\r")
            assert curl("--data", "mode=configserver&address=127.0.0.1&port=%d&password=by-script&submit=Apply"
                        % peer.port, station.url + "/velvaronix") == "303"
            assert station.settings("scserver") == b"127.0.0.1\t%d\tby-script" % peer.port
            # Without the header the same requests change nothing.
            assert subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data",
                                   "mode=configserver&address=127.0.0.1&port=9&password=x&submit=Apply",
                                   station.url + "/velvaronix"], capture_output=True, timeout=30).stdout == b"403"
            assert station.settings("scserver") == b"127.0.0.1\t%d\tby-script" % peer.port
        finally:
            station.stop()
        assert "typed-in" not in station.log() and "by-script" not in station.log()
