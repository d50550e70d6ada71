"""zeltad's shared block, read through System V shared memory.

The block is 76 bytes: 19 signed 32-bit words in the host's byte order, no
header and no version field.

    word  0      reserved        nobody writes it
    word  1      running         1 while zeltad runs; 0 stops it
    word  2      scan_count      completed scans since start-up (wraps in 32 bits)
    words 3-10   filtered_mv[8]  per channel: filter output, millivolts
    words 11-18  raw_mv[8]       per channel: last good reading, millivolts

There is no lock: zeltad writes each word whole, with one aligned 32-bit
store, and a reader may see a scan partly published. zeltad stores
scan_count after the channel words of the scan it counts, so a `Block` reads
scan_count first and then the other words, each exactly once with one
aligned 32-bit load, and never writes. CPython has no acquire load of its
own, so scan_count is loaded through libatomic's __atomic_load_4 with acquire
order where libatomic is installed (Debian's libatomic1): the channels then
hold at least the values of the scan that scan_count counts, on ARM and POWER
as on x86-64. Without libatomic the load is a plain one, which is as good on
x86-64; on ARM or POWER a channel may then, rarely, still show the scan before.

When its segment is removed (ipcrm), zeltad makes a new block under the same
key with the old one's words carried over, scan_count last. A Block follows
it: each read first looks whether the key names another segment than its own
and, once that one holds a scan (scan_count not 0), attaches it in place of
the old one.
"""

import ctypes
import ctypes.util
import errno
import os
import time
from typing import Any, NamedTuple, Optional, Tuple

DEFAULT_KEY = 1098  # System V IPC key of the block
BLOCK_SIZE = 76  # bytes
CHANNELS = 8
FULL_SCALE_MV = 2500  # a full-scale reading, in millivolts
MAX_KEY = 0x7FFFFFFF  # zeltad's -k takes a positive int

_WORDS = BLOCK_SIZE // 4
_RUNNING = 1  # word index
_SCAN_COUNT = 2
_FILTERED_MV = 3
_RAW_MV = 11
_SHM_RDONLY = 0o10000  # shmat flag, from <sys/shm.h>
_ATTACH_FAILED = ctypes.c_void_p(-1).value  # what shmat returns on failure
_POLL_S = 0.002  # how often a wait looks at scan_count
_MIN_STOP_GRACE_S = 1.0  # after a stop, how long at least to wait for the scan in progress
# Without a status reply, scan_count standing still this long (or six of the
# longest gaps seen between two scans, if more) means nobody is behind the
# block: a silent unit still completes a scan every few seconds.
_MIN_STALL_S = 10.0
_STALL_GAPS = 6

_ACQUIRE = 2  # __ATOMIC_ACQUIRE

_libc_handle = None
_atomic_load = None  # libatomic's __atomic_load_4, False when there is none


def _libc() -> ctypes.CDLL:
    """libc with shmget, shmat and shmdt typed; loaded on first use."""
    global _libc_handle
    if _libc_handle is None:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        libc.shmget.restype = ctypes.c_int
        libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        libc.shmat.restype = ctypes.c_void_p
        libc.shmdt.argtypes = [ctypes.c_void_p]
        libc.shmdt.restype = ctypes.c_int
        _libc_handle = libc
    return _libc_handle


def _acquire_loader():
    """libatomic's __atomic_load_4(address, order), or None without libatomic."""
    global _atomic_load
    if _atomic_load is None:
        try:
            name = ctypes.util.find_library("atomic") or "libatomic.so.1"
            load = ctypes.CDLL(name).__atomic_load_4
            load.argtypes = [ctypes.c_void_p, ctypes.c_int]
            load.restype = ctypes.c_uint32
            _atomic_load = load
        except (OSError, AttributeError):
            _atomic_load = False
    return _atomic_load or None


class BlockError(OSError):
    """The block under a key cannot be read: there is none, the segment is
    smaller than 76 bytes, or this user may not read it.

    errno is the system's reason (ENOENT, EINVAL, EACCES, ...) and key the
    key that was asked for.
    """

    def __init__(self, key: int, error: int, message: str) -> None:
        super().__init__(error, message)
        self.key = key


def _block_error(key: int, error: int) -> BlockError:
    named = "key {0} (0x{0:08x})".format(key)
    if error == errno.ENOENT:
        text = "no shared block under {}: is zeltad running with that key?".format(named)
    elif error == errno.EINVAL:
        text = "the segment under {} is smaller than {} bytes: not a zelta block".format(
            named, BLOCK_SIZE)
    elif error == errno.EACCES:
        text = "no permission to read the shared block under {}".format(named)
    else:
        text = "cannot attach the shared block under {}: {}".format(named, os.strerror(error))
    return BlockError(key, error, text)


class StoppedError(RuntimeError):
    """zeltad stopped (running went to 0), or nobody is behind its block any
    more (killed: scan_count stands still and no status reply comes)."""


