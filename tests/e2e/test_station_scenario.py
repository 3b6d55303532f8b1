"""The whole station the way an operator meets it, once per build, from a clean station home:
the service is started (as systemd starts it on Linux; through wine's real service manager
for the Windows build), the operator sets it up from the panel in headless Chromium, the
server goes away and comes back under it, the service is stopped and started again, and
everything set up is restored. The peers are real: icecast2, a PulseAudio line input playing
a 440 Hz tone, the tuner on a pseudo-terminal (behind COM5 under wine)."""
import os
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from audio_peers import Icecast, PulseLineIn, analyse, check_frames, decode, free_port, running, wait_for
from conftest import NATIVE, WINDOWS
from panel_peers import (DESKTOP, PHONE, WWW, browser, preset_rows, received_since, screenshot, status_box,
                         wait_until)
from test_radio_control import COM_PORT, Tuner, tuner_behind_com5
from test_service import WineService, boot_prefix, remove_service, station_pids


def make_home(root, program, control_port):
    """A clean station home: the program, the style sheet, and only what an installer would
    write: the capture device with the tuner's port, and a web port of the test's own."""
    home = Path(root) / "home"
    (home / "bin").mkdir(parents=True)
    shutil.copytree(WWW, home / "www")
    (home / "settings").mkdir()
    (home / "settings" / "device").write_text("0\t%s\n" % control_port)
    (home / "settings" / "wwwport").write_text("%d\n" % free_port())
    exe = home / "bin" / os.path.basename(program)
    shutil.copy2(program, exe)
    return home, exe


