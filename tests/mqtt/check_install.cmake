# Installs the bridge's component under a scratch prefix: the program, its
# man page and its unit are where a distribution expects them, the unit names
# the installed program, and systemd-analyze verifies an instance of it (the
# man pages of its Documentation= found there too, where they are installed).
#   cmake -DBUILD_DIR=... -DPREFIX=... [-DANALYZE=...] -P check_install.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../packaging/unit_checks.cmake)
install_into("${BUILD_DIR}" "${PREFIX}" mqtt Unspecified)
require_files("${PREFIX}" bin/zelta-mqtt share/man/man1/zelta-mqtt.1.gz
              lib/systemd/system/zelta-mqtt@.service share/doc/zelta-mqtt/changelog.gz
              share/doc/zelta-mqtt/copyright)

set(unit_dir "${PREFIX}/lib/systemd/system")
file(READ "${unit_dir}/zelta-mqtt@.service" unit)
require_unit_lines("${unit}"
    "ExecStart=${PREFIX}/bin/zelta-mqtt --password-file %d/login --unit %i $MQTT_OPTS"
    "Environment=ZELTA_CONFIG_DIR=${PREFIX}/etc/zeltad MQTT_OPTS="
    "EnvironmentFile=-${PREFIX}/etc/zelta-mqtt/%i.conf"
    "LoadCredential=login:${PREFIX}/etc/zelta-mqtt/%i.login"
    "SetCredential=login:\\n"
    "Type=notify" "WatchdogSec=30" "DynamicUser=yes" "NoNewPrivileges=yes"
    "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes")
# zeltad's blocks must stay visible to the bridge.
forbid_unit_options("${unit}" "PrivateIPC=" "RemoveIPC=no" "ExecStop=")
if(unit MATCHES "@[A-Z_]+@")
  message(FATAL_ERROR "the unit holds an unreplaced placeholder:\n${unit}")
endif()

verify_unit("${ANALYZE}" "${unit_dir}/zelta-mqtt@lab-a.service" "${PREFIX}")
file(REMOVE_RECURSE "${PREFIX}")
