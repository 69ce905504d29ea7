# GNUInstallDirs, with the libraries in Debian's multiarch directory
# (lib/x86_64-linux-gnu) under every prefix on Debian and its derivatives, as
# Debian's own packages are built: the same build then installs to a prefix
# and packages for /usr, and the dynamic loader, pkg-config and find_package
# all search that directory under /usr and /usr/local. A CMAKE_INSTALL_LIBDIR
# given on the command line wins, and so does a parent project's choice.
if(PROJECT_IS_TOP_LEVEL AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_LIBRARY_ARCHITECTURE
   AND NOT CMAKE_CROSSCOMPILING AND EXISTS "/etc/debian_version"
   AND NOT DEFINED CACHE{QUORVEL_LIBDIR_CHOSEN})
  # A build directory configured before this rule holds GNUInstallDirs'
  # "lib"; it is moved over once, like a fresh one.
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} OR (CMAKE_INSTALL_LIBDIR STREQUAL "lib"
     AND DEFINED CACHE{_GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX}))
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}"
      CACHE PATH "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE})" FORCE)
  endif()
  set(QUORVEL_LIBDIR_CHOSEN ON CACHE INTERNAL "The multiarch library directory was chosen once")
endif()
include(GNUInstallDirs)
