"""Rows of new scans, with the columns of `zeltactl record`'s CSV."""

import time
from typing import Any, Dict, Iterator, List, Optional

from .block import CHANNELS, Block, Snapshot
from .client import Client, QueryTimeout

_POLL_S = 0.002  # how often record looks for a new scan
_MIN_STOP_GRACE_S = 1.0  # after a stop, how long at least to wait for the scan in progress


class StoppedError(RuntimeError):
    """zeltad stopped (running went to 0) before the recording was done."""


def record_columns(with_client: bool = False) -> List[str]:
    """The names of a row's fields, in order: time, scan_count,
    filtered_mv_1..8, raw_mv_1..8, and with a client state and
    age_ms_1..8."""
    names = ["time", "scan_count"]
    names += ["filtered_mv_{}".format(i) for i in range(1, CHANNELS + 1)]
    names += ["raw_mv_{}".format(i) for i in range(1, CHANNELS + 1)]
    if with_client:
        names.append("state")
        names += ["age_ms_{}".format(i) for i in range(1, CHANNELS + 1)]
    return names


def record(block: Block, client: Optional[Client] = None, seconds: Optional[float] = None,
           count: Optional[int] = None) -> Iterator[Dict[str, Any]]:
    """Yields one flat dict per new scan of block, keyed by record_columns().

    time is the wall clock (seconds since the epoch, a float) when the scan
    was read; the millivolts are ints. With a client, each row also asks
    zeltad for its status: state is its text and age_ms_N each channel's age
    in ms (None when inactive). A status that gets no reply leaves None in
    those fields of that row, except for the first row, where it raises
    QueryTimeout: the client is then most likely aimed at the wrong port.

    The iteration ends after seconds (counted from the first row asked for),
    or after count rows, whichever comes first; with neither it runs until
    zeltad stops. When running goes to 0 the rows of the scan in progress are
    still taken, then StoppedError is raised. Scans are not queued: a
    caller that takes longer than a scan over a row gets the newest scan
    next, and the gap shows in scan_count.
    """
    if seconds is not None and seconds < 0:
        raise ValueError("seconds must not be negative, not {!r}".format(seconds))
    if count is not None and (isinstance(count, bool) or not isinstance(count, int) or count < 0):
        raise ValueError("count must be an int of at least 0, not {!r}".format(count))
    return _rows(block, client, seconds, count)


def _rows(block: Block, client: Optional[Client], seconds: Optional[float],
          count: Optional[int]) -> Iterator[Dict[str, Any]]:
    started = time.monotonic()
    end = None if seconds is None else started + seconds
    last, running = block._scan_state()
    if running == 0:
        raise StoppedError("zeltad is not running: running is 0 under key {}".format(block.key))
    rows = 0
    last_seen = started  # when the last new scan came
    longest_gap = 0.0  # seconds between two new scans, at most
    stopped_at: Optional[float] = None
    while count is None or rows < count:
        now = time.monotonic()
        if end is not None and now >= end:
            return
        scan_count, running = block._scan_state()
        if scan_count != last:
            snapshot = block.snapshot()
            last = snapshot.scan_count
            longest_gap = max(longest_gap, now - last_seen)
            last_seen = now
            yield _row(snapshot, client, first=rows == 0)
            rows += 1
            continue
        if running == 0:
            # A client's 0 lets the scan in progress finish: wait for it about
            # as long as a scan has taken so far.
            stopped_at = now if stopped_at is None else stopped_at
            if now - stopped_at >= max(_MIN_STOP_GRACE_S, 2 * longest_gap):
                raise StoppedError("zeltad stopped: running is 0 under key {} (after {} row{})"
                                   .format(block.key, rows, "" if rows == 1 else "s"))
        else:
            stopped_at = None
        time.sleep(_POLL_S)


def _row(snapshot: Snapshot, client: Optional[Client], first: bool) -> Dict[str, Any]:
    row: Dict[str, Any] = {"time": time.time(), "scan_count": snapshot.scan_count}
    for i, mv in enumerate(snapshot.filtered_mv, 1):
        row["filtered_mv_{}".format(i)] = mv
    for i, mv in enumerate(snapshot.raw_mv, 1):
        row["raw_mv_{}".format(i)] = mv
    if client is not None:
        state = None
        ages = [None] * CHANNELS
        try:
            status = client.status()
            state = status["state"]
            ages = status["age_ms"]
        except QueryTimeout:
            if first:
                raise
        row["state"] = state
        for i, age in enumerate(ages, 1):
            row["age_ms_{}".format(i)] = age
    return row
