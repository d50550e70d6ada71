"""A unit's settings file, as zeltactl and the unit's service read it.

The file is CONFIG_DIR/NAME.conf, CONFIG_DIR being $ZELTA_CONFIG_DIR when
set and non-empty, else /etc/zeltad; NAME has 1 to 64 letters, digits, "_",
"-" or ".". It is a systemd environment file:

    KEY=1101                 System V key of the block, decimal (default 1098)
    PORT=1051                UDP port of the queries, 1025..65535 (default 1050)
    HOST=localhost           where queries go (default localhost)
    DEVICE=/dev/ttyUSB0      the service: the serial line
    LISTEN=127.0.0.1         the service: the address the queries are bound to
    ZELTAD_OPTS="-r 12"      the service: further options of zeltad
    NAME_3="tank pressure"   channel 3's name (default "channel 3")
    UNIT_3=bar               its unit (default V)
    SCALE_3=2.5              value = OFFSET_N + SCALE_N x volts (defaults 1 and 0)
    OFFSET_3=-1.25

Lines are NAME=VALUE, blank, or comments starting with "#" or ";". Space
around the name and an unquoted value is dropped; a value wholly in double
quotes may hold \\" and \\\\, one in single quotes is taken as written; an
empty value leaves the default. A wrong entry raises SettingsError naming
file, line and entry, with the same texts as zeltactl's.
"""

import math
import os
import re
from typing import Dict, List, NamedTuple, Optional, Tuple

from .block import CHANNELS, DEFAULT_KEY, MAX_KEY

DEFAULT_CONFIG_DIR = "/etc/zeltad"
CONFIG_DIR_VARIABLE = "ZELTA_CONFIG_DIR"
UNIT_VARIABLE = "ZELTA_UNIT"
DEFAULT_UNIT_PORT = 1050
MAX_LABEL_LENGTH = 64  # bytes of a channel's name or unit
MAX_SETTINGS_BYTES = 65536

_UNIT_NAME = re.compile(r"[A-Za-z0-9_.-]{1,64}")
_DECIMAL = re.compile(r"[0-9]+")
_REAL = re.compile(r"[0-9+\-.eE]+")
_CHANNEL_VARIABLE = re.compile(r"(NAME|UNIT|SCALE|OFFSET)_(.+)")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")
_UNKNOWN = ("unknown variable (KEY, PORT, HOST, DEVICE, LISTEN, ZELTAD_OPTS, NAME_N, UNIT_N, "
            "SCALE_N, OFFSET_N)")


class SettingsError(ValueError):
    """A unit's settings cannot be had: a wrong entry ("FILE:LINE: ENTRY:
    why"), a name that is no unit's name, a missing or unreadable file."""


class ChannelSettings(NamedTuple):
    """A channel's name, unit and calibration: value = offset + scale x volts."""

    name: str
    unit: str = "V"
    scale: float = 1.0
    offset: float = 0.0

    def value(self, mv: float) -> float:
        """The engineering value of a reading in millivolts."""
        return self.offset + self.scale * (mv / 1000.0)


class UnitSettings(NamedTuple):
    """What a unit's settings file says; channels[0] is channel 1."""

    name: str
    path: str
    key: int
    port: int
    host: str
    device: str
    listen: str
    zeltad_opts: str
    channels: Tuple[ChannelSettings, ...]


def default_channels() -> Tuple[ChannelSettings, ...]:
    return tuple(ChannelSettings("channel {}".format(n)) for n in range(1, CHANNELS + 1))


def config_dir() -> str:
    """$ZELTA_CONFIG_DIR when set and non-empty, else /etc/zeltad."""
    return os.environ.get(CONFIG_DIR_VARIABLE) or DEFAULT_CONFIG_DIR


def valid_unit_name(name: str) -> bool:
    return isinstance(name, str) and _UNIT_NAME.fullmatch(name) is not None


def settings_path(name: str) -> str:
    return os.path.join(config_dir(), name + ".conf")


def list_units() -> List[str]:
    """The names of the units configured in config_dir(), sorted."""
    try:
        files = os.listdir(config_dir())
    except OSError:
        return []
    return sorted(f[:-5] for f in files if f.endswith(".conf") and valid_unit_name(f[:-5]))


