# SPDX-License-Identifier: MIT
# The Debian packages, made by `cpack -G DEB` in the build folder and installed under /usr: ilbm and ilbm-dev.
#
# Components: "ilbm" (every install rule that names none: the tool, the modules, the kernel library, the manual
# page, the completions, the magic, the thumbnailer entry, and the GdkPixbuf loader built for the system's
# loader folder) is the package ilbm; "dev" (headers, CMake package, pkg-config file, the kernel library's
# link name) is ilbm-dev; "pixbuf" (the loader `cmake --install` puts under its prefix) is in no package.
# A part with a package of its own installs with COMPONENT <name>, adds the name to the global property
# ILBM_PACKAGE_COMPONENTS and sets CPACK_DEBIAN_<NAME>_PACKAGE_NAME and its description here. Destinations stay
# relative to the prefix: CPack refuses absolute ones rather than write them outside the package.
include(${PROJECT_SOURCE_DIR}/packaging/copyright.cmake)

set_property(GLOBAL APPEND PROPERTY ILBM_PACKAGE_COMPONENTS ilbm dev)
get_property(ilbm_package_components GLOBAL PROPERTY ILBM_PACKAGE_COMPONENTS)
list(REMOVE_DUPLICATES ilbm_package_components)

# The copyright file of each package, in the Debian format, from LICENSE.
ilbm_debian_copyright(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/packaging/copyright)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ilbm COMPONENT ilbm)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ilbm-dev
  COMPONENT dev EXCLUDE_FROM_ALL)

# Maintainer scripts: the linker's cache and the GdkPixbuf loader cache, after install and after removal.
foreach(script postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${CMAKE_BINARY_DIR}/packaging/${script} @ONLY)
  file(CHMOD ${CMAKE_BINARY_DIR}/packaging/${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ilbm)
set(CPACK_PACKAGE_VENDOR "the ilbm authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${ILBM_PACKAGE_PREFIX})
set(CPACK_ERROR_ON_ABSOLUTE_INSTALL_DESTINATION ON)
set(CPACK_COMPONENTS_ALL ${ilbm_package_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the ilbm authors")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Dependencies from the libraries the programs link (dpkg-shlibdeps), the kernel library found in the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_ILBM_PACKAGE_NAME ilbm)
set(CPACK_DEBIAN_ILBM_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_ILBM_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/postinst ${CMAKE_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ilbm-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)

include(CPack)
cpack_add_component(ilbm DISPLAY_NAME "ilbm"
  DESCRIPTION "IFF ILBM pictures: the ilbm tool, filter modules and a GdkPixbuf loader
The ilbm command-line tool describes, converts and edits IFF pictures
(ILBM, PBM, ACBM, ANIM, RGB8, DEEP and CAT pages) through two loadable
filter modules and their host kernel library. A GdkPixbuf loader and a
thumbnailer entry let image viewers and file managers open the same
pictures.")
cpack_add_component(dev DISPLAY_NAME "ilbm-dev" DEPENDS ilbm
  DESCRIPTION "IFF ILBM pictures: development files
The C headers of the filter modules and of their host kernel library,
its CMake package (find_package(ilbm)) and its pkg-config file (ilbm).")
