# Runs at install time, once the prefix is known: zelta-exporter's unit names
# the installed program by its full path, and its environment file goes where
# the unit looks for it (/etc for the prefix /usr).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ZELTA_SYSCONFDIR "/etc")
else()
  set(ZELTA_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(ZELTA_BINDIR "${CMAKE_INSTALL_PREFIX}/${zelta_bindir}")

configure_file("${zelta_packaging_dir}/zelta-exporter@.service.in"
               "${zelta_staging_dir}/zelta-exporter@.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${zelta_unit_dir}" TYPE FILE
     FILES "${zelta_staging_dir}/zelta-exporter@.service")
file(INSTALL DESTINATION "${ZELTA_SYSCONFDIR}/default" TYPE FILE RENAME zelta-exporter
     FILES "${zelta_packaging_dir}/zelta-exporter.default")
