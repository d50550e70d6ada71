"""Test support for the zelta package: zelta-sim on a pty, zeltad on it with
the modem-line layer preloaded, and the shared segment seen through libc
directly (not through the package under test).

CTest passes the programs in ZELTAD_BIN, ZELTASIM_BIN, MODEMLINES_LIB and
ZELTACTL_BIN. Every test gets its own key (in 0x5C000000..0x5CFFFFFF, a range
no other suite uses), UDP port and folder; its cleanups end each process it
started, by pid, and remove its segment and folder.
"""

import ctypes
import ctypes.util
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from typing import Dict, List, Optional

KEY_BASE = 0x5C000000  # keys of this suite: KEY_BASE plus 24 random bits
IPC_CREAT = 0o1000
IPC_RMID = 0
WORDS = 19  # 32-bit words of the block
RUNNING = 1  # word index
SCAN_COUNT = 2

# The standard run: constant signals (counts) on four channels of zelta-sim,
# zeltad -r 12 -t TYPES, and what it publishes for them in the block:
# count * 2500 / 4095, truncated toward zero.
SIGNALS = {1: "const:1000", 2: "const:-2048", 4: "const:4095", 8: "const:-4095"}
TYPES = "SS-S---S"
EXPECTED_MV = (610, -1250, 0, 2500, 0, 0, 0, -2500)

START_TIMEOUT_S = 10.0  # zelta-sim's pty, zeltad's reset and first scans
EXIT_TIMEOUT_S = 10.0

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
_ATTACH_FAILED = ctypes.c_void_p(-1).value


def program(name: str) -> str:
    path = os.environ.get(name)
    if not path:
        raise unittest.SkipTest("{} is not set (run the tests through ctest)".format(name))
    return path


def skip_for_missing(test: unittest.TestCase, reason: str) -> None:
    """Skips test for a program or module that is not installed; under
    ZELTA_REQUIRE_ALL=1, as CI runs, fails it instead."""
    if os.environ.get("ZELTA_REQUIRE_ALL") == "1":
        test.fail(reason + " (ZELTA_REQUIRE_ALL=1: a missing program is a failure)")
    test.skipTest(reason)


def with_dual_localhost(argv: List[str], folder: str) -> Optional[List[str]]:
    """argv where localhost resolves to ::1 and 127.0.0.1, as Debian's
    standard /etc/hosts has it: unchanged when it does here, else in a mount
    namespace of its own with such a hosts file (written into folder) bound
    over /etc/hosts, which needs root; None when neither can be had."""
    found = {entry[0] for entry in socket.getaddrinfo("localhost", None, type=socket.SOCK_DGRAM)}
    if {socket.AF_INET, socket.AF_INET6} <= found:
        return argv
    if os.geteuid() != 0 or not os.access("/usr/bin/unshare", os.X_OK):
        return None
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
    return ["/usr/bin/unshare", "--mount", "/bin/sh", "-c",
            'mount --bind "$0" /etc/hosts && exec "$@"', hosts] + argv


def segment_id(key: int) -> int:
    """The segment under key, or -1 when there is none."""
    return _libc.shmget(key, 0, 0)


def unique_key() -> int:
    while True:
        key = KEY_BASE | random.getrandbits(24)
        if segment_id(key) < 0:
            return key


# Ports as the C++ tests take them (tests/support/process.cpp): from below
# the kernel's ephemeral range, each reserved for this process by the
# abstract Unix name "zelta-test-port/N" until it ends.
FIRST_TEST_PORT = 20000
TEST_PORT_COUNT = 12000
_reserved_ports: List[socket.socket] = []


def free_udp_port() -> int:
    start = random.randrange(TEST_PORT_COUNT)
    for offset in range(TEST_PORT_COUNT):
        port = FIRST_TEST_PORT + (start + offset) % TEST_PORT_COUNT
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            holder.bind("\0zelta-test-port/{}".format(port))
        except OSError:
            holder.close()
            continue
        _reserved_ports.append(holder)
        try:
            for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                with socket.socket(socket.AF_INET, kind) as probe:
                    probe.bind(("127.0.0.1", port))
        except OSError:
            continue
        return port
    raise RuntimeError("no free test port")


def create_segment(key: int, size: int, mode: int = 0o666) -> int:
    ident = _libc.shmget(key, size, IPC_CREAT | mode)
    if ident < 0:
        raise OSError(ctypes.get_errno(), "shmget of a test segment failed")
    return ident


def remove_segment(key: int) -> None:
    ident = segment_id(key)
    if ident >= 0:
        _libc.shmctl(ident, IPC_RMID, None)


class Words:
    """The block under key attached read-write: the test's own hand on it."""

    def __init__(self, key: int) -> None:
        ident = segment_id(key)
        address = _libc.shmat(ident, None, 0) if ident >= 0 else _ATTACH_FAILED
        if address in (None, _ATTACH_FAILED):
            raise OSError(ctypes.get_errno(), "cannot attach the segment under key {}".format(key))
        self.address = address
        self.words = (ctypes.c_int32 * WORDS).from_address(address)

    def __getitem__(self, index: int) -> int:
        return self.words[index]

    def __setitem__(self, index: int, value: int) -> None:
        self.words[index] = value

    def detach(self) -> None:
        if self.address is not None:
            _libc.shmdt(self.address)
            self.address = None


