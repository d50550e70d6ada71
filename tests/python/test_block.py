"""zelta.Block: the layout, the read-only attach, its errors, and snapshots
and waits against a running zeltad."""

import errno
import os
import shutil
import subprocess
import sys
import threading
import time

import zelta
from harness import (EXPECTED_MV, RUNNING, SCAN_COUNT, SIGNALS, TYPES, WORDS, Words, ZeltaTest,
                     create_segment, remove_segment, segment_id, unique_key)

WAIT_TIMEOUT_S = 10.0  # generous: a scan takes well under a second here
NOBODY = 65534


def sysv_mappings(key: int):
    """This process's mappings of the segment under key: (address range, permissions)."""
    name = "/SYSV{:08x}".format(key)
    with open("/proc/self/maps") as maps:
        return [tuple(line.split()[:2]) for line in maps if name in line]


class LayoutTest(ZeltaTest):
    """Blocks that the test writes itself, word by word, with no daemon."""

    def test_each_word_lands_in_its_field(self):
        # A segment larger than the block is used too: its first 76 bytes.
        for size in (zelta.BLOCK_SIZE, 4096):
            with self.subTest(size=size):
                key = unique_key()
                create_segment(key, size)
                self.addCleanup(remove_segment, key)
                words = Words(key)
                self.addCleanup(words.detach)
                values = [(-1) ** i * (i * 1000003 + 7) for i in range(WORDS)]
                values[5], values[18] = -2 ** 31, 2 ** 31 - 1
                values[2] = -2 ** 31 + 3  # a scan_count that has wrapped
                for i, value in enumerate(values):
                    words[i] = value
                with zelta.Block(key) as block:
                    snapshot = block.snapshot()
                self.assertEqual(snapshot.running, values[1])
                self.assertEqual(snapshot.scan_count, values[2])
                self.assertEqual(snapshot.filtered_mv, tuple(values[3:11]))
                self.assertEqual(snapshot.raw_mv, tuple(values[11:19]))

    def test_attaches_read_only_and_detaches_on_leaving(self):
        create_segment(self.key, zelta.BLOCK_SIZE)
        with zelta.Block(self.key) as block:
            mappings = sysv_mappings(self.key)
            self.assertEqual(len(mappings), 1, mappings)
            self.assertEqual(mappings[0][1], "r--s")
        self.assertEqual(sysv_mappings(self.key), [])
        self.assertTrue(block.closed)
        with self.assertRaisesRegex(ValueError, "closed"):
            block.snapshot()
        with self.assertRaisesRegex(ValueError, "closed"):
            block.wait_scan(0)
        block.close()  # a second close is harmless

    def test_missing_or_small_segment_raises_naming_the_key(self):
        small = unique_key()
        create_segment(small, zelta.BLOCK_SIZE - 4)
        self.addCleanup(remove_segment, small)
        cases = [
            ("missing", self.key, errno.ENOENT, "no shared block under key"),
            ("smaller than 76 bytes", small, errno.EINVAL, "smaller than 76 bytes"),
        ]
        for name, key, code, text in cases:
            with self.subTest(name):
                with self.assertRaises(zelta.BlockError) as caught:
                    zelta.Block(key)
                self.assertEqual(caught.exception.errno, code)
                self.assertEqual(caught.exception.key, key)
                self.assertIn(text, str(caught.exception))
                self.assertIn("key {} (0x{:08x})".format(key, key), str(caught.exception))

    def test_unreadable_segment_raises_naming_the_key(self):
        # Root may read any segment: as root the reader runs as another user.
        as_root = os.geteuid() == 0
        create_segment(self.key, zelta.BLOCK_SIZE, mode=0o600 if as_root else 0o000)
        probe = ("import zelta\n"
                 "try:\n"
                 "    zelta.Block({key})\n"
                 "except zelta.BlockError as error:\n"
                 "    print(error.errno, error)\n").format(key=self.key)
        # The other user imports a copy of the package that it may read.
        os.chmod(self.dir, 0o755)
        shutil.copytree(os.path.dirname(zelta.__file__), self.path("zelta"))
        done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                              timeout=30, user=NOBODY if as_root else None, cwd="/",
                              env=dict(os.environ, PYTHONPATH=self.dir))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(str(errno.EACCES) + " "), done.stdout)
        self.assertIn("no permission to read the shared block under key {}".format(self.key),
                      done.stdout)

    def test_keys_zeltad_cannot_use_are_refused(self):
        for key in (0, -1, 2 ** 31, True, "1098", 1098.0):
            with self.subTest(key=key):
                with self.assertRaisesRegex(ValueError, "key must be"):
                    zelta.Block(key)

    def test_wait_scan_returns_the_next_scan_or_times_out(self):
        create_segment(self.key, zelta.BLOCK_SIZE)
        words = Words(self.key)
        self.addCleanup(words.detach)
        words[SCAN_COUNT] = 41
        with zelta.Block(self.key) as block:
            started = time.monotonic()
            with self.assertRaises(TimeoutError) as caught:
                block.wait_scan(0.2)
            self.assertGreaterEqual(time.monotonic() - started, 0.2)
            self.assertIn("no new scan under key {} within 0.2 s: scan_count stays at 41"
                          .format(self.key), str(caught.exception))
            self.assertIn("running is 0", str(caught.exception))

            # A count other than the one at the call is the next scan.
            words[RUNNING] = 1
            bump = threading.Timer(0.1, lambda: words.__setitem__(SCAN_COUNT, 42))
            bump.start()
            self.addCleanup(bump.join)
            snapshot = block.wait_scan(WAIT_TIMEOUT_S)
            self.assertEqual((snapshot.scan_count, snapshot.running), (42, 1))
            # after= names the count to wait past: here it is past already.
            self.assertEqual(block.wait_scan(0, after=41).scan_count, 42)
            with self.assertRaises(ValueError):
                block.wait_scan(-1)


