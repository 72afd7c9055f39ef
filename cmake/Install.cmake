# What `cmake --install` puts where: the programs in bin/, the drive layers and the window module in lib/kalibrex/
# (where the program looks for libaspi-sg.so and libkalibrex-fltk.so when none lies beside it, see
# platform/os/os_posix.cpp and platform/toolkit/window_module_loader.cpp), the manual pages in share/man/man1/.
# The .deb is made from the same rules (cmake/Packaging.cmake).
include(GNUInstallDirs)
set(KALIBREX_LAYER_INSTALL_DIR lib/kalibrex)

install(TARGETS kalibrex kalibrex-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/kalibrex-demo DESTINATION ${CMAKE_INSTALL_BINDIR})
# The demo program is a plain file to CMake, so `--strip` (and CPack) would leave its debugging sections in.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kalibrex-demo\")
  endif()")
install(TARGETS aspi_sg aspi-sim LIBRARY DESTINATION ${KALIBREX_LAYER_INSTALL_DIR})
# The window module goes where the layers go: the program looks for it there too.
if(KALIBREX_HAVE_FLTK)
  install(TARGETS kalibrex-fltk LIBRARY DESTINATION ${KALIBREX_LAYER_INSTALL_DIR})
endif()
add_subdirectory(${CMAKE_SOURCE_DIR}/docs/man ${CMAKE_BINARY_DIR}/man)
