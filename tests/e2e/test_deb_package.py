"""The Debian package, built by tools/package from the release tree and installed as root into
this machine's real system: its files, modes and owners, the account, the hardened unit, the
installed program answering the panel as the account, an upgrade that keeps the settings,
remove and purge, the maintainer scripts' start decision, lintian and reproducibility; and
all of it on a machine without systemd running (a container, a chroot), where start and stop
give the foreground command instead, and that command runs the station.
Every path ends with the package purged and the account and directories removed."""
import contextlib
import os
import pathlib
import pwd
import re
import shlex
import shutil
import stat
import subprocess
import time
import urllib.request

import pytest

from audio_peers import free_port, stop_process, wait_for
from conftest import NATIVE

TOP = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = "velvaronix"
ACCOUNT = "velvaronix"
UNIT = "velvaRoNix.service"
HOME = "/usr/lib/velvaronix"
DATA = "/var/lib/velvaronix"
UNIT_PATH = "/usr/lib/systemd/system/" + UNIT
RELEASE_TREE = TOP / "build" / "package" / "linux"

pytestmark = pytest.mark.skipif(not NATIVE, reason="the Debian package is built on Linux only")

needs_root = pytest.mark.skipif(os.geteuid() != 0,
                                reason="installs the package into this machine's system: needs root")


def run(*command, check=True, timeout=120, **kwargs):
    result = subprocess.run(list(command), capture_output=True, text=True, timeout=timeout,
                            stdin=subprocess.DEVNULL, **kwargs)
    if check:
        assert result.returncode == 0, "%s exited with %d:\n%s%s" % (
            " ".join(command), result.returncode, result.stdout, result.stderr)
    return result


def without_systemd(*command):
    """command as it runs where systemd is not the service manager (a container, a chroot):
    where systemd runs, in a mount namespace of its own whose /run/systemd is empty."""
    if not os.path.isdir("/run/systemd/system"):
        return list(command)
    return ["unshare", "--mount", "--", "sh", "-c", 'mount -t tmpfs tmpfs /run/systemd && exec "$@"',
            "sh"] + list(command)


def dpkg(*args, check=True):
    """dpkg with the arguments, without systemd running, waiting (up to 3 min) while another
    installation holds its lock, as apt's own lock timeout does."""
    for _ in range(180):
        result = run(*without_systemd("dpkg", *args), check=False)
        if not (result.returncode == 2 and "lock" in result.stderr):
            break
        time.sleep(1)
    if check:
        assert result.returncode == 0, "dpkg %s exited with %d:\n%s%s" % (
            " ".join(args), result.returncode, result.stdout, result.stderr)
    return result


def package_state():
    """dpkg's status of the package ("install ok installed", "deinstall ok config-files"), or
    None when dpkg does not know it."""
    result = run("dpkg-query", "-W", "-f=${Status}", PACKAGE, check=False)
    return result.stdout.strip() if result.returncode == 0 and result.stdout.strip() else None


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """The current version's package (tools/package, into build/packages) and one of an
    earlier version number built from the same tree."""
    built = run(str(TOP / "tools" / "package"), "deb", timeout=900)
    names = re.findall(r"^[0-9a-f]{64}  (velvaronix_\S+_amd64\.deb)$", built.stdout, re.MULTILINE)
    assert len(names) == 1, built.stdout + built.stderr
    current = TOP / "build" / "packages" / names[0]
    older_dir = tmp_path_factory.mktemp("older")
    run(str(TOP / "tools" / "package-deb"), str(RELEASE_TREE), str(older_dir),
        env=dict(os.environ, VELVARONIX_VERSION="0.0.9"))
    older = older_dir / "velvaronix_0.0.9_amd64.deb"
    assert older.is_file()
    return current, older


def test_lintian_reports_nothing(packages):
    current, _ = packages
    result = run("lintian", "--tag-display-limit", "0", "--fail-on", "error,warning",
                 str(current), check=False, timeout=300)
    tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert result.returncode == 0 and not tags, result.stdout + result.stderr


