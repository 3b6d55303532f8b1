"""The control panel in a real browser, headless Chromium, against the running station: the
tuner on a pseudo-terminal (behind COM5 for the Windows build under wine), the line input a
PulseAudio pipe playing a tone, the server a real icecast2. Every mode is used the way an
operator uses it: a click on a preset, the manual tuning form, the insert form, the server
form, the device form, and the status page with its live meter. After a restart everything
changed is still there. On a phone, no table breaks a word, and a deleted preset can be
inserted back from the line that says it was deleted, which only its browser sees. Screenshots of the main page and the status page, at desktop and
phone size, go to the build tree's screenshots folder."""
import os

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from audio_peers import TONE_AMPLITUDE, Icecast, PulseLineIn, free_port, running, wait_for
from conftest import programs
from panel_peers import (DESKTOP, PHONE, PanelStation, browser, preset_rows, received_since, screenshot,
                         status_box, wait_until)


def station_on_air(station):
    return lambda: station.status()["on_air"]
from test_radio_control import tuner_for


def meter_rest(driver):
    """The unlit share of the level meter, in percent, as the page shows it now."""
    return float(driver.execute_script("return document.getElementById('meterrest').style.width")[:-1])


def touch_height(driver, selector):
    """The height on the screen, in CSS pixels of the device, of the first element matched."""
    return driver.execute_script(
        "var r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return r.height * (window.visualViewport ? visualViewport.scale : 1);", selector)


