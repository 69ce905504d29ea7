# `cpack -G DEB` in the build directory: one Debian package, tolvane, with
# everything `cmake --install` lays out, installed under /usr. See
# docs/operations.md ("The Debian package") for why one package and why CPack.
set(TOLVANE_PACKAGE_MAINTAINER "The tolvane developers <tolvane@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "The tolvane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line tool and IPC runtime for quorvel system services")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Installed as `DESTDIR=... cmake --install --prefix /usr` would: the
# pkg-config files then name /usr, and absolute destinations (unit
# directories) land inside the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tolvane lists, checks and calls the services registered with a quorvel
service manager. The package also holds the runtime they use: the service
manager daemon (quorvel-service-manager), a monitor of the calls it carries
(quorvel-monitor), the shared libraries libquorvel-utils and libquorvel-ipc,
sample and test services, and what building a service needs: headers, a CMake
package (find_package(quorvel)) and pkg-config files.")
# Dependencies come from the programs' and libraries' needs (dpkg-shlibdeps);
# a shlibs file lets packages built against these libraries depend on them.
# (scripts/ensure-tools installs both tools; without them the dependencies are
# the ones the programs are known to have.)
find_program(TOLVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(TOLVANE_FILE_COMMAND file)
if(TOLVANE_DPKG_SHLIBDEPS AND TOLVANE_FILE_COMMAND)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

# Maintainer scripts as Debian's service packages have them: the daemon
# stopped before removal, its systemd socket unit enabled and started (or its
# init script's boot links made and the daemon started), their traces purged;
# the libraries made known by the ldconfig trigger instead of ldconfig calls.
# See docs/operations.md ("The Debian package").
set(quorvel_debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${quorvel_debian_dir}/postinst ${quorvel_debian_dir}/prerm ${quorvel_debian_dir}/postrm
  ${quorvel_debian_dir}/conffiles ${quorvel_debian_dir}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# invoke-rc.d --skip-systemd-native, used by the scripts, came with 1.54.
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_LDCONFIG OFF)

# The init script, the changelog, compressed man pages, the copyright file.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/QuorvelDebianStaging.cmake)
set(CPACK_QUORVEL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_QUORVEL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CPACK_QUORVEL_NEWS_FILE ${PROJECT_SOURCE_DIR}/NEWS.md)

set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git")
include(CPack)
