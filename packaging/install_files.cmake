# Runs at install time, once the prefix is known (cmake --install --prefix,
# CPack): the unit names the installed programs by their full paths, and the
# environment file goes where the unit looks for it (/etc for the prefix /usr).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ZELTA_SYSCONFDIR "/etc")
else()
  set(ZELTA_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(ZELTA_SBINDIR "${CMAKE_INSTALL_PREFIX}/${zelta_sbindir}")
set(ZELTA_BINDIR "${CMAKE_INSTALL_PREFIX}/${zelta_bindir}")

configure_file("${zelta_packaging_dir}/zeltad@.service.in" "${zelta_staging_dir}/zeltad@.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${zelta_unit_dir}" TYPE FILE
     FILES "${zelta_staging_dir}/zeltad@.service")
file(INSTALL DESTINATION "${ZELTA_SYSCONFDIR}/default" TYPE FILE RENAME zeltad
     FILES "${zelta_packaging_dir}/zeltad.default")
