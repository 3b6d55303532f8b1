"""The panel password: the password command (a pipe on both builds, a terminal natively),
a station locked with it (401 without credentials, the pages and status.json with them,
429 after five wrong passwords from one address while another address still gets in, and
for every new login once 20 wrong passwords came from many addresses), the status page refreshing in headless Chromium for a minute on one hash check, and the TLS
reverse proxy of docs/operator.md run with nginx and a self-signed certificate."""
import base64
import contextlib
import http.client
import json
import os
import pty
import re
import select
import ssl
import stat
import subprocess
import termios
import time
import urllib.parse
from pathlib import Path

import pytest

from audio_peers import free_port, stop_process, wait_for
from conftest import NATIVE, programs
from panel_peers import DESKTOP, PanelStation, browser, received_since, screenshot, wait_until
from selenium.webdriver.common.by import By
from test_cross_site import (NAMES, hidden_attack_station, hidden_pages, hidden_pages_change_nothing, listener,
                             other_site)
from test_radio_control import tuner_for

PASSWORD = "correct horse \u00e9"  # typed on a console or sent by a browser as UTF-8
CHALLENGE = 'Basic realm="velvaRoNix", charset="UTF-8"'
OPERATOR_DOC = Path(__file__).parents[2] / "docs" / "operator.md"

# No capture device, no tuner port: these stations only serve the panel.
SETTINGS = {"device": "-2\t\n"}


def skip_without_prefix(program):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")


def normalise(output):
    return output.replace(b"\r\n", b"\n").decode(errors="replace")


def password_command(station, line):
    """The station home's program with the command word password, line on its standard
    input (a pipe)."""
    command = station.command[:-1] + ["password"]
    return subprocess.run(command, input=line, capture_output=True, timeout=120, env=station.env)


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def fetch(port, target, authorization=None, source="127.0.0.1", tls=None):
    """Status, headers and body of one GET, from the given loopback source address."""
    if tls:
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=tls)
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        headers = {"Authorization": authorization} if authorization else {}
        connection.request("GET", target, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        connection.close()


@pytest.mark.parametrize("program", programs())
def test_password_command_stores_a_hash_owner_only(program, tmp_path):
    skip_without_prefix(program)
    station = PanelStation(tmp_path, program, SETTINGS)
    panel = station.home / "settings" / "panel"

    result = password_command(station, (PASSWORD + "\n").encode())
    assert result.returncode == 0, result
    assert normalise(result.stdout).startswith("panel password set"), result
    text = panel.read_bytes()
    assert text.startswith(b"$argon2id$"), text
    assert PASSWORD.encode() not in text and b"correct horse" not in text
    if program[0] != "wine":
        assert stat.S_IMODE(panel.stat().st_mode) == 0o600

    # No line at all changes nothing; an empty line removes the password.
    result = password_command(station, b"")
    assert result.returncode == 1 and "not changed" in normalise(result.stderr), result
    assert panel.read_bytes() == text
    result = password_command(station, b"\n")
    assert result.returncode == 0, result
    assert normalise(result.stdout).startswith("panel password removed"), result
    assert not panel.exists()

    (station.home / "settings" / "wwwport").unlink()
    (station.home / "settings" / "device").unlink()
    (station.home / "settings").rmdir()
    result = password_command(station, b"sesame\n")
    assert result.returncode == 1, result
    assert "not changed" in normalise(result.stderr) and "settings" in normalise(result.stderr), result


def on_terminal(command, lines, env):
    """Runs command with a pseudo-terminal as its standard input and output, typing each
    line once the prompt that asks for it has appeared. Returns the exit code, what the
    terminal showed, and whether echo was on again afterwards."""
    master, slave = pty.openpty()
    process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env)
    shown = b""
    try:
        deadline = time.monotonic() + 60

        def read_until(pattern):
            nonlocal shown
            while not re.search(pattern, shown) and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    try:
                        shown += os.read(master, 1024)
                    except OSError:
                        return

        read_until(rb"empty removes it\): ")
        os.write(master, lines[0].encode() + b"\n")
        read_until(rb"again: ")
        os.write(master, lines[1].encode() + b"\n")
        code = process.wait(timeout=60)
        read_until(rb"not changed|panel password (set|removed)")
        echo_back = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
        return code, shown.decode(errors="replace"), echo_back
    finally:
        stop_process(process)
        os.close(master)
        os.close(slave)


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
def test_password_command_on_a_terminal_asks_twice_without_echo(tmp_path):
    station = PanelStation(tmp_path, [NATIVE], SETTINGS)
    command = station.command[:-1] + ["password"]
    panel = station.home / "settings" / "panel"

    code, shown, echo_back = on_terminal(command, ["first try", "first tyr"], station.env)
    assert code == 1 and "the two passwords differ" in shown, shown
    assert not panel.exists()
    assert echo_back

    code, shown, echo_back = on_terminal(command, [PASSWORD, PASSWORD], station.env)
    assert code == 0 and "panel password set" in shown, shown
    assert "correct horse" not in shown, shown
    assert panel.read_bytes().startswith(b"$argon2id$")
    assert echo_back


