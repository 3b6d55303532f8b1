"""The last ten minutes at a glance and the listeners per Icecast2 mount, on both builds: the
station streams a tone from a PulseAudio line input to a real icecast2 (its v1 mount and an
Icecast2 mount), a listener tunes in to the mount, and headless Chromium shows the status
page at desktop and phone size. The chart is there, drawn (the levels, the short-term loudness
over its target band and the destinations' lanes have size on the screen), well-formed SVG, and moves without a reload; status.json
carries the same history when asked; and the listener appears in status.json and on the
page within the listener poll's 30 s. Screenshots go to the build tree's screenshots folder."""
import json
import os
import time
import xml.etree.ElementTree as ElementTree

import pytest

from audio_peers import Icecast, PulseLineIn, TimedListener, running, wait_for
from conftest import programs
from panel_peers import DESKTOP, PHONE, PanelStation, browser, screenshot, wait_until

SVG = "{http://www.w3.org/2000/svg}"


def mount_figures(station, where):
    for destination in station.status()["destinations"]:
        if destination["where"] == where:
            return destination
    return None


def drawn(driver, selector):
    """The on-screen size (width, height) of the first element matched in the chart."""
    return driver.execute_script(
        "var e = document.querySelector(arguments[0]);"
        "if (!e) return [0, 0]; var r = e.getBoundingClientRect(); return [r.width, r.height];", selector)


def chart_markup(driver):
    return driver.execute_script("var c = document.getElementById('chart'); return c ? c.outerHTML : '';")


@pytest.mark.parametrize("program", programs())
def test_chart_and_listeners(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    name = "windows" if program[0] == "wine" else "linux"
    listener = None
    with running(Icecast()) as server, running(PulseLineIn()) as line_in:
        where = "127.0.0.1:%d/live" % server.port
        station = PanelStation(tmp_path, program, {
            "device": "0\t\n",
            "scserver": "127.0.0.1\t%d\thackme" % server.port,
            "outputs": "icecast2\t127.0.0.1\t%d\t/live\tsource\thackme\n" % server.port,
        }, env=line_in.env())
        try:
            started = time.monotonic()
            station.start()
            assert wait_for(lambda: (mount_figures(station, where) or {}).get("on_air") or
                            (mount_figures(station, where) or {}).get("state") == "connected", 60), \
                station.log()
            assert wait_for(lambda: server.mount_status("/live"), 30), server.status()
            listener = TimedListener(server.port, "/live")
            # Not known before the poll has seen it.
            assert mount_figures(station, where)["listeners"] in (None, 0)

            # The history, as status.json carries it when asked (and only then).
            assert "history" not in station.status()
            assert wait_for(lambda: json.loads(station.get("/velvaronix/status.json?history=1")[1])
                            ["history"]["seconds"] >= 3, 30), station.log()
            history = json.loads(station.get("/velvaronix/status.json?history=1")[1])["history"]
            assert len(history["peak_left"]) == len(history["peak_right"]) == history["seconds"] <= 600
            assert any(peak is not None and peak > -30 for peak in history["peak_left"]), history
            # The short-term loudness of each second once a whole window was measured: the tone at
            # half of full scale is about -6 LUFS.
            assert wait_for(lambda: any(lufs is not None for lufs in json.loads(
                station.get("/velvaronix/status.json?history=1")[1])["history"]["short_term"]), 30), station.log()
            history = json.loads(station.get("/velvaronix/status.json?history=1")[1])["history"]
            assert len(history["short_term"]) == history["seconds"]
            assert all(-9 < lufs < -3 for lufs in history["short_term"][-2:] if lufs is not None), history
            lanes = {lane["where"]: lane["on_air"] for lane in history["destinations"]}
            assert where in lanes, history
            assert lanes[where] and all(begin < end <= history["end"] + 1 for begin, end in lanes[where])

            # The chart alone: well-formed SVG, titled, with a lane for each destination.
            content_type, body = station.get("/velvaronix/status.svg")
            assert content_type == "image/svg+xml"
            root = ElementTree.fromstring(body)
            assert root.tag == SVG + "svg" and root.get("id") == "chart"
            assert root.find(SVG + "title").text == "Last ten minutes"
            assert where in root.find(SVG + "desc").text
            assert root.find(".//%spath[@class='left']" % SVG) is not None
            assert root.find(".//%spath[@class='loudness']" % SVG) is not None
            assert root.find(".//%srect[@class='target']" % SVG) is not None
            assert "the target band from -28 to -18 LUFS shaded" in root.find(SVG + "desc").text
            assert [t.text for t in root.iter(SVG + "text") if t.get("class") == "where"] == \
                ["127.0.0.1:%d" % server.port, where]

            with browser(DESKTOP) as page:
                page.get(station.url + "/velvaronix/status")
                assert page.find_element("id", "lastminutes").text == "LAST TEN MINUTES"
                width, height = drawn(page, "#chart")
                assert 500 < width < 700 and 100 < height < 400, (width, height)
                assert drawn(page, "#chart .left")[1] > 5
                assert drawn(page, "#chart .onair rect")[0] > 1
                # The loudness line (flat for a steady tone) and the target band under it.
                assert drawn(page, "#chart .loudness")[0] > 1
                assert drawn(page, "#chart .target")[0] > 500 and drawn(page, "#chart .target")[1] > 5
                assert page.execute_script(
                    "return getComputedStyle(document.querySelector('#chart .loudness')).stroke") == "rgb(122, 63, 192)"
                assert page.find_element("id", "shortterm").text.startswith("Short-term -")
                # The page's style sheet colours it.
                assert page.execute_script(
                    "return getComputedStyle(document.querySelector('#chart .onair')).fill") == "rgb(47, 180, 90)"
                before = chart_markup(page)
                page.execute_script("window.notReloaded = true;")
                wait_until(page, lambda d: chart_markup(d) != before, timeout=15,
                           message="the chart did not move")
                assert page.execute_script("return window.notReloaded === true;")
                assert drawn(page, "#chart .left")[1] > 5
                screenshot(page, name + "-chart-desktop")

            with browser(PHONE, phone=True) as phone:
                phone.get(station.url + "/velvaronix/status")
                chart = phone.find_element("id", "chart")
                body_width = phone.execute_script("return document.body.clientWidth;")
                assert chart.size["width"] > 0.8 * body_width, (chart.size, body_width)
                # The labels between "-10 min" and "now" are left out on a phone.
                assert not phone.find_element("css selector", "#chart .minor").is_displayed()
                screenshot(phone, name + "-chart-phone")

            # The listener, as the next poll reads it (every 30 s from the station's start).
            assert wait_for(lambda: mount_figures(station, where)["listeners"] == 1,
                            max(5, 45 - (time.monotonic() - started))), \
                (mount_figures(station, where), server.mount_status("/live"), station.log())
            # The first server is a v1 one: no count of its own.
            assert station.status()["destinations"][0]["listeners"] is None
            with browser(DESKTOP) as page:
                page.get(station.url + "/velvaronix/status")
                assert page.find_element("id", "dest2listeners").text == "1"
                assert page.find_element("id", "dest1listeners").text == "-"
        finally:
            if listener:
                listener.close()
            station.stop()
