"""Rows of new scans, with the columns of `zeltactl record`'s CSV."""

import time
from typing import Any, Dict, Iterator, List, Optional, Tuple

from .block import CHANNELS, Block, Snapshot, StoppedError
from .client import Client, QueryTimeout, ReplyError, status_of_block

_POLL_S = 0.002  # how often record looks for a new scan
# With a client, scan_count may stand still for six of the longest gaps
# between scans seen (at least 3 s) before its zeltad is asked whether it is
# still there; one that answers for this block gets as long again.
_MIN_ASK_AFTER_S = 3.0
_ASK_AFTER_GAPS = 6


def record_columns(with_client: bool = False, raw: bool = False) -> List[str]:
    """The names of a row's fields, in order, as zeltactl record writes
    them: time, monotonic_s, scan_count, filtered_mv_1..8, value_1..8,
    raw_mv_1..8 (with raw: raw_mv_1..8 and value_1..8 only), and with a
    client state and age_ms_1..8."""
    names = ["time", "monotonic_s", "scan_count"]
    names += ["{}_{}".format("raw_mv" if raw else "filtered_mv", i) for i in range(1, CHANNELS + 1)]
    names += ["value_{}".format(i) for i in range(1, CHANNELS + 1)]
    if not raw:
        names += ["raw_mv_{}".format(i) for i in range(1, CHANNELS + 1)]
    if with_client:
        names.append("state")
        names += ["age_ms_{}".format(i) for i in range(1, CHANNELS + 1)]
    return names


def iso_time(seconds: float) -> str:
    """Seconds since the epoch as ISO 8601 in UTC with milliseconds, as
    zeltactl record writes them: 2024-05-01T12:00:00.250Z."""
    whole = int(seconds // 1)
    millis = int((seconds - whole) * 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole)) + ".{:03d}Z".format(millis)


def record(block: Any, client: Optional[Client] = None, seconds: Optional[float] = None,
           count: Optional[int] = None, raw: bool = False) -> Iterator[Dict[str, Any]]:
    """Yields one flat dict per new scan of block, keyed by record_columns().

    block is a Block, or a Unit: then its client is used unless another is
    given, and value_N follows its channels' calibration (else value_N is
    volts). time is the wall clock when the scan was read, as ISO 8601 text
    in UTC with milliseconds (the column of zeltactl record), monotonic_s the
    same moment on time.monotonic(); the millivolts are ints. With raw, the
    raw readings take the place of the filtered ones. With a client, each
    row also asks zeltad for its status: state is its text and age_ms_N each
    channel's age in ms (None when inactive). A status that gets no reply
    leaves None in those fields of that row, except for the first row, where
    it raises QueryTimeout: the client is then most likely aimed at the wrong
    port.

    A status reply that names another key than the block's (another zeltad
    answers the port) counts as none.

    The iteration ends after seconds (counted from the first row asked for),
    or after count rows, whichever comes first; with neither it runs until
    zeltad stops. When running goes to 0 the rows of the scan in progress are
    still taken, then StoppedError is raised. StoppedError is raised too
    when nobody is behind the block any more (zeltad killed or hung):
    scan_count has stood still for six of the longest gaps between scans
    seen (at least 3 s) and the client's status request gets no reply of
    this block's zeltad, or, without a client, for at least 10 s
    (Block.wait_scan); BlockError instead when by then the block was removed
    and no new one came under the key. A new block that zeltad makes under
    the key after a removal (ipcrm) is followed: the rows go on with its
    scans. Scans are not queued: a caller that takes longer than a scan over
    a row gets the newest scan next, and the gap shows in scan_count.
    """
    if seconds is not None and seconds < 0:
        raise ValueError("seconds must not be negative, not {!r}".format(seconds))
    if count is not None and (isinstance(count, bool) or not isinstance(count, int) or count < 0):
        raise ValueError("count must be an int of at least 0, not {!r}".format(count))
    channels = None
    if not isinstance(block, Block):  # a Unit
        channels = block.settings.channels
        client = client if client is not None else block.client
        block = block.block
    return _rows(block, client, seconds, count, (channels, raw))


def _rows(block: Block, client: Optional[Client], seconds: Optional[float],
          count: Optional[int], form: Tuple[Any, bool]) -> Iterator[Dict[str, Any]]:
    started = time.monotonic()
    end = None if seconds is None else started + seconds
    last, running = block._scan_state()
    if running == 0:
        raise StoppedError("zeltad is not running: running is 0 under key {}".format(block.key))
    rows = 0
    alive_since = started  # the last new scan, or the last status of this block's zeltad
    stopped_at: Optional[float] = None
    while count is None or rows < count:
        now = time.monotonic()
        if end is not None and now >= end:
            return
        scan_count, running = block._scan_state()
        if scan_count != last:
            snapshot = block.snapshot()
            last = snapshot.scan_count
            alive_since = now
            yield _row(snapshot, client, form, block.key, first=rows == 0)
            rows += 1
            continue
        # A client's 0 lets the scan in progress finish: wait for it about
        # as long as a scan has taken so far.
        stopped_at = (now if stopped_at is None else stopped_at) if running == 0 else None
        stall_limit_s = None
        if client is not None:
            stall_limit_s = max(_MIN_ASK_AFTER_S, _ASK_AFTER_GAPS * block._longest_gap_s)
            if stopped_at is None and now - alive_since >= stall_limit_s and \
                    _answers_for_block(client, block.key):
                alive_since = time.monotonic()
        try:
            block._check_alive(time.monotonic(), stopped_at, alive_since, stall_limit_s)
        except StoppedError as error:
            raise StoppedError("{} (after {} row{})".format(error, rows, "" if rows == 1 else "s"))
        time.sleep(_POLL_S)


def _answers_for_block(client: Client, key: int) -> bool:
    """True when a status reply of the zeltad of the block under key comes."""
    try:
        return status_of_block(client.status(), key)
    except (QueryTimeout, ReplyError):
        return False


def _row(snapshot: Snapshot, client: Optional[Client], form: Tuple[Any, bool], key: int,
         first: bool) -> Dict[str, Any]:
    channels, raw = form
    row: Dict[str, Any] = {"time": iso_time(snapshot.time),
                           "monotonic_s": round(snapshot.monotonic, 3),
                           "scan_count": snapshot.scan_count}
    shown = snapshot.raw_mv if raw else snapshot.filtered_mv
    for i, mv in enumerate(shown, 1):
        row["{}_{}".format("raw_mv" if raw else "filtered_mv", i)] = mv
    for i, mv in enumerate(shown, 1):
        row["value_{}".format(i)] = channels[i - 1].value(mv) if channels else mv / 1000.0
    if not raw:
        for i, mv in enumerate(snapshot.raw_mv, 1):
            row["raw_mv_{}".format(i)] = mv
    if client is not None:
        state = None
        ages = [None] * CHANNELS
        try:
            status = client.status()
            if status_of_block(status, key):
                state = status["state"]
                ages = status["age_ms"]
        except QueryTimeout:
            if first:
                raise
        row["state"] = state
        for i, age in enumerate(ages, 1):
            row["age_ms_{}".format(i)] = age
    return row
