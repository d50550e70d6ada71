"""zelta.Client: every request against a real zeltad in each reply form, and
the errors, some of them against a scripted peer on a real UDP socket."""

import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import zelta
from harness import (SCAN_COUNT, SIGNALS, TYPES, ScriptedPeer, ZeltaTest, eventually,
                     free_udp_port, with_dual_localhost)

COUNTS = (1000, -2048, 4095, -4095)  # channels 1, 2, 4 and 8 of SIGNALS
FULL_SCALE = 4095  # zeltad -r 12
REPLY_TIMEOUT_S = 2.0  # generous: zeltad answers within about 10 ms
AGE_LIMIT_MS = 5000  # generous: each active channel answers about every 120 ms here

# zeltad's -u, and what param and current then say.
UNIT_CASES = {
    "default": ([], "", (-4095.0, 4095.0), (6, 0), "mV"),
    "m": (["-u", "m"], "mV", (-2500.0, 2500.0), (7, 2), "mV"),
    "a": (["-u", "a"], "", (-4095.0, 4095.0), (6, 0), "counts"),
}


class DaemonRequestsTest(ZeltaTest):
    """version, params, param N and current against zeltad -r 12 on zelta-sim;
    one test per reply form, added below from UNIT_CASES."""

    def check_requests(self, options, unit, limits, extra, current_unit):
        self.start(SIGNALS, ["-r", "12", "-t", TYPES] + options)
        client = zelta.Client(port=self.port, timeout=REPLY_TIMEOUT_S)
        self.assertEqual(client.version(), "1.0")
        self.assertEqual(client.params(), 4)
        for position, channel in enumerate((1, 2, 4, 8), 1):
            with self.subTest(position=position):
                self.assertEqual(client.param(position),
                                 zelta.Channel(position, channel, "Channel {}".format(channel),
                                               unit, limits[0], limits[1], extra))
        if current_unit == "mV":
            expected = [round(count * 2500.0 / FULL_SCALE, 2) for count in COUNTS]
        else:
            expected = [float(count) for count in COUNTS]
        values = client.current()
        self.assertEqual(len(values), len(expected))
        for value, wanted in zip(values, expected):
            self.assertAlmostEqual(value, wanted, places=6)
        self.assertEqual(client.query("version\n"), "1.0\n")

    def test_positions_beyond_the_active_channels(self):
        self.start(SIGNALS, ["-r", "12", "-t", TYPES])
        client = zelta.Client(port=self.port, timeout=0.3)
        with self.assertRaises(zelta.QueryTimeout) as caught:
            client.param(5)  # zeltad does not answer it
        self.assertIn('no reply to "param 5" from 127.0.0.1:{}'.format(self.port),
                      str(caught.exception))
        for position in (0, 9, -1, True, "1", 1.0):
            with self.subTest(position=position):
                with self.assertRaisesRegex(ValueError, "position must be"):
                    client.param(position)
        self.assertEqual(client.param(4).channel, 8)  # the client still works


    def test_status_of_a_healthy_then_a_silent_unit(self):
        self.start(SIGNALS, ["-r", "12", "-t", TYPES])
        client = zelta.Client(port=self.port, timeout=REPLY_TIMEOUT_S)
        scans = self.words[SCAN_COUNT]
        status = client.status()
        self.assertEqual(list(status)[:9], ["state", "pid", "uptime_ms", "scans", "good", "failed",
                                            "recoveries", "reopens", "age_ms"])
        self.assertEqual(status["state"], "ok")
        self.assertEqual(status["pid"], self.zeltad.pid)
        self.assertGreater(status["uptime_ms"], 0)
        self.assertGreaterEqual(status["scans"], scans)
        self.assertGreaterEqual(status["good"], 4 * scans)
        self.assertEqual([status[name] for name in ("failed", "recoveries", "reopens")], [0, 0, 0])
        self.assertEqual([status[name] for name in ("late", "key", "resolution", "filter")],
                         [0, self.key, 12, 10])
        self.assertTrue(isinstance(status["device"], str) and status["device"], status)
        ages = status["age_ms"]
        self.assertEqual([age is None for age in ages], [c not in SIGNALS for c in range(1, 9)])
        self.assertTrue(all(0 <= age < AGE_LIMIT_MS for age in ages if age is not None), ages)

        self.assertEqual(self.sim_control("fault silent readings"), "ok")
        self.assertTrue(eventually(lambda: client.status()["state"] == "silent", 10.0))
        silent = client.status()
        self.assertGreaterEqual(silent["failed"], 4)
        self.assertGreaterEqual(silent["recoveries"], 1)
        self.assertEqual(self.sim_control("healthy"), "ok")
        self.assertTrue(eventually(lambda: client.status()["state"] == "ok", 10.0))


