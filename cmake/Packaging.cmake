# The Debian package, made by CPack from the install rules: `cpack -G DEB` in the build tree. Its dependencies
# are read from the shared libraries the installed files load (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalibrex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kalibrex")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for CD and DVD drives")
set(CPACK_PACKAGE_DESCRIPTION
    "Updates the firmware of optical disc drives (CD/DVD writers on SCSI or ATAPI) from a package stamped \
into the program. Holds kalibrex, kalibrex-pack (builds packages, stamps them, bundles the program for users), \
the demonstration program kalibrex-demo, and the drive layers for real drives (SCSI generic) and for \
simulated drives.")
set(KALIBREX_PACKAGE_MAINTAINER "Kalibrex maintainers <maintainers@kalibrex.invalid>"
    CACHE STRING "The Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KALIBREX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kalibrex-pack loads libarchive only when it writes a bundle, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed programs and layers without their debugging sections (see also the demo program in Install.cmake).
set(CPACK_STRIP_FILES ON)
include(CPack)
