"""The control panel in a real browser, headless Chromium, against the running station: the
tuner on a pseudo-terminal (behind COM5 for the Windows build under wine), the line input a
PulseAudio pipe playing a tone, the server a real icecast2. Every mode is used the way an
operator uses it: a click on a preset, the manual tuning form, the insert form, the server
form, the device form, and the status page with its live meter. After a restart everything
changed is still there. Screenshots of the main page and the status page, at desktop and
phone size, go to the build tree's screenshots folder."""
import os

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from audio_peers import TONE_AMPLITUDE, Icecast, PulseLineIn, running, wait_for
from conftest import programs
from panel_peers import (DESKTOP, PHONE, PanelStation, browser, preset_rows, received_since, screenshot,
                         status_box, wait_until)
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

                # The device form: the capture devices and the ports of the system. Under wine
                # the tuner's COM5 is among them, and the radio goes on working on it.
                page.find_element(By.LINK_TEXT, "Configure radio device.").click()
                devices = Select(page.find_element(By.NAME, "device"))
                ports = Select(page.find_element(By.NAME, "comport"))
                assert devices.options, "no capture device listed"
                devices.select_by_index(0)
                if program[0] == "wine":
                    ports.select_by_visible_text("COM5")
                chosen = ports.first_selected_option.text if ports.options else ""
                page.find_element(By.CSS_SELECTOR, "input[value=Apply]").click()
                wait_until(page, lambda d: d.current_url == station.url + "/velvaronix")
                # The list shows Windows ports without their "\\.\" prefix, which is stored.
                path = "\\\\.\\" + chosen if chosen and program[0] == "wine" else chosen
                assert station.settings("device") == ("0\t%s\n" % path).encode()
                # The capture was reopened and logs in again.
                assert wait_for(lambda: station.status()["on_air"], 60), station.log()
                if program[0] == "wine":
                    before = len(tuner.received)
                    page.find_element(By.LINK_TEXT, "90.10MHz").click()
                    assert received_since(tuner, before, b"9010\rfm\r") == b"mute\r9010\rfm\r"
        finally:
            station.stop()
        log = station.log()
        assert "AddressSanitizer" not in log and "runtime error" not in log, log
        assert server.password not in log
