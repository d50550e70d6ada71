# Installs the build tree under a scratch prefix, checks that the exporter's
# files are there, and has systemd-analyze verify an instance of
# zelta-exporter@.service as systemd would load it (the man pages of its Documentation= found there too).
#   cmake -DBUILD_DIR=... -DPREFIX=... -DANALYZE=... -P verify_unit.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../packaging/unit_checks.cmake)
install_into("${BUILD_DIR}" "${PREFIX}")
require_files("${PREFIX}" bin/zelta-exporter share/man/man1/zelta-exporter.1.gz
              share/doc/zelta-exporter/examples/zelta-rules.yml
              share/doc/zelta-exporter/examples/zelta-dashboard.json
              lib/systemd/system/zelta-exporter@.service)

set(unit_dir "${PREFIX}/lib/systemd/system")
verify_unit("${ANALYZE}" "${unit_dir}/zelta-exporter@lab-a.service" "${PREFIX}")

file(READ "${unit_dir}/zelta-exporter@.service" text)
require_unit_lines("${text}" "Type=notify"
                   "ExecStart=${PREFIX}/bin/zelta-exporter --unit %i $ZELTA_EXPORTER_OPTS"
                   "Environment=ZELTA_CONFIG_DIR=${PREFIX}/etc/zeltad ZELTA_EXPORTER_OPTS="
                   "EnvironmentFile=-${PREFIX}/etc/zelta-exporter/%i.conf" "NoNewPrivileges=yes"
                   "ProtectSystem=strict" "ProtectHome=yes" "DynamicUser=yes")
# The blocks must stay visible to the exporter.
forbid_unit_options("${text}" "PrivateIPC=")
file(REMOVE_RECURSE "${PREFIX}")
