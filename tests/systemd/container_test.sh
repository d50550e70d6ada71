#!/usr/bin/env bash
# The Debian packages under a real systemd: a minimal Debian root (made once
# with debootstrap, kept in the build directory) boots with systemd as PID 1
# in systemd-nspawn, on a writable layer in memory so that the root stays as
# made. The packages of the build directory are installed there with dpkg,
# and zelta-sim on a pty of group dialout stands in for the unit. Checked
# there: the settings file of a unit whose name holds '-' (its KEY, PORT
# and LISTEN used; and the defaults when they are unset), a start before the device exists (status 3, then Restart=), start
# to READY, the status text through ok, silent and ok again, an unplug and
# replug that the service rides out with the same process, the watchdog
# firing on a stopped process and the restart, the exporter's and the
# bridge's services of the same unit, and a stop by SIGTERM within its
# time-out; and the escaped name refused. Needs root.
#   tests/systemd/container_test.sh BUILD_DIR    (after cpack -G DEB there)
set -Eeuo pipefail

build_dir=$(realpath "${1:?usage: container_test.sh BUILD_DIR}")
root="$build_dir/systemd-root"
# What the packages need at run time besides the base system, and what boots.
packages=systemd,systemd-sysv,dbus,adduser,libmicrohttpd12,libmosquitto1
unit=lab-a                       # a name with a '-', as written in the unit's name
service="zeltad@$unit.service"
key=4242 port=4343               # not the defaults: the settings file must be read
watchdog_s=10                    # the drop-in's WatchdogSec=, shorter than the unit's own
started_ms=$(($(date +%s%N) / 1000000))

cgroup="zelta-systemd-test-$$"
nspawn_pid=""
leader=""
debs=""                          # the packages, bound read-only into the container

say() { printf 'container test: %s\n' "$*"; }

in_container() { nsenter -t "$leader" -a "$@"; }

property() { in_container systemctl show -P "$2" "$1"; }

journal_tail() {
    [ -n "$leader" ] || return 0
    in_container journalctl --no-pager -n 40 -u "$service" -u "zelta-sim-$unit.service" \
        -u "zelta-exporter@$unit.service" -u "zelta-mqtt@$unit.service" 2>&1 || true
}

fail() {
    say "FAILED: $*"
    journal_tail
    exit 1
}

# wait_until SECONDS WHAT COMMAND...: COMMAND succeeds within SECONDS, or the test fails.
wait_until() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "not within ${seconds} s: $what"
        sleep 0.2
    done
}

# The whole journal is read first: grep -q ending early would fail the pipe.
journal_has() { [[ "$(in_container journalctl --no-pager -u "$service")" == *"$1"* ]]; }

status_is() { [[ "$(property "$service" StatusText)" == "$1"* ]]; }
state_is() { [ "$(property "$service" ActiveState)" = "$1" ]; }

# The container shut down (SIGTERM to systemd-nspawn halts it; SIGKILL after
# 20 s), then the cgroups made for it removed, deepest first. Its mounts
# live in its own mount namespace and go with it.
cleanup() {
    local status=$?
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        for _ in $(seq 100); do
            kill -0 "$nspawn_pid" 2>/dev/null || break
            sleep 0.2
        done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    # The last processes may take a moment to leave the cgroups.
    for _ in $(seq 25); do
        local left=0
        for hierarchy in systemd unified; do
            if [ -d "/sys/fs/cgroup/$hierarchy/$cgroup" ]; then
                find "/sys/fs/cgroup/$hierarchy/$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || left=1
            fi
        done
        [ "$left" = 1 ] || break
        sleep 0.2
    done
    [ -z "$debs" ] || rm -rf "$debs"
    exit "$status"
}
trap cleanup EXIT
trap 'fail "line $LINENO: $BASH_COMMAND"' ERR
trap 'exit 130' INT TERM

