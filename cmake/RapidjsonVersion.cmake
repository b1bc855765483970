# The installed rapidjson must be 1.1.0 or newer: the envelope writer in ipc/IpcFormats.cpp
# specialises Writer::ScanWriteUnescapedString, the hook through which WriteString hands
# over each run of bytes that need no escape, and reads the string stream's src_ and head_.
# Older writers have no such hook; this check says so at configure time instead of leaving
# a compiler error deep in a template.
set(ZELVO_RAPIDJSON_MIN_VERSION 1.1.0)

set(rapidjson_header ${RAPIDJSON_INCLUDE_DIR}/rapidjson/rapidjson.h)
if(NOT EXISTS ${rapidjson_header})
  message(FATAL_ERROR "rapidjson: ${rapidjson_header} not found (install rapidjson-dev "
    "${ZELVO_RAPIDJSON_MIN_VERSION} or newer; scripts/deps does)")
endif()
file(STRINGS ${rapidjson_header} rapidjson_version_lines
  REGEX "^#define RAPIDJSON_(MAJOR|MINOR|PATCH)_VERSION[ \t]+[0-9]+")
foreach(part MAJOR MINOR PATCH)
  set(rapidjson_${part} "")
  foreach(line ${rapidjson_version_lines})
    if(line MATCHES "^#define RAPIDJSON_${part}_VERSION[ \t]+([0-9]+)")
      set(rapidjson_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(rapidjson_${part} STREQUAL "")
    message(FATAL_ERROR "rapidjson: no RAPIDJSON_${part}_VERSION in ${rapidjson_header}; "
      "version ${ZELVO_RAPIDJSON_MIN_VERSION} or newer is needed")
  endif()
endforeach()
set(RAPIDJSON_VERSION ${rapidjson_MAJOR}.${rapidjson_MINOR}.${rapidjson_PATCH})
if(RAPIDJSON_VERSION VERSION_LESS ZELVO_RAPIDJSON_MIN_VERSION)
  message(FATAL_ERROR "rapidjson ${RAPIDJSON_VERSION} in ${RAPIDJSON_INCLUDE_DIR} is too old: "
    "the envelope writer (ipc/IpcFormats.cpp) needs ${ZELVO_RAPIDJSON_MIN_VERSION} or newer "
    "(Writer::ScanWriteUnescapedString)")
endif()
message(STATUS "rapidjson ${RAPIDJSON_VERSION} in ${RAPIDJSON_INCLUDE_DIR}")
