"""What an operator types into the panel, on both builds, cannot harm what the station keeps
or writes: nonsense (a negative frequency, a port past 65534, a device or port the page did not
list) is refused with its reason and reaches neither the tuner nor the server nor the files; a
server address with terminal escape sequences is refused, and from the settings file reaches
the log with spaces in their place; the device page marks the tuner's pseudo-terminal as in use
and a change of the capture device leaves the tuner alone; presets inserted until the presets
file is full all read back after a restart, the next insert still refused; a missing settings
directory is logged at start."""
import os
import re
import time

import pytest

from audio_peers import free_port, wait_for
from conftest import programs
from panel_peers import PanelStation, panel_change, received_since
from test_radio_control import running, station_home, tuner_for


def skip_without_prefix(program):
    if program[0] == "wine" and not os.environ.get("WINEPREFIX"):
        pytest.skip("the Windows build runs only in the build tree's own wine prefix")


def panel_request(station, **fields):
    """A panel request as a script sends it, with the control header (the server form by
    POST): the status and the body of the answer itself (a redirect is not followed)."""
    return panel_change(station.port, fields, post=fields.get("mode") == "configserver")


@pytest.mark.parametrize("program", programs())
def test_a_server_address_with_escape_sequences_is_logged_with_spaces(program, tmp_path):
    """Typed into the panel such an address is refused; written into the settings file by hand
    it reaches the log with spaces in place of the escape sequences."""
    skip_without_prefix(program)
    # A screen clear, a window title with its bell. The label of 70 letters is longer than a
    # DNS query can carry (63), so the look-up fails on this machine and no query leaves it.
    address = "\x1b[2J\x1b]0;owned\x07forged" + "a" * 70
    station = PanelStation(tmp_path, program, {"device": "0\t\n", "scserver": address + "\t8000\tpw"})
    try:
        station.start()
        shown = " [2J ]0;owned forged" + "a" * 70 + ":8000 (source port 8001)"
        assert wait_for(lambda: ("login to %s failed" % shown) in station.log(), 30), station.log()
        stored = station.settings("scserver")
        status, page = panel_request(station, mode="configserver", address="\x1b[2J\r\nforged", port="8000",
                                     password="pw", submit="Apply")
        assert status == 200 and "must not hold spaces or control characters" in page, page
        assert station.settings("scserver") == stored
    finally:
        station.stop()
    log = station.log_path.read_bytes()
    for control in set(range(0x20)) - {0x09, 0x0A, 0x0D} | {0x7F}:
        assert bytes([control]) not in log, (control, log[-2000:])
    assert b"\nforged" not in log and b"\rforged" not in log
    assert b"server set to" not in log


REFUSED = re.compile(r"<p id=refused>([^<]*)</p>")


def preset_descriptions(station):
    """The descriptions of the presets that the main page lists, in its order."""
    page = station.get("/velvaronix")[1].decode("utf-8")
    return re.findall(r"<td><a href='/velvaronix\?mode=tune[^']*'>([^<]*)</a></td>", page)