debian_mirror() {
    local uri
    uri=$(sed -n '/^URIs:/{s/^URIs: *\([^ ]*\).*/\1/p;q}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    echo "${uri:-http://deb.debian.org/debian}"
}

# The root, made once per package list; a second run of this test waits
# for the first to finish making it.
make_root() {
    exec 8>"$root.lock"
    flock 8
    if [ "$(cat "$root/.zelta-packages" 2>/dev/null)" != "$packages" ]; then
        say "making the Debian root with debootstrap (once)"
        rm -rf "$root" "$root.new"
        debootstrap --variant=minbase --include="$packages" bookworm "$root.new" "$(debian_mirror)" \
            >"$build_dir/systemd-root.log" 2>&1 || { tail -n 20 "$build_dir/systemd-root.log"; exit 1; }
        # As the installer writes it: localhost for the clients.
        printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root.new/etc/hosts"
        echo "$packages" >"$root.new/.zelta-packages"
        mv "$root.new" "$root"
    fi
    exec 8>&-
}

boot_container() {
    debs=$(mktemp -d)
    cp "$build_dir"/zeltad_*.deb "$build_dir"/zelta-exporter_*.deb "$build_dir"/zelta-mqtt_*.deb "$debs/"
    mkdir "/sys/fs/cgroup/systemd/$cgroup" "/sys/fs/cgroup/unified/$cgroup"
    # systemd-nspawn in a cgroup of its own in both hierarchies, where the
    # container's systemd manages its subtree.
    sh -c 'echo $$ >"$1/cgroup.procs" && echo $$ >"$2/cgroup.procs" && shift 2 && exec "$@"' sh \
        "/sys/fs/cgroup/systemd/$cgroup" "/sys/fs/cgroup/unified/$cgroup" \
        systemd-nspawn --quiet --boot --register=no --keep-unit --private-network \
        --volatile=overlay --bind-ro="$debs:/var/lib/zelta-debs" -D "$root" \
        </dev/null >"$build_dir/systemd-container.log" 2>&1 &
    nspawn_pid=$!
    local deadline=$((SECONDS + 60))
    until leader=$(pgrep -P "$nspawn_pid" -x systemd); do
        kill -0 "$nspawn_pid" 2>/dev/null || { cat "$build_dir/systemd-container.log"; fail "systemd-nspawn ended"; }
        [ "$SECONDS" -lt "$deadline" ] || fail "the container's systemd did not start"
        sleep 0.1
    done
    # Until its manager answers, systemctl finds no bus.
    local state=""
    until [ -n "$state" ]; do
        state=$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null || true)
        [ "$SECONDS" -lt "$deadline" ] || fail "the container's systemd did not answer"
        [ -n "$state" ] || sleep 0.1
    done
    [ "$state" = running ] || [ "$state" = degraded ] || fail "the container booted to \"$state\""
    in_container sh -c 'dpkg -i /var/lib/zelta-debs/*.deb' >"$build_dir/systemd-dpkg.log" 2>&1 ||
        { cat "$build_dir/systemd-dpkg.log"; fail "dpkg -i"; }
}

# The unit's settings from the shipped example: the device, key and port of
# this test, loopback kept.
write_settings() {
    in_container sh -c "mkdir -p /etc/zeltad && sed -e 's|^DEVICE=.*|DEVICE=/run/zelta/$unit|' \
        -e 's|^KEY=.*|KEY=$key|' -e 's|^PORT=.*|PORT=$port|' \
        /usr/share/doc/zeltad/examples/lab-a.conf >/etc/zeltad/$unit.conf"
    # Quicker than the unit's own: the watchdog fires and the restart comes
    # within seconds; no core file for the watchdog's SIGABRT.
    in_container sh -c "mkdir -p /etc/systemd/system/zeltad@.service.d && printf '%s\n' \
        '[Service]' 'WatchdogSec=$watchdog_s' 'RestartSec=1' 'LimitCORE=0' \
        >/etc/systemd/system/zeltad@.service.d/test.conf && systemctl daemon-reload"
}

sim_control() {
    local reply
    reply=$(printf '%s\n' "$1" | socat -t 5 - "UNIX-CONNECT:/proc/$leader/root/run/zelta/$unit.ctl")
    [ "$reply" = ok ] || fail "zelta-sim refused \"$1\": $reply"
}

# The pty behind the link /run/zelta/NAME made group dialout, as udev makes
# a serial adapter.
pty_to_dialout() {
    in_container sh -c "pty=\$(readlink -f /run/zelta/$1) && [ -c \"\$pty\" ] &&
        chgrp dialout \"\$pty\" && chmod 660 \"\$pty\""
}

