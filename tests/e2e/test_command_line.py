"""The command line of the built program: banner, help, argument count, exact command words,
and the foreground run that an interrupt shuts down."""
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from audio_peers import free_port

from conftest import NATIVE, WINDOWS, programs, run_program
from test_radio_control import Tuner


def normalise(output):
    # Console output under wine comes with CR LF line ends.
    return output.replace(b"\r\n", b"\n")


WORDS = [b"run", b"install", b"uninstall", b"start", b"stop", b"password", b"version", b"help"]


@pytest.mark.parametrize("program", programs())
@pytest.mark.parametrize("args, stdout_check, stderr, code", [
    (["version"], "banner", b"", 0),
    (["help"], "usage", b"", 0),
    (["--help"], "usage", b"", 0),
    (["-h"], "usage", b"", 0),
    # Words that are none of the commands, other letter case included: the list on standard
    # error and the usage error's exit code.
    (["Version"], "empty", "usage", 2),
    (["RUN"], "empty", "usage", 2),
    (["versionx"], "empty", "usage", 2),
    (["vers"], "empty", "usage", 2),
    ([""], "empty", "usage", 2),
    (["run", "extra"], "empty", b"argument count incorrect\n", 1),
    (["version", "run", "x"], "empty", b"argument count incorrect\n", 1),
])
def test_command_words(program, args, stdout_check, stderr, code):
    result = run_program(program, *args)
    out = normalise(result.stdout)
    err = normalise(result.stderr)
    assert result.returncode == code
    if stderr == "usage":
        assert err.startswith(b'unknown command word "%s"\n' % args[0].encode()), err
        assert_usage(err.split(b"\n", 1)[1])
    else:
        assert err == stderr
    if stdout_check == "empty":
        assert out == b""
    elif stdout_check == "usage":
        assert_usage(out)
    else:
        lines = out.decode().splitlines()
        assert len(lines) == 2, lines
        assert lines[0].startswith("velvaRoNix ")
        assert any(ch.isdigit() for ch in lines[0])
        assert lines[1]


def assert_usage(text):
    """The list of command words, each at the start of a line with what it does."""
    lines = text.splitlines()
    assert lines[0].startswith(b"usage: velvaronix")
    described = {line.split()[0] for line in lines[1:] if line.strip()}
    assert set(WORDS) <= described, lines
    assert all(len(line.split()) >= 3 for line in lines[1:]), lines


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def foreground_cases():
    """Each build with the interrupts it is stopped by: wine hands a SIGINT to the console's
    handler as Ctrl-C."""
    cases = []
    if NATIVE:
        cases += [pytest.param([NATIVE], signal.SIGINT, id="linux-SIGINT"),
                  pytest.param([NATIVE], signal.SIGTERM, id="linux-SIGTERM")]
    if WINDOWS:
        cases.append(pytest.param(["wine", WINDOWS], signal.SIGINT, id="windows-ctrl-c"))
    return cases


@pytest.mark.parametrize("program, stop_signal", foreground_cases())
def test_an_interrupt_shuts_the_foreground_run_down_in_order(tmp_path, program, stop_signal):
    # A station home of its own, so the real settings of the build tree are not touched; on
    # Linux with a tuner on a pty, which the shut-down mutes.
    tuner = Tuner() if program[0] != "wine" else None
    home = tmp_path / "home"
    (home / "bin").mkdir(parents=True)
    (home / "settings").mkdir()
    port = free_port()
    (home / "settings" / "wwwport").write_text(f"{port}\n")
    (home / "settings" / "device").write_text(f"-1\t{tuner.path if tuner else ''}\n")
    exe = home / "bin" / os.path.basename(program[-1])
    # A copy, not a link: the home is found from the resolved path of the executable.
    shutil.copy2(program[-1], exe)
    process = subprocess.Popen(program[:-1] + [str(exe), "run"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while not listening(port) and time.monotonic() < deadline:
            assert process.poll() is None, "the station ended by itself"
            time.sleep(0.1)
        assert listening(port)
        time.sleep(0.5)
        process.send_signal(stop_signal)
        out, err = process.communicate(timeout=15)
        assert process.returncode == 0, err
        lines = [line.split(" ", 1)[1] for line in err.decode().splitlines()
                 if line[:4].isdigit()]
        stop_lines = lines[lines.index("stopping"):]
        muted = [f"tuner port {tuner.path} muted and closed"] if tuner else []
        assert stop_lines == ["stopping"] + muted + ["capture and stream stopped",
                                                     "web server stopped", "stopped"], lines
        if tuner:
            assert tuner.read_all_after_close().endswith(b"mute\r")
        # The panel's port is free again.
        assert not listening(port)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("0.0.0.0", port))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if tuner:
            tuner.close()


@pytest.mark.skipif(not NATIVE, reason="the Linux build was not built")
def test_a_second_interrupt_cuts_a_slow_shut_down_short(tmp_path):
    home = tmp_path / "home"
    (home / "bin").mkdir(parents=True)
    (home / "settings").mkdir()
    port = free_port()
    (home / "settings" / "wwwport").write_text(f"{port}\n")
    (home / "settings" / "device").write_text("-1\t\n")
    # A file far larger than what the system buffers for one connection.
    (home / "www").mkdir()
    (home / "www" / "large.txt").write_bytes(b"x" * (16 << 20))
    exe = home / "bin" / "velvaronix"
    shutil.copy2(NATIVE, exe)
    log_path = tmp_path / "station.log"
    with open(log_path, "wb") as log:
        process = subprocess.Popen([str(exe), "run"], stdout=log, stderr=log,
                                   stdin=subprocess.DEVNULL)
    silent = None
    try:
        deadline = time.monotonic() + 20
        while not listening(port) and time.monotonic() < deadline:
            time.sleep(0.1)
        # A client that asks for a large file and reads none of it holds its connection
        # thread in the send until the send time-out, so the server's stop, the last step of
        # the shut-down, takes seconds.
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        silent.connect(("127.0.0.1", port))
        silent.sendall(b"GET /large.txt HTTP/1.0\r\n\r\n")
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        deadline = time.monotonic() + 10
        while b"capture and stream stopped" not in log_path.read_bytes():
            assert time.monotonic() < deadline, log_path.read_text()
            time.sleep(0.05)
        assert process.poll() is None, "the shut-down did not wait for the connection"
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=2) == -signal.SIGINT
        assert b"web server stopped" not in log_path.read_bytes()
    finally:
        if silent:
            silent.close()
        if process.poll() is None:
            process.kill()
            process.wait()
