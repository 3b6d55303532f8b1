"""The Linux service's account: the station run as the system account velvaronix with only
the supplementary groups audio and dialout and no capability, as the unit that install writes
runs it (setpriv drops to the account; systemd itself is not needed), still logs in to a real
server, captures the line input, tunes a tuner on a serial-port-like pty and saves a panel
change in the settings that install hands to the account."""
import contextlib
import grp
import os
import pwd
import shutil
import subprocess
import tempfile
import urllib.request

import pytest

from audio_peers import (Icecast, PulseLineIn, check_frames, free_port, running, stop_process,
                         wait_for)
from conftest import NATIVE
from panel_peers import CONTROL
from test_radio_control import Tuner

ACCOUNT = "velvaronix"

pytestmark = pytest.mark.skipif(not NATIVE or os.geteuid() != 0,
                                reason="needs the Linux build and root to use the account")


@pytest.fixture
def account():
    """The service account, made as install makes it when it is missing (and removed again
    only then)."""
    created = False
    try:
        entry = pwd.getpwnam(ACCOUNT)
    except KeyError:
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                        "--groups", "audio,dialout", ACCOUNT], check=True, timeout=30)
        created = True
        entry = pwd.getpwnam(ACCOUNT)
    try:
        yield entry
    finally:
        if created:
            subprocess.run(["userdel", ACCOUNT], timeout=30)


@contextlib.contextmanager
def serial_tuner():
    """A pty tuner whose slave is owned like a real serial port: group dialout, read and
    write for owner and group only."""
    tuner = Tuner()
    try:
        os.chown(tuner.path, 0, grp.getgrnam("dialout").gr_gid)
        os.chmod(tuner.path, 0o660)
        yield tuner
    finally:
        tuner.close()


def station_home(tuner, server_port, account):
    """A home under /tmp that any account can traverse (bin/, www/), with settings/ and log/
    handed to the account as install hands them."""
    home = tempfile.mkdtemp(prefix="velvaronix-account-")
    os.chmod(home, 0o755)
    os.makedirs(os.path.join(home, "bin"))
    os.makedirs(os.path.join(home, "www"))
    exe = os.path.join(home, "bin", "velvaronix")
    shutil.copy2(NATIVE, exe)
    settings = os.path.join(home, "settings")
    os.makedirs(settings)
    files = {
        "scserver": "127.0.0.1\t%d\thackme" % server_port,
        "device": "0\t%s\n" % tuner.path,
        "tune": "FM80.10",
        "wwwport": "%d\n" % free_port(),
    }
    for name, text in files.items():
        path = os.path.join(settings, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600 if name == "scserver" else 0o644)
    os.makedirs(os.path.join(home, "log"), mode=0o750)
    for path in [settings, os.path.join(home, "log")] + [os.path.join(settings, n) for n in files]:
        os.chown(path, account.pw_uid, account.pw_gid)
    return home, exe, int(files["wwwport"])


def credentials(pid):
    """The Uid, Groups, CapEff and NoNewPrivs lines of the process's status."""
    found = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("Uid", "Groups", "CapEff", "CapBnd", "NoNewPrivs"):
                found[name] = value.split()
    return found


def test_station_runs_as_the_service_account(account, tmp_path):
    audio, dialout = grp.getgrnam("audio").gr_gid, grp.getgrnam("dialout").gr_gid
    with serial_tuner() as tuner, running(Icecast()) as server, running(PulseLineIn()) as line_in:
        # The line input's socket must be reachable by the account, as the test's own
        # directories are otherwise private to root.
        os.chmod(line_in.dir, 0o755)
        home, exe, web_port = station_home(tuner, server.port, account)
        log_path = tmp_path / "station.log"
        command = ["setpriv", "--reuid", ACCOUNT, "--regid", ACCOUNT, "--groups", "audio,dialout",
                   "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--", exe, "run"]
        env = dict(os.environ, HOME=home, **line_in.env())
        station = None
        try:
            with open(log_path, "wb") as log:
                station = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                           stdout=log, stderr=log)
            # The tuning is restored through the dialout port.
            assert tuner.read_until(b"8010\rfm\r", timeout=30) == b"8010\rfm\r", \
                log_path.read_text(errors="replace")

            # The account, its two groups and nothing more.
            seen = credentials(station.pid)
            assert seen["Uid"] == [str(account.pw_uid)] * 4
            assert sorted(map(int, seen["Groups"])) == sorted([audio, dialout])
            assert int(seen["CapEff"][0], 16) == 0 and int(seen["CapBnd"][0], 16) == 0
            assert seen["NoNewPrivs"] == ["1"]

            # It read the owner-only scserver, logged in and streams the captured input.
            assert wait_for(server.source_status, 40), \
                "no source on /stream:\n" + log_path.read_text(errors="replace")
            assert line_in.source_outputs(), "the station records nothing"
            assert check_frames(server.listen(3)) >= 60

            # A panel change reaches the tuner and is saved in the account's settings/.
            url = "http://127.0.0.1:%d/velvaronix?mode=tune&band=fm&f=90.00" % web_port
            with urllib.request.urlopen(urllib.request.Request(url, headers=CONTROL), timeout=20) as answer:
                answer.read()
            tune = os.path.join(home, "settings", "tune")
            assert wait_for(lambda: open(tune).read() == "FM90.00", 10), open(tune).read()
            assert os.stat(tune).st_uid == account.pw_uid
            assert tuner.read_until(b"9000\rfm\r", timeout=10).endswith(b"9000\rfm\r")
        finally:
            stop_process(station)
            shutil.rmtree(home, ignore_errors=True)
        output = log_path.read_text(errors="replace")
        assert "AddressSanitizer" not in output and "runtime error" not in output, output
        assert "not written" not in output, output