# zelta-sim for the unit NAME: its pty at /run/zelta/NAME.
start_sim() {
    in_container mkdir -p /run/zelta
    in_container systemd-run --quiet --unit "zelta-sim-$1" -p Type=exec /usr/bin/zelta-sim \
        --link "/run/zelta/$1" --control "/run/zelta/$1.ctl"
    wait_until 10 "zelta-sim's link and control socket" \
        in_container test -L "/run/zelta/$1" -a -S "/run/zelta/$1.ctl"
    pty_to_dialout "$1"
}

main_pid() { property "$service" MainPID; }

# The name escaped (systemd-escape lab-a gives lab\x2da) names no file:
# the start fails, instead of running with the defaults.
check_escaped_name_refused() {
    local escaped
    escaped="zeltad@$(in_container systemd-escape "$unit").service"
    ! in_container systemctl start "$escaped" 2>/dev/null || fail "$escaped started"
    [ "$(property "$escaped" Result)" = resources ] || fail "$escaped: result $(property "$escaped" Result)"
    in_container systemctl reset-failed "$escaped"
    say "ok: the escaped name $escaped is refused at start"
}

check_start_before_the_device() {
    in_container systemctl start --no-block "$service"
    wait_until 20 "zeltad ends in status 3 without its device and is restarted" \
        sh -c "[ \"\$(nsenter -t $leader -a systemctl show -P NRestarts $service)\" -ge 1 ]"
    journal_has "code=exited, status=3/" ||
        fail "the start without a device did not end in status 3"
    say "ok: a start before the device exists ends in status 3 and is restarted"
}

check_ready_with_the_settings() {
    start_sim "$unit"
    wait_until 20 "$service active (READY=1)" state_is active
    wait_until 20 "the status text \"ok\"" status_is ok
    local pid
    pid=$(main_pid)
    local cmdline
    cmdline=$(in_container cat "/proc/$pid/cmdline" | tr '\0' ' ')
    [[ "$cmdline" == *"-k $key -p $port --listen 127.0.0.1 /run/zelta/$unit"* ]] || fail "zeltad runs as: $cmdline"
    # Its query socket on loopback alone: 127.0.0.1 and the port, as the kernel lists them.
    local sockets
    sockets=$(in_container cat /proc/net/udp)
    [[ "$sockets" == *" $(printf '0100007F:%04X' "$port") "* ]] || fail "no UDP socket on 127.0.0.1:$port"
    [[ "$sockets" != *" $(printf '00000000:%04X' "$port") "* ]] || fail "a UDP socket on every address"
    # The client finds the same file by the same name.
    in_container zeltactl show "$unit" >"$build_dir/systemd-show.txt" 2>&1 ||
        { cat "$build_dir/systemd-show.txt"; fail "zeltactl show $unit"; }
    grep -Eq "^key +$key " "$build_dir/systemd-show.txt" ||
        { cat "$build_dir/systemd-show.txt"; fail "zeltactl show $unit: not key $key"; }
    grep -Eq '^state +ok' "$build_dir/systemd-show.txt" ||
        { cat "$build_dir/systemd-show.txt"; fail "zeltactl show: the state is not ok"; }
    [ "$(property "$service" User)" = zeltad ] || fail "not run as zeltad"
    say "ok: ready, status \"$(property "$service" StatusText)\", key $key, port $port and 127.0.0.1 alone from /etc/zeltad/$unit.conf, the key as zeltactl show $unit finds it"
}

# A settings file with DEVICE alone: the defaults of the unit give a valid
# command line (key 1098, port 1050, every IPv4 address).
check_defaults() {
    local other=lab-b
    in_container sh -c "echo DEVICE=/run/zelta/$other >/etc/zeltad/$other.conf"
    start_sim "$other"
    in_container systemctl start "zeltad@$other.service" || fail "zeltad@$other did not start"
    local pid cmdline
    pid=$(property "zeltad@$other.service" MainPID)
    cmdline=$(in_container cat "/proc/$pid/cmdline" | tr '\0' ' ')
    [[ "$cmdline" == *"-k 1098 -p 1050 --listen 0.0.0.0 /run/zelta/$other"* ]] || fail "zeltad@$other runs as: $cmdline"
    in_container systemctl stop "zeltad@$other.service"
    in_container systemctl stop "zelta-sim-$other.service"
    say "ok: with DEVICE alone zeltad@$other runs on the defaults"
}

