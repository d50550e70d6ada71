# Installs the build tree under a scratch prefix, checks that the exporter's
# files are there, and has systemd-analyze verify zelta-exporter.service as
# systemd would load it (the man pages of its Documentation= found there too).
#   cmake -DBUILD_DIR=... -DPREFIX=... -DANALYZE=... -P verify_unit.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()
foreach(file bin/zelta-exporter share/man/man1/zelta-exporter.1.gz etc/default/zelta-exporter
             share/doc/zelta-exporter/examples/zelta-rules.yml lib/systemd/system/zelta-exporter.service)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

set(unit "${PREFIX}/lib/systemd/system/zelta-exporter.service")
set(ENV{MANPATH} "${PREFIX}/share/man")
execute_process(COMMAND "${ANALYZE}" verify "${unit}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (status ${result}):\n${output}")
endif()

file(READ "${unit}" text)
foreach(line "Type=notify" "ExecStart=${PREFIX}/bin/zelta-exporter $ZELTA_EXPORTER_OPTS"
             "EnvironmentFile=-${PREFIX}/etc/default/zelta-exporter" "NoNewPrivileges=yes"
             "ProtectSystem=strict" "ProtectHome=yes" "DynamicUser=yes")
  string(FIND "${text}" "\n${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "the unit lacks the line ${line}:\n${text}")
  endif()
endforeach()
# The blocks must stay visible to the exporter.
string(FIND "${text}" "\nPrivateIPC=" at)
if(NOT at LESS 0)
  message(FATAL_ERROR "the unit must not set PrivateIPC=:\n${text}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
