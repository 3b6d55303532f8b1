"""Shared helpers for the end-to-end tests: where the built programs are, and how to run
them (the Windows build through wine) with a time limit."""
import os
import subprocess

import pytest

NATIVE = os.environ.get("VELVARONIX_BIN")
WINDOWS = os.environ.get("VELVARONIX_EXE")
NATIVE_UNIT_TESTS = os.environ.get("VELVARONIX_UNIT_TESTS")
WINDOWS_UNIT_TESTS = os.environ.get("VELVARONIX_WINDOWS_UNIT_TESTS")


def programs():
    """The built programs to test: the Linux one, and the Windows one when it was built."""
    found = []
    if NATIVE:
        found.append(pytest.param([NATIVE], id="linux"))
    if WINDOWS:
        found.append(pytest.param(["wine", WINDOWS], id="windows"))
    return found


def unit_test_programs():
    """The built unit test programs, for the tests that run some of their cases on a peer the
    end-to-end test sets up: the Linux one, and the Windows one when it was built."""
    found = []
    if NATIVE_UNIT_TESTS:
        found.append(pytest.param([NATIVE_UNIT_TESTS], id="linux"))
    if WINDOWS_UNIT_TESTS:
        found.append(pytest.param(["wine", WINDOWS_UNIT_TESTS], id="windows"))
    return found


def run_program(command, *args, timeout=60, env=None):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(list(command) + list(args), capture_output=True, timeout=timeout,
                          env=full_env, stdin=subprocess.DEVNULL)
