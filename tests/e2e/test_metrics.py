"""The Prometheus metrics: the shipped alert rules checked and run over series of their own by
promtool; a locked station streaming a tone to icecast2 whose /velvaronix/metrics asks for
the panel password, passes `promtool check metrics` and carries the live figures; and
Debian's prometheus server, configured from docs/monitoring/prometheus.yml, scraping it once
a second with basic auth and answering its query API with them. On both builds."""
import contextlib
import http.client
import json
import os
import re
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from audio_peers import Icecast, PulseLineIn, free_port, running, stop_process, wait_for
from conftest import programs
from panel_peers import PanelStation
from test_panel_password import basic, password_command
from test_radio_control import tuner_for

TOP = Path(__file__).parents[2]
MONITORING = TOP / "docs" / "monitoring"
RULES = MONITORING / "velvaronix.rules.yml"
RULES_TEST = TOP / "tests" / "monitoring" / "velvaronix_rules_test.yml"
PROMTOOL = "/usr/bin/promtool"
PROMETHEUS = "/usr/bin/prometheus"
PASSWORD = "scrape \"me\" \u00e9"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def promtool(*args, stdin=None):
    return subprocess.run([PROMTOOL, *args], input=stdin, capture_output=True, timeout=60)


def test_the_shipped_rules_pass_their_tests():
    checked = promtool("check", "rules", str(RULES))
    assert checked.returncode == 0, checked
    assert b"SUCCESS: 10 rules found" in checked.stdout, checked
    tested = promtool("test", "rules", str(RULES_TEST))
    assert tested.returncode == 0, tested.stdout.decode() + tested.stderr.decode()


