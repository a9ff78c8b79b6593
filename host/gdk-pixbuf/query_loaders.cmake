# Writes the development loader cache: the system's loaders plus the ILBM loader of this build.
# Arguments: QUERY (gdk-pixbuf-query-loaders), SYSTEM_DIR (the system's loader folder), LOADER, OUTPUT.
file(GLOB system_loaders "${SYSTEM_DIR}/*.so")
execute_process(COMMAND "${QUERY}" ${system_loaders} "${LOADER}"
  OUTPUT_FILE "${OUTPUT}.tmp" ERROR_VARIABLE errors RESULT_VARIABLE result)
file(READ "${OUTPUT}.tmp" cache)
string(FIND "${cache}" "\"${LOADER}\"" at)
if(NOT result EQUAL 0 OR at EQUAL -1)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "gdk-pixbuf-query-loaders did not take ${LOADER}: ${errors}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
