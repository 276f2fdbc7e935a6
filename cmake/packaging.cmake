# A Debian package from the install tree:  cpack -G DEB  in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevalo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small web terminal server")
set(CPACK_PACKAGE_CONTACT "brevalo maintainers <maintainers@brevalo.invalid>" CACHE STRING "the .deb's Maintainer field")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "brevalo serves one page on which a browser shows a terminal. With the access
token from its start-up banner, the page opens a WebSocket, and brevalo starts
a shell on a fresh pseudo-terminal for that connection.

It speaks plain HTTP on loopback; the package brings a systemd unit and an
nginx example that puts TLS in front of it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries the program links (ldd), with the versions dpkg-shlibdeps finds for it on
# Debian 12, and systemd-sysusers for the maintainer scripts.
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
  "libboost-json1.81.0 (>= 1.81.0)" "libc6 (>= 2.34)" "libgcc-s1 (>= 3.0)" "libstdc++6 (>= 11)"
  "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx")
# The user the service runs as, the token file, and the service stopped before removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