def load_unit_settings(name: str) -> UnitSettings:
    """The settings of the unit name, read from its file."""
    if not valid_unit_name(name):
        raise SettingsError('unit "{}": a unit\'s name has 1 to 64 letters, digits, \'_\', '
                            "'-' or '.'".format(name))
    path = settings_path(name)
    try:
        with open(path, "rb") as file:
            data = file.read(MAX_SETTINGS_BYTES + 1)
    except OSError as error:
        raise SettingsError("unit {}: {}: {}".format(name, path, error.strerror)) from None
    if len(data) > MAX_SETTINGS_BYTES:
        raise SettingsError("unit {}: {}: larger than {} bytes".format(
            name, path, MAX_SETTINGS_BYTES))
    return parse_settings(data.decode("utf-8", errors="replace"), path)._replace(name=name)


def parse_settings(text: str, path: str) -> UnitSettings:
    """Parses text as the contents of the file path."""
    values: Dict[str, object] = {"key": DEFAULT_KEY, "port": DEFAULT_UNIT_PORT,
                                 "host": "localhost", "device": "", "listen": "",
                                 "zeltad_opts": ""}
    channels = [c._asdict() for c in default_channels()]
    seen: Dict[str, int] = {}
    for number, line in enumerate(text.split("\n"), 1):
        entry = line.strip(" \t\r")
        if not entry or entry[0] in "#;":
            continue
        where = "{}:{}: {}: ".format(path, number, entry)
        name, equals, raw = entry.partition("=")
        if not equals:
            raise SettingsError(where + "not NAME=VALUE")
        if entry.endswith("\\"):
            raise SettingsError(where + "a line continued with '\\' is not taken")
        name = name.strip(" \t\r")
        if name in seen:
            raise SettingsError(where + "set before, on line {}".format(seen[name]))
        seen[name] = number
        try:
            value = _unquoted(raw.strip(" \t\r"))
            _assign(values, channels, name, value)
        except ValueError as error:
            raise SettingsError(where + str(error)) from None
    return UnitSettings("", path, values["key"], values["port"], values["host"],
                        values["device"], values["listen"], values["zeltad_opts"],
                        tuple(ChannelSettings(**c) for c in channels))


def _unquoted(raw: str) -> str:
    if not raw or raw[0] not in "\"'":
        return raw
    quote, value, i = raw[0], [], 1
    while i < len(raw):
        c = raw[i]
        if c == quote:
            if i + 1 != len(raw):
                raise ValueError("text after the closing quote")
            return "".join(value)
        if quote == '"' and c == "\\" and i + 1 < len(raw):
            i += 1
            c = raw[i]
        value.append(c)
        i += 1
    raise ValueError("the quote is not closed")


def _integer(text: str, low: int, high: int) -> Optional[int]:
    if not _DECIMAL.fullmatch(text):
        return None
    number = int(text, 10)
    return number if low <= number <= high else None


def _real(text: str) -> float:
    try:
        number = float(text) if _REAL.fullmatch(text) else math.inf
    except ValueError:
        number = math.inf
    if not math.isfinite(number):
        raise ValueError("not a decimal number")
    return number


def _assign(values: Dict[str, object], channels: List[Dict[str, object]], name: str,
            value: str) -> None:
    if name == "KEY":
        key = _integer(value, 1, MAX_KEY)  # zeltad's -k takes decimal only
        if key is None:
            raise ValueError("a key is a decimal number from 1 to 2147483647")
        values["key"] = key
    elif name == "PORT":
        port = _integer(value, 1025, 65535)
        if port is None:
            raise ValueError("a port is a decimal number from 1025 to 65535")
        values["port"] = port
    elif name in ("HOST", "DEVICE", "LISTEN"):
        if " " in value or _CONTROL.search(value):
            raise ValueError("no spaces or control characters here")
        if value:
            values[name.lower()] = value
    elif name == "ZELTAD_OPTS":
        values["zeltad_opts"] = value
    else:
        match = _CHANNEL_VARIABLE.fullmatch(name)
        if match is None:
            raise ValueError(_UNKNOWN)
        n = _integer(match.group(2), 1, CHANNELS)
        if n is None or match.group(2)[0] == "0":
            raise ValueError("channels are 1 to 8")
        field = match.group(1).lower()
        channel = channels[n - 1]
        if field in ("name", "unit"):
            if len(value.encode("utf-8")) > MAX_LABEL_LENGTH or _CONTROL.search(value):
                raise ValueError("at most {} bytes, no control characters".format(
                    MAX_LABEL_LENGTH))
            if value:
                channel[field] = value
        else:
            channel[field] = _real(value)
