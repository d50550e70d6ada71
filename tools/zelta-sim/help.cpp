// The help text of zelta-sim. Benchmarks compute their ideal scan period from
// the timing model described here, so keep it in step with unit.cpp.
#include "options.h"

namespace {

// The help text up to the heading of the demo signals. A raw string keeps each character as typed
// and ends at the first closing parenthesis directly followed by a double quote, so an edit must
// not put these two side by side. The command byte formula can be checked by hand: channel 1 at 8
// bits with T = 0 gives 14, and channel 8 at 16 bits with T = 1 gives 224 + 30 + 1 = 255. Readings
// thus lie between 14 and 255, and 0x01 stays free for the version probe.
constexpr const char usage[] = R"(Usage: zelta-sim [OPTION]...
Plays a zelta converter unit on a pseudo-terminal, for zeltad without hardware.

The first line on standard output is the path of the pty's slave, the device
zeltad is to open; after each "replug" the new path follows as another line.
Nothing else is written to standard output. The simulator runs until SIGTERM,
SIGINT or SIGHUP, then removes its symlink and control socket and exits 0.
With --background the command returns as soon as the pty, the symlink and
the control socket exist: its output is the pty's path and, on a second line,
the pid of the simulator, which goes on in the background with standard
input, output and error on /dev/null (later paths are not printed; the
symlink and "status" show them). End it with kill PID.

Options:
  --channel N=SIGNAL     signal of channel N (1 to 8); repeat for more
                         channels. Once any --channel is given, the channels
                         not named read const:0. Without any, the demo set
                         below is used, at 16-bit full scale as with --scaled.
  --seed N               seed of the noise signals (default 1)
  --scaled               signal counts are at 16-bit full scale: a reading at
                         resolution R is the count divided by 2^(16-R)
                         (truncated toward zero) before it is clamped
  --conversion-percent P conversion time in percent of the nominal time
                         (800 >> (16 - resolution)) ms; 0 to 1000, default 50
  --conversion-ms MS     conversion time of MS ms at every resolution, in
                         place of --conversion-percent; 0 to 60000
  --delay N=MS           readings of channel N (1 to 8) start their reply MS
                         ms after the request, in place of the conversion
                         time (also with --instant); 0 to 60000; repeat for
                         more channels
  --queue                a busy unit queues what it receives and answers each
                         request in turn, instead of ignoring it
  --instant              no conversion time and no pacing: each reply is
                         written at once, in one piece
  --late-margin-ms M     how long after the daemon's time-out a late reply
                         starts; 1 to 60000, default 50
  --fault RULE           start with this fault rule (grammar below)
  --control PATH         listen for control commands on a Unix stream socket
  --link PATH            make PATH a symlink to the pty (replaced on replug,
                         removed on unplug and on exit)
  --log PATH             write the request log to PATH (truncated at start)
  --modem-log PATH       follow the modem-line log at PATH (see below)
  --adapter-latency MS   put a USB serial adapter with a latency timer of MS
                         ms between the unit and the pty (see below); 0 to
                         255, default 0 (no adapter); 16 is FTDI's default
  --background           once the pty, the symlink and the control socket
                         exist, print the simulator's pid and go on in the
                         background (see above)
  -h, --help             show this text

Replies:
  0x01                   version probe: replies 16, 10
  (C-1)*32 + (R-1)*2 + T conversion of channel C (1-8) at resolution R (8-16),
                         type flag T (0 or 1; it does not change the value):
                         replies '+' or '-', then the magnitude high byte and
                         low byte. The value is the channel's signal clamped
                         to +-((1 << R) - 1).
  any other byte         unknown: logged and not answered

Signals (counts as the unit sends them, before clamping):
  const:V                                   always V
  sine:amplitude=A,period=S[,offset=O][,phase=D]
                                            O + A sin(2 pi t/S + D degrees)
  ramp:from=A,to=B,period=S                 A to B in S seconds, then again
  square:low=L,high=H,period=S              L for the first half of each
                                            period, H for the second
  noise:mean=M,spread=D                     uniform whole counts M-D to M+D
  list:V1,V2,...                            one value per reading of the
                                            channel, then stays at the last
  cycle:V1,V2,...                           as list, but starts over
  t is the time in seconds since the simulator started; results are rounded
  to the nearest count. Counts are whole numbers within +-1000000; S is a
  decimal number of seconds. noise, list and cycle draw one value for every
  request of the channel that is not ignored, spoiled or not, so with the
  same --seed they give the same sequence on every run.

Demo signals (used when no --channel is given; counts at 16-bit full scale):
)";

