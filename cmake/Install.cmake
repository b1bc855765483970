# Installation: libraries, the public headers (an explicit list below), tools, a CMake package
# (find_package(zelvoIpc)) and pkg-config files.
include(CMakePackageConfigHelpers)

# Relocatable run paths: an installed tool finds the libraries in ../<libdir> beside its own
# directory, and a library finds its siblings in its own directory, wherever the prefix is.
# Installed into a directory the dynamic linker searches anyway (prefix /usr, as the Debian
# packages are), the binaries carry no run path at all.
file(RELATIVE_PATH zelvo_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(zelvo_rpath ON)
if("${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES OR
   "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
  set(zelvo_rpath OFF)
endif()

set(zelvo_install_targets zelvoHost zelvoTransport zelvoIpc)
if(TARGET zelvoIpcClient)
  list(APPEND zelvo_install_targets zelvoIpcClient)
endif()
install(TARGETS ${zelvo_install_targets} EXPORT zelvoIpcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(lib ${zelvo_install_targets})
  if(zelvo_rpath)
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()
foreach(tool zelvo-hub zelvo-ipc zelvo-bridge)
  if(TARGET ${tool})
    if(zelvo_rpath)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${zelvo_bin_to_lib}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The public interface, folder by folder: what a host or a client process compiles against,
# no more. The host runtime (with CSimpleSerialization, the key/value block of extended
# packets), the broker's facade, records, formats and transport shim with the init record it
# hands the server, and the client library. The transport's class, the broker's internals and
# the frame codec stay out. tests/hub/package_test.sh fails when the list changes unnoticed.
set(zelvo_public_headers
  host/Export.h host/Singleton.h host/ThreadAnnotations.h host/OvxLock.h host/OvxThread.h
  host/OvxLog.h host/OvxString.h host/OvxDir.h host/Monitor.h host/MtIntf.h
  host/OnlineClientConf.h host/SimpleSerialization.h
  wire/WireFormat.h
  transport/ServerInitData.h transport/PeerInfo.h
  ipc/IpcExport.h ipc/IpcFacade.h ipc/IpcRecords.h ipc/IpcFormats.h ipc/IpcHelpers.h
  ipc/IpcStringSet.h ipc/IpcTransport.h
  client/ZelvoIpcClient.h)
foreach(header ${zelvo_public_headers})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
    message(FATAL_ERROR "public header ${header} is missing")
  endif()
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelvoIpc/${dir})
endforeach()

set(zelvo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zelvoIpc)
install(EXPORT zelvoIpcTargets NAMESPACE zelvoIpc:: DESTINATION ${zelvo_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelvoIpcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelvoIpcConfig.cmake INSTALL_DESTINATION ${zelvo_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelvoIpcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelvoIpcConfig.cmake
  ${PROJECT_BINARY_DIR}/zelvoIpcConfigVersion.cmake DESTINATION ${zelvo_cmake_dir})

# The pkg-config files find the prefix from their own place (${pcfiledir}), so an installed
# tree that is moved, or installed with --prefix, still answers with its own paths.
file(RELATIVE_PATH zelvo_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" zelvo_pc_to_prefix "${zelvo_pc_to_prefix}")
file(RELATIVE_PATH zelvo_pc_libdir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH zelvo_pc_includedir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
foreach(pc zelvoIpc zelvoIpcClient)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
