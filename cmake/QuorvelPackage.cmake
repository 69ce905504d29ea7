# What `cmake --install` lays out beyond the libraries: the programs, the CMake
# package (find_package(quorvel)) and a pkg-config file per library.
include(CMakePackageConfigHelpers)

install(TARGETS tolvane quorvel-sample-services quorvel-test-service
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS quorvel-service-manager
  RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)

set(quorvel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)
install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION ${quorvel_cmake_dir}
  COMPONENT development)
configure_package_config_file(cmake/quorvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorvelConfig.cmake INSTALL_DESTINATION ${quorvel_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvelConfig.cmake
              ${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
  DESTINATION ${quorvel_cmake_dir} COMPONENT development)

# pkg-config: quorvel-NAME.pc for each library, requiring the ones it builds on.
set(quorvel_pc_requires_utils "")
set(quorvel_pc_requires_ipc "quorvel-utils = ${PROJECT_VERSION}")
set(quorvel_pc_requires_client "quorvel-ipc = ${PROJECT_VERSION}")
set(quorvel_pc_requires_service "quorvel-client = ${PROJECT_VERSION}")
get_property(quorvel_libraries GLOBAL PROPERTY QUORVEL_PUBLIC_LIBRARIES)
foreach(name IN LISTS quorvel_libraries)
  set(QUORVEL_PC_NAME ${name})
  set(QUORVEL_PC_REQUIRES ${quorvel_pc_requires_${name}})
  configure_file(cmake/quorvel.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/quorvel-${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/quorvel-${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()
