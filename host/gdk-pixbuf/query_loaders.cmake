# SPDX-License-Identifier: MIT
# Writes the development loader cache: the system's loaders plus the ILBM loader of this build.
# Arguments: QUERY (gdk-pixbuf-query-loaders), SYSTEM_DIR (the system's loader folder), LOADER, OUTPUT, and
# PRELOAD: for an instrumented loader, the shared sanitizer runtime the uninstrumented tool needs to load it.
file(GLOB system_loaders "${SYSTEM_DIR}/*.so")
# An ILBM loader installed there by a package is not the one this build tests.
list(FILTER system_loaders EXCLUDE REGEX "/libpixbufloader-ilbm\\.so$")
set(run "${QUERY}")
if(PRELOAD)
  # The tool's own allocations are not ours to check for leaks.
  set(run "${CMAKE_COMMAND}" -E env "LD_PRELOAD=${PRELOAD}" ASAN_OPTIONS=detect_leaks=0 "${QUERY}")
endif()
execute_process(COMMAND ${run} ${system_loaders} "${LOADER}"
  OUTPUT_FILE "${OUTPUT}.tmp" ERROR_VARIABLE errors RESULT_VARIABLE result)
file(READ "${OUTPUT}.tmp" cache)
string(FIND "${cache}" "\"${LOADER}\"" at)
if(NOT result EQUAL 0 OR at EQUAL -1)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "gdk-pixbuf-query-loaders did not take ${LOADER}: ${errors}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
