"""Units' settings files from Python: the same defaults, values and refusals
as zeltactl's, and the look-up by name in $ZELTA_CONFIG_DIR."""

import os
import shutil
import tempfile
import unittest

from zelta import settings
from zelta.settings import SettingsError, load_unit_settings, parse_settings


class ParseTest(unittest.TestCase):
    def test_an_empty_file_gives_every_default(self):
        unit = parse_settings("", "/x/a.conf")
        self.assertEqual((unit.key, unit.port, unit.host), (1098, 1050, "localhost"))
        for n, channel in enumerate(unit.channels, 1):
            self.assertEqual(channel, ("channel {}".format(n), "V", 1.0, 0.0))

    def test_a_full_file_sets_every_variable(self):
        text = ("# rig\n; old comment\n\nKEY=1101\n  PORT = 1051  \nHOST=lab-pc\n"
                "DEVICE=/dev/ttyUSB0\nLISTEN=127.0.0.1\nZELTAD_OPTS=\"-r 12 -f 4\"\n"
                "NAME_3=\"tank \\\"A\\\" pressure\"\nUNIT_3=bar\nSCALE_3=2.5\nOFFSET_3=-1.25\n"
                "NAME_8='a \\ b'\nUNIT_8=\nSCALE_8=1e3\r\nOFFSET_8=+.5")
        unit = parse_settings(text, "/etc/zeltad/rig.conf")
        self.assertEqual((unit.key, unit.port, unit.host, unit.device, unit.listen,
                          unit.zeltad_opts),
                         (1101, 1051, "lab-pc", "/dev/ttyUSB0", "127.0.0.1", "-r 12 -f 4"))
        self.assertEqual(unit.channels[2], ('tank "A" pressure', "bar", 2.5, -1.25))
        self.assertEqual(unit.channels[7], ("a \\ b", "V", 1000.0, 0.5))
        self.assertAlmostEqual(unit.channels[2].value(4500), 10.0)
        self.assertAlmostEqual(unit.channels[2].value(500), 0.0)

    def test_a_wrong_entry_is_named_with_file_line_and_why(self):
        cases = [
            ("KEYS=5\n", 1, "KEYS=5", "unknown variable"),
            ("# c\nkey=5\n", 2, "key=5", "unknown variable"),
            ("NAME_9=x\n", 1, "NAME_9=x", "channels are 1 to 8"),
            ("OFFSET_01=1\n", 1, "OFFSET_01=1", "channels are 1 to 8"),
            ("KEY=0\n", 1, "KEY=0", "a key is a decimal number"),
            ("KEY=0x44d\n", 1, "KEY=0x44d", "a key is a decimal number"),
            ("KEY=2147483648\n", 1, "KEY=2147483648", "a key is a decimal number"),
            ("PORT=1024\n", 1, "PORT=1024", "a port is"),
            ("PORT=0x500\n", 1, "PORT=0x500", "a port is"),
            ("SCALE_1=2,5\n", 1, "SCALE_1=2,5", "not a decimal number"),
            ("SCALE_1=nan\n", 1, "SCALE_1=nan", "not a decimal number"),
            ("OFFSET_2=1e999\n", 1, "OFFSET_2=1e999", "not a decimal number"),
            ("KEY=5\nPORT=1051\nKEY=6\n", 3, "KEY=6", "set before, on line 1"),
            ("NAME_1=\"open\n", 1, "NAME_1=\"open", "the quote is not closed"),
            ("NAME_1=a\tb\n", 1, "NAME_1=a\tb", "no control characters"),
            ("NAME_2=" + "n" * 65, 1, "NAME_2=" + "n" * 65, "at most 64 bytes"),
            ("just words\n", 1, "just words", "not NAME=VALUE"),
            ("ZELTAD_OPTS=-r 12 \\\n", 1, "ZELTAD_OPTS=-r 12 \\", "continued with"),
        ]
        for text, line, entry, why in cases:
            with self.subTest(text=text):
                with self.assertRaises(SettingsError) as caught:
                    parse_settings(text, "/etc/zeltad/lab-a.conf")
                message = str(caught.exception)
                self.assertTrue(message.startswith(
                    "/etc/zeltad/lab-a.conf:{}: {}: ".format(line, entry)), message)
                self.assertIn(why, message)


class LookUpTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelta-units-")
        self.addCleanup(shutil.rmtree, self.dir)
        saved = os.environ.get(settings.CONFIG_DIR_VARIABLE)
        os.environ[settings.CONFIG_DIR_VARIABLE] = self.dir
        self.addCleanup(self._restore, saved)

    @staticmethod
    def _restore(saved):
        if saved is None:
            os.environ.pop(settings.CONFIG_DIR_VARIABLE, None)
        else:
            os.environ[settings.CONFIG_DIR_VARIABLE] = saved

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as file:
            file.write(text)

    def test_units_are_found_by_name(self):
        self.write("lab-a.conf", "KEY=1101\nNAME_1=temperature\n")
        self.write("broken.conf", "KEY=1103\nSCALE_1=x\n")
        self.write("notes.txt", "KEY=1\n")
        self.write("bad name.conf", "KEY=1\n")
        self.assertEqual(settings.list_units(), ["broken", "lab-a"])
        unit = load_unit_settings("lab-a")
        self.assertEqual((unit.name, unit.path, unit.key, unit.channels[0].name),
                         ("lab-a", os.path.join(self.dir, "lab-a.conf"), 1101, "temperature"))
        with self.assertRaisesRegex(SettingsError, r"broken.conf:2: SCALE_1=x: not a decimal"):
            load_unit_settings("broken")
        with self.assertRaisesRegex(SettingsError, r"unit missing: .*No such file"):
            load_unit_settings("missing")
        for name in ("", "../x", "a/b", "a b"):
            with self.subTest(name=name), self.assertRaisesRegex(SettingsError, "a unit's name"):
                load_unit_settings(name)

    def test_the_directory_defaults_to_etc_zeltad(self):
        os.environ[settings.CONFIG_DIR_VARIABLE] = ""
        self.assertEqual(settings.settings_path("lab-a"), "/etc/zeltad/lab-a.conf")


if __name__ == "__main__":
    unittest.main()