class ChannelReading(NamedTuple):
    """One channel of a snapshot, as snapshot.channel(n) gives it.

    number is 1 to 8; name and unit come from the unit's settings ("channel
    N" and "V" without); mv is the filtered millivolts, volts the same in
    volts and value the engineering value, offset + scale x volts. age is
    the seconds since the channel's last good reading when the snapshot
    carries zeltad's status (a Unit's does), else None; it is also None for
    an inactive channel.
    """

    number: int
    name: str
    unit: str
    mv: int
    volts: float
    value: float
    age: Optional[float]


class Snapshot(NamedTuple):
    """One copy of the block, each word read once.

    running is 0 once zeltad has stopped (or was told to stop), scan_count
    counts completed scans, and filtered_mv and raw_mv hold the eight
    channels' millivolts, channel 1 first. The slots of inactive channels are
    never written by zeltad: they hold 0, or what an earlier run left.

    monotonic (time.monotonic()) and time (time.time(), seconds since the
    epoch) say when it was taken. settings and age_ms are those of a Unit's
    snapshot: the unit's channels and zeltad's age of each channel in ms
    (None for an inactive one); both are None for a Block's.
    """

    running: int
    scan_count: int
    filtered_mv: Tuple[int, ...]
    raw_mv: Tuple[int, ...]
    monotonic: float = 0.0
    time: float = 0.0
    settings: Any = None
    age_ms: Optional[Tuple[Optional[int], ...]] = None

    def channel(self, number: int) -> ChannelReading:
        """Channel number (1 to 8) with its name, unit, volts, value and age."""
        if isinstance(number, bool) or not isinstance(number, int) or \
                not 1 <= number <= CHANNELS:
            raise ValueError("channel must be an int from 1 to {}, not {!r}".format(
                CHANNELS, number))
        mv = self.filtered_mv[number - 1]
        if self.settings is not None:
            channel = self.settings.channels[number - 1]
            name, unit, scale, offset = channel.name, channel.unit, channel.scale, channel.offset
        else:
            name, unit, scale, offset = "channel {}".format(number), "V", 1.0, 0.0
        age = None
        if self.age_ms is not None and self.age_ms[number - 1] is not None:
            age = self.age_ms[number - 1] / 1000.0
        return ChannelReading(number, name, unit, mv, mv / 1000.0, offset + scale * mv / 1000.0,
                              age)


def _words_at(address: int) -> ctypes.Array:
    return (ctypes.c_int32 * _WORDS).from_address(address)


