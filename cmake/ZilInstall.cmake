# Install rules: libraries, public headers, the host stand-in's headers (the
# include folder of zil::zil_host), a CMake package (find_package(zil)) and a
# pkg-config file (zil.pc).
include(CMakePackageConfigHelpers)

install(TARGETS zil zil_host EXPORT zilTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zil
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/include/morv
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zil_host)

set(ZIL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zil)
install(EXPORT zilTargets NAMESPACE zil:: DESTINATION ${ZIL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zilConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zilConfig.cmake INSTALL_DESTINATION ${ZIL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zilConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zilConfig.cmake
  ${PROJECT_BINARY_DIR}/zilConfigVersion.cmake DESTINATION ${ZIL_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/zil.pc.in ${PROJECT_BINARY_DIR}/zil.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zil.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