@pytest.mark.parametrize("program", programs())
def test_presets_filled_to_the_bound_read_back_whole_after_a_restart(program, tmp_path):
    """Presets with long descriptions inserted through the panel, both bands in turn, until
    the presets file is full; after a restart every one is there, and the next insert is still
    refused."""
    skip_without_prefix(program)
    station = PanelStation(tmp_path, program, {"device": "0\t\n"})
    inserted = []
    try:
        station.start()
        for i in range(2000):
            tune = "AM%d" % (531 + 9 * (i // 2)) if i % 2 == 0 else "FM%.2f" % (87.5 + 0.05 * (i // 2))
            description = "%04d " % i + "d" * 840
            status, page = panel_request(station, mode="insertpreset", tune=tune, desc=description,
                                         submit="Insert")
            if status != 303:
                break
            inserted.append(description)
        assert status == 200 and REFUSED.search(page).group(1) == "The presets file is full (512 KiB).", page[-500:]
        stored = station.settings("presets")
        assert len((station.home / "settings" / "presets").read_bytes()) <= 512 * 1024
        assert sorted(preset_descriptions(station)) == sorted(inserted)
        station.stop()

        station.start()
        assert sorted(preset_descriptions(station)) == sorted(inserted)
        status, page = panel_request(station, mode="insertpreset", tune=tune, desc=description,
                                     submit="Insert")
        assert status == 200 and REFUSED.search(page).group(1) == "The presets file is full (512 KiB).", page[-500:]
        assert station.settings("presets") == stored
    finally:
        station.stop()
    assert "cut at" not in station.log()


@pytest.mark.parametrize("program", programs())
def test_hand_written_presets_that_do_not_read_are_logged_shown_and_kept(program, tmp_path):
    """Lines of settings/presets that the panel's frequency rule does not read are no presets:
    each is logged with its number and why, listed on the panel as it stands, and kept at its
    place in the file through the panel's inserts and deletes and a restart."""
    skip_without_prefix(program)
    bad = ["FM\t88,3\tComma", "FM\tabc\tWord", "AM\t594.9\tPoint"]
    station = PanelStation(tmp_path, program, {"device": "0\t\n",
                                               "presets": "FM\t88.30\tGood\n" + "\n".join(bad) + "\n"})
    said = ['settings file presets: line 2 not read: the frequency "88,3" is not a number such as 88.3; ',
            'settings file presets: line 3 not read: the frequency "abc" is not a number such as 88.3; ',
            'settings file presets: line 4 not read: the AM frequency "594.9" is not a whole number of kHz; ']
    try:
        station.start()
        log = station.log_path.read_text(errors="replace")
        assert all(line in log for line in said), log
        page = station.get("/velvaronix")[1].decode("utf-8")
        assert preset_descriptions(station) == ["Good"], page
        for line in bad:
            assert "<code>%s</code>: " % line in page, page
        for misread in ("88.00MHz", "0.00MHz", "594kHz"):
            assert misread not in page, page
        assert panel_request(station, mode="insertpreset", tune="FM90.00", desc="Ninety", submit="Insert")[0] == 303
        assert station.settings("presets") == ("FM\t88.30\tGood\n" + "\n".join(bad) + "\nFM\t90.00\tNinety\n").encode()
        assert panel_request(station, mode="deletepreset", tune="FM88.30", submit="Delete")[0] == 303
        assert station.settings("presets") == ("FM\t90.00\tNinety\n" + "\n".join(bad) + "\n").encode()
        station.stop()

        station.start()
        assert preset_descriptions(station) == ["Ninety"]
        log = station.log_path.read_text(errors="replace")
        assert all(log.count(line) == 2 for line in said), log
    finally:
        station.stop()


# What an operator might type, and the words of the line that says why it is refused.
BAD_INPUTS = [
    ({"mode": "tune", "band": "fm", "f": "-5"}, "The frequency must be above zero."),
    ({"mode": "tune", "band": "fm", "f": "abc"}, "&quot;abc&quot; is not a frequency"),
    ({"mode": "tune", "band": "fm", "f": "88,3"}, "&quot;88,3&quot; is not a frequency"),
    ({"mode": "tune", "band": "am", "f": "594.9"}, "AM frequencies are whole kHz"),
    ({"mode": "tune", "band": "fm", "f": ""}, "Enter a frequency in MHz."),
    ({"mode": "tune", "f": "88.3"}, "Choose a band, AM or FM, to tune."),
    ({"mode": "tune", "band": "am", "f": "3000000000"}, "An AM frequency for the tuner is 1 to 2147483647 kHz."),
    ({"mode": "insertpreset", "tune": "FM-5", "desc": "x", "submit": "Insert"}, "The frequency must be above zero."),
    ({"mode": "deletepreset", "tune": "FM90.00", "submit": "Delete"}, "90.00MHz FM is no preset"),
    ({"mode": "configserver", "address": "127.0.0.1", "port": "99999", "password": "pw", "submit": "Apply"},
     "The port must be a number from 1 to 65534"),
    ({"mode": "configserver", "address": "127.0.0.1", "port": "65535", "password": "pw", "submit": "Apply"},
     "The port must be a number from 1 to 65534"),
    ({"mode": "configserver", "address": "127.0.0.1", "port": "-1", "password": "pw", "submit": "Apply"},
     "The port must be a number from 1 to 65534"),
    ({"mode": "configserver", "address": "127.0.0.1", "port": "abc", "password": "pw", "submit": "Apply"},
     "The port must be a number from 1 to 65534"),
    ({"mode": "configserver", "address": "", "port": "8000", "password": "pw", "submit": "Apply"},
     "Enter the server's address."),
    ({"mode": "configserver", "address": "radio host", "port": "8000", "password": "pw", "submit": "Apply"},
     "must not hold spaces or control characters"),
    ({"mode": "configdevice", "device": "99", "submit": "Apply"}, "&quot;99&quot; is not one of the listed capture devices."),
    ({"mode": "configdevice", "device": "0", "comport": "/etc/passwd", "submit": "Apply"},
     "&quot;/etc/passwd&quot; is not one of the listed control ports."),
    ({"mode": "configdevice", "device": "0", "comport": "", "submit": "Apply"}, "Choose a control port for the tuner."),
]


@pytest.mark.parametrize("program", programs())
def test_nonsense_through_the_panel_changes_nothing_and_says_why(program, tmp_path):
    """Every bad input comes back as a page with the reason: nothing reaches the tuner or the
    server, and no settings file changes."""
    skip_without_prefix(program)
    with tuner_for(program) as (tuner, port):
        station = PanelStation(tmp_path, program, {
            "device": "0\t%s\n" % port, "tune": "FM80.70",
            "scserver": "127.0.0.1\t%d\tpw" % free_port(), "presets": "FM\t80.70\tB3\n"})
        try:
            station.start()
            assert received_since(tuner, 0, b"8070\rfm\r", timeout=60) == b"8070\rfm\r"
            settings = sorted(station.home.glob("settings/*"))
            before = {path.name: path.read_bytes() for path in settings}
            for fields, reason in BAD_INPUTS:
                if fields["mode"] == "configdevice":
                    fields = dict({"comport": port}, **fields)
                status, page = panel_request(station, **fields)
                found = REFUSED.search(page)
                assert status == 200 and found and reason in found.group(1), (fields, page[-1500:])
            # Nothing more reached the tuner (not even a mute), nothing was written.
            assert received_since(tuner, 0, b"more", timeout=2) == b"8070\rfm\r"
            assert {path.name: path.read_bytes() for path in settings} == before
            assert sorted(station.home.glob("settings/*")) == settings
            log = station.log()
            for change in ("server set to", "capture device set to", "tuner port set to", "capture off"):
                assert change not in log, log
            assert log.count("tuned to") == 1, log
            assert station.process.poll() is None
        finally:
            station.stop()


@pytest.mark.parametrize("program", programs())
def test_the_device_page_shows_the_port_in_use_and_a_device_change_leaves_the_tuner(program, tmp_path):
    """The device page marks the tuner's pseudo-terminal (which no enumeration lists) as the
    port in use; an Apply that changes only the capture device leaves the tuner where it is:
    not muted, not reopened, and it goes on taking tunings."""
    skip_without_prefix(program)
    with tuner_for(program) as (tuner, port):
        station = PanelStation(tmp_path, program, {"device": "0\t%s\n" % port, "tune": "FM80.70"})
        try:
            station.start()
            assert received_since(tuner, 0, b"8070\rfm\r", timeout=60) == b"8070\rfm\r"
            page = station.get("/velvaronix?mode=configdevice")[1].decode()
            selected = re.findall(r"<option value='([^']*)' selected>", page)
            assert selected == [port], page
            assert "<option value=-2>Off (capture nothing)</option>" in page
            assert "<option value=-1>System default device</option>" in page
            status, _ = panel_request(station, mode="configdevice", device="-2", comport=port, submit="Apply")
            assert status == 303
            assert station.settings("device") == ("-2\t%s\n" % port).encode()
            main = station.get("/velvaronix")[1].decode()
            assert "<p id=done>Capture off.</p>" in main, main
            assert "<option value=-2 selected>" in station.get("/velvaronix?mode=configdevice")[1].decode()
            assert panel_request(station, mode="tune", band="fm", f="90.1")[0] == 303
            assert received_since(tuner, 0, b"9010\rfm\r") == b"8070\rfm\r9010\rfm\r"
            log = station.log()
            assert "capture device set to -2 (was 0)" in log and "tuner port set to" not in log, log
        finally:
            station.stop()


@pytest.mark.parametrize("program", programs())
def test_a_missing_settings_directory_is_logged_at_start(program, tmp_path):
    skip_without_prefix(program)
    home, command = station_home(tmp_path, program, None)
    with running(command) as process:
        # The line comes before the start line; the rest of the start is not waited for.
        lines = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = process.stderr.readline().decode(errors="replace")
            if not line:
                break
            lines.append(line)
            if "started" in line:
                break
        process.kill()
    text = "".join(lines)
    assert re.search(r"settings directory .*settings missing: changes will not be kept", text), text
    assert sorted(p.name for p in home.iterdir()) == ["bin"]
