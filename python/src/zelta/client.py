"""zeltad's UDP query protocol: one text datagram out, one back.

zeltad answers while it waits for the unit, normally within about 10 ms, but
not while it resets the unit and never when no channel is active. A request
it does not answer (an unknown text, a position beyond the active channels)
simply gets no reply, which a client sees only as its own time-out.

    request      reply
    version\\n    1.0\\n
    params\\n     the number of active channels, e.g. 3\\n
    param N\\n    N,"Channel C","unit",a,b,low,high\\n for the N-th active channel
    current\\n    one line per active channel: "%8.2f" millivolts, or counts with -u a
    status\\n     name=value lines: state, pid, uptime_ms, scans, good, failed,
                 recoveries, reopens, age_ms (one age per channel, - if inactive)
"""

import re
import socket
import time
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

from .block import CHANNELS

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 1050  # zeltad's UDP port unless it runs with -p
# Seconds to wait for one reply: above the longest stretch in which zeltad
# answers nothing, a recovery's reset and version probe (up to about 1.7 s).
DEFAULT_TIMEOUT = 2.0
RESEND_S = 0.25  # within the time-out the request is sent again this often
MAX_REPLY_SIZE = 65535  # bytes: the largest UDP datagram

# position,"name","unit",a,b,low,high
_PARAM_REPLY = re.compile(
    r'(-?\d+),"([^"]*)","([^"]*)",\s*(-?\d+),\s*(-?\d+),\s*([-+.\d]+),\s*([-+.\d]+)\n?')
_CHANNEL_NAME = re.compile(r"Channel ([1-8])")
_STATUS_INTS = ("pid", "uptime_ms", "scans", "good", "failed", "recoveries", "reopens")
# Sent by later daemons only, after age_ms; absent from an older daemon's reply.
_STATUS_OPTIONAL_INTS = ("late", "key", "resolution", "filter")
_STATUS_OPTIONAL_TEXTS = ("device",)
_INACTIVE_AGE = "-"


class QueryTimeout(TimeoutError):
    """No reply came to a request within the client's time-out, or every
    address of the host refused it at once (refused: nothing listens there).

    request is the text sent, host and port where it went, timeout the wait
    in seconds.
    """

    def __init__(self, request: str, host: str, port: int, timeout: float,
                 refused: bool = False) -> None:
        if refused:
            text = ('no reply to "{}" from {}:{}: nothing listens on that port (is zeltad '
                    "running there, with that port?)").format(_shown(request), host, port)
        else:
            text = ('no reply to "{}" from {}:{} within {:g} s (is zeltad running there, with '
                    "that port and an active channel?)").format(_shown(request), host, port,
                                                                 timeout)
        super().__init__(text)
        self.refused = refused
        self.request = request
        self.host = host
        self.port = port
        self.timeout = timeout


class ReplyError(ValueError):
    """A reply that does not have the form its request promises."""

    def __init__(self, request: str, reply: str, why: str) -> None:
        super().__init__('unexpected reply to "{}" ({}): {!r}'.format(_shown(request), why, reply))
        self.request = request
        self.reply = reply


class Channel(NamedTuple):
    """One active channel, as "param N" describes it.

    position is its place among the active channels (from 1), channel its
    number (1 to 8) and name its name ("Channel 4"). unit is "mV" when zeltad
    runs with -u m, and empty otherwise; low and high are the limits in that
    unit (millivolts, or counts when unit is empty). extra holds the two
    numbers between the unit and the limits as zeltad sends them (7 and 2
    with -u m, else 6 and 0).
    """

    position: int
    channel: int
    name: str
    unit: str
    low: float
    high: float
    extra: Tuple[int, int]


def _shown(request: str) -> str:
    """The request without its line feed, for messages."""
    return request.split("\n", 1)[0]


