"""Peers for the control panel's end-to-end tests: a station started from a temporary home
with its www directory, the tuner on a pseudo-terminal and its log in a file; and a headless
Chromium driven through chromium-driver with selenium, at desktop or phone size, with
full-page screenshots into the build tree."""
import base64
import contextlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path

from audio_peers import free_port, stop_process, wait_for

WWW = Path(os.environ.get("VELVARONIX_WWW", Path(__file__).parents[2] / "www"))
SCREENSHOTS = Path(os.environ.get("VELVARONIX_SCREENSHOTS",
                                  Path(tempfile.gettempdir()) / "velvaronix-screenshots"))
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# The panel's forms that go by POST (the others are links and GET forms).
POSTED_MODES = ("configserver", "addoutput", "removeoutput", "setgain", "resetloudness")

DESKTOP = (1280, 900)
# A phone held upright, as Chrome on Android shows a page: 412 CSS pixels wide, touch.
PHONE = (412, 915)


class PanelStation:
    """The station of one test: bin/ with the program, www/ with the style sheet, settings
    with the given files and a free web port. start and stop may be called more than once,
    so that a test can see what is still there after a restart."""

    def __init__(self, root, program, settings, env=None):
        self.program = list(program)
        self.home = Path(root) / "home"
        (self.home / "bin").mkdir(parents=True)
        exe = self.home / "bin" / os.path.basename(self.program[-1])
        shutil.copy2(self.program[-1], exe)
        self.command = self.program[:-1] + [str(exe), "run"]
        shutil.copytree(WWW, self.home / "www")
        (self.home / "settings").mkdir()
        self.port = free_port()
        files = dict(settings, wwwport="%d\n" % self.port)
        for name, text in files.items():
            path = self.home / "settings" / name
            path.write_bytes(text.encode())
            if name == "scserver":
                path.chmod(0o600)
        self.env = dict(os.environ, **(env or {}))
        self.log_path = Path(root) / "station.log"
        self.process = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self, timeout=90):
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(self.command, env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)
        if not wait_for(lambda: self.process.poll() is not None or self._answers(), timeout):
            raise AssertionError("the panel never answered:\n" + self.log())
        assert self.process.poll() is None, self.log()
        return self

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self):
        stop_process(self.process)
        self.process = None

    def get(self, target):
        """The content type and body of a GET."""
        with urllib.request.urlopen(self.url + target, timeout=20) as answer:
            return answer.headers.get("Content-Type"), answer.read()

    def submit(self, **fields):
        """A panel form's request as a script sends it (panel_change, with the control header):
        the server and destination forms by POST, the others by GET. The status and the body
        of the answer itself (a redirect is not followed)."""
        return panel_change(self.port, fields, post=fields.get("mode") in POSTED_MODES)

    def status(self):
        content_type, body = self.get("/velvaronix/status.json")
        assert content_type == "application/json", content_type
        return json.loads(body.decode("utf-8"))

    def settings(self, name):
        """A settings file's text, its lines ending in LF (the Windows build writes CR LF)."""
        return (self.home / "settings" / name).read_bytes().replace(b"\r\n", b"\n")

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")[-5000:]
        except OSError:
            return ""


# The header by which a script asks the station for a change itself (docs/operator.md).
CONTROL = {"X-Velvaronix-Control": "1"}


def panel_change(port, fields, post=False, headers=CONTROL):
    """A change asked for as a script asks for it: a GET of the panel with the fields as its
    query, or with post the form POST of them, with the control header unless headers says
    otherwise. The status and body of the answer itself (a redirect is not followed)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        body = urllib.parse.urlencode(fields)
        if post:
            connection.request("POST", "/velvaronix", body=body,
                               headers=dict(headers, **{"Content-Type": "application/x-www-form-urlencoded"}))
        else:
            connection.request("GET", "/velvaronix?" + body, headers=dict(headers))
        answer = connection.getresponse()
        return answer.status, answer.read().decode("utf-8", errors="replace")
    finally:
        connection.close()


def chromium(size=DESKTOP, phone=False, arguments=()):
    """A headless Chromium of its own (a fresh profile each time), driven by selenium. At
    phone size it emulates a touch phone, which lays a page without a viewport declaration
    out 980 pixels wide, as a real one does. arguments go on its command line as well."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="velvaronix-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + profile,
                     "--window-size=%d,%d" % size) + tuple(arguments):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if phone:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": size[0], "height": size[1], "pixelRatio": 2.0,
                              "mobile": True, "touch": True},
            "userAgent": "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 "
                         "(KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36"})
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))
    driver.set_page_load_timeout(30)
    driver.profile_dir = profile
    return driver


@contextlib.contextmanager
def browser(size=DESKTOP, phone=False, arguments=()):
    driver = chromium(size, phone, arguments)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(driver.profile_dir, ignore_errors=True)


def screenshot(driver, name):
    """The whole page, beyond the window too, as SCREENSHOTS/name.png."""
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    shot = driver.execute_cdp_cmd("Page.captureScreenshot",
                                  {"format": "png", "captureBeyondViewport": True})
    path = SCREENSHOTS / (name + ".png")
    path.write_bytes(base64.b64decode(shot["data"]))
    return path


def wait_until(driver, condition, timeout=20, message=""):
    """Waits until condition(driver) is true, for at most timeout seconds."""
    from selenium.webdriver.support.ui import WebDriverWait
    return WebDriverWait(driver, timeout, poll_frequency=0.1).until(condition, message)


def body_text(driver):
    return driver.find_element("tag name", "body").text


def received_since(tuner, start, expected, timeout=30):
    """Waits until the tuner has received expected after its first start bytes."""
    deadline = time.monotonic() + timeout
    while expected not in tuner.received[start:] and time.monotonic() < deadline:
        tuner._read_some(deadline - time.monotonic())
    return tuner.received[start:]


def status_box(driver):
    return driver.find_element("css selector", "#status + div").text


def preset_rows(driver):
    """The preset table's rows as (frequency, description) pairs, band headings and the rows'
    Delete buttons left out."""
    rows = []
    for row in driver.find_elements("css selector", "#presets + table tr"):
        cells = row.find_elements("tag name", "td")
        if len(cells) >= 2:
            rows.append((cells[0].text, cells[1].text))
    return rows