def test_packaging_the_same_tree_twice_gives_the_same_bytes(packages, tmp_path):
    # The compile of the same commit is deterministic by its flags; this checks the packaging
    # itself: dates, member order, owners and compression.
    current, _ = packages
    again = tmp_path / "again"
    run(str(TOP / "tools" / "package-deb"), str(RELEASE_TREE), str(again))
    assert (again / current.name).read_bytes() == current.read_bytes()


@contextlib.contextmanager
def cleaned_system():
    """Purges the package and removes what it leaves (the account, when the test's package
    made it, and the data directory) on every path."""
    if package_state() is not None:
        pytest.skip("a velvaronix package is installed on this machine already; not touching it")
    account_existed = True
    try:
        pwd.getpwnam(ACCOUNT)
    except KeyError:
        account_existed = False
    try:
        yield account_existed
    finally:
        if package_state() is not None:
            dpkg("--purge", PACKAGE, check=False)
        if not account_existed:
            run("userdel", ACCOUNT, check=False)
            run("groupdel", ACCOUNT, check=False)
        shutil.rmtree(DATA, ignore_errors=True)
        shutil.rmtree(HOME, ignore_errors=True)


def owner(path):
    info = os.lstat(path)
    return pwd.getpwuid(info.st_uid).pw_name, stat.S_IMODE(info.st_mode)


def check_installed_files():
    # The home: the program and the pages root's, the variable parts links to /var/lib.
    assert owner(HOME + "/bin/velvaronix") == ("root", 0o755)
    assert os.readlink("/usr/bin/velvaronix") == "../lib/velvaronix/bin/velvaronix"
    for name in ("settings", "log", "archive"):
        assert os.readlink(HOME + "/" + name) == DATA + "/" + name
        assert owner(DATA + "/" + name) == (ACCOUNT, 0o750), name
    assert owner(DATA) == ("root", 0o755)
    for page in os.listdir(HOME + "/www"):
        assert owner(HOME + "/www/" + page) == ("root", 0o644), page
    # The stripped program (no symbol table) tells its version.
    assert "symtab" not in run("readelf", "-S", HOME + "/bin/velvaronix").stdout
    assert re.match(r"velvaRoNix \d", run("/usr/bin/velvaronix", "version").stdout)

    # The account as the program's install makes it.
    account = pwd.getpwnam(ACCOUNT)
    assert account.pw_shell in ("/usr/sbin/nologin", "/sbin/nologin")
    assert account.pw_dir == DATA
    groups = run("id", "-nG", ACCOUNT).stdout.split()
    assert "audio" in groups and "dialout" in groups

    # The unit: in place, enabled (without systemd running: by its link), parsed and hardened.
    assert owner(UNIT_PATH) == ("root", 0o644)
    unit = pathlib.Path(UNIT_PATH).read_text()
    assert 'ExecStart="%s/bin/velvaronix"\n' % HOME in unit
    assert 'ReadWritePaths="-%s/settings" "-%s/log" "-%s/archive"\n' % (DATA, DATA, DATA) in unit
    wanted = "/etc/systemd/system/multi-user.target.wants/" + UNIT
    assert os.path.realpath(wanted) == os.path.realpath(UNIT_PATH)
    verify = run("systemd-analyze", "verify", UNIT_PATH, check=False)
    assert verify.returncode == 0 and UNIT not in verify.stdout + verify.stderr, \
        verify.stdout + verify.stderr
    security = run("systemd-analyze", "security", "--offline=true", UNIT_PATH, check=False)
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", security.stdout)
    assert level and float(level.group(1)) <= 2.0, security.stdout + security.stderr


