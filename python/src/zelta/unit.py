"""A unit by its name: its settings file, its block and its client together."""

from typing import Optional, Tuple

from .block import Block, Snapshot
from .client import DEFAULT_TIMEOUT, Client, QueryTimeout
from .settings import ChannelSettings, UnitSettings, load_unit_settings


class Unit:
    """The unit name as its settings file describes it (zelta.settings).

    block is its zeltad's Block (attached read-only), client a Client of its
    host and port, settings the file's contents and channels its eight
    channels' names, units and calibration. key, port and host, when given,
    win over the file. snapshot() and wait_scan() give Snapshots that know
    the channels (snapshot.channel(3).value is in the channel's unit) and,
    when zeltad answers its status, each channel's age. Raises SettingsError
    for a missing or wrong file and BlockError when the block is not there.
    Use it as a context manager, or call close(), to detach.
    """

    def __init__(self, name: str, key: Optional[int] = None, port: Optional[int] = None,
                 host: Optional[str] = None, timeout: float = DEFAULT_TIMEOUT) -> None:
        settings = load_unit_settings(name)
        self.settings: UnitSettings = settings._replace(
            key=settings.key if key is None else key,
            port=settings.port if port is None else port,
            host=settings.host if host is None else host)
        self.client = Client(self.settings.host, self.settings.port, timeout)
        self.block = Block(self.settings.key)

    @property
    def name(self) -> str:
        return self.settings.name

    @property
    def channels(self) -> Tuple[ChannelSettings, ...]:
        return self.settings.channels

    def snapshot(self) -> Snapshot:
        """The block now, with the channels and, if zeltad answers, the ages."""
        return self._described(self.block.snapshot())

    def wait_scan(self, timeout: Optional[float], after: Optional[int] = None) -> Snapshot:
        """Block.wait_scan, with the channels and, if zeltad answers, the ages."""
        return self._described(self.block.wait_scan(timeout, after))

    def close(self) -> None:
        self.block.close()

    def __enter__(self) -> "Unit":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<zelta.Unit {} key={} {}:{}>".format(self.name, self.settings.key,
                                                    self.settings.host, self.settings.port)

    def _described(self, snapshot: Snapshot) -> Snapshot:
        try:
            ages = tuple(self.client.status()["age_ms"])
        except (QueryTimeout, OSError):
            ages = None
        return snapshot._replace(settings=self.settings, age_ms=ages)
