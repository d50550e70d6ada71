# Installs the build tree under a scratch prefix and has systemd-analyze
# verify the service unit as an instance would load it (the man pages of its
# Documentation= found there too), then checks the lines a clean stop and the
# clients' view of the block depend on.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DANALYZE=... -P verify_unit.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(unit_dir "${PREFIX}/lib/systemd/system")
set(ENV{MANPATH} "${PREFIX}/share/man")
execute_process(COMMAND "${ANALYZE}" verify "${unit_dir}/zeltad@ttyS0.service"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (status ${result}):\n${output}")
endif()

file(READ "${unit_dir}/zeltad@.service" unit)
foreach(line "Type=notify" "WatchdogSec=30" "NoNewPrivileges=yes" "ProtectSystem=strict"
             "ProtectHome=yes" "PrivateTmp=yes" "RemoveIPC=no")
  string(FIND "${unit}" "\n${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "the unit lacks the line ${line}:\n${unit}")
  endif()
endforeach()
# SIGTERM stops zeltad; the block must stay visible to the clients.
foreach(option "ExecStop=" "PrivateIPC=" "PrivateDevices=" "DevicePolicy=" "DeviceAllow=" "ProtectClock=")
  string(FIND "${unit}" "\n${option}" at)
  if(NOT at LESS 0)
    message(FATAL_ERROR "the unit must not set ${option}:\n${unit}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