def check_station_answers(tmp_path, command, **kwargs):
    """The installed program, started with command (through /usr/bin as the account) with no
    server, finds its home through the link, reads its settings and serves the panel on
    loopback; when it has stopped, no process of the account is left."""
    web_port = free_port()
    as_account = ["setpriv", "--reuid", ACCOUNT, "--regid", ACCOUNT, "--init-groups",
                  "--no-new-privs", "--"]
    run(*as_account, "sh", "-c", "umask 077; echo %d > %s/wwwport; echo 127.0.0.1 > %s/wwwaddress"
        % (web_port, HOME + "/settings", HOME + "/settings"))
    log_path = tmp_path / "station.log"
    station = None
    try:
        with open(log_path, "wb") as log:
            station = subprocess.Popen(command, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                       cwd="/", **kwargs)

        def answers():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/velvaronix" % web_port,
                                            timeout=5) as answer:
                    return answer.status == 200 and b"velvaRoNix" in answer.read()
            except OSError:
                return False

        assert wait_for(answers, 20), log_path.read_text(errors="replace")
        assert "home %s," % HOME in log_path.read_text(errors="replace")
    finally:
        stop_process(station)
        left = account_pids()
        for pid in left:
            os.kill(pid, 9)
    assert not left, "processes of %s left after the station stopped: %s" % (ACCOUNT, left)
    # The stop request reached the station, which shut down in order (runuser adds its own
    # words about the session after the station's last line).
    log_text = log_path.read_text(errors="replace")
    assert re.search(r"^\S+Z stopped$", log_text, re.MULTILINE), log_text
    for name in ("wwwport", "wwwaddress"):
        os.unlink(DATA + "/settings/" + name)


def account_pids():
    """The processes of the installed program that run as the account: stations that this
    test started (no other can run it, as the test installed the package)."""
    uid = pwd.getpwnam(ACCOUNT).pw_uid
    pids = []
    for entry in os.listdir("/proc"):
        try:
            if (entry.isdigit() and os.stat("/proc/" + entry).st_uid == uid
                    and os.readlink("/proc/%s/exe" % entry) == HOME + "/bin/velvaronix"):
                pids.append(int(entry))
        except OSError:
            pass
    return pids


def check_station_answers_as_the_account(tmp_path):
    check_station_answers(tmp_path, ["setpriv", "--reuid", ACCOUNT, "--regid", ACCOUNT,
                                     "--init-groups", "--no-new-privs", "--", "/usr/bin/velvaronix",
                                     "run"], env=dict(os.environ, HOME=DATA))


# What start, stop and the state say without systemd, with the foreground command.
NO_SYSTEMD = "systemd is not running here (no /run/systemd/system)"
FOREGROUND = "runuser -u velvaronix -- velvaronix run"
WITHOUT_SYSTEMD_CASES = [
    (["start"], 1, "", "velvaRoNix could not be started: %s, so there is no service to start. "
     "To run the station in the foreground: %s\n" % (NO_SYSTEMD, FOREGROUND)),
    (["stop"], 1, "", "velvaRoNix could not be stopped: %s, so there is no service to stop. A "
     "station run in the foreground (%s) stops with Ctrl-C or SIGTERM\n" % (NO_SYSTEMD, FOREGROUND)),
    ([], 0, "velvaronix service: unknown\n", "unknown: %s, so there is no service to ask. To run "
     "the station in the foreground: %s\n" % (NO_SYSTEMD, FOREGROUND)),
]


def check_commands_without_systemd(tmp_path):
    """start, stop and the state, typed as the docs give them, each say in one line that
    systemd is not running and give the foreground command; that command, typed as given,
    runs the station as the account with the home's settings."""
    for words, code, out, err in WITHOUT_SYSTEMD_CASES:
        result = run(*without_systemd("velvaronix", *words), check=False)
        assert (result.returncode, result.stdout, result.stderr) == (code, out, err), words
    command = WITHOUT_SYSTEMD_CASES[0][3].rstrip("\n").rsplit(": ", 1)[1]
    check_station_answers(tmp_path, shlex.split(command))


START_CASES = [
    # (previous version, settings/scserver present, unit enabled, what systemd is asked):
    # a fresh station with no server is never started, an upgrade restarts only a running
    # one, settings that name a server start an enabled unit.
    ("", False, True, []),
    ("", True, True, ["start"]),
    ("0.0.9", False, True, ["try-restart"]),
    ("0.0.9", True, True, ["try-restart", "start"]),
    ("", True, False, []),
]


