# Installing, and the Debian package built from the same rules by CPack:
#   cmake --install build/release --prefix /usr      (or: cd build/release && cpack -G DEB)
# The package runs the server as a systemd service under a dynamic user, reading
# /etc/korvel/korvel.json and keeping its drops in /var/lib/korvel/uploads.
include(GNUInstallDirs)

install(TARGETS korvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/korvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/korvel.service DESTINATION lib/systemd/system)
# /etc whatever the prefix, as Debian has it; DESTDIR and CPack still stage it.
install(FILES packaging/korvel.json DESTINATION /etc/korvel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "korvel maintainers <korvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "zero-knowledge dead drop: hand one file to one person through a server that cannot read it")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The runtime libraries (libcurl, libssl, libpq, libarchive, ...) are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