def eventually(condition, timeout_s: float, step_s: float = 0.005) -> bool:
    deadline = time.monotonic() + timeout_s
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step_s)


def read_text(path: str) -> str:
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class ZeltaTest(unittest.TestCase):
    """A test with its own key, port and folder; start() runs zelta-sim and
    zeltad for it."""

    def setUp(self) -> None:
        self.key = unique_key()
        self.port = free_udp_port()
        self.dir = tempfile.mkdtemp(prefix="zelta-python-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(remove_segment, self.key)
        self.sim: Optional[subprocess.Popen] = None
        self.zeltad: Optional[subprocess.Popen] = None
        self.words: Optional[Words] = None

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def spawn(self, argv: List[str], name: str, env: Optional[Dict[str, str]] = None,
              stop_signal: int = signal.SIGKILL) -> subprocess.Popen:
        """Starts argv with its output in the folder; the cleanup ends it by pid."""
        with open(self.path(name + ".out"), "wb") as out:
            with open(self.path(name + ".err"), "wb") as err:
                child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=dict(os.environ, **(env or {})))
        self.addCleanup(end_process, child, stop_signal)
        return child

    def start_sim(self, channels: Dict[int, str], options: List[str] = ()) -> None:
        """zelta-sim with a signal per channel (1 to 8; the others read 0), at
        the unit's own pace: at -r 12 a reading takes 30 ms, a scan of four
        channels 120 ms."""
        argv = [program("ZELTASIM_BIN"), "--link", self.path("tty"),
                "--control", self.path("control"), "--modem-log", self.path("modem.log")]
        for channel, form in sorted(channels.items()):
            argv += ["--channel", "{}={}".format(channel, form)]
        self.sim = self.spawn(argv + list(options), "sim", stop_signal=signal.SIGTERM)
        started = eventually(lambda: os.path.lexists(self.path("tty")) and
                             os.path.exists(self.path("control")), START_TIMEOUT_S)
        self.assertTrue(started, "zelta-sim did not start: " + read_text(self.path("sim.err")))

    def start_daemon(self, options: List[str] = (), scans: int = 2) -> None:
        """zeltad -k key -p port with options on the sim's pty; returns once
        it has completed scans scans."""
        argv = [program("ZELTAD_BIN"), "-k", str(self.key), "-p", str(self.port)]
        argv += list(options) + [self.path("tty")]
        env = {"LD_PRELOAD": program("MODEMLINES_LIB"), "ZELTA_MODEM_LOG": self.path("modem.log")}
        self.zeltad = self.spawn(argv, "zeltad", env)
        self.assertTrue(eventually(lambda: segment_id(self.key) >= 0, START_TIMEOUT_S),
                        "zeltad made no block: " + self.daemon_output())
        self.words = Words(self.key)
        self.addCleanup(self.words.detach)
        self.wait_scans(scans)

    def start(self, channels: Dict[int, str], options: List[str] = (), scans: int = 2) -> None:
        self.start_sim(channels)
        self.start_daemon(options, scans)

    def wait_scans(self, scans: int) -> None:
        """Waits until running is 1 and scan_count has reached scans."""
        reached = eventually(lambda: self.words[RUNNING] == 1 and self.words[SCAN_COUNT] >= scans,
                             START_TIMEOUT_S)
        self.assertTrue(reached, "zeltad did not scan: " + self.daemon_output())

    def stop_daemon(self) -> int:
        """Writes 0 into running, as a client does; returns zeltad's exit status."""
        self.words[RUNNING] = 0
        return self.zeltad.wait(EXIT_TIMEOUT_S)

    def sim_control(self, command: str) -> str:
        """One control command to zelta-sim; returns its answer line."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(5.0)
            sock.connect(self.path("control"))
            sock.sendall(command.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = sock.recv(256)
                if not chunk:
                    break
                answer += chunk
        return answer.decode().strip()

    def daemon_output(self) -> str:
        return read_text(self.path("zeltad.out")) + read_text(self.path("zeltad.err"))


class ScriptedPeer:
    """A UDP socket on 127.0.0.1 that answers each request from a script:
    reply(request) gives (delay in seconds, reply bytes), or None for no reply."""

    def __init__(self, reply):
        self.reply = reply
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.timers = []
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                request, sender = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            self.requests.append(request)
            self.last_sender = sender
            answer = self.reply(request.decode())
            if answer is not None:
                delay, data = answer
                timer = threading.Timer(delay, self.sock.sendto, (data, sender))
                self.timers.append(timer)
                timer.start()

    def close(self):
        self.running = False
        self.thread.join()
        for timer in self.timers:
            timer.join()
        self.sock.close()


def end_process(child: subprocess.Popen, stop_signal: int) -> None:
    """Ends child by its pid (stop_signal, then SIGKILL if it lingers) and reaps it."""
    if child.poll() is not None:
        return
    child.send_signal(stop_signal)
    try:
        child.wait(5.0)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
