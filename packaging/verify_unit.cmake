# Installs the build tree under a scratch prefix and has systemd-analyze
# verify the service unit as an instance would load it (the man pages of its
# Documentation= found there too), then checks the lines a clean stop, the
# settings file and the clients' view of the block depend on.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DANALYZE=... -P verify_unit.cmake
include(${CMAKE_CURRENT_LIST_DIR}/unit_checks.cmake)
install_into("${BUILD_DIR}" "${PREFIX}")
set(unit_dir "${PREFIX}/lib/systemd/system")
verify_unit("${ANALYZE}" "${unit_dir}/zeltad@lab-a.service" "${PREFIX}")

file(READ "${unit_dir}/zeltad@.service" unit)
require_unit_lines("${unit}" "Type=notify" "WatchdogSec=30" "NoNewPrivileges=yes"
                   "EnvironmentFile=${PREFIX}/etc/zeltad/%i.conf"
                   "ExecStart=${PREFIX}/sbin/zeltad $ZELTAD_OPTS -k \${KEY} -p \${PORT} --listen \${LISTEN} $DEVICE"
                   "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "RemoveIPC=no")
# SIGTERM stops zeltad; the block must stay visible to the clients; an
# unplug must not stop it (zeltad opens the line again itself).
forbid_unit_options("${unit}" "ExecStop=" "PrivateIPC=" "PrivateDevices=" "DevicePolicy="
                    "DeviceAllow=" "ProtectClock=" "BindsTo=" "PartOf=" "Requires=")
file(REMOVE_RECURSE "${PREFIX}")