class Client:
    """Asks the zeltad at host:port over UDP; each request waits up to
    timeout seconds (default 2, above the longest stretch in which zeltad
    answers nothing) for its reply and raises QueryTimeout without one (at
    once, with refused set, when nothing listens on the port).

    Every request goes out from a socket of its own, connected to the
    address asked, so that a late reply to an earlier request can never be
    taken for the answer to a later one, and a datagram from any other
    address is never taken for a reply. Within the time-out the request is
    sent again every 0.25 s (a datagram dropped on a full queue is not the
    end of it): every request is a plain read, so whichever copy is
    answered answers it.
    """

    def __init__(self, host: str = DEFAULT_HOST, port: int = DEFAULT_PORT,
                 timeout: float = DEFAULT_TIMEOUT) -> None:
        if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
            raise ValueError("port must be an int from 1 to 65535, not {!r}".format(port))
        if not timeout > 0:
            raise ValueError("timeout must be above 0 seconds, not {!r}".format(timeout))
        self.host = host
        self.port = port
        self.timeout = float(timeout)
        self._addresses: Optional[List[Tuple[int, Tuple[Any, ...]]]] = None

    def __repr__(self) -> str:
        return "<zelta.Client {}:{} timeout={:g} s>".format(self.host, self.port, self.timeout)

    def query(self, request: str) -> str:
        """Sends request (for example "current\\n") as one datagram and
        returns the reply's text as it comes.

        A host name with several addresses (localhost: ::1 and 127.0.0.1)
        is asked at each in the resolver's order: an address that refuses
        (nothing listens there) passes the request on at once, one that stays
        silent for its share of the time-out (what is left, divided among the
        addresses left) too. Each socket is connected to its address, so
        that only a datagram from there is taken for the reply. Within its
        share the request is sent again every RESEND_S."""
        addresses = self._resolved()
        deadline = time.monotonic() + self.timeout
        refused = bool(addresses)
        for index, (family, address) in enumerate(addresses):
            share_end = time.monotonic() + \
                max(deadline - time.monotonic(), 0.0) / (len(addresses) - index)
            with socket.socket(family, socket.SOCK_DGRAM) as sock:
                try:
                    sock.connect(address)
                    reply = _ask(sock, request.encode("ascii"), share_end)
                except ConnectionRefusedError:
                    continue
                except OSError:  # unreachable, or silent for its share: the next address
                    refused = False
                    continue
            return reply.decode("ascii", errors="replace")
        raise QueryTimeout(request, self.host, self.port, self.timeout, refused)

    def version(self) -> str:
        """The query server's version, "1.0"."""
        request = "version\n"
        reply = self.query(request)
        text = reply.rstrip("\n")
        if not text or "\n" in text:
            raise ReplyError(request, reply, "one line expected")
        return text

    def params(self) -> int:
        """The number of active channels, 0 to 8."""
        request = "params\n"
        reply = self.query(request)
        try:
            count = int(reply)
        except ValueError:
            raise ReplyError(request, reply, "a number expected") from None
        if not 0 <= count <= CHANNELS:
            raise ReplyError(request, reply, "0 to {} channels expected".format(CHANNELS))
        return count

    def param(self, position: int) -> Channel:
        """The description of the active channel at position (1 to 8).

        A position beyond the active channels gets no reply from zeltad and
        so raises QueryTimeout; one outside 1 to 8 raises ValueError at once.
        """
        if isinstance(position, bool) or not isinstance(position, int) or \
                not 1 <= position <= CHANNELS:
            raise ValueError("position must be an int from 1 to {}, not {!r}".format(
                CHANNELS, position))
        request = "param {}\n".format(position)
        reply = self.query(request)
        match = _PARAM_REPLY.fullmatch(reply)
        if match is None:
            raise ReplyError(request, reply, 'position,"name","unit",a,b,low,high expected')
        name = match.group(2)
        number = _CHANNEL_NAME.fullmatch(name)
        if number is None:
            raise ReplyError(request, reply, "a channel name Channel 1 to Channel 8 expected")
        try:
            low, high = float(match.group(6)), float(match.group(7))
        except ValueError:
            raise ReplyError(request, reply, "numeric limits expected") from None
        return Channel(int(match.group(1)), int(number.group(1)), name, match.group(3), low, high,
                       (int(match.group(4)), int(match.group(5))))

    def current(self) -> Tuple[float, ...]:
        """The latest filtered value of each active channel, in the order of
        their positions: millivolts, or counts when zeltad runs with -u a
        (then each line of the reply lacks a decimal point)."""
        request = "current\n"
        reply = self.query(request)
        lines = reply.splitlines()
        if not lines or not reply.endswith("\n") or len(lines) > CHANNELS:
            raise ReplyError(request, reply, "1 to {} lines expected".format(CHANNELS))
        try:
            return tuple(float(line) for line in lines)
        except ValueError:
            raise ReplyError(request, reply, "a number on each line expected") from None

    def status(self) -> Dict[str, Any]:
        """zeltad's health, as a dict.

        state is "ok", "silent", "unplugged" or "late"; pid, uptime_ms,
        scans, good, failed, recoveries and reopens are ints; age_ms is a
        list of eight ages in milliseconds, channel 1 first, None for an
        inactive channel. A later zeltad also sends late (readings withheld
        or seen late), key, resolution and filter (ints) and device (the
        line's path, text); each is missing from an older zeltad's reply.
        Names this client does not know are kept too: an int where the value
        is a whole number, the text otherwise. status_of_block(status, key)
        says whether the reply is that of the block under key.
        """
        request = "status\n"
        reply = self.query(request)
        status: Dict[str, Any] = {}
        for line in reply.splitlines():
            name, equals, value = line.partition("=")
            if not equals or not name:
                raise ReplyError(request, reply, "name=value lines expected")
            if name == "age_ms":
                status[name] = _ages(request, reply, value)
            elif name in _STATUS_INTS or name in _STATUS_OPTIONAL_INTS:
                status[name] = _whole_number(request, reply, name, value)
            elif name == "state" or name in _STATUS_OPTIONAL_TEXTS:
                status[name] = value
            else:
                status[name] = int(value) if re.fullmatch(r"-?\d+", value) else value
        missing = [name for name in ("state",) + _STATUS_INTS + ("age_ms",) if name not in status]
        if missing:
            raise ReplyError(request, reply, "missing " + ", ".join(missing))
        return status

    def _resolved(self) -> List[Tuple[int, Tuple[Any, ...]]]:
        """Every address of the daemon's host (family and socket address),
        IPv4 and IPv6, in the resolver's order, looked up once."""
        if self._addresses is None:
            try:
                found = socket.getaddrinfo(self.host, self.port, socket.AF_UNSPEC,
                                           socket.SOCK_DGRAM)
            except socket.gaierror as error:
                raise socket.gaierror(error.errno, "cannot resolve {}: {}".format(
                    self.host, error.strerror)) from None
            self._addresses = [(family, address) for family, _, _, _, address in found
                               if family in (socket.AF_INET, socket.AF_INET6)]
        return self._addresses