class LinuxService:
    """The Linux build started and stopped as systemd does it for a Type=notify unit."""

    def __init__(self, home, exe, env):
        self.home, self.exe, self.env = home, exe, env
        self.notify_path = str(home.parent / "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.log_path = home.parent / "station.log"
        self.process = None

    def start(self):
        env = dict(os.environ, NOTIFY_SOCKET=self.notify_path, INVOCATION_ID="9" * 32, **self.env)
        env.pop("JOURNAL_STREAM", None)
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([str(self.exe)], env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)
        assert self.report() == "STATUS=start pending"
        assert self.report() == "READY=1\nSTATUS=running"

    def report(self, timeout=30):
        self.notify.settimeout(timeout)
        return self.notify.recv(4096).decode()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        assert self.report() == "STOPPING=1\nSTATUS=stop pending"

    def wait_stopped(self):
        assert self.report() == "STATUS=stopped"
        assert self.process.wait(timeout=30) == 0

    def running(self):
        return self.process is not None and self.process.poll() is None

    def log(self):
        return self.log_path.read_text(errors="replace")

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.notify.close()


class WindowsService:
    """The Windows build installed and controlled through wine's service manager."""

    def __init__(self, home, exe):
        self.home = home
        self.service = WineService(exe)
        self.marker = ("Z:" + str(exe).replace("/", "\\")).encode()
        self.service("stop")
        self.service("uninstall")
        assert self.service("install") == (0, "", "")

    def start(self):
        assert self.service("start") == (0, "", "")
        assert self.service.wait_for_state("running") == "velvaronix service: running\n"

    def stop(self):
        # The stop command runs on while the test watches the tuner and the line input.
        self.stopping = subprocess.Popen(["wine", self.service.exe, "stop"], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_stopped(self):
        out, err = self.stopping.communicate(timeout=60)
        assert (self.stopping.returncode, out, err) == (0, b"", b"")
        assert self.service.wait_for_state("stopped", timeout=30) == "velvaronix service: stopped\n"
        assert wait_for(lambda: not station_pids(self.marker), 15), "the service process did not end"

    def running(self):
        return bool(station_pids(self.marker))

    def log(self):
        path = self.home / "log" / "velvaronix.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def close(self):
        remove_service(self.service, self.marker, server_was_running=True)


def tune_and_insert(page, url, tuner, band, frequency, description, command):
    """Tunes by hand, checks what the tuner got, and stores the tuning as a preset."""
    page.get(url + "/velvaronix")
    page.find_element(By.CSS_SELECTOR, "input[name=band][value=%s]" % band).click()
    page.find_element(By.NAME, "f").send_keys(frequency)
    start = len(tuner.received)
    page.find_element(By.CSS_SELECTOR, "input[value=Tune]").click()
    assert received_since(tuner, start, command, timeout=20) == command
    page.find_element(By.LINK_TEXT, "Insert into presets").click()
    page.find_element(By.NAME, "desc").send_keys(description)
    page.find_element(By.CSS_SELECTOR, "input[value=Insert]").click()
    wait_until(page, lambda d: d.current_url == url + "/velvaronix")


def click_preset(page, url, tuner, link_text, command):
    page.get(url + "/velvaronix")
    start = len(tuner.received)
    page.find_element(By.LINK_TEXT, link_text).click()
    wait_until(page, lambda d: d.current_url == url + "/velvaronix")
    assert received_since(tuner, start, command, timeout=20) == command


def link_text(page):
    return page.find_element(By.ID, "link").text


def tone_heard(server, tmp_path, seconds=5):
    received = server.listen(seconds)
    assert check_frames(received) > 20 * seconds
    # The first second is left out: a listener joining a mount may start on a frame that
    # refers to audio it never had.
    frequency, level_db = analyse(decode(received, str(tmp_path)), skip_seconds=1.0)
    assert abs(frequency - 440) < 3, "dominant frequency %.1f Hz" % frequency
    assert abs(level_db) < 1.5, "level %.2f dB from the input's" % level_db


def scenario(tmp_path, name, station, home, tuner, server, line_in):
    url = "http://127.0.0.1:%d" % int((home / "settings" / "wwwport").read_text())

    # 1. The service is started and runs; with nothing but a device file the stream has no
    #    server yet.
    station.start()
    assert wait_for(lambda: line_in.source_outputs(), 60), "the station records nothing"

    with browser(DESKTOP) as page:
        # 2. The server, from the panel: the stream appears at icecast2 and plays the tone.
        page.get(url + "/velvaronix")
        page.find_element(By.LINK_TEXT, "Configure SHOUTcast server.").click()
        for field, value in (("address", "127.0.0.1"), ("port", str(server.port)),
                             ("password", server.password)):
            page.find_element(By.NAME, field).clear()
            page.find_element(By.NAME, field).send_keys(value)
        page.find_element(By.CSS_SELECTOR, "input[value=Apply]").click()
        wait_until(page, lambda d: d.current_url == url + "/velvaronix")
        assert wait_for(lambda: (server.source_status() or {}).get("title") == "Unnamed Song", 60), \
            station.log() + server.error_log()
        tone_heard(server, tmp_path)

        # Two FM presets and one AM preset, each tuned on the way; each tuned again from
        # its link; one deleted.
        tune_and_insert(page, url, tuner, "fm", "88.3", "Morning Show", b"8830\rfm\r")
        tune_and_insert(page, url, tuner, "fm", "101.25", "Jazz & Blues", b"10125\rfm\r")
        tune_and_insert(page, url, tuner, "am", "1008", "Talk <AM>", b"1008\ram\r")
        page.get(url + "/velvaronix")
        assert preset_rows(page) == [("1008kHz", "Talk <AM>"), ("88.30MHz", "Morning Show"),
                                     ("101.25MHz", "Jazz & Blues")]
        click_preset(page, url, tuner, "88.30MHz", b"8830\rfm\r")
        click_preset(page, url, tuner, "1008kHz", b"1008\ram\r")
        click_preset(page, url, tuner, "101.25MHz", b"10125\rfm\r")
        # The delete page lists the presets, each with its own Delete, which asks first: the
        # one tuned last goes.
        page.find_element(By.LINK_TEXT, "Delete from presets").click()
        row = page.find_element(By.XPATH, "//tr[td[1][normalize-space()='101.25MHz']]")
        row.find_element(By.CSS_SELECTOR, "input[value=Delete]").click()
        wait_until(page, lambda d: d.find_elements(By.ID, "question"))
        page.find_element(By.CSS_SELECTOR, "input[value=Delete]").click()
        wait_until(page, lambda d: d.current_url == url + "/velvaronix")
        assert preset_rows(page) == [("1008kHz", "Talk <AM>"), ("88.30MHz", "Morning Show")]
        click_preset(page, url, tuner, "88.30MHz", b"8830\rfm\r")
        assert status_box(page) == "88.30MHz FM\nMorning Show"
        screenshot(page, "scenario-%s-panel" % name)

        # The status page: on air, connected, and a live level near the tone's -6 dBFS
        # peak, refreshed without a reload (the connection's age goes up).
        page.get(url + "/velvaronix/status")
        wait_until(page, lambda d: d.find_element(By.ID, "onairstate").get_attribute("class") == "on", timeout=30)
        peak = float(page.find_element(By.ID, "peak").text.split()[0])
        assert -7.5 < peak < -4.5, peak
        first = link_text(page)
        assert first.startswith("Connected for"), first
        wait_until(page, lambda d: link_text(d) != first and link_text(d).startswith("Connected for"),
                   message=link_text(page))
        screenshot(page, "scenario-%s-status" % name)

        # 3. The server goes away: the panel answers, the status page says retrying, the
        #    log says why; the server comes back, and so does the stream, by itself.
        server.stop()
        wait_until(page, lambda d: link_text(d).startswith("No connection, next attempt in"), timeout=30,
                   message=link_text(page))
        assert page.find_element(By.ID, "onairstate").get_attribute("class") == "off"
        with browser(PHONE, phone=True) as phone:
            phone.get(url + "/velvaronix")
            assert status_box(phone) == "88.30MHz FM\nMorning Show"
            phone.get(url + "/velvaronix/status")
            screenshot(phone, "scenario-%s-status-retrying-phone" % name)
        address = "127.0.0.1:%d" % server.port
        assert wait_for(lambda: "connection to %s lost" % address in station.log(), 20), station.log()
        assert "login to %s (source port %d) failed: no connection" % (address, server.port + 1) in station.log()
        server.restart()
        # The new login sends the title again: the tuned preset's description.
        assert wait_for(lambda: (server.source_status() or {}).get("title") == "Morning Show", 60), station.log()
        wait_until(page, lambda d: link_text(d).startswith("Connected for"), timeout=30)
        tone_heard(server, tmp_path)

    # 4. The service is stopped: the tuner hears "mute" while capture is still running, and
    #    the process ends cleanly.
    before = len(tuner.received)
    station.stop()
    assert received_since(tuner, before, b"mute\r", timeout=20) == b"mute\r"
    assert line_in.source_outputs(), "capture had stopped before the radio was muted"
    station.wait_stopped()
    assert not station.running()
    assert wait_for(lambda: not line_in.source_outputs(), 10)
    assert wait_for(lambda: server.source_status() is None, 20)
    settings = {name: (home / "settings" / name).read_bytes() for name in ("device", "scserver", "presets", "tune")}
    assert settings["tune"] == b"FM88.30"

    # 5. Started again: the tuning is sent again, presets, device, port and server come back
    #    from the settings files, and so does the stream.
    before = len(tuner.received)
    station.start()
    assert received_since(tuner, before, b"8830\rfm\r", timeout=30) == b"8830\rfm\r"
    assert wait_for(lambda: (server.source_status() or {}).get("title") == "Morning Show", 60), station.log()
    assert line_in.source_outputs()
    with browser(DESKTOP) as page:
        page.get(url + "/velvaronix")
        assert preset_rows(page) == [("1008kHz", "Talk <AM>"), ("88.30MHz", "Morning Show")]
        assert status_box(page) == "88.30MHz FM\nMorning Show"
        assert page.find_element(By.LINK_TEXT, "http://127.0.0.1:%d/" % server.port)
    tone_heard(server, tmp_path)
    for name_, text in settings.items():
        assert (home / "settings" / name_).read_bytes() == text, name_
    station.stop()
    station.wait_stopped()
    log = station.log()
    assert server.password not in log
    assert "AddressSanitizer" not in log and "runtime error" not in log, log


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
def test_the_whole_station_on_linux(tmp_path):
    tuner = Tuner()
    try:
        with running(Icecast()) as server, running(PulseLineIn()) as line_in:
            home, exe = make_home(tmp_path, os.path.realpath(NATIVE), tuner.path)
            station = LinuxService(home, exe, line_in.env())
            try:
                scenario(tmp_path, "linux", station, home, tuner, server, line_in)
            finally:
                station.close()
    finally:
        tuner.close()


@pytest.mark.skipif(not WINDOWS or not os.environ.get("VELVARONIX_WINE_PULSE_DIR"),
                    reason="the Windows build runs only in the build tree's own wine prefix")
def test_the_whole_station_under_wine(tmp_path):
    prefix = os.environ["WINEPREFIX"]
    pulse_dir = os.environ["VELVARONIX_WINE_PULSE_DIR"]
    server_was_running = boot_prefix(prefix, pulse_dir)
    try:
        with running(Icecast()) as server, running(PulseLineIn(pulse_dir)) as line_in, \
                tuner_behind_com5() as tuner:
            home, exe = make_home(tmp_path, WINDOWS, COM_PORT)
            station = WindowsService(home, exe)
            try:
                scenario(tmp_path, "windows", station, home, tuner, server, line_in)
            finally:
                station.close()
    finally:
        if not server_was_running:
            subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
