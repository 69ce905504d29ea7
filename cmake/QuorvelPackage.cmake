# What `cmake --install` lays out beyond the libraries: the programs, the CMake
# package (find_package(quorvel)) and a pkg-config file per library.
include(CMakePackageConfigHelpers)

install(TARGETS tolvane quorvel-sample-services quorvel-test-service quorvel-monitor
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS quorvel-service-manager
  RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)

set(quorvel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)
install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION ${quorvel_cmake_dir}
  COMPONENT development)
configure_package_config_file(cmake/quorvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorvelConfig.cmake INSTALL_DESTINATION ${quorvel_cmake_dir})
# A program written against 2.x needs 2.y with y >= x: find_package(quorvel 2.1)
# refuses 2.0.0, and find_package(quorvel 1.0) refuses every 2.x, whose link
# line differs.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvelConfig.cmake
              ${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
  DESTINATION ${quorvel_cmake_dir} COMPONENT development)

# pkg-config: quorvel-NAME.pc for each library, requiring the ones it builds
# on, and quorvel-client.pc and quorvel-service.pc, which name no library of
# their own and require quorvel-ipc, for builds written when those were
# libraries. Written at install time, so that the prefix in it is the one
# installed to (`cmake --install --prefix DIR`, or /usr inside the package),
# not the one configured.
set(quorvel_pc_requires_utils "")
set(quorvel_pc_requires_ipc "quorvel-utils = ${PROJECT_VERSION}")
set(quorvel_pc_requires_client "quorvel-ipc = ${PROJECT_VERSION}")
set(quorvel_pc_requires_service "quorvel-ipc = ${PROJECT_VERSION}")
set(quorvel_pc_template_utils quorvel.pc.in)
set(quorvel_pc_template_ipc quorvel.pc.in)
set(quorvel_pc_template_client quorvel-part.pc.in)
set(quorvel_pc_template_service quorvel-part.pc.in)
foreach(name IN ITEMS utils ipc client service)
  install(CODE "
    set(QUORVEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    # Staged in a directory of its own per destination, so concurrent installs
    # (cpack beside cmake --install) never overwrite each other's; removed after.
    string(MD5 QUORVEL_PC_DESTINATION \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(QUORVEL_PC_FILE \"${PROJECT_BINARY_DIR}/pkgconfig/\${QUORVEL_PC_DESTINATION}/quorvel-${name}.pc\")
    set(QUORVEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(QUORVEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(QUORVEL_PC_VERSION \"${PROJECT_VERSION}\")
    set(QUORVEL_PC_NAME \"${name}\")
    set(QUORVEL_PC_REQUIRES \"${quorvel_pc_requires_${name}}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/${quorvel_pc_template_${name}}\" \"\${QUORVEL_PC_FILE}\" @ONLY)
    file(INSTALL \"\${QUORVEL_PC_FILE}\"
      DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
    file(REMOVE_RECURSE \"${PROJECT_BINARY_DIR}/pkgconfig/\${QUORVEL_PC_DESTINATION}\")"
    COMPONENT development)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
