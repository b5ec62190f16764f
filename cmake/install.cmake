# Installs the library, its headers (C and C++), the stand-ins and their headers, a
# pkg-config file and a CMake package (find_package(ostrel)).
include(CMakePackageConfigHelpers)

install(TARGETS ostrel mts sysmgr EXPORT ostrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/ostrel.h include/ostrel.hpp
  platform/include/mts.h platform/include/mts_standin.h platform/include/sysmgr.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ostrelTargets NAMESPACE ostrel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)

configure_package_config_file(cmake/ostrelConfig.cmake.in ${PROJECT_BINARY_DIR}/ostrelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrelConfig.cmake ${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)

configure_file(cmake/ostrel.pc.in ${PROJECT_BINARY_DIR}/ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
