# zelta-exporter as a Debian package of its own (the install component
# exporter), so that a host with zeltad alone does not pull libmicrohttpd.
# Included by packaging/CMakeLists.txt before CPack, where zelta_compress is
# known; everything installed without a component stays in the package zeltad.
zelta_compress(${PROJECT_SOURCE_DIR}/man/zelta-exporter.1 ${zelta_gz}/zelta-exporter.1.gz)
add_custom_target(zelta_exporter_compressed_docs ALL DEPENDS ${zelta_gz}/zelta-exporter.1.gz)
install(FILES ${zelta_gz}/zelta-exporter.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT exporter)
install(FILES ${zelta_gz}/changelog.gz debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelta-exporter COMPONENT exporter)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each package's description begins with its own summary line. CPack puts
# CPACK_PACKAGE_DESCRIPTION_SUMMARY before every component's description
# unless it is CPack's default text, so it is set to that.
set(CPACK_COMPONENT_UNSPECIFIED_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_COMPONENTS_ALL Unspecified exporter)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME zeltad)
set(CPACK_DEBIAN_EXPORTER_PACKAGE_NAME zelta-exporter)
set(CPACK_DEBIAN_EXPORTER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_EXPORTER_PACKAGE_RECOMMENDS "zeltad, prometheus")
# Its service runs under a dynamic user: no account to make, no adduser.
set(CPACK_DEBIAN_EXPORTER_PACKAGE_DEPENDS "")
set(CPACK_COMPONENT_EXPORTER_DESCRIPTION "Prometheus exporter and live page for zeltad
zelta-exporter serves the values and health of the zeltad daemons on its host
over HTTP: Prometheus metrics, a JSON snapshot of every daemon and a live page
for a browser. It reads each daemon's shared block read-only and asks its
status over UDP.")
set(CPACK_DEBIAN_EXPORTER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/zelta-exporter/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/zelta-exporter/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/zelta-exporter/postrm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/zelta-exporter/conffiles)
