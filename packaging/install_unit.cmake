# Runs at install time, once the prefix is known (cmake --install --prefix,
# CPack), for one unit of zelta_install_unit: the unit names the installed
# programs by their full paths, and its settings are looked for below /etc
# for the prefix /usr, below prefix/etc for any other.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ZELTA_SYSCONFDIR "/etc")
else()
  set(ZELTA_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(ZELTA_SBINDIR "${CMAKE_INSTALL_PREFIX}/${zelta_sbindir}")
set(ZELTA_BINDIR "${CMAKE_INSTALL_PREFIX}/${zelta_bindir}")

get_filename_component(zelta_unit_name "${zelta_unit_template}" NAME_WLE)
configure_file("${zelta_unit_template}" "${zelta_unit_staging}/${zelta_unit_name}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${zelta_unit_dir}" TYPE FILE
     FILES "${zelta_unit_staging}/${zelta_unit_name}")