class Block:
    """zeltad's shared block under a key, attached read-only.

    Raises ValueError for a key that zeltad cannot use (it takes 1 to
    2147483647), and BlockError when the block is missing, smaller than 76
    bytes or not readable by this user. Use it as a context manager, or call
    close(), to detach. When zeltad makes a new block under the key (its
    segment was removed), snapshot() and wait_scan() read the new one.
    """

    def __init__(self, key: int = DEFAULT_KEY) -> None:
        self._address: Optional[int] = None
        self._words: Optional[ctypes.Array] = None
        self._seen_count: Optional[int] = None  # scan_count as last seen, and when
        self._seen_at = 0.0
        self._longest_gap_s = 0.0  # between two scans seen
        self._removed = False  # the key names no longer this block's segment
        if isinstance(key, bool) or not isinstance(key, int) or not 1 <= key <= MAX_KEY:
            raise ValueError("key must be an int from 1 to {}, not {!r}".format(MAX_KEY, key))
        self._key = key
        libc = _libc()
        # Flag 0 finds an existing segment and never creates one; the size
        # refuses a segment too small to be the block.
        ident = libc.shmget(key, BLOCK_SIZE, 0)
        if ident < 0:
            raise _block_error(key, ctypes.get_errno())
        address = libc.shmat(ident, None, _SHM_RDONLY)
        if address is None or address == _ATTACH_FAILED:
            raise _block_error(key, ctypes.get_errno())
        self._ident = ident
        self._address = address
        self._words = _words_at(address)

    @property
    def key(self) -> int:
        """The System V key the block was found under."""
        return self._key

    @property
    def closed(self) -> bool:
        """True once close() has detached the block."""
        return self._address is None

    def _load_scan_count(self, words: ctypes.Array) -> int:
        """scan_count with acquire order where libatomic allows it."""
        load = _acquire_loader()
        if load is None:
            return words[_SCAN_COUNT]
        return ctypes.c_int32(load(ctypes.addressof(words) + 4 * _SCAN_COUNT, _ACQUIRE)).value

    def snapshot(self) -> Snapshot:
        """Reads the block once: scan_count first, then running and the
        channels, each word with one aligned 32-bit load."""
        words = self._followed()
        scan_count = self._load_scan_count(words)
        running = words[_RUNNING]
        filtered = tuple(words[_FILTERED_MV + i] for i in range(CHANNELS))
        raw = tuple(words[_RAW_MV + i] for i in range(CHANNELS))
        return Snapshot(running, scan_count, filtered, raw, time.monotonic(), time.time())

    def wait_scan(self, timeout: Optional[float], after: Optional[int] = None) -> Snapshot:
        """Waits for the next scan and returns a snapshot of it.

        The next scan is the first scan_count other than `after` (default:
        the scan_count at the call). timeout is in seconds; None waits until
        a scan comes or zeltad is gone. Raises TimeoutError when no scan
        comes in time (its message says when running is 0), and, whatever
        the timeout, StoppedError once running has stayed 0 for the scan in
        progress (at least 1 s), or once scan_count has stood still for 10 s
        or six of the longest gaps between scans seen so far (zeltad killed
        or hung), and BlockError once the block was removed and no new one
        came under the key in that time.
        """
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must not be negative, not {!r}".format(timeout))
        words = self._followed()
        last = words[_SCAN_COUNT] if after is None else after
        started = time.monotonic()
        deadline = None if timeout is None else started + timeout
        stopped_at: Optional[float] = None
        while True:
            scan_count, running = self._scan_state()
            if scan_count != last:
                return self.snapshot()
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                raise TimeoutError(self._no_scan_text(timeout, last, running))
            stopped_at = (now if stopped_at is None else stopped_at) if running == 0 else None
            self._check_alive(now, stopped_at, since=started)
            time.sleep(_POLL_S)

    def close(self) -> None:
        """Detaches the block; later reads raise ValueError. Closing twice is harmless."""
        if self._address is not None:
            self._words = None
            _libc().shmdt(self._address)
            self._address = None

    def __enter__(self) -> "Block":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit libc may be gone already
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "attached"
        return "<zelta.Block key={} {}>".format(self._key, state)

    def _attached(self) -> ctypes.Array:
        if self._words is None:
            raise ValueError("the block under key {} is closed".format(self._key))
        return self._words

    def _followed(self) -> ctypes.Array:
        """The words of the block the key names now: a new segment under the
        key takes the place of this one once it holds a scan (zeltad stores
        the carried-over scan_count last). Until then, and when the new one
        cannot be attached, the old one stays."""
        words = self._attached()
        libc = _libc()
        ident = libc.shmget(self._key, BLOCK_SIZE, 0)
        self._removed = ident != self._ident
        if ident < 0 or not self._removed:
            return words
        address = libc.shmat(ident, None, _SHM_RDONLY)
        if address is None or address == _ATTACH_FAILED:
            return words
        new_words = _words_at(address)
        if self._load_scan_count(new_words) == 0:
            libc.shmdt(address)
            return words
        libc.shmdt(self._address)
        self._ident, self._address, self._words = ident, address, new_words
        self._removed = False
        return new_words

    def _scan_state(self) -> Tuple[int, int]:
        """(scan_count, running), scan_count read first; notes when the
        count moves, for the gaps between scans."""
        words = self._followed()
        scan_count = self._load_scan_count(words)
        now = time.monotonic()
        if scan_count != self._seen_count:
            if self._seen_count is not None:
                self._longest_gap_s = max(self._longest_gap_s, now - self._seen_at)
            self._seen_count = scan_count
            self._seen_at = now
        return scan_count, words[_RUNNING]

    def _stall_limit_s(self) -> float:
        """How long scan_count may stand still before nobody is taken to be behind the block."""
        return max(_MIN_STALL_S, _STALL_GAPS * self._longest_gap_s)

    def _stalled_for_s(self, now: float, since: float) -> float:
        """Seconds since scan_count last moved, counted at the latest from since."""
        return now - max(self._seen_at, since)

    def _check_alive(self, now: float, stopped_at: Optional[float], since: float,
                     stall_limit_s: Optional[float] = None) -> None:
        """Raises when zeltad is gone: StoppedError after a stop's grace
        (stopped_at: since when running reads 0) or once scan_count has
        stood still, counted from since, for stall_limit_s (default
        _stall_limit_s()); BlockError instead when by then the block was
        removed and no new one came under the key (the last _scan_state
        looked)."""
        if stopped_at is not None and \
                now - stopped_at >= max(_MIN_STOP_GRACE_S, 2 * self._longest_gap_s):
            raise StoppedError("zeltad stopped: running is 0 under key {}".format(self._key))
        stalled = self._stalled_for_s(now, since)
        limit_s = self._stall_limit_s() if stall_limit_s is None else stall_limit_s
        if stopped_at is None and stalled >= limit_s and self._removed:
            raise BlockError(self._key, errno.EIDRM,
                             "the shared block under key {} was removed and no new one came "
                             "within {:.0f} s: zeltad is gone".format(self._key, stalled))
        if stopped_at is None and stalled >= limit_s:
            raise StoppedError("no new scan under key {} for {:.0f} s: zeltad was killed or "
                               "hangs".format(self._key, stalled))

    def _no_scan_text(self, timeout: Optional[float], last: int, running: int) -> str:
        text = "no new scan under key {} within {:g} s: scan_count stays at {}".format(
            self._key, timeout, last)
        if running == 0:
            text += "; running is 0: zeltad has stopped or has not started yet"
        return text
