"""The command line of the built program: banner, argument count, exact command words."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import NATIVE, programs, run_program


def normalise(output):
    # Console output under wine comes with CR LF line ends.
    return output.replace(b"\r\n", b"\n")


@pytest.mark.parametrize("program", programs())
@pytest.mark.parametrize("args, stdout_check, stderr, code", [
    (["version"], "banner", b"", 0),
    (["Version"], "empty", b"", 0),
    (["RUN"], "empty", b"", 0),
    (["versionx"], "empty", b"", 0),
    (["vers"], "empty", b"", 0),
    ([""], "empty", b"", 0),
    (["run", "extra"], "empty", b"argument count incorrect\n", 1),
    (["version", "run", "x"], "empty", b"argument count incorrect\n", 1),
])
def test_command_words(program, args, stdout_check, stderr, code):
    result = run_program(program, *args)
    out = normalise(result.stdout)
    assert result.returncode == code
    assert normalise(result.stderr) == stderr
    if stdout_check == "empty":
        assert out == b""
    else:
        lines = out.decode().splitlines()
        assert len(lines) == 2, lines
        assert lines[0].startswith("velvaRoNix ")
        assert any(ch.isdigit() for ch in lines[0])
        assert lines[1]


def test_run_keeps_going_until_ended_from_outside(tmp_path):
    # A station home of its own, so the real settings of the build tree are not touched.
    home = tmp_path / "home"
    (home / "bin").mkdir(parents=True)
    exe = home / "bin" / "velvaronix"
    # A copy, not a link: the home is found from the resolved path of the executable.
    shutil.copy2(NATIVE, exe)
    process = subprocess.Popen([str(exe), "run"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
    try:
        time.sleep(2.5)
        assert process.poll() is None, "the station ended by itself"
        process.send_signal(signal.SIGINT)
        process.wait(timeout=5)
        # No interrupt handler: the default action ends the process at once.
        assert process.returncode == -signal.SIGINT
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
