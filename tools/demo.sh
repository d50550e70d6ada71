#!/usr/bin/env bash
# The one-command demo: zelta-sim plays a unit on a pseudo-terminal, zeltad
# drives it under a private key and port, and zeltactl shows the values.
# On any exit (q, Ctrl-C, a termination signal, an error) the daemon is stopped
# through the shared block, the block is removed and the simulator ended.
set -euo pipefail

usage() {
    cat <<'TEXT'
usage: tools/demo.sh [--build-dir DIR] [--seconds N] [--key KEY] [--port PORT] [--resolution R]

Without --seconds, and with a terminal, it shows "zeltactl watch" until q or
Ctrl-C. With --seconds N (or without a terminal, for 5 s) it lets the daemon run
for N seconds, then prints "zeltactl show" and "zeltactl query all".
  --build-dir DIR   the CMake build tree that holds the programs (default build/ci)
  --key KEY         System V key of the block (default: a free one of this run)
  --port PORT       UDP port of the daemon (default: one derived from this run)
  --resolution R    zeltad's -r, 8 to 16 (default 12)
TEXT
}

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build/ci"
seconds=""
key=""
port=""
resolution=12
while [ $# -gt 0 ]; do
    case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --resolution) resolution=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done

zeltad="$build_dir/bin/zeltad"
zeltactl="$build_dir/bin/zeltactl"
sim="$build_dir/bin/zelta-sim"
for program in "$zeltad" "$zeltactl" "$sim"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is not built (run: make demo, or build it in $build_dir)" >&2
        exit 1
    fi
done

# A key under which no segment exists yet, so that the one removed at the end
# is the demo's own.
if [ -z "$key" ]; then
    key=$((0x7D000000 + ($$ & 0xFFFFFF)))
    while "$zeltactl" show -k "$key" >/dev/null 2>&1; do
        key=$((key + 1))
    done
elif "$zeltactl" show -k "$key" >/dev/null 2>&1; then
    echo "demo: a segment already exists under key $key; choose another --key" >&2
    exit 1
fi
port=${port:-$((20000 + $$ % 20000))}

# Every process of the demo carries this tag, so that nothing can hide.
export ZELTA_DEMO_TAG="zelta-demo-$key"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelta-demo.XXXXXX")
sim_pid=""
daemon_pid=""
sleep_pid=""
cleaned=""

cleanup() {
    [ -n "$cleaned" ] && return
    cleaned=1
    set +e
    trap '' INT TERM HUP
    if [ -n "$sleep_pid" ]; then
        kill "$sleep_pid" 2>/dev/null
        wait "$sleep_pid" 2>/dev/null
    fi
    if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
        echo "demo: stopping zeltad through the shared block"
        if ! "$zeltactl" stop --wait --timeout 10 -k "$key" -p "$port"; then
            kill "$daemon_pid" 2>/dev/null
        fi
        wait "$daemon_pid" 2>/dev/null
    fi
    "$zeltactl" remove -k "$key" 2>/dev/null || true
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
    fi
    # Anything started whose pid was not yet noted (a signal can come between
    # the start of a background job and the line that records it).
    local rest
    rest=$(jobs -p)
    if [ -n "$rest" ]; then
        kill $rest 2>/dev/null
        wait 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Waits up to 5 s for a condition given as a command.
wait_for() {
    for _ in $(seq 100); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# The simulator gets a session of its own: a Ctrl-C meant for the view must
# not end it before the daemon has been stopped.
detached=()
command -v setsid >/dev/null && detached=(setsid)

# Eight different signals at 16-bit full scale, fitted to any resolution.
"${detached[@]}" "$sim" --scaled --link "$work/zelta0" \
    --channel '1=sine:amplitude=52000,period=6' \
    --channel '2=ramp:from=-60000,to=60000,period=10' \
    --channel '3=square:low=-40000,high=25000,period=4' \
    --channel '4=noise:mean=18000,spread=4000' \
    --channel '5=sine:amplitude=15000,period=2.5,offset=-35000' \
    --channel '6=const:45000' \
    --channel '7=cycle:-60000,-30000,0,30000,60000,30000,0,-30000' \
    --channel '8=sine:amplitude=65000,period=15,phase=90' \
    >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
if ! wait_for test -s "$work/sim.out"; then
    echo "demo: zelta-sim did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
fi
echo "demo: zelta-sim plays a unit on $(head -n 1 "$work/sim.out")"

"$zeltad" -r "$resolution" -k "$key" -p "$port" "$work/zelta0" >"$work/zeltad.out" 2>&1 &
daemon_pid=$!
scanning() {
    kill -0 "$daemon_pid" 2>/dev/null || return 2
    "$zeltactl" show --json -k "$key" -p "$port" 2>/dev/null | grep -q '"running":1,"scan_count":[1-9]'
}
if ! wait_for scanning; then
    echo "demo: zeltad did not start scanning:" >&2
    cat "$work/zeltad.out" >&2
    exit 1
fi
echo "demo: zeltad -r $resolution -k $key -p $port is scanning"

if [ -z "$seconds" ] && [ -t 1 ]; then
    # Ctrl-C ends the view, which catches it; the demo then ends as after q.
    trap : INT
    "$zeltactl" watch -k "$key" -p "$port" || true
    trap 'exit 130' INT
else
    seconds=${seconds:-5}
    echo "demo: running for $seconds s"
    sleep "$seconds" &
    sleep_pid=$!
    wait "$sleep_pid"
    sleep_pid=""
    "$zeltactl" show -k "$key" -p "$port"
    echo
    "$zeltactl" query -p "$port" all
fi
