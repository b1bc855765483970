# What a system installation adds to the libraries and tools: man pages, bash completion
# and the systemd units. The Debian packages are built from debian/ with debhelper
# (scripts/package-deb), which splits this installation into its packages.
set(zelvo_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)

set(zelvo_tools zelvo-hub zelvo-ipc)
set(zelvo_units zelvo-hub:zelvo-hub.service)
if(TARGET zelvo-bridge)
  list(APPEND zelvo_tools zelvo-bridge)
  list(APPEND zelvo_units zelvo-bridge:zelvo-bridge@.service)
endif()
foreach(tool ${zelvo_tools})
  install(FILES ${zelvo_pkg_dir}/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${zelvo_pkg_dir}/bash-completion/${tool}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
endforeach()

# The units name the installed programs; the files in packaging/ are written for the /usr
# prefix. They are made at install time, so that "cmake --install --prefix P" names P's
# programs, and they stay under the prefix (debian/*.install moves them where debhelper
# looks).
set(ZELVO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd units are installed, under the prefix")
foreach(entry ${zelvo_units})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 unit)
  install(CODE "
    file(READ \"${zelvo_pkg_dir}/${unit}\" text)
    string(REPLACE \"ExecStart=/usr/bin/${program}\"
      \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\" text \"\${text}\")
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZELVO_SYSTEMD_UNIT_DIR}\")
    message(STATUS \"Installing: \${dir}/${unit}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    file(WRITE \"\${dir}/${unit}\" \"\${text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dir}/${unit}\")
  ")
endforeach()
