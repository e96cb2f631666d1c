# Windows build (cross-compiled with mingw-w64 on Debian, see
# cmake/toolchain-mingw-w64.cmake): cJSON from its Debian source package,
# a statically linked daq_sdk.dll with an import library and a .def file,
# and tests run under wine.

# Debian ships no Windows cJSON; its source package is fetched at setup time
# (scripts/fetch-debian-source.sh) and compiled here, its symbols kept inside.
set(DAQ_CJSON_SOURCE_DIR "" CACHE PATH "Unpacked cJSON source (scripts/fetch-debian-source.sh cjson <dir>)")
if(NOT DAQ_CJSON_SOURCE_DIR)
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh cjson ${CMAKE_BINARY_DIR}/deps
    OUTPUT_VARIABLE fetched OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not fetch the cJSON source package; see scripts/fetch-debian-source.sh")
  endif()
  set(DAQ_CJSON_SOURCE_DIR "${fetched}" CACHE PATH "Unpacked cJSON source" FORCE)
endif()
if(NOT EXISTS "${DAQ_CJSON_SOURCE_DIR}/cJSON.c")
  message(FATAL_ERROR "no cJSON.c in ${DAQ_CJSON_SOURCE_DIR}")
endif()
add_library(daq_cjson STATIC ${DAQ_CJSON_SOURCE_DIR}/cJSON.c)
target_compile_definitions(daq_cjson PUBLIC CJSON_HIDE_SYMBOLS)
target_include_directories(daq_cjson SYSTEM PUBLIC ${DAQ_CJSON_SOURCE_DIR})
set_target_properties(daq_cjson PROPERTIES POSITION_INDEPENDENT_CODE ON)

set(DAQ_PLATFORM_LIBRARIES ws2_32)
# C99 printf and scanf (%zu, %lld, %f independent of the Microsoft runtime).
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 WIN32_LEAN_AND_MEAN NOMINMAX)
# No runtime DLLs to ship: libstdc++, libgcc and winpthreads go inside.
add_link_options(-static)

# Nothing but Linux programs there: the device simulator and the benchmarks.
set(DAQ_BUILD_BENCH OFF CACHE BOOL "" FORCE)

if(CMAKE_CROSSCOMPILING)
  set(DAQ_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "WINEPREFIX for running the Windows programs")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${DAQ_WINE_PREFIX})
endif()

# daq_sdk.dll (no "lib" prefix, as Windows libraries are named), its import
# library libdaq_sdk.dll.a, and daq_sdk.def for other toolchains. Only what
# the headers mark DAQ_API is exported.
function(daq_windows_dll target)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
  target_link_options(${target} PRIVATE
    "-Wl,--exclude-all-symbols"
    "-Wl,--output-def,${CMAKE_BINARY_DIR}/${target}.def")
endfunction()

# CLI11 is header-only: the tools use Debian's copy. Only its own directory is
# put on the include path (through a link in the build tree), never the
# host's /usr/include.
if(EXISTS /usr/include/CLI/CLI.hpp AND NOT CLI11_INCLUDE_DIR)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-headers)
  file(CREATE_LINK /usr/include/CLI ${CMAKE_BINARY_DIR}/host-headers/CLI SYMBOLIC)
  set(CLI11_INCLUDE_DIR ${CMAKE_BINARY_DIR}/host-headers CACHE PATH "CLI11 headers (Debian's copy)")
endif()

# libsndfile for daq-acquire's RF64 and W64 recordings: Debian ships no
# Windows build, so its source package is fetched like cJSON's and built as a
# static library with its external codecs (FLAC, Ogg, Opus, MPEG) off; RF64
# and W64 with PCM need none of them.
set(DAQ_SNDFILE_SOURCE_DIR "" CACHE PATH "Unpacked libsndfile source (scripts/fetch-debian-source.sh libsndfile <dir>)")
if(NOT DAQ_SNDFILE_SOURCE_DIR)
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh libsndfile ${CMAKE_BINARY_DIR}/deps
    OUTPUT_VARIABLE fetched OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not fetch the libsndfile source package; see scripts/fetch-debian-source.sh")
  endif()
  set(DAQ_SNDFILE_SOURCE_DIR "${fetched}" CACHE PATH "Unpacked libsndfile source" FORCE)
endif()
if(NOT EXISTS "${DAQ_SNDFILE_SOURCE_DIR}/include/sndfile.h")
  message(FATAL_ERROR "no include/sndfile.h in ${DAQ_SNDFILE_SOURCE_DIR}")
endif()
include(ExternalProject)
set(DAQ_SNDFILE_BUILD_DIR ${CMAKE_BINARY_DIR}/deps/sndfile-build)
ExternalProject_Add(daq_sndfile_build
  SOURCE_DIR ${DAQ_SNDFILE_SOURCE_DIR}
  BINARY_DIR ${DAQ_SNDFILE_BUILD_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw-w64.cmake
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF
    -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_REGTEST=OFF -DENABLE_CPACK=OFF
    -DENABLE_PACKAGE_CONFIG=OFF -DINSTALL_PKGCONFIG_MODULE=OFF
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${DAQ_SNDFILE_BUILD_DIR}/libsndfile.a)
add_library(daq_sndfile STATIC IMPORTED GLOBAL)
set_target_properties(daq_sndfile PROPERTIES
  IMPORTED_LOCATION ${DAQ_SNDFILE_BUILD_DIR}/libsndfile.a
  INTERFACE_INCLUDE_DIRECTORIES ${DAQ_SNDFILE_SOURCE_DIR}/include)
add_dependencies(daq_sndfile daq_sndfile_build)

# toml++ is header-only too: its own directory the same way.
if(EXISTS /usr/include/toml++/toml.h AND NOT TOMLPLUSPLUS_INCLUDE_DIR)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-headers)
  file(CREATE_LINK /usr/include/toml++ ${CMAKE_BINARY_DIR}/host-headers/toml++ SYMBOLIC)
  set(TOMLPLUSPLUS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/host-headers CACHE PATH "toml++ headers (Debian's copy)")
endif()

# Programs beside the DLL, so that they find it without a PATH entry.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
