# Installs the build tree into a staging directory (DESTDIR) under the prefix
# /usr and checks that every installed file is where a distribution expects
# it, and that the unit names the installed programs.
#   cmake -DBUILD_DIR=... -DSTAGE=... -DC_COMPILER=... -P check_install.cmake
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(expected
  usr/sbin/zeltad
  usr/bin/zeltactl
  usr/bin/zelta-sim
  usr/include/zelta/shared_block.h
  usr/share/man/man8/zeltad.8.gz
  usr/share/man/man1/zeltactl.1.gz
  usr/share/man/man1/zelta-sim.1.gz
  usr/lib/systemd/system/zeltad@.service
  usr/lib/sysusers.d/zeltad.conf
  usr/share/doc/zeltad/examples/lab-a.conf)
set(missing "")
foreach(path IN LISTS expected)
  if(NOT EXISTS "${STAGE}/${path}")
    string(APPEND missing " ${path}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not installed:${missing}")
endif()
foreach(program usr/sbin/zeltad usr/bin/zeltactl usr/bin/zelta-sim)
  execute_process(COMMAND test -x "${STAGE}/${program}" RESULT_VARIABLE not_executable)
  if(not_executable)
    message(FATAL_ERROR "${program} is not executable")
  endif()
endforeach()

file(READ "${STAGE}/usr/lib/systemd/system/zeltad@.service" unit)
foreach(line
    "ExecStart=/usr/sbin/zeltad $ZELTAD_OPTS -k \${KEY} -p \${PORT} --listen \${LISTEN} $DEVICE"
    "EnvironmentFile=/etc/zeltad/%i.conf"
    "SupplementaryGroups=dialout")
  string(FIND "${unit}" "${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "the unit lacks the line: ${line}\n${unit}")
  endif()
endforeach()
if(unit MATCHES "@[A-Z_]+@")
  message(FATAL_ERROR "the unit holds an unreplaced placeholder:\n${unit}")
endif()
# The installed header stands alone, for C clients as for C++ ones.
file(WRITE "${STAGE}/client.c" "#include <zelta/shared_block.h>\nint main(void) { shared_block b = {0}; return b.running; }\n")
execute_process(COMMAND "${C_COMPILER}" -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only
                        -I "${STAGE}/usr/include" "${STAGE}/client.c"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed header does not compile as C:\n${output}")
endif()
file(REMOVE_RECURSE "${STAGE}")
