"""The Windows packages: the portable zip and the setup program, built from the Windows build
with tools/package-windows, reproducible and carrying the program's version; and the setup
program under wine: a silent install into Program Files with the service running and the
panel answering from there, an upgrade that keeps the settings, and a silent uninstall that
removes the service and the program and keeps settings\\ (or removes them when asked),
leaving no copy of itself behind; each run's steps, and the reason of a failure, in
%TEMP%\\velvaronix-setup.log (and an install's in the home's log\\)."""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
import zipfile

import pytest

from conftest import WINDOWS, run_program
from test_service import WineService, boot_prefix, free_port, normalise, station_pids

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tools"))
import pe_version  # noqa: E402

pytestmark = pytest.mark.skipif(not WINDOWS or not shutil.which("makensis"),
                                reason="needs the Windows build and makensis")

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\velvaRoNix"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\velvaRoNix"
INSTALLED_EXE = r"C:\Program Files\velvaRoNix\bin\velvaronix.exe"
# A date of its own, so that the packages' times are visibly this one and not the build's.
EPOCH = 1700000000


def program_version():
    """The version the Windows program prints: "velvaRoNix 0.1.0, ..."."""
    out = normalise(run_program(["wine", WINDOWS], "version").stdout).decode()
    return re.match(r"velvaRoNix (\S+),", out).group(1)


def package(out_dir):
    build_tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(WINDOWS))))
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH))
    result = subprocess.run([os.path.join(TOP, "tools", "package-windows"), build_tree, str(out_dir)],
                            env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    found = {name: os.path.join(out_dir, name) for name in os.listdir(out_dir)}
    # The paths it wrote, once each; tools/package prints the sums.
    assert sorted(result.stdout.splitlines()) == sorted(found.values())
    return found


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    return package(tmp_path_factory.mktemp("packages"))


@pytest.fixture(scope="module")
def version():
    return program_version()


def test_packages_are_reproducible_and_carry_the_version(packages, version, tmp_path):
    assert sorted(packages) == ["velvaronix-%s-setup.exe" % version, "velvaronix-%s-windows.zip" % version]
    again = package(tmp_path)
    for name, path in packages.items():
        with open(path, "rb") as first, open(again[name], "rb") as second:
            assert first.read() == second.read(), name + " differs between two builds"

    # The program's file properties say the version it prints, in the build and in the zip.
    with zipfile.ZipFile(packages["velvaronix-%s-windows.zip" % version]) as archive:
        archive.extractall(tmp_path / "unpacked")
        entries = archive.infolist()
    numbers = tuple(int(n) for n in version.split(".")) + (0,)
    for exe in (WINDOWS, tmp_path / "unpacked" / "velvaronix" / "bin" / "velvaronix.exe"):
        info = pe_version.version_info(exe)
        assert (info["FileVersion"], info["ProductVersion"], info["ProductName"]) == (version, version, "velvaRoNix")
        assert info["fixed"] == {"file": numbers, "product": numbers}
    setup = pe_version.version_info(packages["velvaronix-%s-setup.exe" % version])
    assert (setup["ProductName"], setup["ProductVersion"]) == ("velvaRoNix", version)

    # The portable home: sorted entries, the source date, fixed modes, an empty settings\.
    names = [e.filename for e in entries]
    assert names == sorted(names)
    assert set(names) >= {"velvaronix/bin/velvaronix.exe", "velvaronix/settings/", "velvaronix/README.txt",
                          "velvaronix/www/velvaronix.css"}
    assert not [n for n in names if n.startswith("velvaronix/settings/") and n != "velvaronix/settings/"]
    assert {e.date_time for e in entries} == {time.gmtime(EPOCH)[:6]}
    modes = {e.filename: e.external_attr >> 16 for e in entries}
    assert modes["velvaronix/bin/velvaronix.exe"] == 0o100755
    assert modes["velvaronix/www/velvaronix.css"] == 0o100644
    assert modes["velvaronix/settings/"] == 0o40755
    assert set(os.listdir(tmp_path / "unpacked" / "velvaronix" / "www")) == set(os.listdir(os.path.join(TOP, "www")))


# --- the setup program under wine ----------------------------------------------------------

def wine(*args, timeout=120):
    return subprocess.run(["wine"] + list(args), capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def registry(key):
    """The values of a registry key as {name: text}, or None when there is no such key."""
    result = wine("reg", "query", key)
    if result.returncode != 0:
        return None
    values = {}
    for line in normalise(result.stdout).decode().splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
    return values


def service_manager_state():
    """The state that wine's service manager gives for the service: "RUNNING", "STOPPED",
    or None when it has no such service."""
    result = wine("sc", "query", "velvaRoNix")
    if result.returncode != 0:
        return None
    found = re.search(r"STATE\s*:\s*\d+\s+(\w+)", result.stdout.decode())
    return found.group(1) if found else ""


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.3)
    return condition()


def temp_dir():
    """The prefix's %TEMP%, where the setup program and the uninstaller write their log."""
    windows = normalise(wine("cmd", "/c", "echo %TEMP%").stdout).decode().strip()
    return subprocess.run(["winepath", "-u", windows], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60).stdout.strip()


def setup_runs(path):
    """The runs in a setup log, each a list of its lines without their times, from the line
    that starts it ("velvaRoNix ... setup started: ..." or "... uninstaller started: ...")."""
    runs = []
    with open(path, newline="") as f:
        text = f.read()
    assert text.endswith("\r\n"), text
    for line in text.split("\r\n")[:-1]:
        # 2026-12-29T23:18:50Z text: each line after its UTC time.
        assert re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ", line), line
        line = line.split(" ", 1)[1]
        if " setup started: " in line or " uninstaller started: " in line:
            runs.append([])
        runs[-1].append(line)
    return runs


def panel(port, path="/velvaronix"):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as answer:
        return answer.status, answer.read()


class Prefix:
    """Where the setup program installs in the test's wine prefix, and the clean-up that
    leaves no service, process, file or registry key of it behind."""

    def __init__(self, prefix):
        self.home = os.path.join(prefix, "drive_c", "Program Files", "velvaRoNix")
        self.shortcut = os.path.join(prefix, "drive_c", "ProgramData", "Microsoft", "Windows",
                                     "Start Menu", "Programs", "velvaRoNix", "velvaRoNix panel.url")
        self.exe = os.path.join(self.home, "bin", "velvaronix.exe")
        # Any copy of the program asks the service manager about the one service.
        self.service = WineService(WINDOWS)

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def uninstaller_pids(self):
        # The uninstaller runs from a copy in the temporary directory, pointed at the home.
        return station_pids(rb"_?=C:\Program Files\velvaRoNix")

    def uninstall(self, *switches):
        assert wine(self.path("uninstall.exe"), "/S", *switches).returncode == 0
        # The copy ends when it is done: the key and the uninstaller are gone by then.
        assert wait_until(lambda: not self.uninstaller_pids() and not os.path.exists(self.path("uninstall.exe")), 60)

    def clean(self):
        for word in ("stop", "uninstall"):
            try:
                self.service(word)
            except subprocess.TimeoutExpired:
                pass
        for pid in station_pids(INSTALLED_EXE.encode()) + self.uninstaller_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wine("reg", "delete", UNINSTALL_KEY, "/f")
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.shortcut), ignore_errors=True)


