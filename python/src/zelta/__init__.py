"""zelta: read a running zeltad from Python.

Block(key) attaches zeltad's shared block read-only and takes snapshots of
it; Client(host, port) asks zeltad over UDP; record(block, client) yields one
flat dict per new scan, ready for csv.DictWriter or pandas.DataFrame.
load_unit_settings(name) reads a unit's settings file (zelta.settings), and
Unit(name) bundles that unit's block, client and channels:

    with zelta.Unit("lab-a") as unit:
        pressure = unit.wait_scan(timeout=5).channel(3)
        print(pressure.name, pressure.value, pressure.unit)

    import zelta
    with zelta.Block() as block:
        print(block.wait_scan(timeout=5).filtered_mv)
    print(zelta.Client().current())

Standard library only; Linux (System V shared memory through ctypes).
"""

from .block import (BLOCK_SIZE, CHANNELS, DEFAULT_KEY, FULL_SCALE_MV, Block, BlockError,
                    ChannelReading, Snapshot, StoppedError)
from .client import (DEFAULT_HOST, DEFAULT_PORT, DEFAULT_TIMEOUT, Channel, Client, QueryTimeout,
                     ReplyError, status_of_block)
from .record import iso_time, record, record_columns
from .settings import (ChannelSettings, SettingsError, UnitSettings, list_units,
                       load_unit_settings)
from .unit import Unit

__version__ = "1.0.0"

__all__ = [
    "BLOCK_SIZE", "CHANNELS", "DEFAULT_HOST", "DEFAULT_KEY", "DEFAULT_PORT", "DEFAULT_TIMEOUT",
    "FULL_SCALE_MV", "Block", "BlockError", "Channel", "Client", "QueryTimeout",
    "ReplyError", "Snapshot", "StoppedError", "record", "record_columns", "status_of_block",
    "ChannelSettings", "SettingsError", "UnitSettings", "list_units", "load_unit_settings",
    "ChannelReading", "Unit", "iso_time",
]
