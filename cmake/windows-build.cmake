# What the Windows build needs beyond the common parts: the JSON header (header-only, taken from the build
# machine), the manifest of the programs, and the host's packaging tool that stamps kalibrex-demo.exe.

# The Linux build's optimisation level: at -O3 the cross compiler (GCC 12) warns wrongly about overlapping
# copies in std::string concatenation.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# nlohmann/json is header-only and the same for every target; the cross compiler must not see the rest of the
# build machine's /usr/include, so only that one folder is made visible.
find_path(KALIBREX_HOST_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KALIBREX_HOST_JSON_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found (apt-get install nlohmann-json3-dev)")
endif()
set(KALIBREX_JSON_FORWARD ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KALIBREX_JSON_FORWARD})
file(CREATE_LINK ${KALIBREX_HOST_JSON_INCLUDE}/nlohmann ${KALIBREX_JSON_FORWARD}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${KALIBREX_JSON_FORWARD})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# The packaging tool of the build machine (build/kalibrex-pack); scripts/build-windows.sh builds it first.
set(KALIBREX_HOST_PACK "" CACHE FILEPATH "kalibrex-pack built for the build machine")
if(NOT KALIBREX_HOST_PACK OR NOT EXISTS ${KALIBREX_HOST_PACK})
  message(FATAL_ERROR "Set KALIBREX_HOST_PACK to the build machine's kalibrex-pack (scripts/build-windows.sh does)")
endif()

# A windowed program (no console) that carries the manifest, the icon and the version information.
function(kalibrex_windows_program target)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  set(resources ${CMAKE_SOURCE_DIR}/platform/os/os_windows.rc)
  target_sources(${target} PRIVATE ${resources})
  set_source_files_properties(${resources} PROPERTIES
    COMPILE_DEFINITIONS "KX_VERSION_MAJOR=${PROJECT_VERSION_MAJOR};KX_VERSION_MINOR=${PROJECT_VERSION_MINOR}"
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/platform/os/os_windows.manifest;${CMAKE_SOURCE_DIR}/platform/os/kalibrex.ico")
endfunction()

# kalibrex-demo.exe: kalibrex.exe stamped with the same demo package as the Linux kalibrex-demo.
function(kalibrex_windows_demo)
  set(image ${CMAKE_BINARY_DIR}/kalibrex-demo-image.bin)
  set(program ${CMAKE_BINARY_DIR}/kalibrex-demo.exe)
  add_custom_command(
    OUTPUT ${program}
    BYPRODUCTS ${image}
    COMMAND ${KALIBREX_HOST_PACK} demo-image --out ${image} --force
    COMMAND ${KALIBREX_HOST_PACK} build --program $<TARGET_FILE:kalibrex> --out ${program} --force
            --raw ${image} --model LVA-101 --version D205
            --download-start 0 --download-length 0x1A0000 --chunk-size 0x8000 --identity-offset 0x190000
            --timeout 60 --silent --update-flags 0x04
            --page-patch7 0 --page-patch6 0 --page-patch5 0
    DEPENDS kalibrex ${KALIBREX_HOST_PACK}
    COMMENT "Stamping the demo package into kalibrex-demo.exe"
    VERBATIM)
  add_custom_target(kalibrex_demo ALL DEPENDS ${program})
endfunction()
