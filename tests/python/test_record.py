"""zelta.record against a real zeltad: rows that match the simulator's
values, the columns of zeltactl record, its limits and a stop."""

import calendar
import csv
import io
import subprocess
import time
import unittest

import zelta
from harness import (EXPECTED_MV, RUNNING, SCAN_COUNT, SIGNALS, TYPES, ScriptedPeer, Words,
                     ZeltaTest, create_segment, free_udp_port, program, remove_segment,
                     segment_id)

LIMIT_MARGIN_S = 5.0  # generous: how much later than asked a recording may end


def block_columns():
    names = ["time", "monotonic_s", "scan_count"]
    names += ["filtered_mv_{}".format(i) for i in range(1, 9)]
    names += ["value_{}".format(i) for i in range(1, 9)]
    names += ["raw_mv_{}".format(i) for i in range(1, 9)]
    return names


def wall_seconds(iso):
    """ISO 8601 UTC text with milliseconds back to seconds since the epoch."""
    return calendar.timegm(time.strptime(iso[:19], "%Y-%m-%dT%H:%M:%S")) + int(iso[20:23]) / 1000


class RecordTest(ZeltaTest):
    def setUp(self):
        super().setUp()
        self.start(SIGNALS, ["-r", "12", "-t", TYPES])
        self.block = zelta.Block(self.key)
        self.addCleanup(self.block.close)

    def test_rows_hold_the_simulators_values_scan_after_scan(self):
        before_count = self.words[SCAN_COUNT]
        before = time.time() - 0.001  # the rows' times are cut to milliseconds
        before_monotonic = time.monotonic() - 0.001
        rows = list(zelta.record(self.block, count=5))
        after = time.time()
        self.assertEqual(len(rows), 5)
        previous_count, previous_time = before_count, before
        previous_monotonic = before_monotonic
        for row in rows:
            self.assertEqual(list(row), block_columns())
            self.assertEqual(tuple(row["filtered_mv_{}".format(i)] for i in range(1, 9)),
                             EXPECTED_MV)
            self.assertEqual(tuple(row["raw_mv_{}".format(i)] for i in range(1, 9)), EXPECTED_MV)
            # Without a unit the value is in volts.
            self.assertEqual(tuple(row["value_{}".format(i)] for i in range(1, 9)),
                             tuple(mv / 1000 for mv in EXPECTED_MV))
            self.assertRegex(row["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertLessEqual(previous_monotonic, row["monotonic_s"])
            previous_monotonic = row["monotonic_s"]
            # Each row is a newer scan; one scan may slip by while this
            # process is held up.
            self.assertIn(row["scan_count"] - previous_count, (1, 2))
            row_time = wall_seconds(row["time"])
            self.assertTrue(previous_time <= row_time <= after, (previous_time, row, after))
            previous_count, previous_time = row["scan_count"], row_time
        # Straight into csv.DictWriter: a key it does not expect would raise.
        text = io.StringIO()
        writer = csv.DictWriter(text, fieldnames=zelta.record_columns())
        writer.writeheader()
        writer.writerows(rows)
        read_back = list(csv.DictReader(io.StringIO(text.getvalue())))
        self.assertEqual([int(row["raw_mv_4"]) for row in read_back], [2500] * 5)

    def test_rows_go_on_with_the_block_zeltad_makes_after_a_removal(self):
        removed = segment_id(self.key)
        rows = []
        client = zelta.Client("127.0.0.1", self.port)
        for row in zelta.record(self.block, client, count=7):
            rows.append(row)
            if len(rows) == 2:
                remove_segment(self.key)  # as ipcrm -M does
        counts = [row["scan_count"] for row in rows]
        self.assertEqual(counts, sorted(set(counts)))
        for row in rows:
            self.assertEqual(tuple(row["filtered_mv_{}".format(i)] for i in range(1, 9)),
                             EXPECTED_MV)
            self.assertIsNotNone(row["state"])
        # The old block stands still once zeltad has moved: at most one more
        # scan lands in it, so most of the rows are the new block's.
        self.assertNotIn(segment_id(self.key), (-1, removed))
        self.assertIn("was removed, a new one is made", self.daemon_output())

    def test_columns_are_those_of_zeltactl_record(self):
        for raw in (False, True):
            with self.subTest(raw=raw):
                done = subprocess.run([program("ZELTACTL_BIN"), "record", "-k", str(self.key),
                                       "--count", "1"] + (["--raw"] if raw else []),
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                data = [line for line in done.stdout.splitlines() if not line.startswith("#")]
                header = data[0].split(",")
                # zeltactl's columns of the block, then those it takes from the
                # status (state), which the rows with a client go on from with the ages.
                block_part = len(zelta.record_columns(raw=raw))
                self.assertEqual(header[:block_part], zelta.record_columns(raw=raw))
                self.assertEqual(list(next(zelta.record(self.block, count=1, raw=raw))),
                                 zelta.record_columns(raw=raw))
                with_client = zelta.record_columns(with_client=True, raw=raw)
                self.assertEqual(with_client[:len(header)], header)
                self.assertEqual(with_client[block_part:],
                                 ["state"] + ["age_ms_{}".format(i) for i in range(1, 9)])
                # The same time format in both.
                zeltactl_time = data[1].split(",")[0]
                python_time = next(zelta.record(self.block, count=1))["time"]
                self.assertEqual(len(zeltactl_time), len(python_time))
                self.assertEqual(zeltactl_time[-1], python_time[-1])

    def test_seconds_end_the_recording(self):
        started = time.monotonic()
        rows = list(zelta.record(self.block, seconds=1.0))
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, 1.0)
        self.assertLess(elapsed, 1.0 + LIMIT_MARGIN_S)
        self.assertGreater(len(rows), 0)
        self.assertEqual(list(zelta.record(self.block, seconds=0)), [])
        self.assertEqual(list(zelta.record(self.block, count=0)), [])

    def test_rows_with_a_client_carry_the_state_and_the_ages(self):
        client = zelta.Client(port=self.port, timeout=2.0)
        rows = list(zelta.record(self.block, client, count=3))
        for row in rows:
            self.assertEqual(list(row), zelta.record_columns(with_client=True))
            self.assertEqual(row["state"], "ok")
            self.assertEqual(tuple(row["filtered_mv_{}".format(i)] for i in range(1, 9)),
                             EXPECTED_MV)
            ages = [row["age_ms_{}".format(i)] for i in range(1, 9)]
            self.assertEqual([age is None for age in ages], [c not in SIGNALS for c in range(1, 9)])
            self.assertTrue(all(isinstance(age, int) for age in ages if age is not None), ages)

    def test_a_lost_status_leaves_none_but_a_silent_first_one_raises(self):
        # Only the first status request is answered.
        status = (b"state=ok\npid=1\nuptime_ms=1\nscans=1\ngood=1\nfailed=0\nrecoveries=0\n"
                  b"reopens=0\nage_ms=5,6,-,7,-,-,-,8\n")
        peer = ScriptedPeer(lambda request: (0, status) if len(peer.requests) == 1 else None)
        self.addCleanup(peer.close)
        client = zelta.Client(port=peer.port, timeout=0.2)
        first, second = zelta.record(self.block, client, count=2)
        self.assertEqual(list(first), zelta.record_columns(with_client=True))
        self.assertEqual([first[name] for name in ("state", "age_ms_1", "age_ms_3", "age_ms_8")],
                         ["ok", 5, None, 8])
        self.assertEqual(tuple(second["raw_mv_{}".format(i)] for i in range(1, 9)), EXPECTED_MV)
        self.assertEqual([second[name] for name in zelta.record_columns(True)[-9:]], [None] * 9)
        nobody = zelta.Client(port=free_udp_port(), timeout=0.2)
        with self.assertRaises(zelta.QueryTimeout):
            next(zelta.record(self.block, nobody))

    def test_a_stop_raises_after_the_last_scan(self):
        rows = []
        stopped = "running is 0 under key {}".format(self.key)
        with self.assertRaisesRegex(zelta.StoppedError, stopped):
            for row in zelta.record(self.block):
                rows.append(row)
                if len(rows) == 3:
                    self.words[RUNNING] = 0  # as zeltactl stop does
        self.assertEqual(self.zeltad.wait(10), 0)
        # The scan in progress at the stop is among the rows: nothing lost.
        self.assertEqual(rows[-1]["scan_count"], self.words[SCAN_COUNT])
        self.assertGreater(len(rows), 3)


    def kill_during(self, client, rows_before_kill=3):
        """Records until zeltad, killed after some rows, is found gone; gives
        the rows, the error and the seconds from the kill to it."""
        rows = []
        killed_at = None
        with self.assertRaises(zelta.StoppedError) as caught:
            for row in zelta.record(self.block, client):
                rows.append(row)
                if len(rows) == rows_before_kill:
                    self.zeltad.kill()  # SIGKILL: running stays 1, the block stays
                    self.zeltad.wait()
                    killed_at = time.monotonic()
        return rows, caught.exception, time.monotonic() - killed_at

    def test_a_zeltad_killed_mid_record_ends_it(self):
        client = zelta.Client(port=self.port)
        rows, error, after_s = self.kill_during(client)
        self.assertIn("no new scan under key {}".format(self.key), str(error))
        self.assertIn("killed or hangs", str(error))
        self.assertLess(after_s, 3.0 + 2 * client.timeout + LIMIT_MARGIN_S)
        self.assertEqual(rows[0]["state"], "ok")

    def test_a_zeltad_killed_mid_record_ends_it_without_a_client(self):
        rows, error, after_s = self.kill_during(None)
        self.assertIn("killed or hangs", str(error))
        self.assertLess(after_s, 10.0 + LIMIT_MARGIN_S)

    def test_a_status_of_another_key_is_none_and_does_not_keep_a_dead_block_alive(self):
        other = (b"state=ok\npid=1\nuptime_ms=1\nscans=1\ngood=1\nfailed=0\nrecoveries=0\n"
                 b"reopens=0\nage_ms=5,6,-,7,-,-,-,8\nkey=" + str(self.key + 1).encode() + b"\n")
        peer = ScriptedPeer(lambda request: (0, other))
        self.addCleanup(peer.close)
        rows, error, after_s = self.kill_during(zelta.Client(port=peer.port))
        self.assertEqual([row["state"] for row in rows], [None] * len(rows))
        self.assertIn("killed or hangs", str(error))
        self.assertLess(after_s, 3.0 + 2 * 2.0 + LIMIT_MARGIN_S)


class RecordLimitsTest(unittest.TestCase):
    """What record refuses before it reads anything."""

    def test_bad_limits_raise_at_the_call(self):
        for limits in ({"seconds": -1}, {"count": -1}, {"count": 1.5}, {"count": True}):
            with self.subTest(**limits):
                with self.assertRaises(ValueError):
                    zelta.record(None, **limits)


class StoppedBlockTest(ZeltaTest):
    def test_a_block_whose_daemon_has_stopped_raises_at_once(self):
        create_segment(self.key, zelta.BLOCK_SIZE)
        words = Words(self.key)
        self.addCleanup(words.detach)
        words[SCAN_COUNT] = 17
        with zelta.Block(self.key) as block:
            started = time.monotonic()
            with self.assertRaisesRegex(zelta.StoppedError, "zeltad is not running"):
                next(zelta.record(block, seconds=30))
            self.assertLess(time.monotonic() - started, 5.0)