def start_requests(tmp_path, previous, server, enabled):
    """The installed postinst run as on a machine with systemd (a private /run/systemd in a
    mount namespace of its own) against stand-ins for systemctl and the debhelper tools that
    record what they are asked; returns the deb-systemd-invoke verbs."""
    fakes = tmp_path / "fakes"
    fakes.mkdir(exist_ok=True)
    calls = tmp_path / "calls"
    calls.write_text("")
    for tool in ("systemctl", "deb-systemd-invoke", "deb-systemd-helper"):
        script = fakes / tool
        script.write_text('#!/bin/sh\necho "%s $*" >> %s\n'
                          'case "$*" in *is-enabled*) exit %d ;; esac\nexit 0\n'
                          % (tool, calls, 0 if enabled else 1))
        script.chmod(0o755)
    scserver = pathlib.Path(DATA + "/settings/scserver")
    if server:
        scserver.write_text("127.0.0.1\t9\tpassword")
    try:
        run("unshare", "--mount", "sh", "-c",
            'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && '
            'exec /var/lib/dpkg/info/velvaronix.postinst configure "$0"', previous,
            env=dict(os.environ, PATH="%s:%s" % (fakes, os.environ["PATH"])))
    finally:
        if server:
            scserver.unlink()
    return [line.split()[1] for line in calls.read_text().splitlines()
            if line.startswith("deb-systemd-invoke ")]


@needs_root
def test_install_upgrade_remove_purge(packages, tmp_path):
    current, older = packages
    with cleaned_system():
        # A first installation of an earlier version, and a settings file of the operator's.
        dpkg("-i", str(older))
        assert package_state() == "install ok installed"
        kept = pathlib.Path(DATA + "/settings/tune")
        kept.write_bytes(b"FM88.30\n\xe9\t\r\n")
        os.chown(kept, pwd.getpwnam(ACCOUNT).pw_uid, pwd.getpwnam(ACCOUNT).pw_gid)
        os.chmod(kept, 0o600)

        # The upgrade keeps it byte for byte, owner and mode included.
        dpkg("-i", str(current))
        assert run("dpkg-query", "-W", "-f=${Version}", PACKAGE).stdout == current.name.split("_")[1]
        assert kept.read_bytes() == b"FM88.30\n\xe9\t\r\n"
        assert owner(kept) == (ACCOUNT, 0o600)

        check_installed_files()
        check_station_answers_as_the_account(tmp_path)
        check_commands_without_systemd(tmp_path)
        for previous, server, enabled, expected in START_CASES:
            assert start_requests(tmp_path, previous, server, enabled) == expected, \
                (previous, server, enabled)

        installed = [path for path in run("dpkg", "-L", PACKAGE).stdout.splitlines()
                     if path.startswith(("/usr/lib/velvaronix", "/usr/share/doc/velvaronix"))
                     or not os.path.isdir(path)]
        assert HOME + "/bin/velvaronix" in installed and UNIT_PATH in installed

        # remove (its scripts without systemd, as every dpkg run here): the program goes, the
        # settings and the account stay.
        dpkg("-r", PACKAGE)
        assert package_state() == "deinstall ok config-files"
        assert not os.path.lexists(HOME) and not os.path.lexists("/usr/bin/velvaronix")
        assert kept.read_bytes() == b"FM88.30\n\xe9\t\r\n"
        assert owner(kept) == (ACCOUNT, 0o600)

        # purge after the remove: nothing of the package is left, the enabling's links and
        # state included.
        dpkg("-P", PACKAGE)
        assert package_state() is None
        left = [path for path in installed + [DATA] if os.path.lexists(path)]
        assert not left, left
        for place in ("/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
                      "/var/lib/systemd/deb-systemd-helper-masked"):
            found = run("find", place, "-name", UNIT + "*", check=False).stdout.split()
            assert not found, found
        # The account stays (files it owns elsewhere keep a named owner); cleaned_system
        # removes it when the test's package made it.
        pwd.getpwnam(ACCOUNT)
