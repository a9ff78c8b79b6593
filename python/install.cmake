# SPDX-License-Identifier: MIT
# Installs the Python package where the interpreter found here looks, when there is one.
# The system's interpreter first: another python3 earlier on PATH may not see the system's packages (Pillow).
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python 3 interpreter the package is installed for")
endif()
find_package(Python3 COMPONENTS Interpreter QUIET)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "Python 3 not found: the Python package is not installed")
  return()
endif()
set(ILBM_PYTHON_DIR "" CACHE STRING
  "Folder (under the prefix) of the Python package; empty: where the interpreter looks for that prefix")
# The folder is chosen at install time, for the prefix of that install (cpack installs under /usr).
# Debian's interpreter reads /usr/lib/python3/dist-packages and PREFIX/lib/python3.X/dist-packages;
# others read the standard scheme's purelib.
file(WRITE ${CMAKE_BINARY_DIR}/python-dir.py [=[
import os, sys, sysconfig
prefix = sys.argv[1]
if "deb_system" in sysconfig.get_scheme_names():
    v = "%d.%d" % sys.version_info[:2]
    print("lib/python3/dist-packages" if prefix == "/usr" else "lib/python%s/dist-packages" % v, end="")
else:
    path = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(path, prefix), end="")
]=])
file(GLOB ILBM_PYTHON_FILES ${PROJECT_SOURCE_DIR}/python/ilbm/*.py)
list(FILTER ILBM_PYTHON_FILES EXCLUDE REGEX "/_installed\\.py$")
install(CODE "
  set(dir \"${ILBM_PYTHON_DIR}\")
  if(NOT dir)
    execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${CMAKE_BINARY_DIR}/python-dir.py\" \"\${CMAKE_INSTALL_PREFIX}\"
      OUTPUT_VARIABLE dir RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"${Python3_EXECUTABLE} gave no package folder\")
    endif()
  endif()
  set(pkg \"\${CMAKE_INSTALL_PREFIX}/\${dir}/ilbm\")
  file(INSTALL ${ILBM_PYTHON_FILES} DESTINATION \"\${pkg}\")
  # The installed package also looks in the library folder of this install.
  message(STATUS \"Installing: \$ENV{DESTDIR}\${pkg}/_installed.py\")
  file(WRITE \"\$ENV{DESTDIR}\${pkg}/_installed.py\" \"# SPDX-License-Identifier: MIT
# Written by cmake --install: the library folder of the install.
LIBDIR = \\\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\\\"
\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pkg}/_installed.py\")
")
