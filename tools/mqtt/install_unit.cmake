# Runs at install time, once the prefix is known (cmake --install --prefix,
# CPack): the unit names the installed program by its full path, and its
# settings are looked for in /etc for the prefix /usr.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ZELTA_SYSCONFDIR "/etc")
else()
  set(ZELTA_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(ZELTA_BINDIR "${CMAKE_INSTALL_PREFIX}/${zelta_mqtt_bindir}")
configure_file("${zelta_mqtt_unit_in}" "${zelta_mqtt_staging_dir}/zelta-mqtt@.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${zelta_mqtt_unit_dir}" TYPE FILE
     FILES "${zelta_mqtt_staging_dir}/zelta-mqtt@.service")
