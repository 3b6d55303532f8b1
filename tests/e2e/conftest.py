"""Shared helpers for the end-to-end tests: where the built programs are, and how to run
them (the Windows build through wine) with a time limit."""
import os
import subprocess

import pytest

NATIVE = os.environ.get("VELVARONIX_BIN")
WINDOWS = os.environ.get("VELVARONIX_EXE")


def programs():
    """The built programs to test: the Linux one, and the Windows one when it was built."""
    found = []
    if NATIVE:
        found.append(pytest.param([NATIVE], id="linux"))
    if WINDOWS:
        found.append(pytest.param(["wine", WINDOWS], id="windows"))
    return found


def run_program(command, *args, timeout=60, env=None):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(list(command) + list(args), capture_output=True, timeout=timeout,
                          env=full_env, stdin=subprocess.DEVNULL)
