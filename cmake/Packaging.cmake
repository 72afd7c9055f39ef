# The Debian packages, made by CPack from the install rules: `cpack -G DEB` in the build tree writes
#   kalibrex_<version>_<arch>.deb       the program, kalibrex-demo, the drive layers, kalibrex(1)
#   kalibrex-pack_<version>_<arch>.deb  the vendor's tool and kalibrex-pack(1)
# so a computer that only updates drives installs neither libarchive nor binutils.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalibrex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kalibrex")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KALIBREX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed programs and layers without their debugging sections (see also the demo program in Install.cmake).
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kalibrex kalibrex-pack)

set(CPACK_DEBIAN_KALIBREX_PACKAGE_NAME kalibrex)
set(CPACK_DEBIAN_KALIBREX_DESCRIPTION "firmware updater for CD and DVD drives
Updates the firmware of optical disc drives (CD/DVD writers on SCSI or
ATAPI) from a firmware package stamped into a copy of the program with
kalibrex-pack. Holds the program kalibrex (which carries no package),
the demonstration program kalibrex-demo, and the drive layers for real
drives (SCSI generic) and for simulated drives.")
# The drive layers live in the private folder /usr/lib/kalibrex, where only the program loads them: the package
# needs no ldconfig call. CPack adds one for any shared library under /usr/lib when it reads the dependencies
# from the files, so the dependencies of this package are read by cmake/debian/shlibdeps.cmake instead, with
# the same tool (dpkg-shlibdeps).
set(CPACK_DEBIAN_KALIBREX_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/debian/shlibdeps.cmake)
# The window module's X libraries are the package's too, though the program loads the module only for a window.
set(KALIBREX_DEB_LIBRARIES "\"${CMAKE_BINARY_DIR}/libaspi-sg.so\" \"${CMAKE_BINARY_DIR}/libaspi-sim.so\"")
if(KALIBREX_HAVE_FLTK)
  string(APPEND KALIBREX_DEB_LIBRARIES " \"${CMAKE_BINARY_DIR}/libkalibrex-fltk.so\"")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/shlibdeps.cmake.in ${CMAKE_BINARY_DIR}/debian/shlibdeps.cmake @ONLY)

set(CPACK_DEBIAN_KALIBREX-PACK_PACKAGE_NAME kalibrex-pack)
set(CPACK_DEBIAN_KALIBREX-PACK_DESCRIPTION "vendor tool for Kalibrex firmware packages
Builds firmware packages for kalibrex (raw images, or compressed
containers of two images), stamps them into copies of the program, shows
what a program carries and bundles a stamped program with its drive layer
for users.")
set(CPACK_DEBIAN_KALIBREX-PACK_PACKAGE_SHLIBDEPS ON)
# It stamps the installed program and ships the installed drive layer; it loads libarchive only when it writes
# a bundle (dpkg-shlibdeps cannot see that), and strips the bundled program with binutils' strip.
set(CPACK_DEBIAN_KALIBREX-PACK_PACKAGE_DEPENDS "kalibrex (= ${PROJECT_VERSION}), libarchive13, binutils")
include(CPack)
