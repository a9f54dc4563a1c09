# Debian packages of the installed tree, made from a build tree with
#   cpack -G DEB            (or: cmake --build <tree> --target package)
# One package per install component:
#   libzarp<major>  component runtime: the shared library, named after its
#                   SONAME, with a shlibs file so that packages linking it
#                   get their dependency;
#   libzarp-dev     component dev: headers, static library, the libzarp.so
#                   link, zarp.pc and the CMake package, tied to the runtime
#                   package of the same version;
#   zarp-tools      component tools: every executable and manual page
#                   installed with COMPONENT tools.
# Library dependencies come from dpkg-shlibdeps. Each package carries
# /usr/share/doc/<package>/copyright and changelog.Debian.gz; manual pages
# and the changelog are compressed in the staging tree
# (cmake/debian/prepare_staging.cmake) and binaries are stripped.
# Packages are for servers only when the tree was configured with an empty
# ZARP_PATH_ROOT and no sanitizer; cpack warns otherwise.

set(ZARP_PACKAGE_MAINTAINER "zarp developers <zarp-dev@example.org>" CACHE STRING
    "Maintainer named in the Debian packages (Name <address>)")
set(ZARP_PACKAGE_RELEASE "1" CACHE STRING
    "Debian revision of the packages (the part after the version's hyphen)")

set(zarp_deb_runtime libzarp${PROJECT_VERSION_MAJOR})
set(zarp_deb_dev libzarp-dev)
set(zarp_deb_tools zarp-tools)
set(zarp_deb_version ${PROJECT_VERSION}-${ZARP_PACKAGE_RELEASE})

# ---- documentation files of every package -----------------------------------

# The changelog entry of this version; SOURCE_DATE_EPOCH, when set, fixes its
# date for reproducible packages.
string(TIMESTAMP zarp_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(zarp_deb_changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog.in ${zarp_deb_changelog} @ONLY)
foreach(component runtime dev tools)
  string(TOUPPER ${component} c)
  set(package ${zarp_deb_${component}})
  # Component installs only: a plain `cmake --install` leaves them out.
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/copyright ${zarp_deb_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# ---- CPack settings ---------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarp)
set(CPACK_PACKAGE_VENDOR "zarp developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZARP_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/prepare_staging.cmake)
find_program(ZARP_GZIP gzip)
set(CPACK_ZARP_GZIP ${ZARP_GZIP})
set(CPACK_ZARP_PATH_ROOT "${ZARP_PATH_ROOT}")
set(CPACK_ZARP_SANITIZE "${ZARP_SANITIZE}")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZARP_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(ZARP_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZARP_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the Debian packages will not list the "
                 "libraries they need")
endif()
# Executables of the other packages may link libzarp.so as a host does. While
# cpack works, each component is staged in <staging>/<component>, and
# dpkg-shlibdeps runs in the staged tree of the package it makes: it finds the
# library in the runtime package's tree beside it, and its dependency in a
# debian/shlibs.local naming the runtime package (written by
# prepare_staging.cmake; the runtime package is being built, not installed, so
# dpkg knows no shlibs file for it, and --ignore-missing-info would silently
# drop the dependency).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(zarp_deb_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(zarp_deb_libdir "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../runtime${zarp_deb_libdir}")
set(CPACK_ZARP_SHLIBS_LOCAL
    "libzarp ${PROJECT_VERSION_MAJOR} ${zarp_deb_runtime} (>= ${zarp_deb_version})")
# Depends of a component on the components it lists, at this exact version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${zarp_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file for every package holding a shared library: any later version
# of the same major keeps the ABI (the SONAME changes with the major version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg's ldconfig trigger refreshes the linker cache (CPack's postinst and
# postrm also call ldconfig, which is redundant but harmless).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "native core of the PHP runtime protection package
libzarp is loaded into every PHP worker process of a hosting server. It
loads the rules database, holds the context of the current request, decides
for each hooked PHP call whether a rule fires, guards SQL writes against
dangerous markers, and keeps timing counters and a debug log.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${zarp_deb_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# zarp.pc and the static library name these modules.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libpcre3-dev, libhyperscan-dev, libssl-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "native core of the PHP runtime protection package (development files)
libzarp is loaded into every PHP worker process of a hosting server, where
it checks hooked PHP calls against the rules database.
.
This package holds what a host module builds against: the C header
zarp.h with its parts, the static library, the libzarp.so link, the
pkg-config file zarp.pc and the CMake package (find_package(zarp)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${zarp_deb_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "command-line tools of the PHP runtime protection package
Tools for server administrators and rules authors, among them
zarp-exclude-compile, which compiles the administrator's exclusion list
into the pattern file that every PHP worker loads.")

include(CPack)