// The help text after the demo signals; its first character is a newline, which leaves a blank
// line below their list. The table of times follows from the formulas above it and must be worked
// out again if they change. At 8 bits, 800 >> 8 is 3 ms; half of that is 1.5 ms, and two character
// times of 1.041667 ms bring it to 3.6 ms, against a time-out of 3 + 10 = 13 ms. The status fields
// are listed in the order in which format_status and then format_adapter_fields write them.
constexpr const char rest[] = R"(
Timing model (from the moment the simulator reads the command byte):
  version probe   the reply starts at once
  reading         the reply starts after the conversion time,
                  (800 >> (16 - R)) ms * P / 100 (P: --conversion-percent),
                  or MS ms with --conversion-ms; a channel with a --delay
                  starts it after its own delay instead
  pacing          each reply byte is written alone and followed by one
                  character time, 1.041667 ms (10 bits at 9600 baud), before
                  the next; a reply of n bytes is complete (n-1) character
                  times after its start
  busy            bytes received before the last byte of a reply has been
                  written are ignored (logged "ignored-busy"), unless
                  --queue is given
  --queue         a busy unit keeps every request: each one it receives
                  waits (logged "queued" before its action) and is answered
                  in turn. Its value is drawn, its fault applied and its
                  conversion time, delay or late fault counted from its
                  arrival, as for any request; its reply starts then, but
                  not before the reply ahead of it has ended (one character
                  time after that reply's last byte). At most 16 requests
                  wait; more are ignored (logged "ignored-busy"). A reset or
                  an unplug drops every waiting reply.
  --instant       no conversion time and no pacing; a --delay still holds
  late fault      the reply starts at the daemon's time-out plus
                  --late-margin-ms: time-out 50 ms for the version probe,
                  (800 >> (16 - R)) + 10 ms for a reading
  With the default P = 50 a 3-byte reading reply is complete after:
    R          8     9    10    11    12    13     14     15     16
    ms       3.6   5.1   8.1  14.6  27.1  52.1  102.1  202.1  402.1
    time-out  13    16    22    35    60   110    210    410    810
  A daemon that checks its input every 10 ms takes a reading at its first
  check at or after that time.
  For example, at 12 bits (time-out 60 ms) with --queue --delay 1=75
  --delay 2=30, the reply to channel 1 starts 15 ms after the daemon has
  given up on it, and a request for channel 2 sent then is answered 30 ms
  after it came: both replies reach the daemon.

Faults (RULE, also the arguments of the control command "fault"):
  NAME [COUNT] [all|readings|versions]
  silent          no reply
  garbage         the first reply byte is '?' (neither '+' nor '-', nor 16)
  short           the reply without its last byte
  surplus         the reply and one more byte (0x00), all written at once
  late            the whole reply, after the daemon's time-out (see above)
  wrong-version   the version reply is 16, 11 (readings are not affected)
  COUNT           spoil this many requests, then be healthy again; without a
                  COUNT the fault lasts until "healthy". Only requests the
                  rule applies to use up its count.
  scope           all (default), readings or versions

Control commands (--control; one per line, each answered with one line,
"ok" or "error <reason>"):
  fault RULE      set the fault rule (replaces the one before)
  healthy         clear it
  channel N=SIGNAL
                  give channel N (1 to 8) a new signal (list, cycle and
                  noise start from their beginning)
  delay N=MS|off  as --delay; off: channel N's replies follow the
                  conversion time again
  conversion MS|off
                  as --conversion-ms; off: back to --conversion-percent
  queue on|off    as --queue (on) or its absence (off); turning it off
                  keeps what already waits
  late-margin MS  as --late-margin-ms, for the late replies of requests
                  that come from now on
  adapter-latency MS
                  as --adapter-latency, at once; bytes the adapter holds go
                  out on the next tick of the new length
  unplug          close the pty: a daemon holding it sees a hang-up; the
                  symlink is removed
  replug          a new pty; its path is printed on standard output and the
                  symlink points to it
  status          "ok plugged=0|1 pty=PATH|- rts=0|1 fault=NAME|healthy
                  remaining=N|- scope=SCOPE requests=N versions=N readings=N
                  unknown=N ignored=N replies=N faults=N queued=N queue=0|1
                  waiting=N conversion_ms=MS|- delay_ms=D1,...,D8
                  late_margin_ms=MS adapter_latency_ms=MS low_latency=0|1
                  tick_ms=MS held=N"
                  (queued: requests queued so far; waiting: replies queued
                  now; - where no time of its own is set; tick_ms: the
                  adapter's tick now, 0 without one; held: bytes the adapter
                  holds now)

Request log (--log), one line per received byte, written whole:
  <seconds>.<nanoseconds> 0x<byte> <meaning> [queued ]<action>[ value=<count>]
  time      CLOCK_MONOTONIC when the byte was read
  meaning   version | read channel=C resolution=R type=T | unknown
  action    answered | silent | garbage | short | surplus | late |
            wrong-version | ignored (unknown byte) | ignored-in-reset |
            ignored-busy
  queued    (--queue) taken while the unit was busy, answered in turn
  value     the count drawn for a reading, after clamping
  for example
  12.345678901 0x1f read channel=1 resolution=16 type=1 answered value=1000

Modem lines (--modem-log): zeltad run with LD_PRELOAD=libzelta-modemlines.so
and ZELTA_MODEM_LOG=PATH logs its modem-line requests to PATH. The simulator
follows that file (every 5 ms, and before each received byte) and acts as a
unit held in reset while RTS is inactive: it ignores requests (logged
"ignored-in-reset") and drops a reply in progress and every queued one. It
starts with RTS active; a CLOSE line counts as RTS inactive. Without
--modem-log the lines are ignored (a pty has none).
The layer also plays the port's serial settings (TIOCGSERIAL, TIOCSSERIAL)
that a pty lacks: the flags start from ZELTA_MODEM_SERIAL_FLAGS (0x2000 is
low latency already set) and ZELTA_MODEM_SERIAL_REFUSE=1 makes it refuse a
change (EPERM). The simulator follows the low-latency flag in the same log.

USB serial adapter (--adapter-latency MS): the bytes of the unit's replies
reach the pty only when the adapter's latency timer ticks, every MS ms from
the simulator's start, or every 1 ms while the port's low-latency flag is set
(as the modem-line log shows it). Held bytes belong to the adapter: a new
request does not cancel them and the daemon's flush of its input cannot
discard them; a reset of the unit leaves them too; only an unplug drops
them. A 3-byte reply complete 3.6 ms after its request (8 bits) thus arrives
up to 16 ms later at the default latency of 16 ms, after the daemon's 13 ms
time-out.

Example (a silent unit, one recovery, the line unplugged and back; any
Unix-socket client will do in place of socat):
  sim=$(zelta-sim --background --link /tmp/zelta0 --control /tmp/zelta.ctl \
            --channel 1=sine:amplitude=3000,period=5 | tail -n 1)
  zeltad -r 12 -k 4711 -p 4711 /tmp/zelta0 & sleep 2
  zeltactl show -k 4711
  echo "fault silent 4 readings" | socat - UNIX-CONNECT:/tmp/zelta.ctl
  echo unplug | socat - UNIX-CONNECT:/tmp/zelta.ctl
  echo replug | socat - UNIX-CONNECT:/tmp/zelta.ctl
  zeltactl stop --wait -k 4711
  kill $sim

Exit status: 0 after SIGTERM, SIGINT or SIGHUP (with --background, the
command itself exits 0 once the simulator runs in the background), 1 when the pty, a
file, the socket or the background process cannot be made, 2 for a bad
command line.
)";

} // namespace

