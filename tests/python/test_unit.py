"""zelta.Unit against a real zeltad: the unit found by its settings file,
snapshots that know their channels' names, units, calibration and ages and
the time they were taken, and zelta.record of a unit in its units."""

import os
import time
import unittest

import zelta
from harness import EXPECTED_MV, SIGNALS, TYPES, ZeltaTest


class UnitTest(ZeltaTest):
    def setUp(self):
        super().setUp()
        self.start(SIGNALS, ["-r", "12", "-t", TYPES])
        config = self.path("config")
        os.mkdir(config)
        with open(os.path.join(config, "rig-1.conf"), "w") as file:
            # Channel 2 (-1250 mV): 0.5 V at 0 bar, 4.5 V at 10 bar.
            file.write("KEY={}\nPORT={}\nNAME_2=\"tank pressure\"\nUNIT_2=bar\nSCALE_2=2.5\n"
                       "OFFSET_2=-1.25\n".format(self.key, self.port))
        saved = os.environ.get("ZELTA_CONFIG_DIR")
        os.environ["ZELTA_CONFIG_DIR"] = config
        self.addCleanup(self._restore, saved)
        self.unit = zelta.Unit("rig-1", timeout=2.0)
        self.addCleanup(self.unit.close)

    @staticmethod
    def _restore(saved):
        if saved is None:
            os.environ.pop("ZELTA_CONFIG_DIR", None)
        else:
            os.environ["ZELTA_CONFIG_DIR"] = saved

    def test_a_snapshot_knows_its_channels_and_when_it_was_taken(self):
        before_wall, before = time.time(), time.monotonic()
        snapshot = self.unit.wait_scan(timeout=10)
        after_wall, after = time.time(), time.monotonic()
        self.assertLessEqual(before, snapshot.monotonic)
        self.assertLessEqual(snapshot.monotonic, after)
        self.assertLessEqual(before_wall, snapshot.time)
        self.assertLessEqual(snapshot.time, after_wall)
        self.assertEqual(snapshot.filtered_mv, EXPECTED_MV)

        pressure = snapshot.channel(2)
        self.assertEqual((pressure.number, pressure.name, pressure.unit, pressure.mv),
                         (2, "tank pressure", "bar", -1250))
        self.assertAlmostEqual(pressure.volts, -1.25)
        self.assertAlmostEqual(pressure.value, -1.25 + 2.5 * -1.25)
        self.assertIsNotNone(pressure.age)
        self.assertLess(pressure.age, 10.0)
        first = snapshot.channel(1)
        self.assertEqual((first.name, first.unit), ("channel 1", "V"))
        self.assertAlmostEqual(first.value, 0.61)
        self.assertIsNone(snapshot.channel(3).age)  # inactive
        for wrong in (0, 9, "1", True):
            with self.subTest(wrong=wrong), self.assertRaises(ValueError):
                snapshot.channel(wrong)
        # A Block's snapshot: times too, default channels, no ages.
        plain = self.unit.block.snapshot().channel(2)
        self.assertEqual((plain.name, plain.unit, plain.age), ("channel 2", "V", None))
        self.assertAlmostEqual(plain.value, -1.25)

    def test_the_unit_bundles_its_settings_block_and_client(self):
        self.assertEqual(self.unit.name, "rig-1")
        self.assertEqual(self.unit.block.key, self.key)
        self.assertEqual((self.unit.client.host, self.unit.client.port), ("localhost", self.port))
        self.assertEqual(self.unit.channels[1].unit, "bar")
        self.assertEqual(self.unit.client.status()["key"], self.key)
        with self.assertRaisesRegex(zelta.SettingsError, "unit nothing-here: .*No such file"):
            zelta.Unit("nothing-here")

    def test_record_of_a_unit_gives_values_in_its_units_and_the_ages(self):
        rows = list(zelta.record(self.unit, count=2))
        self.assertEqual(list(rows[0]), zelta.record_columns(with_client=True))
        for row in rows:
            self.assertAlmostEqual(row["value_2"], -1.25 + 2.5 * -1.25)
            self.assertAlmostEqual(row["value_1"], 0.61)
            self.assertEqual(row["state"], "ok")


if __name__ == "__main__":
    unittest.main()
