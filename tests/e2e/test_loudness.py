"""The station's loudness meter against ffmpeg's ebur128 filter on the same audio: a sine at
-20 dBFS, pink noise, speech (espeak-ng) and a programme of quiet and loud stretches, made here
as raw 44100 Hz 16-bit stereo. The meter's own unit test reads the table of files and the
reference's figures, in the Linux build and in the Windows build under wine."""
import os
import re
import subprocess

import pytest

LINUX_TESTS = os.environ.get("VELVARONIX_UNIT_TESTS")
WINDOWS_TESTS = os.environ.get("VELVARONIX_WINDOWS_UNIT_TESTS")
RAW = ["-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", "-t", "raw"]


def unit_test_programs():
    found = []
    if LINUX_TESTS:
        found.append(pytest.param([LINUX_TESTS], id="linux"))
    if WINDOWS_TESTS:
        found.append(pytest.param(["wine", WINDOWS_TESTS], id="windows"))
    return found


def sox(*args):
    subprocess.run(["sox"] + list(args), check=True, capture_output=True, timeout=60)


def make_audio(folder):
    """The cases' files, by name."""
    files = {}
    files["sine -20 dBFS"] = folder / "sine.raw"
    sox("-n", *RAW, str(files["sine -20 dBFS"]), "synth", "20", "sine", "997", "vol", "-20dB")
    files["pink noise"] = folder / "pink.raw"
    sox("-n", *RAW, str(files["pink noise"]), "synth", "30", "pinknoise", "vol", "0.2")
    speech_wav = folder / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(speech_wav),
                    "The station measures its programme as broadcasters do. Momentary, short term and "
                    "integrated loudness, the loudness range, and the true peak of each channel. "
                    "A tuner's line output drifts with the station tuned and the volume of the receiver."],
                   check=True, capture_output=True, timeout=60)
    files["speech"] = folder / "speech.raw"
    sox(str(speech_wav), *RAW, str(files["speech"]))
    # Quiet and loud stretches of pink noise, 14 dB apart (both above the range's gate), one after
    # another.
    parts = []
    for index, volume in enumerate(["0.06", "0.3", "0.06", "0.3"]):
        part = folder / f"part{index}.raw"
        sox("-n", *RAW, str(part), "synth", "15", "pinknoise", "vol", volume)
        parts.append(part.read_bytes())
    files["quiet and loud"] = folder / "programme.raw"
    files["quiet and loud"].write_bytes(b"".join(parts))
    return files


def reference(path):
    """ffmpeg's integrated loudness, loudness range and true peak of a raw file."""
    result = subprocess.run(["ffmpeg", "-nostats", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", str(path),
                             "-af", "ebur128=peak=true", "-f", "null", "-"],
                            capture_output=True, timeout=120)
    text = result.stderr.decode(errors="replace")
    summary = text[text.rfind("Summary:"):]
    integrated = re.search(r"I:\s+(-?[\d.]+) LUFS", summary)
    loudness_range = re.search(r"LRA:\s+(-?[\d.]+) LU", summary)
    peak = re.search(r"Peak:\s+(-?[\d.]+|-inf) dBFS", summary)
    assert integrated and loudness_range and peak, text
    return integrated.group(1), loudness_range.group(1), peak.group(1)


def file_name(path, program):
    # The Windows build reads the files through wine's drive of the whole file system.
    return "Z:" + str(path).replace("/", "\\") if program[0] == "wine" else str(path)


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    folder = tmp_path_factory.mktemp("loudness")
    files = make_audio(folder)
    return folder, [(name, path) + reference(path) for name, path in files.items()]


@pytest.mark.parametrize("program", unit_test_programs())
def test_the_meter_agrees_with_ffmpeg_on_the_same_audio(program, cases):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")
    folder, rows = cases
    table = folder / f"cases-{program[-1].split('/')[-1]}.txt"
    table.write_text("".join(f"{name}\t{file_name(path, program)}\t{i}\t{lra}\t{peak}\n"
                             for name, path, i, lra, peak in rows))
    env = dict(os.environ, VELVARONIX_TEST_LOUDNESS_CASES=file_name(table, program))
    result = subprocess.run(program + ["--gtest_filter=LoudnessMeterAgainstReference.*"], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    assert result.returncode == 0, output
    assert "SKIPPED" not in output, output
    # Every case was compared.
    for name, *_ in rows:
        assert f"{name}: integrated" in output, output
