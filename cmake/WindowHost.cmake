# A program that may load the window module (libkalibrex-fltk.so) exports the units the module calls, and is
# built together with it.
function(kalibrex_window_host target)
  if(KALIBREX_HAVE_FLTK)
    target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${CMAKE_SOURCE_DIR}/cmake/window-host.dynlist")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/window-host.dynlist)
    add_dependencies(${target} kalibrex-fltk)
  endif()
endfunction()