def test_silent_install_upgrade_and_uninstall(packages, version, tmp_path):
    setup = packages["velvaronix-%s-setup.exe" % version]
    server_was_running = boot_prefix(os.environ["WINEPREFIX"])
    target = Prefix(os.environ["WINEPREFIX"])
    temp = temp_dir()
    log = os.path.join(temp, "velvaronix-setup.log")
    try:
        target.clean()  # anything an earlier run left behind
        if os.path.exists(log):
            os.remove(log)
        # Settings put in place before the install, which it keeps: a free web port of the
        # test's own and no tuner port (the prefix's COM1 leads to the machine's /dev/ttyS0).
        port = free_port()
        settings = {"wwwport": b"%d\n" % port, "device": b"0\t\n",
                    "presets": b"FM\t88.30\tKept \xe9 byte for byte\r\n"}
        os.makedirs(target.path("settings"))
        for name, content in settings.items():
            with open(target.path("settings", name), "wb") as f:
                f.write(content)

        def settings_now():
            found = {}
            for name in os.listdir(target.path("settings")):
                with open(target.path("settings", name), "rb") as f:
                    found[name] = f.read()
            return found

        def assert_running(starts):
            assert WineService(target.exe).wait_for_state("running") == "velvaronix service: running\n"
            assert service_manager_state() == "RUNNING"
            assert station_pids(INSTALLED_EXE.encode()), "no service process runs the installed program"
            # The panel answers, and its style sheet comes from the installed www\.
            assert panel(port)[0] == 200
            with open(os.path.join(TOP, "www", "velvaronix.css"), "rb") as f:
                assert panel(port, "/velvaronix.css") == (200, f.read())
            with open(target.path("log", "velvaronix.log")) as f:
                log = f.read()
            assert log.count("velvaRoNix %s started: home C:\\Program Files\\velvaRoNix" % version) == starts, log

        # A velvaRoNix service of another home is in the way: the program's install fails,
        # and so does the setup, with its exit code for a failure and the reason in its log.
        assert target.service("install") == (0, "", "")
        assert wine(setup, "/S").returncode == 2
        assert target.service("uninstall") == (0, "", "")
        failed = setup_runs(log)[-1]
        assert failed[-4:-2] == ["velvaronix install: exit code 1", "  error 0x00000431 in install_service()"], failed
        assert failed[-2].startswith("  velvaRoNix could not be installed: "), failed
        assert failed[-1] == "failed: The velvaRoNix service could not be installed (exit code 1)", failed

        # Run again, it installs and starts the service, and logs each step after the failed
        # run's lines, and in the home's log\ this run's alone.
        assert wine(setup, "/S").returncode == 0
        assert_running(starts=1)
        runs = setup_runs(log)
        assert len(runs) == 2 and runs[0] == failed
        assert runs[1] == [
            runs[1][0],
            r"installing into C:\Program Files\velvaRoNix",
            "velvaRoNix service: unknown",  # no program there yet: nothing to stop
            r"copying the program, www\ and README.txt",
            "writing the uninstaller and its Apps & Features entry",
            "adding the Start-menu shortcut to http://localhost:%d/velvaronix" % port,
            "installing the service",
            "velvaronix install: exit code 0",
            "starting the service",
            "velvaronix start: exit code 0",
            r"done: velvaRoNix %s is installed in C:\Program Files\velvaRoNix and its service runs" % version,
        ], runs[1]
        assert runs[1][0].startswith("velvaRoNix %s setup started: " % version) and "/S" in runs[1][0]
        assert setup_runs(target.path("log", "velvaronix-setup.log")) == [runs[1]]
        for part in (("bin", "velvaronix.exe"), ("www", "velvaronix.css"), ("README.txt",), ("uninstall.exe",)):
            assert os.path.isfile(target.path(*part)), part
        assert settings_now() == settings
        with open(target.shortcut) as f:
            assert "URL=http://localhost:%d/velvaronix" % port in f.read().splitlines()
        key = registry(UNINSTALL_KEY)
        assert key is not None
        assert {name: key.get(name) for name in ("DisplayName", "DisplayVersion", "Publisher", "InstallLocation",
                                                 "UninstallString", "QuietUninstallString", "NoModify", "NoRepair")} == {
            "DisplayName": "velvaRoNix", "DisplayVersion": version, "Publisher": "velvaRoNix",
            "InstallLocation": r"C:\Program Files\velvaRoNix",
            "UninstallString": r'"C:\Program Files\velvaRoNix\uninstall.exe"',
            "QuietUninstallString": r'"C:\Program Files\velvaRoNix\uninstall.exe" /S',
            "NoModify": "0x1", "NoRepair": "0x1"}
        assert int(key["EstimatedSize"], 16) > 0

        # The same setup again, as an upgrade runs: the service stopped, the program
        # replaced, the settings kept, the service started again.
        assert wine(setup, "/S").returncode == 0
        assert_running(starts=2)
        with open(target.path("log", "velvaronix.log")) as f:
            assert f.read().count("Z stopped\n") == 1  # the first run shut down in order
        assert settings_now() == settings

        target.uninstall()
        code, out, err = target.service()
        assert (code, out) == (0, "velvaronix service: unknown\n")
        assert err.startswith("unknown: no velvaRoNix service is installed."), err
        assert service_manager_state() is None
        assert registry(SERVICE_KEY) is None
        assert registry(UNINSTALL_KEY) is None
        assert not station_pids(INSTALLED_EXE.encode())
        assert sorted(os.listdir(target.home)) == ["settings"]
        assert settings_now() == settings
        assert not os.path.exists(target.shortcut)
        # The uninstaller's copy of itself in %TEMP% is gone too, and its steps are logged.
        assert wait_until(lambda: not glob.glob(os.path.join(temp, "~nsu*")), 20), os.listdir(temp)
        uninstall = setup_runs(log)[-1]
        assert uninstall[-3:] == [
            r"removing the program, www\, log\, README.txt and the shortcut",
            "done: velvaRoNix is uninstalled",
            uninstall[-1]] and uninstall[-1].startswith("removing this uninstaller's copy "), uninstall

        # Asked to, the uninstaller takes the settings too, and the home goes with them.
        assert wine(setup, "/S").returncode == 0
        assert_running(starts=1)  # the log went with the first uninstall
        target.uninstall("/REMOVESETTINGS")
        assert not os.path.exists(target.home)
        assert service_manager_state() is None
        assert wait_until(lambda: not glob.glob(os.path.join(temp, "~nsu*")), 20), os.listdir(temp)
    finally:
        target.clean()
        if not server_was_running:
            subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_a_silent_install_that_fails_leaves_the_reason_in_its_log(packages, version):
    # A folder that cannot be made (Z: is the machine's root; nothing can be made in /proc):
    # exit code 2, nothing installed, and the log in %TEMP% says why.
    setup = packages["velvaronix-%s-setup.exe" % version]
    server_was_running = boot_prefix(os.environ["WINEPREFIX"])
    target = Prefix(os.environ["WINEPREFIX"])
    log = os.path.join(temp_dir(), "velvaronix-setup.log")
    try:
        target.clean()
        assert wine(setup, "/S", r"/D=Z:\proc\velvaRoNix").returncode == 2
        run = setup_runs(log)[-1]
        assert run[0].startswith("velvaRoNix %s setup started: " % version)
        assert run[1:-1] == [r"installing into Z:\proc\velvaRoNix"]
        assert re.fullmatch(r"failed: The folder Z:\\proc\\velvaRoNix could not be created: \S.*", run[-1]), run
        assert not os.path.exists("/proc/velvaRoNix")
        assert registry(UNINSTALL_KEY) is None and service_manager_state() is None
    finally:
        target.clean()
        if not server_was_running:
            subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
