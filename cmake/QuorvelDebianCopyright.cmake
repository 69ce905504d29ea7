# Run by cpack between staging the files and building the .deb: Debian keeps
# each package's licence as /usr/share/doc/PACKAGE/copyright.
file(COPY_FILE "${CPACK_RESOURCE_FILE_LICENSE}"
  "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_QUORVEL_DOCDIR}/copyright")
