# zelta-mqtt's Debian package, from the install component mqtt: a package of
# its own, so that a host with zeltad alone does not pull in libmosquitto.
# Included by packaging/CMakeLists.txt before CPack, after the settings that
# every component package shares (packaging/exporter_package.cmake).
list(APPEND CPACK_COMPONENTS_ALL mqtt)
set(CPACK_DEBIAN_MQTT_PACKAGE_NAME zelta-mqtt)
set(CPACK_DEBIAN_MQTT_PACKAGE_SECTION net)
set(CPACK_COMPONENT_MQTT_DESCRIPTION "MQTT bridge for zeltad, the zelta converter unit's driver
zelta-mqtt publishes every scan of the zeltad daemons on its host to an MQTT
broker: a JSON object per scan with each channel's values, age and stale mark,
each channel's filtered millivolts as a retained topic, and each daemon's
availability (online or offline, retained, and the last will). It reconnects
with back-off, reads the broker login from a file and speaks TLS.")
set(CPACK_DEBIAN_MQTT_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
# The libraries come from dpkg-shlibdeps where it is at hand.
if(ZELTA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_MQTT_PACKAGE_DEPENDS "")
else()
  set(CPACK_DEBIAN_MQTT_PACKAGE_DEPENDS "libc6, libstdc++6, libmosquitto1, libsystemd0")
endif()
set(CPACK_DEBIAN_MQTT_PACKAGE_RECOMMENDS "zeltad")