check_silent_and_back() {
    sim_control "fault silent"
    wait_until 30 "the status text \"silent\"" status_is silent
    sim_control healthy
    wait_until 30 "the status text \"ok\" again" status_is ok
    say "ok: status text ok, silent, ok"
}

check_unplug() {
    local pid
    pid=$(main_pid)
    sim_control unplug
    wait_until 30 "the status text \"unplugged\"" status_is unplugged
    state_is active || fail "the service did not stay active on unplug"
    sim_control replug
    wait_until 10 "the link back" in_container test -L "/run/zelta/$unit"
    pty_to_dialout "$unit"
    wait_until 60 "the status text \"ok\" after the replug" status_is ok
    [ "$(main_pid)" = "$pid" ] || fail "zeltad was restarted on unplug ($pid, now $(main_pid))"
    say "ok: unplugged and back with the same zeltad (pid $pid)"
}

check_clients_services() {
    in_container systemctl start "zelta-exporter@$unit.service" "zelta-mqtt@$unit.service" ||
        fail "the exporter's and the bridge's services did not start"
    wait_until 15 "the exporter's zelta_up 1 for $unit" sh -c \
        "nsenter -t $leader -n bash -c 'exec 3<>/dev/tcp/127.0.0.1/9110 && printf \"GET /metrics HTTP/1.0\\r\\n\\r\\n\" >&3 && cat <&3' \
         >$build_dir/systemd-metrics.txt && grep -Eq '^zelta_up[{][^}]*target=\"$unit\"[^}]*[}] 1' $build_dir/systemd-metrics.txt"
    # The channels' names and units come from the unit's settings file.
    grep -Eq '^zelta_channel_info[{][^}]*name="tank pressure",unit="bar"' "$build_dir/systemd-metrics.txt" ||
        { grep channel_info "$build_dir/systemd-metrics.txt"; fail "the exporter lacks the settings' channel names"; }
    wait_until 15 "the bridge's status \"1 of 1 targets online\"" sh -c \
        "nsenter -t $leader -a systemctl show -P StatusText zelta-mqtt@$unit.service | grep -q '^1 of 1 targets online'"
    in_container systemctl stop "zelta-exporter@$unit.service" "zelta-mqtt@$unit.service"
    say "ok: zelta-exporter@$unit and zelta-mqtt@$unit follow the unit $unit"
}

check_watchdog() {
    local pid restarts
    pid=$(main_pid)
    restarts=$(property "$service" NRestarts)
    in_container sh -c "kill -STOP $pid"
    wait_until $((watchdog_s + 20)) "a new zeltad after the watchdog" \
        sh -c "p=\$(nsenter -t $leader -a systemctl show -P MainPID $service); [ \"\$p\" != 0 ] && [ \"\$p\" != $pid ]"
    wait_until 20 "the restarted zeltad ready" status_is ok
    journal_has "Watchdog timeout" ||
        fail "no watchdog timeout in the journal"
    [ "$(property "$service" NRestarts)" -gt "$restarts" ] || fail "NRestarts did not grow"
    say "ok: the watchdog ended the stopped zeltad (pid $pid) and it was restarted (pid $(main_pid))"
}

check_stop() {
    local timeout_us before after
    timeout_us=$(property "$service" TimeoutStopUSec)
    before=$(date +%s%N)
    in_container systemctl stop "$service"
    after=$(date +%s%N)
    local result status
    result=$(property "$service" Result)
    status=$(property "$service" ExecMainStatus)
    [ "$result" = success ] && [ "$status" = 0 ] || fail "stop: result $result, status $status"
    journal_has "SIGTERM" ||
        fail "zeltad did not log its stop by SIGTERM"
    say "ok: stopped by SIGTERM in $(((after - before) / 1000000)) ms (time-out $timeout_us), status 0"
}

make_root
boot_container
say "booted systemd $(in_container systemctl --version | sed -n "1s/^systemd \([0-9]*\).*/\1/p") in the container"
write_settings
check_escaped_name_refused
check_start_before_the_device
check_ready_with_the_settings
check_defaults
check_silent_and_back
check_unplug
check_clients_services
check_watchdog
check_stop
elapsed_ms=$(($(date +%s%N) / 1000000 - started_ms))
say "passed in $((elapsed_ms / 1000)).$((elapsed_ms % 1000 / 100)) s"