for _name, _case in UNIT_CASES.items():
    setattr(DaemonRequestsTest, "test_requests_with_units_" + _name,
            lambda self, case=_case: self.check_requests(*case))


STATUS = (b"state=silent\npid=4242\nuptime_ms=5012\nscans=61\ngood=488\nfailed=4\n"
          b"recoveries=1\nreopens=0\nage_ms=3,13,-,33,-,-,-,18446744073709551615\n")


class RepliesTest(unittest.TestCase):
    """How replies are parsed, and what the client sends, with a scripted peer."""

    def peer(self, reply):
        peer = ScriptedPeer(reply)
        self.addCleanup(peer.close)
        return peer, zelta.Client(port=peer.port, timeout=REPLY_TIMEOUT_S)

    def test_status_reply_becomes_a_dict(self):
        peer, client = self.peer(lambda request: (0, STATUS + b"temperature_c=21\nnote=a b\n"))
        status = client.status()
        self.assertEqual(peer.requests, [b"status\n"])
        self.assertEqual(status, {
            "state": "silent", "pid": 4242, "uptime_ms": 5012, "scans": 61, "good": 488,
            "failed": 4, "recoveries": 1, "reopens": 0,
            "age_ms": [3, 13, None, 33, None, None, None, 2 ** 64 - 1],
            "temperature_c": 21, "note": "a b",
        })

    def test_a_later_daemons_lines_are_typed(self):
        later = (STATUS.replace(b"state=silent", b"state=late") +
                 b"late=3\nkey=1098\nresolution=12\nfilter=10\ndevice=/dev/0123\n")
        peer, client = self.peer(lambda request: (0, later))
        status = client.status()
        self.assertEqual(status["state"], "late")
        self.assertEqual({name: status[name] for name in ("late", "key", "resolution", "filter",
                                                          "device")},
                         {"late": 3, "key": 1098, "resolution": 12, "filter": 10,
                          "device": "/dev/0123"})

    def test_requests_go_out_byte_for_byte(self):
        replies = {"version\n": b"1.0\n", "params\n": b"1\n", "current\n": b"   38.15\n",
                   "param 1\n": b'1,"Channel 3","mV",7, 2,-2500,2500\n'}
        peer, client = self.peer(lambda request: (0, replies[request]))
        self.assertEqual(client.version(), "1.0")
        self.assertEqual(client.params(), 1)
        self.assertEqual(client.param(1), zelta.Channel(1, 3, "Channel 3", "mV", -2500.0, 2500.0,
                                                        (7, 2)))
        self.assertEqual(client.current(), (38.15,))
        self.assertEqual(peer.requests, [b"version\n", b"params\n", b"param 1\n", b"current\n"])

    def test_malformed_replies_raise(self):
        good_status = STATUS.decode()
        cases = [
            ("version", "", "one line"),
            ("version", "1.0\n2.0\n", "one line"),
            ("params", "three\n", "a number"),
            ("params", "9\n", "0 to 8"),
            ("param", '1,"Channel 1","",6,0\n', "expected"),
            ("param", '1,"Sensor","",6,0,-4095.00, 4095.00\n', "Channel 1 to Channel 8"),
            ("param", '1,"Channel 1","",6,0,-40.9.5, 4095.00\n', "numeric limits"),
            ("current", "", "lines expected"),
            ("current", "   38.15\n  abc\n", "a number on each line"),
            ("current", "   38.15", "lines expected"),
            ("status", good_status.replace("pid=4242", "pid=x"), "pid is not a whole number"),
            ("status", good_status.replace("scans=61", "scans=-1"), "scans is not"),
            ("status", good_status.replace(",-,-,-,", ",-,-,"), "8 ages expected"),
            ("status", good_status.replace(",13,", ",old,"), "an age is not"),
            ("status", good_status.replace("reopens=0\n", ""), "missing reopens"),
            ("status", good_status + "garbage\n", "name=value lines"),
        ]
        for method, reply, why in cases:
            with self.subTest(method=method, reply=reply):
                peer, client = self.peer(lambda request, data=reply.encode(): (0, data))
                call = getattr(client, method)
                with self.assertRaises(zelta.ReplyError) as caught:
                    call(1) if method == "param" else call()
                self.assertIn(why, str(caught.exception))
                self.assertEqual(caught.exception.reply, reply)

    def test_a_late_reply_is_never_taken_for_the_next_one(self):
        # "version" is answered after the client gave up on it, and before the
        # answer to "params": the client must still read 4 for "params".
        script = {"version\n": (0.4, b"1.0\n"), "params\n": (0.4, b"4\n")}
        peer, _ = self.peer(lambda request: script[request])
        client = zelta.Client(port=peer.port, timeout=0.2)
        with self.assertRaises(zelta.QueryTimeout):
            client.version()
        client.timeout = REPLY_TIMEOUT_S
        self.assertEqual(client.params(), 4)

    def test_no_reply_raises_a_time_out_naming_the_request(self):
        # A peer that takes the request and never answers: the whole
        # time-out, with the request sent again every 0.25 s.
        peer, _ = self.peer(lambda request: None)
        client = zelta.Client(port=peer.port, timeout=0.6)
        started = time.monotonic()
        with self.assertRaises(zelta.QueryTimeout) as caught:
            client.current()
        self.assertGreaterEqual(time.monotonic() - started, 0.6)
        self.assertIsInstance(caught.exception, TimeoutError)
        self.assertFalse(caught.exception.refused)
        self.assertEqual((caught.exception.request, caught.exception.port),
                         ("current\n", peer.port))
        self.assertIn('no reply to "current" from 127.0.0.1:{} within 0.6 s'.format(peer.port),
                      str(caught.exception))
        self.assertEqual(peer.requests, [b"current\n"] * 3)

    def test_localhost_reaches_a_daemon_on_127_0_0_1_past_its_ipv6_address(self):
        # Debian's /etc/hosts gives localhost ::1 first, then 127.0.0.1.
        peer, _ = self.peer(lambda request: (0, b"1.0\n"))
        folder = tempfile.mkdtemp(prefix="zelta-python-hosts-")
        self.addCleanup(shutil.rmtree, folder, True)
        probe = "import zelta; print(zelta.Client('localhost', {}, timeout={}).version())".format(
            peer.port, REPLY_TIMEOUT_S)
        argv = with_dual_localhost([sys.executable, "-c", probe], folder)
        if argv is None:
            self.skipTest("localhost does not resolve to both ::1 and 127.0.0.1 here, and "
                          "without root no hosts file can be put in place to make it")
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "1.0\n")
        self.assertEqual(peer.requests, [b"version\n"])

    def test_a_port_where_nothing_listens_is_told_at_once(self):
        port = free_udp_port()  # nothing listens there
        client = zelta.Client(port=port, timeout=REPLY_TIMEOUT_S)
        started = time.monotonic()
        with self.assertRaises(zelta.QueryTimeout) as caught:
            client.current()
        self.assertLess(time.monotonic() - started, REPLY_TIMEOUT_S / 2)
        self.assertTrue(caught.exception.refused)
        self.assertIn('no reply to "current" from 127.0.0.1:{}: nothing listens'.format(port),
                      str(caught.exception))

    def test_a_reply_from_another_address_is_never_taken(self):
        # The answer comes first from another socket of the peer's host, then,
        # 0.2 s later, from the address asked: only that one is the reply.
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(stranger.close)
        stranger.bind(("127.0.0.1", 0))

        def answer(request):
            stranger.sendto(b"9\n", peer.last_sender)
            return 0.2, b"4\n"

        peer, client = self.peer(answer)
        self.assertEqual(client.params(), 4)

    def test_a_status_is_the_blocks_when_it_names_its_key_or_none(self):
        self.assertTrue(zelta.status_of_block({"state": "ok", "key": 1098}, 1098))
        self.assertTrue(zelta.status_of_block({"state": "ok"}, 1098))  # an older zeltad
        self.assertFalse(zelta.status_of_block({"state": "ok", "key": 4711}, 1098))

    def test_bad_settings_are_refused(self):
        for settings in ({"port": 0}, {"port": 65536}, {"port": "1050"}, {"port": True},
                         {"timeout": 0}, {"timeout": -1}):
            with self.subTest(**settings):
                with self.assertRaises(ValueError):
                    zelta.Client(**settings)
