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
# Debian's interpreter reads /usr/lib/python3/dist-packages and PREFIX/lib/python3.X/dist-packages
# (its own scheme); others read the standard scheme's purelib.
execute_process(COMMAND ${Python3_EXECUTABLE} -c [=[
import os, sys, sysconfig
prefix = sys.argv[1]
if "deb_system" in sysconfig.get_scheme_names():
    v = "%d.%d" % sys.version_info[:2]
    print("lib/python3/dist-packages" if prefix == "/usr" else "lib/python%s/dist-packages" % v, end="")
else:
    path = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(path, prefix), end="")
]=] ${CMAKE_INSTALL_PREFIX}
  OUTPUT_VARIABLE ILBM_PYTHON_DEFAULT_DIR RESULT_VARIABLE ILBM_PYTHON_RESULT)
if(NOT ILBM_PYTHON_RESULT EQUAL 0)
  message(STATUS "Python 3 gave no package folder: the Python package is not installed")
  return()
endif()
set(ILBM_PYTHON_DIR ${ILBM_PYTHON_DEFAULT_DIR} CACHE STRING "Folder (under the prefix) of the Python package")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/ilbm DESTINATION ${ILBM_PYTHON_DIR}
  PATTERN __pycache__ EXCLUDE PATTERN lib EXCLUDE)
# The installed package also looks in the library folder of this install.
install(CODE "file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ILBM_PYTHON_DIR}/ilbm/_installed.py\"
  \"# SPDX-License-Identifier: MIT\\n# Written by cmake --install: the library folder of the install.\\nLIBDIR = \\\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\\\"\\n\")")
