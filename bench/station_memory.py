"""Resident memory of the station while it streams: the release build runs from a temporary
home against icecast2 and a PulseAudio line input playing a tone (the peers of the end-to-end
tests), and its VmRSS is sampled for some seconds once the stream is up. Prints the largest
sample and the process's peak (VmHWM) against the target of 8 MiB, and how the resident
pages divide: private anonymous memory (heap, stacks), file-backed pages (the program and its
shared libraries, with those that ALSA's default device loads to reach the sound server), and
the proportional share (Pss), which counts shared pages once across the processes using them.

usage: station_memory.py PATH-TO-velvaronix [SECONDS]"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from audio_peers import Icecast, PulseLineIn, make_station_home, running, stop_process, wait_for  # noqa: E402

TARGET_MIB = 8


def status_kib(pid, field, name="status"):
    with open("/proc/%d/%s" % (pid, name)) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    program = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    root = tempfile.mkdtemp(prefix="velvaronix-memory-")
    with running(Icecast()) as server, running(PulseLineIn()) as line_in:
        home, executable = make_station_home(root, program, server.port)
        station = subprocess.Popen([executable, "run"], env=dict(os.environ, **line_in.env()),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            if not wait_for(lambda: (server.source_status() or {}).get("title"), 30):
                print("the station did not start streaming")
                return 1
            samples = []
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                samples.append(status_kib(station.pid, "VmRSS"))
                time.sleep(0.25)
            peak = status_kib(station.pid, "VmHWM")
            anon = status_kib(station.pid, "RssAnon")
            files = status_kib(station.pid, "RssFile")
            pss = status_kib(station.pid, "Pss", "smaps_rollup")
            streaming = server.source_status() is not None
        finally:
            stop_process(station)
    subprocess.run(["rm", "-rf", root])
    print("station resident memory while streaming (%d samples over %.0f s%s): largest %.2f MiB, "
          "peak %.2f MiB (target at most %d MiB)" % (
              len(samples), seconds, "" if streaming else ", stream lost", max(samples) / 1024,
              peak / 1024, TARGET_MIB))
    print("  of the last sample: private anonymous %.2f MiB, file-backed %.2f MiB; proportional "
          "share (Pss) %.2f MiB" % (anon / 1024, files / 1024, pss / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