@pytest.mark.parametrize("program", programs())
def test_every_mode_from_a_browser(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    name = "windows" if program[0] == "wine" else "linux"
    with running(Icecast()) as server, running(PulseLineIn()) as line_in, \
            tuner_for(program) as (tuner, port):
        station = PanelStation(tmp_path, program, {
            "device": "0\t%s\n" % port,
            "presets": "AM\t594\tHR Info\nFM\t80.70\tB3 Rock & Pop\nFM\t90.10\tKlassik Radio\n",
        }, env=line_in.env())
        try:
            station.start()
            with browser(DESKTOP) as page:
                # The main page, with the style sheet applied.
                page.get(station.url + "/velvaronix")
                assert page.title == "velvaRoNix"
                assert page.execute_script(
                    "var s = document.styleSheets[0];"
                    "return s.href.endsWith('/velvaronix.css') && s.cssRules.length > 20;")
                assert page.execute_script(
                    "return getComputedStyle(document.getElementById('header')).backgroundColor;") \
                    == "rgb(28, 36, 48)"
                assert preset_rows(page) == [("594kHz", "HR Info"), ("80.70MHz", "B3 Rock & Pop"),
                                             ("90.10MHz", "Klassik Radio")]
                assert touch_height(page, "#presets + table td a") >= 40

                # A click on an FM preset tunes the radio; the page shows the tuning.
                page.find_element(By.LINK_TEXT, "80.70MHz").click()
                assert b"8070\rfm\r" in received_since(tuner, 0, b"8070\rfm\r")
                wait_until(page, lambda d: "80.70MHz FM" in status_box(d), message=status_box(page))
                assert status_box(page) == "80.70MHz FM\nB3 Rock & Pop"
                assert page.current_url == station.url + "/velvaronix"
                assert station.settings("tune") == b"FM80.70"

                # Any frequency by hand.
                page.find_element(By.CSS_SELECTOR, "input[name=band][value=fm]").click()
                page.find_element(By.NAME, "f").send_keys("99.9")
                page.find_element(By.CSS_SELECTOR, "input[value=Tune]").click()
                assert b"9990\rfm\r" in received_since(tuner, 0, b"9990\rfm\r")
                wait_until(page, lambda d: status_box(d) == "99.90MHz FM", message=status_box(page))
                assert page.find_element(By.ID, "done").text == "Tuned to 99.90MHz FM."

                # Nonsense typed by hand is refused with the reason, the typed value kept, and
                # nothing reaches the tuner.
                before = len(tuner.received)
                page.find_element(By.CSS_SELECTOR, "input[name=band][value=fm]").click()
                page.find_element(By.NAME, "f").send_keys("-5")
                page.find_element(By.CSS_SELECTOR, "input[value=Tune]").click()
                wait_until(page, lambda d: d.find_elements(By.ID, "refused"))
                assert page.find_element(By.ID, "refused").text == "The frequency must be above zero."
                assert page.find_element(By.NAME, "f").get_attribute("value") == "-5"
                assert status_box(page) == "99.90MHz FM"

                # The insert form stores the tuning as a preset, which the list then shows.
                page.find_element(By.LINK_TEXT, "Insert into presets").click()
                assert page.find_element(By.CSS_SELECTOR, "#insertpreset + p").text == "99.90MHz FM"
                page.find_element(By.NAME, "desc").send_keys("Night Jazz & Blues")
                page.find_element(By.CSS_SELECTOR, "input[value=Insert]").click()
                wait_until(page, lambda d: ("99.90MHz", "Night Jazz & Blues") in preset_rows(d),
                           message=str(preset_rows(page)))
                assert preset_rows(page)[-2:] == [("90.10MHz", "Klassik Radio"), ("99.90MHz", "Night Jazz & Blues")]
                assert status_box(page) == "99.90MHz FM\nNight Jazz & Blues"
                assert b"FM\t99.90\tNight Jazz & Blues\n" in station.settings("presets")
                assert tuner.received[before:] == b""

                # Each preset has its own Delete, which asks first: the only AM preset goes,
                # with its band's heading, and the radio stays where it is.
                row = page.find_element(By.XPATH, "//td[a='HR Info']/..")
                row.find_element(By.CSS_SELECTOR, "input[value=Delete]").click()
                wait_until(page, lambda d: d.find_elements(By.ID, "question"))
                assert page.find_element(By.ID, "question").text == 'Delete preset 594kHz AM "HR Info"?'
                assert station.settings("presets").startswith(b"AM\t594\tHR Info\n")
                page.find_element(By.CSS_SELECTOR, "input[value=Delete]").click()
                wait_until(page, lambda d: d.find_elements(By.ID, "done"))
                assert page.find_element(By.ID, "done").text == "Preset 594kHz AM deleted."
                assert ("594kHz", "HR Info") not in preset_rows(page)
                assert [h.text for h in page.find_elements(By.CSS_SELECTOR, "#presets + table th")] == ["FM"]
                assert status_box(page) == "99.90MHz FM\nNight Jazz & Blues"
                assert not station.settings("presets").startswith(b"AM")
                assert tuner.received[before:] == b""
                # The header's dot is off (red) until the stream is on air.
                assert page.find_element(By.ID, "header").get_attribute("class") == "off"

                # The server form, against the running icecast2: the stream appears there.
                assert server.source_status() is None
                page.find_element(By.LINK_TEXT, "Configure SHOUTcast server.").click()
                assert page.find_element(By.NAME, "password").get_attribute("value") == ""
                for field, value in (("address", "127.0.0.1"), ("port", str(server.port)),
                                     ("password", server.password)):
                    page.find_element(By.NAME, field).clear()
                    page.find_element(By.NAME, field).send_keys(value)
                page.find_element(By.CSS_SELECTOR, "input[value=Apply]").click()
                wait_until(page, lambda d: d.current_url == station.url + "/velvaronix")
                assert wait_for(server.source_status, 60), station.log() + server.error_log()
                location = "http://127.0.0.1:%d/" % server.port
                assert page.find_element(By.LINK_TEXT, location)
                assert page.find_element(By.ID, "done").text == \
                    "Server set to 127.0.0.1:%d, logging in." % server.port
                wait_for(station_on_air(station), 60)
                page.get(station.url + "/velvaronix")
                assert page.find_element(By.ID, "header").get_attribute("class") == "on", station.log()
                assert page.execute_script(
                    "return getComputedStyle(document.querySelector('#header a'), '::before')"
                    ".backgroundColor;") == "rgb(47, 180, 90)"
                screenshot(page, name + "-main-desktop")

                # The status page: on air, and the meter follows the input without a reload.
                page.get(station.url + "/velvaronix/status")
                wait_until(page, lambda d: d.find_element(By.ID, "onairstate").get_attribute("class") == "on",
                           timeout=30, message=page.find_element(By.ID, "onairstate").text)
                wait_until(page, lambda d: meter_rest(d) < 20, message=str(meter_rest(page)))
                assert page.find_element(By.ID, "link").text.startswith("Connected for")
                # A picture of a stream that has settled, with audio sent.
                wait_until(page, lambda d: d.find_element(By.ID, "link").text.endswith(("3 s", "4 s", "5 s")))
                screenshot(page, name + "-status-desktop")
                line_in.set_amplitude(TONE_AMPLITUDE / 10)  # 20 dB lower: a third less of the meter lit
                wait_until(page, lambda d: meter_rest(d) > 35, timeout=20, message=str(meter_rest(page)))
                peak = float(page.find_element(By.ID, "peak").text.split()[0])
                assert -28 < peak < -24, peak
                line_in.set_amplitude(TONE_AMPLITUDE)
                wait_until(page, lambda d: meter_rest(d) < 20, message=str(meter_rest(page)))
                page.find_element(By.LINK_TEXT, "Back to the control panel").click()
                wait_until(page, lambda d: d.current_url == station.url + "/velvaronix")

            # On a phone: the page is laid out 980 pixels wide and shrunk to the screen, and
            # the style sheet makes up for it; a preset row is still large enough for a finger.
            with browser(PHONE, phone=True) as phone:
                phone.get(station.url + "/velvaronix")
                assert touch_height(phone, "#presets + table td a") >= 40
                assert touch_height(phone, "input[type=submit]") >= 40
                screenshot(phone, name + "-main-phone")
                phone.get(station.url + "/velvaronix/status")
                wait_until(phone, lambda d: meter_rest(d) < 20 and
                           d.find_element(By.ID, "onairstate").get_attribute("class") == "on", timeout=30)
                screenshot(phone, name + "-status-phone")

            # Everything is still there after a restart: the radio is tuned as it was, the
            # preset listed, and the stream goes to the server set in the panel.
            station.stop()
            assert wait_for(lambda: server.source_status() is None, 20)
            before = len(tuner.received)
            station.start()
            # The Linux build's SIGTERM shuts down in order, and its mute may arrive late.
            assert received_since(tuner, before, b"9990\rfm\r", timeout=60) in (
                b"9990\rfm\r", b"mute\r9990\rfm\r")
            assert wait_for(server.source_status, 60), station.log()
            with browser(DESKTOP) as page:
                page.get(station.url + "/velvaronix")
                assert status_box(page) == "99.90MHz FM\nNight Jazz & Blues"
                assert ("99.90MHz", "Night Jazz & Blues") in preset_rows(page)
                assert page.find_element(By.LINK_TEXT, location)

                # The device form: the capture devices of the system, the one in use selected,
                # and the tuner's port selected (a pseudo-terminal the system does not list;
                # under wine COM5). Applied as it is, nothing moves: the capture goes on and the
                # radio goes on working on its port, never muted.
                page.find_element(By.LINK_TEXT, "Configure radio device.").click()
                devices = Select(page.find_element(By.NAME, "device"))
                ports = Select(page.find_element(By.NAME, "comport"))
                assert devices.options, "no capture device listed"
                assert devices.first_selected_option.get_attribute("value") == "0"
                assert ports.first_selected_option.get_attribute("value") == port
                chosen = ports.first_selected_option.text
                assert chosen == ("COM5" if program[0] == "wine" else port)
                page.find_element(By.CSS_SELECTOR, "input[value=Apply]").click()
                wait_until(page, lambda d: d.current_url == station.url + "/velvaronix")
                assert page.find_element(By.ID, "done").text == "Capture device and tuner port kept as they were."
                assert station.settings("device") == ("0\t%s\n" % port).encode()
                assert wait_for(lambda: station.status()["on_air"], 60), station.log()
                before = len(tuner.received)
                page.find_element(By.LINK_TEXT, "90.10MHz").click()
                assert received_since(tuner, before, b"9010\rfm\r") == b"9010\rfm\r"
        finally:
            station.stop()
        log = station.log()
        assert "AddressSanitizer" not in log and "runtime error" not in log, log
        assert server.password not in log


def done_line(driver):
    """The line that says what the last change did, as the page shows it now (None without
    one); read in one go, so that a page being replaced gives no stale element."""
    return driver.execute_script("var e = document.getElementById('done'); return e && e.textContent;")


# The words of every table cell (runs between white space and hyphens, where lines may
# break) that the browser has laid out over more than one line.
BROKEN_WORDS = """
var broken = [];
document.querySelectorAll('td, th').forEach(function (cell) {
  var walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
  for (var node = walker.nextNode(); node; node = walker.nextNode()) {
    var words = /[^\\s-]+/g, word;
    while ((word = words.exec(node.data))) {
      var range = document.createRange();
      range.setStart(node, word.index);
      range.setEnd(node, word.index + word[0].length);
      var lines = {};
      Array.prototype.forEach.call(range.getClientRects(), function (r) {
        if (r.width > 0) lines[Math.round(r.top)] = true;
      });
      if (Object.keys(lines).length > 1) broken.push(word[0]);
    }
  }
});
return broken;
"""


@pytest.mark.parametrize("program", programs())
def test_a_phone_keeps_words_whole_and_a_delete_can_be_taken_back(program, tmp_path):
    """On a phone, no table cell breaks inside a word (an address, a path, "archive"): a wide
    table scrolls sideways instead. A preset's Delete asks first, and the line that says it
    was deleted inserts it back; that line is shown to the browser that deleted, once, and
    never to another browser."""
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    name = "windows" if program[0] == "wine" else "linux"
    nowhere = free_port()  # nothing listens there: the destinations keep retrying
    station = PanelStation(tmp_path, program, {
        "device": "-2\t\n",
        "scserver": "127.0.0.1\t%d\thackme" % nowhere,
        "outputs": ("shoutcast1\t127.0.0.1\t%d\tpw\n"
                    "icecast2\t127.0.0.1\t%d\t/a-rather-long-mount-name/for-the-night\t\tpw\n"
                    "archive\t\t7\n") % (nowhere, nowhere),
        "presets": "AM\t594\tHR Info\nFM\t80.70\tB3 Rock & Pop\nFM\t90.10\tKlassik Radio\n",
    })
    try:
        station.start()
        with browser(PHONE, phone=True) as phone, browser(DESKTOP) as other:
            for target in ("/velvaronix", "/velvaronix?mode=removeoutput", "/velvaronix/status"):
                phone.get(station.url + target)
                assert phone.execute_script(BROKEN_WORDS) == [], target
                assert phone.execute_script("return document.documentElement.scrollWidth <= window.innerWidth + 1"), \
                    target
                screenshot(phone, name + "-words-phone" + target.replace("/", "-").replace("?", "-"))
            other.get(station.url + "/velvaronix")

            # Delete asks, naming the preset; nothing goes before its own button is pressed.
            phone.get(station.url + "/velvaronix")
            row = phone.find_element(By.XPATH, "//td[a='B3 Rock & Pop']/..")
            row.find_element(By.CSS_SELECTOR, "input[value=Delete]").click()
            wait_until(phone, lambda d: d.find_elements(By.ID, "question"))
            assert phone.find_element(By.ID, "question").text == 'Delete preset 80.70MHz FM "B3 Rock & Pop"?'
            assert len(phone.find_elements(By.CSS_SELECTOR, "input[type=submit]")) == 1
            assert b"FM\t80.70\tB3 Rock & Pop\n" in station.settings("presets")
            screenshot(phone, name + "-delete-asks-phone")
            phone.find_element(By.CSS_SELECTOR, "input[value=Delete]").click()
            wait_until(phone, lambda d: d.find_elements(By.ID, "done"))
            assert phone.find_element(By.ID, "done").text == "Preset 80.70MHz FM deleted."
            assert ("80.70MHz", "B3 Rock & Pop") not in preset_rows(phone)
            assert b"80.70" not in station.settings("presets")
            screenshot(phone, name + "-deleted-phone")

            # The other browser never sees the line; the phone sees it once.
            other.get(station.url + "/velvaronix")
            assert not other.find_elements(By.ID, "done")
            assert ("80.70MHz", "B3 Rock & Pop") not in preset_rows(other)

            # Inserted back, where it was, as it was.
            phone.find_element(By.CSS_SELECTOR, "#insertback input[type=submit]").click()
            wait_until(phone, lambda d: done_line(d) == "Preset 80.70MHz FM stored.", message=done_line(phone))
            assert preset_rows(phone) == [("594kHz", "HR Info"), ("80.70MHz", "B3 Rock & Pop"),
                                          ("90.10MHz", "Klassik Radio")]
            assert station.settings("presets") == \
                b"AM\t594\tHR Info\nFM\t80.70\tB3 Rock & Pop\nFM\t90.10\tKlassik Radio\n"
            phone.get(station.url + "/velvaronix")
            assert not phone.find_elements(By.ID, "done")
            assert not phone.find_elements(By.ID, "insertback")
            other.get(station.url + "/velvaronix")
            assert not other.find_elements(By.ID, "done")
    finally:
        station.stop()
    log = station.log()
    assert "AddressSanitizer" not in log and "runtime error" not in log, log
