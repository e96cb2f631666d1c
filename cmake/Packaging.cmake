# Installation: the public headers, the shared library, a CMake package
# (find_package(daq_sdk) gives daq_sdk::daq_sdk), a pkg-config file and the
# example sources. The programs install from tools/.
include(CMakePackageConfigHelpers)

install(TARGETS daq_sdk EXPORT daq_sdkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/daq_sdk.h ${PROJECT_SOURCE_DIR}/include/daq_sdk_ext.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(DAQ_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/daq_sdk)
install(EXPORT daq_sdkTargets
  NAMESPACE daq_sdk::
  FILE daq_sdkTargets.cmake
  DESTINATION ${DAQ_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/daq_sdkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/daq_sdkConfig.cmake
  INSTALL_DESTINATION ${DAQ_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/daq_sdkConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/daq_sdkConfig.cmake
  ${PROJECT_BINARY_DIR}/daq_sdkConfigVersion.cmake
  DESTINATION ${DAQ_PACKAGE_DIR})

# The .pc file finds its prefix from its own place, so that an install with
# `cmake --install --prefix` elsewhere stays usable.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(DAQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(DAQ_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(DAQ_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH DAQ_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" DAQ_PC_UP "${DAQ_PC_UP}")
  set(DAQ_PC_PREFIX "\${pcfiledir}/${DAQ_PC_UP}")
  set(DAQ_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(DAQ_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/daq_sdk.pc.in ${PROJECT_BINARY_DIR}/daq_sdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/daq_sdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES
  ${PROJECT_SOURCE_DIR}/examples/daq_example.c
  ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
  ${PROJECT_SOURCE_DIR}/examples/Makefile
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Packages, made with cpack in a build tree: a zip for Windows users
# (scripts/build-windows.sh) and a .deb of the Linux build.
set(CPACK_PACKAGE_NAME daq-sdk)
set(CPACK_PACKAGE_VENDOR "daq_sdk")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library for the 12-channel networked data-acquisition device")
set(CPACK_PACKAGE_CONTACT "daq_sdk maintainers")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  # include/, bin/ (DLL and programs), lib/ (import library, .def, CMake and
  # pkg-config files), share/doc/daq_sdk/examples, README.txt.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME daq_sdk-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  install(FILES ${PROJECT_BINARY_DIR}/daq_sdk.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/README-windows.txt DESTINATION . RENAME README.txt)
else()
  # Installs under /usr: library, headers, programs, CMake and pkg-config
  # files, the Python package. Dependencies come from the files themselves.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy")
  # daq-view serves its page with aiohttp.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-aiohttp")
endif()
include(CPack)