@pytest.mark.parametrize("program", programs())
def test_a_locked_station_asks_for_the_password(program, tmp_path):
    skip_without_prefix(program)
    station = PanelStation(tmp_path, program, SETTINGS)
    try:
        # Without a password the panel is open, and the log says so once.
        station.start()
        status, _, _ = fetch(station.port, "/velvaronix")
        assert status == 200
        station.stop()
        assert station.log().count("panel open: no panel password set") == 1, station.log()

        assert password_command(station, (PASSWORD + "\n").encode()).returncode == 0
        station.start()
        assert wait_for(lambda: "panel locked" in station.log(), 10), station.log()

        for target in ("/velvaronix", "/velvaronix?mode=configserver", "/velvaronix/status",
                       "/velvaronix/status.json"):
            status, headers, body = fetch(station.port, target)
            assert status == 401, target
            assert headers.get_all("WWW-Authenticate") == [CHALLENGE], target
            # A page that says in words what to do.
            assert headers.get("Content-Type") == "text/html", target
            assert b"<h2 id=locked>Password needed</h2>" in body, body
            assert b"enter the panel password when the browser asks for it" in body, body
        status, _, body = fetch(station.port, "/velvaronix.css")
        assert status == 200 and body == (station.home / "www" / "velvaronix.css").read_bytes()

        # Five wrong passwords from one address; then that address is refused without a check,
        # even with the right password, while another address gets in.
        for guess in range(5):
            status, headers, _ = fetch(station.port, "/velvaronix", basic("admin", "guess%d" % guess))
            assert status == 401 and headers.get("WWW-Authenticate") == CHALLENGE
        status, headers, body = fetch(station.port, "/velvaronix", basic("admin", PASSWORD))
        assert status == 429 and headers.get("Content-Type") == "text/html"
        wait = int(headers.get("Retry-After"))
        assert 50 <= wait <= 60, headers
        # How long to wait, in words: the Retry-After seconds.
        said = ("1 minute" if wait == 60 else "%d seconds" % wait).encode()
        assert b"<p>Wait " + said + b", then reload the page and enter the panel password again.</p>" in body, body

        status, headers, page = fetch(station.port, "/velvaronix", basic("operator", PASSWORD), source="127.0.0.2")
        assert status == 200 and headers.get("Content-Type") == "text/html"
        assert b"velvaRoNix" in page
        status, _, page = fetch(station.port, "/velvaronix/status", basic("", PASSWORD), source="127.0.0.2")
        assert status == 200 and b"onairstate" in page
        status, headers, body = fetch(station.port, "/velvaronix/status.json", basic("operator", PASSWORD),
                                      source="127.0.0.2")
        assert status == 200 and headers.get("Content-Type") == "application/json"
        assert json.loads(body)["program"] == "velvaRoNix"
    finally:
        station.stop()
    log = station.log()
    assert log.count("panel login failed from 127.0.0.1") == 5, log
    assert log.count("panel logins from 127.0.0.1 refused for 60 s") == 1, log
    # Two credentials (two user names), each checked once.
    assert log.count("panel login accepted from 127.0.0.2") == 2, log
    assert "correct horse" not in log and "guess" not in log, log
    assert "AddressSanitizer" not in log and "runtime error" not in log, log


