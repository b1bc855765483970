# What a system installation adds to the libraries and tools: man pages, bash completion
# and the systemd service; and the Debian package of it all (cpack -G DEB, see
# scripts/package-deb).
set(zelvo_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)

install(FILES ${zelvo_pkg_dir}/zelvo-hub.1 ${zelvo_pkg_dir}/zelvo-ipc.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${zelvo_pkg_dir}/bash-completion/zelvo-hub ${zelvo_pkg_dir}/bash-completion/zelvo-ipc
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

# The unit names the installed hub; the file in packaging/ is written for the /usr prefix.
# It is made at install time, so that "cmake --install --prefix P" names P's hub.
set(ZELVO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd service is installed (relative: under the prefix)")
install(CODE "
  file(READ \"${zelvo_pkg_dir}/zelvo-hub.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/zelvo-hub\"
    \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zelvo-hub\" unit \"\${unit}\")
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZELVO_SYSTEMD_UNIT_DIR}\")
  message(STATUS \"Installing: \${dir}/zelvo-hub.service\")
  file(MAKE_DIRECTORY \"\${dir}\")
  file(WRITE \"\${dir}/zelvo-hub.service\" \"\${unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dir}/zelvo-hub.service\")
")

# --- the Debian package ---------------------------------------------------------------------
set(CPACK_PACKAGE_NAME zelvoipc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local IPC hub library of a host agent, with its tools")
set(CPACK_PACKAGE_DESCRIPTION
  "libzelvoIpc is the hub of a host agent's local IPC: client processes connect over a\nUnix-domain socket, subscribe to message types and sender names, and exchange packets\nthrough it. The package holds the libraries, headers, CMake and pkg-config files,\nzelvo-hub (the reference hub) with its systemd service, and zelvo-ipc (the client).")
set(CPACK_PACKAGE_CONTACT "zelvoIpc maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
