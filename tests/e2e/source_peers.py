"""Stand-in SHOUTcast servers that misbehave, for the tests of what a server cannot do to
the station: one that answers the login and then stops reading, one that takes the
connection and never answers, and a song port that drops every connection attempt."""
import fcntl
import socket
import struct
import termios
import threading
import time

from audio_peers import free_port_pair


class StallingSource:
    """The source port (base + 1): answers each login with OK2 and then reads nothing more,
    with a small receive buffer, so the station's sends fill the connection within seconds
    and block. With answer=None it never answers at all. The base port takes song requests
    and records them."""

    def __init__(self, answer=b"OK2\r\nicy-caps:11\r\n\r\n", song=True):
        self.answer = answer
        self.port = free_port_pair()
        self.source = socket.socket()
        self.source.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.source.bind(("127.0.0.1", self.port + 1))
        self.source.listen(8)
        self.song = socket.socket()
        if song:
            self.song.bind(("127.0.0.1", self.port))
            self.song.listen(8)
        self.connections = []     # accepted source connections, oldest first
        self.logins = []          # the bytes each one sent before it was answered
        self.song_requests = 0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept_sources, daemon=True)]
        if song:
            self._threads.append(threading.Thread(target=self._accept_songs, daemon=True))
        for t in self._threads:
            t.start()

    def _accept_sources(self):
        self.source.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.source.accept()
            except OSError:
                continue
            conn.settimeout(5)
            try:
                first = conn.recv(1024)
            except OSError:
                first = b""
            self.logins.append(first)
            if self.answer is not None:
                conn.sendall(self.answer)
            self.connections.append(conn)

    def _accept_songs(self):
        self.song.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.song.accept()
            except OSError:
                continue
            self.song_requests += 1
            conn.close()

    def queued(self, index):
        """Bytes waiting unread on the index-th source connection."""
        raw = fcntl.ioctl(self.connections[index].fileno(), termios.FIONREAD, struct.pack("i", 0))
        return struct.unpack("i", raw)[0]

    def wait_until_stalled(self, index, timeout=60, still=1.0):
        """Waits until the index-th connection holds data that has not grown for `still`
        seconds: the station's sends are then blocked on it."""
        deadline = time.monotonic() + timeout
        last, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            if len(self.connections) > index:
                now = self.queued(index)
                if now != last:
                    last, since = now, time.monotonic()
                elif now > 0 and time.monotonic() - since >= still:
                    return True
            time.sleep(0.1)
        return False

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
        for conn in self.connections:
            conn.close()
        self.source.close()
        self.song.close()


class DroppingPort:
    """A port whose listen queue is full and never accepted, so that the system drops every
    further connection attempt there, as a firewall that drops packets does."""

    def __init__(self, port):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(0)
        self.fillers = []
        for _ in range(4):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            self.fillers.append(s)
        time.sleep(0.2)

    def drops(self):
        probe = socket.socket()
        probe.settimeout(1.0)
        try:
            probe.connect(self.listener.getsockname())
            return False
        except OSError:
            return True
        finally:
            probe.close()

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()
