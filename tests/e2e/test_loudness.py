"""Loudness, on both builds. The station's meter against ffmpeg's ebur128 filter on the same
audio: a sine at -20 dBFS, pink noise, speech (espeak-ng) and a programme of quiet and loud
stretches, made here as raw 44100 Hz 16-bit stereo; the meter's own unit test reads the table
of files and the reference's figures. Then a station whose line input plays a tone at the
levels that make it too quiet, too loud and clipping (settings/loudness with a time of 3 s):
status.json, the metrics, the banners, the log and the alerts follow, and a gain set from the
panel raises the loudness by as much."""
import os
import re
import subprocess
import time

import pytest

from audio_peers import Icecast, PulseLineIn, running, wait_for
from conftest import programs, unit_test_programs
from panel_peers import PanelStation
from test_dead_air import AlertReceiver, log_lines, monitor, shut_down, skip_without_prefix

RAW = ["-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", "-t", "raw"]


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


# Levels of the line input's 440 Hz tone as shares of full scale, and the loudness of each
# (a stereo sine's loudness is its peak level, within a few tenths at this frequency).
ON_TARGET = 0.1    # -20 LUFS, within -23 +-5
TOO_QUIET = 0.02   # -34 LUFS, well above dead air's -50 dBFS
CLIPPING = 0.99    # -0.1 LUFS, its true peak above -1 dBTP


def loudness_station(tmp_path, program, server, line_in, alert_port):
    return PanelStation(tmp_path, program, {
        "device": "0\t\n",
        "scserver": "127.0.0.1\t%d\thackme" % server.port,
        "silence": "-50\t2\n",
        # Too quiet or too loud after 3 s; clipping in more than 2 s of a minute.
        "loudness": "-23\t5\t-1\t3\t2\n",
        "alert": "http://127.0.0.1:%d/hooks/radio\n" % alert_port,
    }, env=line_in.env())


def metrics(station):
    return station.get("/velvaronix/metrics")[1].decode()


@pytest.mark.parametrize("program", programs())
def test_too_quiet_too_loud_and_clipping_are_shown_logged_and_alerted(program, tmp_path):
    skip_without_prefix(program)
    line_in = PulseLineIn()
    line_in.set_amplitude(ON_TARGET)
    with running(Icecast()) as server, running(line_in), running(AlertReceiver()) as receiver:
        station = loudness_station(tmp_path, program, server, line_in, receiver.port)
        try:
            station.start()
            assert wait_for(lambda: station.status()["on_air"], 60), station.log()
            measured = wait_for(lambda: station.status()["loudness"]["short_term_lufs"], 20)
            assert measured and abs(measured + 20) < 1.5, station.status()["loudness"]
            loudness = station.status()["loudness"]
            assert abs(loudness["momentary_lufs"] + 20) < 1.5 and loudness["range_lu"] < 1, loudness
            assert abs(loudness["true_peak_left_dbtp"] + 20) < 1.5, loudness
            assert monitor(station)["loudness"] == {"target_lufs": -23, "tolerance_lu": 5, "ceiling_dbtp": -1,
                                                    "seconds": 3, "clipped_seconds": 2}
            text = metrics(station)
            for series in ("velvaronix_loudness_short_term_lufs ", "velvaronix_loudness_momentary_lufs ",
                           "velvaronix_loudness_integrated_lufs ", "velvaronix_loudness_range_lu ",
                           'velvaronix_loudness_true_peak_dbtp{channel="left"} ',
                           'velvaronix_loudness_true_peak_dbtp{channel="right"} '):
                assert "\n" + series in text, text
            assert "Short-term -2" in station.get("/velvaronix/status")[1].decode()

            # A quiet programme: too quiet once the short-term loudness has stayed below -28 LUFS
            # for 3 s, without dead air; back on target it ends.
            line_in.set_amplitude(TOO_QUIET)
            assert wait_for(lambda: monitor(station)["too_quiet"], 20), station.status()
            assert not monitor(station)["dead_air"]
            assert "too quiet: short-term loudness below -28 LUFS for 3 s" in log_lines(station), station.log()
            banner = station.status()["display"]["texts"]["banner"]
            assert re.fullmatch(r"Too quiet for \d+ s: short-term loudness below -28 LUFS", banner), banner
            page = station.get("/velvaronix/status")[1].decode()
            assert re.search(r"<div id=banner role=alert>Too quiet for \d+ s: short-term loudness below -28 LUFS",
                             page), page
            line_in.set_amplitude(ON_TARGET)
            assert wait_for(lambda: not monitor(station)["too_quiet"], 20), station.status()
            assert any(re.fullmatch(r"too quiet ended after \d+ s", line) for line in log_lines(station)), \
                station.log()

            # Near full scale: too loud, and clipping once more than 2 s of the minute passed the
            # ceiling; too loud ends back on target.
            line_in.set_amplitude(CLIPPING)
            assert wait_for(lambda: monitor(station)["too_loud"] and monitor(station)["clipping"], 20), \
                station.status()
            assert station.status()["loudness"]["true_peak_minute_dbtp"] > -1, station.status()["loudness"]
            banner = station.status()["display"]["texts"]["banner"]
            assert re.search(r"^Too loud for \d+ s: short-term loudness above -18 LUFS$", banner, re.M), banner
            assert re.search(r"^Clipping for \d+ s: true peak above -1 dBTP in \d+ s of the last minute$", banner,
                             re.M), banner
            assert "velvaronix_loudness_clipping 1" in metrics(station)
            line_in.set_amplitude(ON_TARGET)
            assert wait_for(lambda: not monitor(station)["too_loud"], 20), station.status()

            # Each began and ended (clipping holds until the minute has forgotten the peaks) with
            # its alert, as JSON with its sentence.
            for event in ("too_quiet_started", "too_quiet_ended", "too_loud_started", "too_loud_ended",
                          "clipping_started"):
                assert wait_for(lambda: receiver.alert(event), 10), (event, receiver.events())
            assert receiver.alert("too_quiet_started")["body"]["text"].endswith(
                ": Too quiet: short-term loudness below -28 LUFS for 3 s.")
            ended = receiver.alert("too_loud_ended")["body"]
            assert isinstance(ended["duration"], int) and ended["duration"] >= 3, ended
            assert re.search(r": Clipping: true peak above -1 dBTP in \d+ s of the last minute\.$",
                             receiver.alert("clipping_started")["body"]["text"])

            # A gain of +6 dB set from the panel raises the loudness by 6 LU, and is kept.
            before = station.status()["loudness"]["short_term_lufs"]
            assert station.submit(mode="setgain", gain="6", submit="Apply")[0] == 303
            assert station.status()["input"]["gain_db"] == 6
            assert station.settings("gain") == b"6\n"
            assert wait_for(lambda: (lambda s: s is not None and s > before + 5)(
                station.status()["loudness"]["short_term_lufs"]), 15), station.status()["loudness"]
            # Once the short-term window holds only the raised audio.
            time.sleep(3.5)
            raised = station.status()["loudness"]["short_term_lufs"]
            assert abs(raised - before - 6) < 0.5, (before, raised)
        finally:
            shut_down(station)
        log = station.log()
        assert "input gain set to 6 dB (was 0 dB)" in log, log
        assert "AddressSanitizer" not in log and "runtime error" not in log, log