class DaemonBlockTest(ZeltaTest):
    """The block of a real zeltad on zelta-sim."""

    def setUp(self):
        super().setUp()
        self.start(SIGNALS, ["-r", "12", "-t", TYPES])

    def test_snapshot_holds_the_simulators_values(self):
        with zelta.Block(self.key) as block:
            snapshot = block.snapshot()
        self.assertEqual(snapshot.running, 1)
        self.assertGreaterEqual(snapshot.scan_count, 2)
        self.assertEqual(snapshot.filtered_mv, EXPECTED_MV)
        self.assertEqual(snapshot.raw_mv, EXPECTED_MV)

    def test_wait_scan_without_a_time_out_raises_once_zeltad_is_gone(self):
        # A stop through the block, a kill, and a removed block: each ends
        # the wait with the reason instead of leaving it waiting for ever.
        with zelta.Block(self.key) as block:
            block.wait_scan(None)
            self.zeltad.kill()  # SIGKILL: running stays 1, the block stays
            self.zeltad.wait()
            started = time.monotonic()
            with self.assertRaisesRegex(zelta.StoppedError, "killed or hangs"):
                block.wait_scan(None)
            self.assertLess(time.monotonic() - started, 10.0 + WAIT_TIMEOUT_S)
        self.words[RUNNING] = 0
        with zelta.Block(self.key) as block:
            started = time.monotonic()
            with self.assertRaisesRegex(zelta.StoppedError, "running is 0"):
                block.wait_scan(None)
            self.assertLess(time.monotonic() - started, WAIT_TIMEOUT_S)
            # Removed with nobody left to make a new one under the key.
            self.words[RUNNING] = 1
            remove_segment(self.key)
            started = time.monotonic()
            with self.assertRaisesRegex(zelta.BlockError, "was removed and no new one came"):
                block.wait_scan(None)
            self.assertLess(time.monotonic() - started, 10.0 + WAIT_TIMEOUT_S)

    def test_wait_scan_goes_on_with_the_block_zeltad_makes_after_a_removal(self):
        with zelta.Block(self.key) as block:
            last = block.wait_scan(WAIT_TIMEOUT_S).scan_count
            removed = segment_id(self.key)
            remove_segment(self.key)  # as ipcrm -M does
            # zeltad moves to a new block after the scan it notices the
            # removal in: the old one stands still from then on.
            for _ in range(5):
                snapshot = block.wait_scan(WAIT_TIMEOUT_S)
                self.assertGreater(snapshot.scan_count, last)
                self.assertEqual((snapshot.running, snapshot.filtered_mv), (1, EXPECTED_MV))
                last = snapshot.scan_count
            made = segment_id(self.key)
            self.assertNotIn(made, (-1, removed))
            self.assertIn("was removed, a new one is made", self.daemon_output())
            # A stop through the new block is what the Block now sees.
            new_words = Words(self.key)
            self.addCleanup(new_words.detach)
            new_words[RUNNING] = 0
            self.assertEqual(self.zeltad.wait(10), 0)
            with self.assertRaisesRegex(TimeoutError, "running is 0"):
                block.wait_scan(0.3)

    def test_wait_scan_follows_the_daemon_and_notices_its_stop(self):
        with zelta.Block(self.key) as block:
            previous = block.snapshot().scan_count
            for _ in range(3):
                snapshot = block.wait_scan(WAIT_TIMEOUT_S)
                # The scan after the one at the call, which may itself be one
                # newer than the last seen when this process was held up.
                self.assertIn(snapshot.scan_count - previous, (1, 2))
                self.assertEqual(snapshot.filtered_mv, EXPECTED_MV)
                previous = snapshot.scan_count
            self.assertEqual(self.stop_daemon(), 0)
            with self.assertRaisesRegex(TimeoutError, "running is 0"):
                block.wait_scan(0.3)
