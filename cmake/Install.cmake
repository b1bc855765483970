# Installation: libraries, public headers, tools, a CMake package (find_package(zelvoIpc))
# and pkg-config files.
include(CMakePackageConfigHelpers)

set(zelvo_install_targets zelvoHost zelvoTransport zelvoIpc)
if(TARGET zelvoIpcClient)
  list(APPEND zelvo_install_targets zelvoIpcClient)
endif()
install(TARGETS ${zelvo_install_targets} EXPORT zelvoIpcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(tool zelvo-hub zelvo-ipc)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

foreach(dir ipc host client)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelvoIpc/${dir}
    FILES_MATCHING PATTERN "*.h" PATTERN "testing" EXCLUDE)
endforeach()

set(zelvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zelvoIpc)
install(EXPORT zelvoIpcTargets NAMESPACE zelvoIpc:: DESTINATION ${zelvo_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelvoIpcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelvoIpcConfig.cmake INSTALL_DESTINATION ${zelvo_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelvoIpcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelvoIpcConfig.cmake
  ${PROJECT_BINARY_DIR}/zelvoIpcConfigVersion.cmake DESTINATION ${zelvo_cmake_dir})

foreach(pc zelvoIpc zelvoIpcClient)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
