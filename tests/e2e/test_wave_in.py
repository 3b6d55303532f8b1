"""The system wave-in drivers keep their contract against a device that captures in real
time: the unit tests of the drivers that need such a device (they skip without one) run in
the Linux build and in the Windows build under wine, with a PulseAudio server of the test's
own whose default source is a pipe fed with a tone, which is what wine's wave-in and ALSA's
default device capture from."""
import os
import re
import subprocess

import pytest

from audio_peers import PulseLineIn, running
from conftest import unit_test_programs


@pytest.mark.parametrize("program", unit_test_programs())
def test_system_wave_in_keeps_the_contract_on_a_line_input(program):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    with running(PulseLineIn()) as line_in:
        env = dict(os.environ, **line_in.env())
        result = subprocess.run(program + ["--gtest_filter=SystemWaveIn.*"], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
    output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    assert result.returncode == 0, output
    # Every test ran: none skipped for want of a device.
    assert "SKIPPED" not in output, output
    ran = re.search(r"\[  PASSED  \] (\d+) test", output)
    assert ran and int(ran.group(1)) >= 1, output
