# The optional parts of the build. Each is an option, ON by default, and is
# built when what it needs is found (quietly); otherwise it is left out, and
# the summary at the end of configure says why. With ZELTA_REQUIRE_ALL=ON
# (or ZELTA_REQUIRE_ALL=1 in the environment, as .ci/run sets it) a part that
# is ON but cannot be built stops configure instead.
option(ZELTA_REQUIRE_ALL "Every optional part must be built: a missing package is an error" OFF)
if("$ENV{ZELTA_REQUIRE_ALL}" STREQUAL "1")
  set(ZELTA_REQUIRE_ALL ON)
endif()

# zelta_part(NAME BUILT|OUT text): one line of the summary.
function(zelta_part name state text)
  if(state STREQUAL "OUT" AND ZELTA_REQUIRE_ALL)
    message(FATAL_ERROR "${name} cannot be built (ZELTA_REQUIRE_ALL): ${text}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZELTA_PARTS_${state} "${name}: ${text}")
endfunction()

# zelta_part_off(NAME text): a part switched off on purpose, never an error.
function(zelta_part_off name text)
  set_property(GLOBAL APPEND PROPERTY ZELTA_PARTS_OUT "${name}: ${text}")
endfunction()

function(zelta_print_parts)
  get_property(built GLOBAL PROPERTY ZELTA_PARTS_BUILT)
  get_property(out GLOBAL PROPERTY ZELTA_PARTS_OUT)
  message(STATUS "")
  message(STATUS "zeltad ${PROJECT_VERSION}: what this build makes")
  foreach(line IN LISTS built)
    message(STATUS "  built     ${line}")
  endforeach()
  foreach(line IN LISTS out)
    message(STATUS "  left out  ${line}")
  endforeach()
  message(STATUS "")
endfunction()

find_package(PkgConfig QUIET)
# zelta_find_module(VAR module package): pkg-config's module as
# PkgConfig::VAR; VAR_MISSING names the Debian package when it is not found.
function(zelta_find_module var module package)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(${var} QUIET IMPORTED_TARGET GLOBAL ${module})
  endif()
  if(PKG_CONFIG_FOUND AND ${var}_FOUND)
    set(${var}_MISSING "" PARENT_SCOPE)
  elseif(NOT PKG_CONFIG_FOUND)
    set(${var}_MISSING pkg-config ${package} PARENT_SCOPE)
  else()
    set(${var}_MISSING "${package}" PARENT_SCOPE)
  endif()
endfunction()

option(ZELTA_EXPORTER "Build zelta-exporter (libmicrohttpd)" ON)
option(ZELTA_MQTT "Build zelta-mqtt (libmosquitto)" ON)
option(ZELTA_PYTHON_PACKAGE "Test the Python package (python3)" ON)
option(ZELTA_BENCH "Build the benchmarks" ON)
option(ZELTA_FUZZ "Build the libFuzzer targets (needs clang++; see fuzz/run.sh)" OFF)

# zelta_optional(NAME OPTION what [missing package...]): decides one part,
# and sets OPTION_BUILD in the caller.
function(zelta_optional name option what)
  set(missing ${ARGN})
  list(REMOVE_ITEM missing "")
  list(REMOVE_DUPLICATES missing)
  string(REPLACE ";" " " missing "${missing}")
  if(NOT ${option})
    zelta_part_off(${name} "${option}=OFF")
    set(${option}_BUILD OFF PARENT_SCOPE)
  elseif(missing)
    zelta_part(${name} OUT "missing ${missing} (apt-get install ${missing})")
    set(${option}_BUILD OFF PARENT_SCOPE)
  else()
    zelta_part(${name} BUILT "${what}")
    set(${option}_BUILD ON PARENT_SCOPE)
  endif()
endfunction()

zelta_part(zeltad BUILT "the daemon, zelta-sim, zeltactl")

zelta_find_module(LIBMICROHTTPD libmicrohttpd libmicrohttpd-dev)
zelta_optional(zelta-exporter ZELTA_EXPORTER "Prometheus exporter and live page"
               ${LIBMICROHTTPD_MISSING})

zelta_find_module(MOSQUITTO libmosquitto libmosquitto-dev)
zelta_optional(zelta-mqtt ZELTA_MQTT "MQTT bridge" ${MOSQUITTO_MISSING})