def _ask(sock: socket.socket, data: bytes, end: float) -> bytes:
    """Sends data on the connected sock, again every RESEND_S, until a reply
    comes (returned) or end passes (socket.timeout)."""
    while True:
        sock.send(data)
        sock.settimeout(max(min(RESEND_S, end - time.monotonic()), 0.001))
        try:
            return sock.recv(MAX_REPLY_SIZE)
        except socket.timeout:
            if time.monotonic() >= end:
                raise


def status_of_block(status: Dict[str, Any], key: int) -> bool:
    """True when a status reply is that of the zeltad of the block under key:
    its key names that key, or it names none (an older zeltad). A reply that
    names another key (another zeltad answers the port) says nothing of the
    block."""
    return status.get("key", key) == key


def _whole_number(request: str, reply: str, name: str, value: str) -> int:
    if not re.fullmatch(r"\d+", value):
        raise ReplyError(request, reply, "{} is not a whole number".format(name))
    return int(value)


def _ages(request: str, reply: str, value: str) -> List[Optional[int]]:
    fields = value.split(",")
    if len(fields) != CHANNELS:
        raise ReplyError(request, reply, "{} ages expected".format(CHANNELS))
    ages: List[Optional[int]] = []
    for field in fields:
        if field == _INACTIVE_AGE:
            ages.append(None)
        else:
            ages.append(_whole_number(request, reply, "an age", field))
    return ages
