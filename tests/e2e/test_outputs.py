"""The further destinations of settings/outputs on both builds: read at start (a line that does
not read is logged with its number, never its password), added and removed through the
panel's POST forms (the add from Chromium; an archive that could not record refused with the
reason), each logging in to a SHOUTcast v1 listener of the
test's own with its password exactly as typed ("pw:#2" chooses stream 2 on a SHOUTcast v2
server)."""
import re
import time
import urllib.parse

import pytest

from audio_peers import wait_for
from conftest import programs
from panel_peers import CONTROL, DESKTOP, PanelStation, browser, screenshot, wait_until
from selenium.webdriver.common.by import By
from test_cross_site import head_and_body, listener, post, raw, skip_without_prefix


def full_log(station):
    return station.log_path.read_text(errors="replace")


def logins(peer, password):
    """How many connections brought exactly that login line."""
    return sum(1 for received in list(peer.received) if received == password + b"\n")


@pytest.mark.parametrize("program", programs())
def test_destinations_are_read_added_and_removed(program, tmp_path):
    skip_without_prefix(program)
    with listener() as first, listener() as second:
        outputs = ("\n"
                   "icecast2\t127.0.0.1\t8000\tlive\tsource\tsecret-bad\n"
                   "shoutcast1\t127.0.0.1\t%d\tpw:#1\n" % first.port)
        station = PanelStation(tmp_path, program, {"device": "0\t\n", "outputs": outputs})
        try:
            station.start()
            # Read at start: the good line logs in, the bad one is logged by its number.
            assert wait_for(lambda: logins(first, b"pw:#1") >= 1, 30), (first.received, station.log())
            assert ('settings file outputs: line 2 skipped: the mount must begin with "/"; expected icecast2<TAB>'
                    in full_log(station)), station.log()

            # Added through the form; a GET of the same change is refused.
            fields = {"mode": "addoutput", "kind": "shoutcast1", "address": "127.0.0.1",
                      "port": str(second.port), "password": "pw:#2", "submit": "Add"}
            head, _ = head_and_body(raw(station.port, b"GET /velvaronix?%s HTTP/1.1\r\n\r\n"
                                        % urllib.parse.urlencode(fields).encode()))
            assert head[0] == "HTTP/1.1 405 Method Not Allowed", head
            # The form as Chromium sends it, from the main page's link on.
            with browser(DESKTOP) as page:
                page.get(station.url + "/velvaronix")
                page.find_element(By.LINK_TEXT, "Add a destination.").click()
                page.find_element(By.LINK_TEXT, "SHOUTcast v1 server").click()
                for name in ("address", "port", "password"):
                    page.find_element(By.NAME, name).send_keys(fields[name])
                page.find_element(By.CSS_SELECTOR, "input[value=Add]").click()
                wait_until(page, lambda d: d.current_url == station.url + "/velvaronix")
                assert "pw:#" not in page.page_source
                screenshot(page, "outputs-%s" % ("windows" if program[0] == "wine" else "linux"))
            assert wait_for(lambda: logins(second, b"pw:#2") >= 1, 30), (second.received, station.log())
            assert station.settings("outputs") == (b"shoutcast1\t127.0.0.1\t%d\tpw:#1\n"
                                                   b"shoutcast1\t127.0.0.1\t%d\tpw:#2\n" % (first.port, second.port))
            page = station.get("/velvaronix")[1].decode()
            rows = re.findall(r"<tr>\n<td>(\w+)</td><td>([^<]*)</td><td>([^<]*)</td>", page)
            assert [row[:2] for row in rows] == [("shoutcast1", "127.0.0.1:%d" % first.port),
                                                 ("shoutcast1", "127.0.0.1:%d" % second.port)], page
            # Each with its own state from the stream (the listeners answer no login).
            assert all(re.match(r"(connecting|connected|retrying|refused)\b", row[2]) for row in rows), rows
            assert "pw:#" not in page

            # A refused add says why and keeps the file as it was.
            status, body = post(station.url + "/velvaronix", dict(fields, port="65535"), CONTROL)
            assert status == 200
            assert "<p id=refused>Not added: the port must be a whole number from 1 to 65534.</p>" in body
            assert "pw:#2" not in body
            # So does an archive that could not record there, tried at once: the form comes
            # back with the reason, and nothing is kept or made.
            nowhere = "Z:\\proc\\nope" if program[0] == "wine" else "/proc/nope"
            for directory, said in (("relative/dir", "Not added: the directory must be an absolute path.</p>"),
                                    (nowhere, "Not added: the directory cannot be created: ")):
                status, body = post(station.url + "/velvaronix", {
                    "mode": "addoutput", "kind": "archive", "directory": directory, "days": "7",
                    "submit": "Add"}, CONTROL)
                assert status == 200 and "<p id=refused>" + said in body, (directory, body)
                assert "<input type=text name=directory value='%s'>" % directory in body, body
            assert station.settings("outputs") == (b"shoutcast1\t127.0.0.1\t%d\tpw:#1\n"
                                                   b"shoutcast1\t127.0.0.1\t%d\tpw:#2\n" % (first.port, second.port))

            # Removed by its row: the first stops logging in, the second goes on.
            status, _ = post(station.url + "/velvaronix", {
                "mode": "removeoutput", "n": "0", "shown": "shoutcast1 127.0.0.1:%d" % first.port,
                "submit": "Remove"}, CONTROL)
            assert status == 303
            assert station.settings("outputs") == b"shoutcast1\t127.0.0.1\t%d\tpw:#2\n" % second.port
            before = logins(first, b"pw:#1")
            time.sleep(3)
            assert logins(first, b"pw:#1") == before
            status, _ = post(station.url + "/velvaronix", {
                "mode": "removeoutput", "n": "0", "shown": "shoutcast1 127.0.0.1:%d" % second.port,
                "submit": "Remove"}, CONTROL)
            assert status == 303
            assert station.settings("outputs") == b""
            page = station.get("/velvaronix")[1].decode()
            assert "Further Destinations" not in page and "mode=addoutput" in page
        finally:
            station.stop()
        log = full_log(station)
        assert "destination added: shoutcast1 127.0.0.1:%d (2 further destinations)" % second.port in log, log
        assert "destination removed: shoutcast1 127.0.0.1:%d (0 further destinations)" % second.port in log, log
        assert "pw:#" not in log and "secret-bad" not in log, log