def fetch(port, target, authorization=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", target, headers={"Authorization": authorization} if authorization else {})
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        connection.close()


def samples(text):
    """The page's samples by series ("name{labels}") as floats."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            found[series] = float(value)
    return found


def scrape_config(station_port, password_file):
    """docs/monitoring/prometheus.yml as an operator would adapt it: this station as the
    target, the password file, the shipped rules by their full path, and one scrape and one
    rule evaluation a second."""
    text = (MONITORING / "prometheus.yml").read_text()
    for pattern, value in ((r"- velvaronix\.rules\.yml", "- %s" % RULES),
                           (r"scrape_interval: 15s", "scrape_interval: 1s"),
                           (r"password_file: \S+", "password_file: %s" % password_file),
                           (r"- 192\.168\.1\.20:8080", "- 127.0.0.1:%d" % station_port)):
        text, count = re.subn(pattern, value, text)
        assert count == 1, (pattern, text)
    return "global:\n  evaluation_interval: 1s\n" + text


@contextlib.contextmanager
def prometheus(directory, config_text):
    """Prometheus as this test's own process, on a free loopback port, with its storage in
    directory; stopped on every path."""
    directory.mkdir()
    config = directory / "prometheus.yml"
    config.write_text(config_text)
    checked = promtool("check", "config", str(config))
    assert checked.returncode == 0, checked
    port = free_port()
    log = open(directory / "prometheus.log", "wb")
    process = subprocess.Popen([PROMETHEUS, "--config.file=%s" % config, "--storage.tsdb.path=%s" % (directory / "data"),
                                "--web.listen-address=127.0.0.1:%d" % port],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        process.port = port
        process.log_path = directory / "prometheus.log"
        yield process
    finally:
        stop_process(process)
        log.close()


def api(server, path, **query):
    url = "http://127.0.0.1:%d/api/v1/%s?%s" % (server.port, path, urllib.parse.urlencode(query))
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return json.loads(answer.read())["data"]
    except OSError:
        return None


def query(server, expression):
    """The instant vector of expression as {frozenset of labels: value}."""
    data = api(server, "query", query=expression)
    if not data:
        return {}
    return {frozenset(item["metric"].items()): float(item["value"][1]) for item in data["result"]}


@pytest.mark.parametrize("program", programs())
def test_prometheus_scrapes_a_locked_station(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    # A tuner on its port: the tuned frequency is what the tuner took.
    with running(Icecast()) as server, running(PulseLineIn()) as line_in, tuner_for(program) as (tuner, port):
        station = PanelStation(tmp_path, program, {
            "device": "0\t%s\n" % port,
            "scserver": "127.0.0.1\t%d\thackme" % server.port,
            "tune": "FM80.70",
        }, env=line_in.env())
        assert password_command(station, (PASSWORD + "\n").encode()).returncode == 0
        credentials = basic("monitor", PASSWORD)
        where = "127.0.0.1:%d" % server.port  # the v1 server as typed: its base port
        try:
            station.start()
            # Locked like every panel page: nothing without the password.
            status, headers, body = fetch(station.port, "/velvaronix/metrics")
            assert status == 401 and headers.get("WWW-Authenticate"), (status, body)
            assert b"velvaronix_" not in body

            pages = []

            def on_air_page():
                status, headers, body = fetch(station.port, "/velvaronix/metrics", credentials)
                assert status == 200 and headers.get("Content-Type") == CONTENT_TYPE, (status, headers)
                pages.append(body.decode("utf-8"))
                found = samples(pages[-1])
                labels = '{destination="%s",kind="shoutcast1"}' % where
                return found.get("velvaronix_destination_up" + labels) == 1 and \
                    found.get("velvaronix_destination_sent_bytes_total" + labels, 0) > 0 and \
                    -10 < found.get('velvaronix_input_peak_dbfs{channel="left"}', -120) < -3 and \
                    "velvaronix_loudness_short_term_lufs" in found  # the tone's -6 dBFS, measured for 3 s
            assert wait_for(on_air_page, 60, interval=0.5), (pages[-1:], station.log())
            text = pages[-1]

            linted = promtool("check", "metrics", stdin=text.encode())
            assert linted.returncode == 0 and not linted.stdout.strip() and not linted.stderr.strip(), linted

            version = json.loads(fetch(station.port, "/velvaronix/status.json", credentials)[2])["version"]
            found = samples(text)
            assert found['velvaronix_build_info{version="%s"}' % version] == 1
            assert found["velvaronix_up"] == 1
            assert found['velvaronix_destination_connected{destination="%s",kind="shoutcast1"}' % where] == 1
            assert found['velvaronix_destination_sent_bytes_total{destination="%s",kind="shoutcast1"}' % where] > 0
            assert found['velvaronix_tuned_frequency_hertz{band="FM"}'] == 80700000
            assert found['velvaronix_tuner_open{port="%s"}' % port.replace("\\", "\\\\")] == 1
            assert -10 < found['velvaronix_input_peak_dbfs{channel="right"}'] < -3
            # The tone's loudness and true peak, about -6 LUFS and -6 dBTP.
            assert -9 < found["velvaronix_loudness_short_term_lufs"] < -3, found
            assert -9 < found['velvaronix_loudness_true_peak_dbtp{channel="left"}'] < -3, found
            assert found["velvaronix_loudness_too_loud"] == 0 and found["velvaronix_loudness_clipping"] == 0
            assert found["velvaronix_capture_flowing"] == 1 and found["velvaronix_capture_buffers_total"] > 0
            assert found["process_resident_memory_bytes"] > 1 << 20
            assert found["process_cpu_seconds_total"] > 0
            if program[0] == "wine":
                # Wine keeps no handle count and no private usage: left out, never 0.
                assert found.get("process_open_fds", 1) > 0 and found.get("process_virtual_memory_bytes", 1) > 0
                assert "process_max_fds" not in found
            else:
                assert found["process_open_fds"] > 0 and found["process_max_fds"] >= found["process_open_fds"]
                assert found["process_virtual_memory_bytes"] >= found["process_resident_memory_bytes"]
            assert abs(found["process_start_time_seconds"] - time.time()) < 600

            password_file = tmp_path / "velvaronix.password"
            password_file.write_text(PASSWORD)
            with prometheus(tmp_path / "prometheus", scrape_config(station.port, password_file)) as scraper:
                def scraped():
                    assert scraper.poll() is None, scraper.log_path.read_text()
                    return query(scraper, 'up{job="velvaronix"}') and \
                        query(scraper, 'velvaronix_destination_up{kind="shoutcast1"}')
                assert wait_for(scraped, 30, interval=0.5), scraper.log_path.read_text()
                target = "127.0.0.1:%d" % station.port
                assert query(scraper, 'up{job="velvaronix"}') == {
                    frozenset({"__name__": "up", "job": "velvaronix", "instance": target}.items()): 1}
                build = query(scraper, "velvaronix_build_info")
                assert len(build) == 1 and list(build.values()) == [1], build
                assert dict(next(iter(build)))["version"] == version
                assert query(scraper, "velvaronix_destination_up") == {
                    frozenset({"__name__": "velvaronix_destination_up", "job": "velvaronix", "instance": target,
                               "destination": where, "kind": "shoutcast1"}.items()): 1}
                # The bytes sent grow from scrape to scrape.
                assert wait_for(lambda: list(query(scraper, "rate(velvaronix_destination_sent_bytes_total[5s])")
                                             .values() or [0])[0] > 8000, 20), scraper.log_path.read_text()
                # The shipped rules are loaded, and none of them fires for this healthy station.
                groups = api(scraper, "rules")["groups"]
                assert sorted(rule["name"] for group in groups for rule in group["rules"]) == [
                    "CaptureDeviceFailed", "CaptureStalled", "Clipping", "DeadAir", "ReconnectStorm", "StationDown",
                    "StreamDown", "TooLoud", "TooQuiet", "TunerPortFailed"]
                assert api(scraper, "alerts")["alerts"] == []
        finally:
            station.stop()
        log = station.log()
        # Two credentials (this test's and Prometheus's), each checked once however often it scrapes.
        assert log.count("panel login accepted") == 2, log
        assert PASSWORD not in log, log
        assert "AddressSanitizer" not in log and "runtime error" not in log, log