@pytest.mark.parametrize("program", programs())
def test_guesses_from_many_addresses_add_up_to_one_limit(program, tmp_path):
    """Guesses spread over 30 loopback addresses, two from each so that none is blocked: 20
    are checked, then every new credential, the right password too, is answered 429 without a
    check, while a login accepted before goes on working and a request without credentials
    still gets the prompt."""
    skip_without_prefix(program)
    station = PanelStation(tmp_path, program, SETTINGS)
    assert password_command(station, (PASSWORD + "\n").encode()).returncode == 0
    try:
        station.start()
        assert wait_for(lambda: "panel locked" in station.log(), 10), station.log()
        known = basic("operator", PASSWORD)
        assert fetch(station.port, "/velvaronix/status.json", known, source="127.0.0.200")[0] == 200

        answers = []
        for n in range(60):
            status, headers, _ = fetch(station.port, "/velvaronix/status.json", basic("admin", "guess%d" % n),
                                       source="127.0.1.%d" % (1 + n // 2))
            answers.append((status, headers.get("Retry-After")))
        assert [status for status, _ in answers[:20]] == [401] * 20, answers
        assert all(status == 429 and 1 <= int(after) <= 60 for status, after in answers[20:]), answers

        status, headers, _ = fetch(station.port, "/velvaronix", basic("someone", PASSWORD), source="127.0.2.1")
        assert status == 429 and 1 <= int(headers.get("Retry-After")) <= 60
        status, headers, _ = fetch(station.port, "/velvaronix", source="127.0.2.2")
        assert status == 401 and headers.get("WWW-Authenticate") == CHALLENGE
        for source in ("127.0.0.200", "127.0.1.30", "127.0.2.3"):
            status, _, body = fetch(station.port, "/velvaronix/status.json", known, source=source)
            assert status == 200 and json.loads(body)["program"] == "velvaRoNix", source
    finally:
        station.stop()
    log = station.log()
    assert log.count("panel login failed from 127.0.1.") == 20, log
    assert log.count("panel logins refused station-wide: 20 wrong passwords within 60 s") == 1, log
    assert "refused for 60 s" not in log, log
    assert log.count("panel login accepted from") == 1, log
    assert "correct horse" not in log and not re.search(r"guess\d", log), log
    assert "AddressSanitizer" not in log and "runtime error" not in log, log


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
def test_the_status_page_refreshes_on_one_hash_check(tmp_path):
    password = "open sesame"
    station = PanelStation(tmp_path, [NATIVE], SETTINGS)
    assert password_command(station, (password + "\n").encode()).returncode == 0
    try:
        station.start()
        with browser(DESKTOP) as page:
            # Credentials in the address, as the browser's login dialog would give them; the
            # browser keeps them for the site, so the status page opened next (with an address
            # that a script may fetch from) sends them with each request by itself.
            page.get("http://operator:%s@127.0.0.1:%d/velvaronix" % (urllib.parse.quote(password), station.port))
            assert "velvaRoNix" in page.title
            page.get(station.url + "/velvaronix/status")
            assert page.find_element("id", "uptime").text, page.page_source
            start = time.monotonic()
            seen = set()
            while time.monotonic() - start < 20:
                state = page.find_element("id", "onairstate").text
                assert state != "No answer from the station", state
                seen.add(page.find_element("id", "uptime").text)
                time.sleep(1)
            screenshot(page, "status-with-panel-password")
        # The page's script wrote a new uptime about every second, from status.json.
        assert len(seen) >= 15, sorted(seen)
    finally:
        station.stop()
    log = station.log()
    assert log.count("panel login accepted") == 1, log
    assert "panel login failed" not in log, log


@pytest.mark.parametrize("program", programs())
def test_another_sites_page_changes_nothing_in_a_logged_in_browser(program, tmp_path):
    """The browser sends the panel password it was given with every request to the panel,
    those that other sites' pages make included: the password alone proves nothing, and
    the panel's own pages go on working with it."""
    skip_without_prefix(program)
    password = "open sesame"
    with tuner_for(program) as (tuner, port), listener() as peer:
        station = hidden_attack_station(tmp_path, program, port)
        assert password_command(station, (password + "\n").encode()).returncode == 0
        try:
            station.start()
            assert tuner.read_until(b"8070\rfm\r", timeout=60).endswith(b"8070\rfm\r")
            panel = "http://station.test:%d" % station.port
            with other_site(hidden_pages(panel, port, peer.port)) as evil_port, \
                    browser(DESKTOP, arguments=["--host-resolver-rules=" + NAMES]) as page:
                page.get("http://operator:%s@station.test:%d/velvaronix" % (urllib.parse.quote(password), station.port))
                assert "velvaRoNix" in page.title
                hidden_pages_change_nothing(page, station, panel, tuner, peer, "http://evil.test:%d" % evil_port)
                heard = len(tuner.received)
                page.get(panel + "/velvaronix")
                page.find_element(By.LINK_TEXT, "80.70MHz").click()
                wait_until(page, lambda d: d.current_url == panel + "/velvaronix")
                assert received_since(tuner, heard, b"8070\rfm\r", timeout=10) == b"8070\rfm\r"
        finally:
            station.stop()
        log = station.log()
        assert "panel login accepted" in log and "panel login failed" not in log, log
        assert "open sesame" not in log and "kept-secret" not in log, log


NGINX_WRAPPER = """
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {dir}/access.log;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
{site}
}}
"""


def operator_doc_site():
    """The nginx site of docs/operator.md, as an operator would copy it."""
    text = OPERATOR_DOC.read_text()
    found = re.search(r"```nginx\n(.*?)```", text, re.S)
    assert found, "docs/operator.md shows no nginx site"
    return found.group(1)


@contextlib.contextmanager
def nginx_proxy(directory, site):
    """nginx as this test's own process (no daemon, no worker processes), serving site."""
    directory.mkdir()
    config = directory / "nginx.conf"
    config.write_text(NGINX_WRAPPER.format(dir=directory, site=site))
    log = open(directory / "nginx.out", "wb")
    process = subprocess.Popen(["/usr/sbin/nginx", "-p", str(directory), "-c", str(config), "-e",
                                str(directory / "error.log"), "-g", "daemon off; master_process off;"],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        yield process
    finally:
        stop_process(process)
        log.close()


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
def test_the_operator_docs_tls_proxy_in_front_of_a_locked_panel(tmp_path):
    station = PanelStation(tmp_path, [NATIVE], SETTINGS)
    assert password_command(station, (PASSWORD + "\n").encode()).returncode == 0
    certificate, key = tmp_path / "station.crt", tmp_path / "station.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=station.test", "-addext", "subjectAltName=DNS:station.test,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(certificate)], check=True, capture_output=True, timeout=60)
    https_port = free_port()
    site = operator_doc_site()
    for pattern, value in ((r"listen\s+443 ssl;", "listen 127.0.0.1:%d ssl;" % https_port),
                           (r"ssl_certificate\s+\S+;", "ssl_certificate %s;" % certificate),
                           (r"ssl_certificate_key\s+\S+;", "ssl_certificate_key %s;" % key),
                           (r"proxy_pass http://127\.0\.0\.1:8080;", "proxy_pass http://127.0.0.1:%d;" % station.port)):
        site, count = re.subn(pattern, value, site)
        assert count == 1, (pattern, site)
    tls = ssl.create_default_context(cafile=str(certificate))
    try:
        station.start()
        with nginx_proxy(tmp_path / "nginx", site) as proxy:
            def answers():
                assert proxy.poll() is None, (tmp_path / "nginx" / "error.log").read_text()
                try:
                    return fetch(https_port, "/velvaronix.css", tls=tls)[0] == 200
                except OSError:
                    return False
            assert wait_for(answers, 20)

            status, headers, _ = fetch(https_port, "/velvaronix", tls=tls)
            assert status == 401 and headers.get("WWW-Authenticate") == CHALLENGE
            status, _, page = fetch(https_port, "/velvaronix", basic("operator", PASSWORD), tls=tls)
            assert status == 200 and b"velvaRoNix" in page
            status, _, body = fetch(https_port, "/velvaronix/status.json", basic("operator", PASSWORD), tls=tls)
            assert status == 200 and json.loads(body)["program"] == "velvaRoNix"
    finally:
        station.stop()
    assert station.log().count("panel login accepted") == 1, station.log()
