# Installs the bridge's component under a scratch prefix: the program, its
# man page and its unit are where a distribution expects them, the unit names
# the installed program, and systemd-analyze verifies an instance of it (the
# man pages of its Documentation= found there too, where they are installed).
#   cmake -DBUILD_DIR=... -DPREFIX=... [-DANALYZE=...] -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
foreach(component mqtt Unspecified)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                          --component ${component}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed:\n${output}")
  endif()
endforeach()

foreach(path bin/zelta-mqtt share/man/man1/zelta-mqtt.1.gz lib/systemd/system/zelta-mqtt@.service
             share/doc/zelta-mqtt/changelog.gz share/doc/zelta-mqtt/copyright)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

set(unit_dir "${PREFIX}/lib/systemd/system")
file(READ "${unit_dir}/zelta-mqtt@.service" unit)
foreach(line
    "ExecStart=${PREFIX}/bin/zelta-mqtt --password-file %d/login $MQTT_OPTS"
    "EnvironmentFile=-${PREFIX}/etc/zelta-mqtt/%i.conf"
    "LoadCredential=login:${PREFIX}/etc/zelta-mqtt/%i.login"
    "SetCredential=login:\\n"
    "Type=notify" "WatchdogSec=30" "DynamicUser=yes" "NoNewPrivileges=yes"
    "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes")
  string(FIND "${unit}" "\n${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "the unit lacks the line ${line}:\n${unit}")
  endif()
endforeach()
# zeltad's blocks must stay visible to the bridge.
foreach(option "PrivateIPC=" "RemoveIPC=no" "ExecStop=")
  string(FIND "${unit}" "\n${option}" at)
  if(NOT at LESS 0)
    message(FATAL_ERROR "the unit must not set ${option}:\n${unit}")
  endif()
endforeach()
if(unit MATCHES "@[A-Z_]+@")
  message(FATAL_ERROR "the unit holds an unreplaced placeholder:\n${unit}")
endif()

if(ANALYZE)
  set(ENV{MANPATH} "${PREFIX}/share/man")
  execute_process(COMMAND "${ANALYZE}" verify "${unit_dir}/zelta-mqtt@plant.service"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify (status ${result}):\n${output}")
  endif()
endif()
file(REMOVE_RECURSE "${PREFIX}")
