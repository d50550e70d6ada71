# Checks shared by the scripts that install the build tree under a scratch
# prefix and look at a systemd unit there. Included by cmake -P scripts.

# cmake --install of the build tree into prefix: whole, or the components
# given after it.
function(install_into build_dir prefix)
  file(REMOVE_RECURSE "${prefix}")
  if(NOT ARGN)
    install_run("${build_dir}" "${prefix}")
  endif()
  foreach(component IN LISTS ARGN)
    install_run("${build_dir}" "${prefix}" --component ${component})
  endforeach()
endfunction()

function(install_run build_dir prefix)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${build_dir}" --prefix "${prefix}" ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed:\n${output}")
  endif()
endfunction()

function(require_files prefix)
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS "${prefix}/${path}")
      message(FATAL_ERROR "not installed: ${path}")
    endif()
  endforeach()
endfunction()

# systemd-analyze verify on a unit, with the man pages of its
# Documentation= looked up below prefix; any output is a failure. Without
# systemd-analyze or man it prints "SKIPPED: ..." (the tests' skip
# expression), a failure under ZELTA_REQUIRE_ALL=1.
function(verify_unit analyze unit prefix)
  find_program(verify_unit_man man)
  if(NOT analyze OR NOT verify_unit_man)
    set(why "systemd-analyze verify needs systemd-analyze and man (apt-get install systemd man-db)")
    if("$ENV{ZELTA_REQUIRE_ALL}" STREQUAL "1")
      message(FATAL_ERROR "${why}; ZELTA_REQUIRE_ALL=1 makes it a failure")
    endif()
    message(NOTICE "SKIPPED: ${why}")
    return()
  endif()
  set(ENV{MANPATH} "${prefix}/share/man")
  execute_process(COMMAND "${analyze}" verify "${unit}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify (status ${result}):\n${output}")
  endif()
endfunction()

# Each argument after text must stand in it as a whole line.
function(require_unit_lines text)
  foreach(line IN LISTS ARGN)
    string(FIND "${text}" "\n${line}\n" at)
    if(at LESS 0)
      message(FATAL_ERROR "the unit lacks the line ${line}:\n${text}")
    endif()
  endforeach()
endfunction()

# No line of text may begin with any argument after it.
function(forbid_unit_options text)
  foreach(option IN LISTS ARGN)
    string(FIND "${text}" "\n${option}" at)
    if(NOT at LESS 0)
      message(FATAL_ERROR "the unit must not set ${option}:\n${text}")
    endif()
  endforeach()
endfunction()
