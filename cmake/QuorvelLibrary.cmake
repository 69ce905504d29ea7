# quorvel_public_library(NAME OBJECTS objlib... HEADERS dir... [DEPENDS lib...])
#
# Makes the installed library quorvel_NAME (alias quorvel::NAME, file
# libquorvel-NAME) from object libraries, with the public headers found in the
# HEADERS directories (each holding quorvel/<room>/*.h). Shared by default
# (BUILD_SHARED_LIBS), versioned, exporting only QUORVEL_EXPORT declarations;
# DEPENDS are public quorvel libraries it builds on.
function(quorvel_public_library name)
  cmake_parse_arguments(ARG "" "" "OBJECTS;HEADERS;DEPENDS" ${ARGN})
  set(target quorvel_${name})
  add_library(${target})
  add_library(quorvel::${name} ALIAS ${target})
  foreach(objects IN LISTS ARG_OBJECTS)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${objects}>)
  endforeach()
  foreach(headers IN LISTS ARG_HEADERS)
    cmake_path(ABSOLUTE_PATH headers BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${headers}>)
    install(DIRECTORY ${headers}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  endforeach()
  target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${name}
    OUTPUT_NAME quorvel-${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  if(BUILD_SHARED_LIBS)
    # Hidden visibility keeps internals in; the map also keeps in the
    # standard library templates the runtime instantiates.
    set(exports ${PROJECT_SOURCE_DIR}/cmake/quorvel-exports.map)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}")
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${exports})
  endif()
  install(TARGETS ${target} EXPORT quorvelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endfunction()

# quorvel_object_library(TARGET sources... [LINK objlib...]): the sources of
# one room compiled once, for the installed library and for the internal
# static library that unit tests, the daemon and the fuzz targets link.
function(quorvel_object_library target)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  add_library(${target} OBJECT ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${target} PUBLIC
    ${CMAKE_CURRENT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/platform)
  target_compile_features(${target} PUBLIC cxx_std_20)
  # Usage requirements only: an object library's objects are not passed on.
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
endfunction()
