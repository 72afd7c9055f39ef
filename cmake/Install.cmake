# What `cmake --install` puts where: the programs in bin/, the drive layers and the window module in lib/kalibrex/
# (where the program looks for libaspi-sg.so and libkalibrex-fltk.so when none lies beside it, see
# platform/os/os_posix.cpp and platform/toolkit/window_module_loader.cpp), the manual pages in share/man/man1/.
# Two components, one Debian package each (cmake/Packaging.cmake): `kalibrex`, the program, its demo, the drive
# layers and the window module; `kalibrex-pack`, the vendor's tool.
include(GNUInstallDirs)
set(KALIBREX_LAYER_INSTALL_DIR lib/kalibrex)

install(TARGETS kalibrex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kalibrex)
install(TARGETS kalibrex-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kalibrex-pack)
install(PROGRAMS ${CMAKE_BINARY_DIR}/kalibrex-demo DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kalibrex)
# The demo program is a plain file to CMake, so `--strip` (and CPack) would leave its debugging sections in.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kalibrex-demo\")
  endif()" COMPONENT kalibrex)
install(TARGETS aspi_sg aspi-sim LIBRARY DESTINATION ${KALIBREX_LAYER_INSTALL_DIR} COMPONENT kalibrex)
# The window module goes where the layers go: the program looks for it there too.
if(KALIBREX_HAVE_FLTK)
  install(TARGETS kalibrex-fltk LIBRARY DESTINATION ${KALIBREX_LAYER_INSTALL_DIR} COMPONENT kalibrex)
endif()
add_subdirectory(${CMAKE_SOURCE_DIR}/docs/man ${CMAKE_BINARY_DIR}/man)

# The Maintainer of the .deb, also the changelog's signer: set before the changelog is made from it.
set(KALIBREX_PACKAGE_MAINTAINER "Kalibrex maintainers <maintainers@kalibrex.invalid>"
    CACHE STRING "The Maintainer field of the .deb")

# What only a Debian package carries (a component install, as CPack makes it, installs them; a plain
# `cmake --install` leaves them out): the copyright file, the changelog and lintian's overrides.
foreach(package kalibrex kalibrex-pack)
  set(KALIBREX_DEB_PACKAGE ${package})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/${package}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/debian/${package}/changelog.gz
    COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/debian/${package}/changelog > ${CMAKE_BINARY_DIR}/debian/${package}/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/debian/${package}/changelog
    VERBATIM)
  list(APPEND KALIBREX_DEB_CHANGELOGS ${CMAKE_BINARY_DIR}/debian/${package}/changelog.gz)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package} EXCLUDE_FROM_ALL)
  if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/debian/${package}.lintian-overrides)
    install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
            COMPONENT ${package} EXCLUDE_FROM_ALL)
  endif()
endforeach()
add_custom_target(kalibrex_deb_changelogs ALL DEPENDS ${KALIBREX_DEB_CHANGELOGS})
