"""Whatever stands in the settings directory cannot hold up the station's start, and what the
station keeps there survives its starts. A FIFO (opening it for reading waits for a writer)
or a link to /dev/zero (which never ends) in place of settings files: the start completes as
if the files were missing, and a stop ends the station. A 120-character source password
survives three starts byte for byte (each start writes settings/scserver back) and logs in
to a real icecast2 whose source password it is, every time."""
import contextlib
import os
import shutil
import signal
import stat
import subprocess

import pytest

from audio_peers import (Icecast, PulseLineIn, free_port, make_station_home, running,
                         stop_process, wait_for)
from conftest import NATIVE, WINDOWS, programs
from test_service import NotifySocket, WineService, boot_prefix, station_pids

# Letters and digits only, so that it stands in icecast's configuration as it is; no two
# stretches alike, so that a cut anywhere shows.
PASSWORD = ("Xq7vR2mK9pL4sT8wN3bC6yH1jF5dG0zAeUiOoPaSdFgHjKlZxCvBnMqWeRtYuIoP"
            "1a2s3d4f5g6h7j8k9l0QwErTyUiOpAsDfGhJkLzXcVbNm1234567890a")
assert len(PASSWORD) == 120

# Read early in the start (the server settings first of these; the presets to their end) and
# last of all (the tuning, read while the station's mutex is held).
BLOCKING_NAMES = ("scserver", "presets", "tune")


def icecast_messages(server):
    """icecast's error log without its debugging lines."""
    try:
        with open(os.path.join(server.dir, "error.log"), errors="replace") as f:
            return "".join(line for line in f if " DBUG " not in line)[-3000:]
    except OSError:
        return ""


def home_with_blocking_files(root, program, kind):
    """A station home whose scserver, presets and tune are FIFOs or links to /dev/zero. The
    device settings keep the radio off every serial port, and the web port is a free one."""
    home = root / "home"
    (home / "bin").mkdir(parents=True)
    settings = home / "settings"
    settings.mkdir()
    (settings / "device").write_text("0\t\n")
    (settings / "wwwport").write_text(f"{free_port()}\n")
    for name in BLOCKING_NAMES:
        if kind == "fifo":
            os.mkfifo(settings / name)
        else:
            os.symlink("/dev/zero", settings / name)
    target = home / "bin" / os.path.basename(program)
    shutil.copy2(program, target)
    return home, target


def assert_left_in_place(home, kind):
    for name in BLOCKING_NAMES:
        path = home / "settings" / name
        if kind == "fifo":
            assert stat.S_ISFIFO(os.lstat(path).st_mode), name
        else:
            assert os.readlink(path) == "/dev/zero", name
    assert sorted(os.listdir(home / "settings")) == sorted(BLOCKING_NAMES + ("device", "wwwport"))


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
def test_linux_service_starts_past_fifos_and_devices_in_settings(tmp_path, kind):
    home, program = home_with_blocking_files(tmp_path, os.path.realpath(NATIVE), kind)
    notify = NotifySocket(tmp_path / "notify")
    env = dict(os.environ, NOTIFY_SOCKET=notify.path, INVOCATION_ID="7" * 32)
    process = subprocess.Popen([str(program)], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert notify.next(timeout=15) == "STATUS=start pending"
        # Every settings file was read (the tuning last, after the stream and the radio).
        assert notify.next(timeout=15) == "READY=1\nSTATUS=running", "the start did not complete"
        process.send_signal(signal.SIGTERM)
        assert notify.next(timeout=15) == "STOPPING=1\nSTATUS=stop pending"
        assert notify.next(timeout=15) == "STATUS=stopped"
        assert process.wait(timeout=10) == 0
        assert_left_in_place(home, kind)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        notify.close()
    output = process.stdout.read() + process.stderr.read()
    assert b"AddressSanitizer" not in output and b"runtime error" not in output, output


@contextlib.contextmanager
def wine_session():
    """The run's wine prefix with a wineserver that stays for the whole test: ctest's wine
    fixture keeps one running; without it, one is started here and ended afterwards."""
    prefix = os.environ["WINEPREFIX"]
    server_was_running = boot_prefix(prefix)
    try:
        yield
    finally:
        if not server_was_running:
            subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.mark.skipif(not WINDOWS, reason="the Windows build was not built")
@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
def test_windows_service_starts_past_fifos_and_devices_in_settings(tmp_path, kind):
    if not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    # Under wine the settings directory is a Linux directory, so a FIFO or a device can stand
    # in it. The service reports running only after its whole run sequence.
    home, exe = home_with_blocking_files(tmp_path, WINDOWS, kind)
    service = WineService(exe)
    marker = ("Z:" + str(exe).replace("/", "\\")).encode()
    with wine_session():
        try:
            service("stop")
            service("uninstall")
            assert service("install") == (0, "", "")
            assert service("start") == (0, "", "")
            assert service.wait_for_state("running", timeout=30) == \
                "velvaronix service: running\n", "the start did not complete"
            assert service("stop") == (0, "", "")
            assert service.wait_for_state("stopped", timeout=10) == "velvaronix service: stopped\n"
            assert wait_for(lambda: not station_pids(marker), 10), "the service process did not end"
            assert service("uninstall") == (0, "", "")
            assert_left_in_place(home, kind)
        finally:
            for words in (["stop"], ["uninstall"]):
                with contextlib.suppress(subprocess.TimeoutExpired):
                    service(*words)
            for pid in station_pids(marker):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("program", programs())
def test_a_long_password_survives_three_starts_and_logs_in(program, tmp_path):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    session = wine_session() if program[0] == "wine" else contextlib.nullcontext()
    with session, running(Icecast(password=PASSWORD)) as server, \
            running(PulseLineIn()) as line_in:
        home, executable = make_station_home(str(tmp_path), program[-1], server.port, PASSWORD)
        scserver = os.path.join(home, "settings", "scserver")
        with open(scserver, "rb") as f:
            stored = f.read()
        assert stored == b"127.0.0.1\t%d\t%s" % (server.port, PASSWORD.encode())
        env = dict(os.environ, **line_in.env())
        for start in range(1, 4):
            log_path = tmp_path / f"station-{start}.log"
            with open(log_path, "wb") as log:
                station = subprocess.Popen(list(program[:-1]) + [executable, "run"], env=env,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            try:
                # The server took the login: its source password is the 120 characters.
                source = wait_for(server.source_status, 40)
                with open(scserver, "rb") as f:
                    now = f.read()
                assert source, "start %d: no source on /stream; settings/scserver holds %r; " \
                    "icecast says:\n%s" % (start, now, icecast_messages(server))
                assert now == stored, "start %d rewrote settings/scserver" % start
            finally:
                stop_process(station)
            output = log_path.read_bytes().decode(errors="replace")
            assert "AddressSanitizer" not in output and "runtime error" not in output, output
            # The source connection ended with the station; the next start logs in afresh.
            assert wait_for(lambda: server.source_status() is None, 15), server.source_status()
