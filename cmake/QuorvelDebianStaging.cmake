# Run by cpack between staging the files and building the .deb: what Debian's
# layout adds to what `cmake --install` lays out. Only the package gets these:
# a prefix install has no business in /etc/init.d.
set(staged "${CPACK_TEMPORARY_DIRECTORY}")
set(docdir "${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_QUORVEL_DOCDIR}")

# Debian keeps each package's licence as /usr/share/doc/PACKAGE/copyright.
file(COPY_FILE "${CPACK_RESOURCE_FILE_LICENSE}" "${docdir}/copyright")

# The init script for systems without systemd, a conffile (see conffiles).
file(MAKE_DIRECTORY "${staged}/etc/init.d")
file(COPY_FILE "${CPACK_QUORVEL_PACKAGING_DIR}/quorvel-service-manager.init"
  "${staged}/etc/init.d/quorvel-service-manager")
file(CHMOD "${staged}/etc/init.d/quorvel-service-manager"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
              WORLD_READ WORLD_EXECUTE)

# The changelog, from NEWS.md. A native package (no Debian revision in its
# version) names it changelog.gz, where Debian's tools look for it.
string(TIMESTAMP build_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # honours SOURCE_DATE_EPOCH
execute_process(
  COMMAND awk -v package=${CPACK_PACKAGE_NAME} -v "maintainer=${CPACK_DEBIAN_PACKAGE_MAINTAINER}"
          -v "date=${build_date}" -f "${CPACK_QUORVEL_PACKAGING_DIR}/news_to_changelog.awk"
          "${CPACK_QUORVEL_NEWS_FILE}"
  OUTPUT_FILE "${docdir}/changelog"
  COMMAND_ERROR_IS_FATAL ANY)

# Manual pages and the changelog compressed as Debian ships them: best
# compression, no name or time stamp inside, so the same input gives the same bytes.
file(GLOB_RECURSE pages "${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/*")
execute_process(COMMAND gzip -9nf ${pages} "${docdir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