// Writes the help to the stream the caller chose and returns, leaving the exit status to the
// caller. The text goes out in three pieces because the demo signals in the middle are read from
// the program's own defaults, while the two constants around them are fixed. A change to a control
// verb, a fault name or a status field elsewhere therefore has to be copied into the constants by
// hand; a changed demo signal shows up here by itself.
void print_help(std::FILE *out) {
    // fputs copies the text as it stands and adds no newline of its own, so the line breaks at the
    // ends of the constants decide the layout. Since the text is not used as a format, a percent
    // sign could be added to it without being doubled. This piece has to come first: its last line
    // is the heading under which the loop prints.
    std::fputs(usage, out);
    // The loop runs over indexes from 0, the way the code stores channels, and covers each channel
    // once, so the list shows the full demo set. Signals that a user leaves out on the command
    // line are not shown here, because the help describes the defaults and takes no account of the
    // options given.
    for (int channel = 0; channel < sim_channels; ++channel) {
        // Adding first_channel_number turns the index into the number that users type, the reverse
        // of the N - 1 kept in control_command. The line has the form of the option itself, so it
        // can be copied to a command line to give one channel its demo signal. Then the rule from
        // the text above applies: once one --channel is given, the channels not named read
        // const:0, so keeping the whole demo set takes all of the lines. The signal text is passed
        // as an argument, not as part of the format.
        std::fprintf(out, "  --channel %d=%s\n", channel + first_channel_number,
                     default_signal_text(channel));
    }
    // This must follow the loop, as the constant opens with the newline that separates it from the
    // last demo line. It ends with a newline too, so a shell prompt or further output starts on a
    // line of its own.
    std::fputs(rest, out);
}
