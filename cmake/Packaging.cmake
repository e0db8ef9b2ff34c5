# The Debian package, made from the install rules by `cpack -G DEB` in a
# release build folder (see scripts/check_package.sh).
set(CPACK_PACKAGE_NAME tavrick-unifier)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tavrick-unifier developers")
set(CPACK_PACKAGE_CONTACT "tavrick-unifier developers <noreply@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "link access-control log entries to the transactions that cover them")
set(CPACK_PACKAGE_DESCRIPTION
    "tavrick-unifier is a batch tool for the Vorn access-control database on a
MySQL or MariaDB server. In one pass over a time window of the access-point
log it finds, for every row that names a keyholder and a lock but has no
transaction yet, the transaction whose period covers the row, and writes its
id into the row. Example systemd units for a daily run are in
/usr/share/doc/tavrick-unifier/examples.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tavrick-unifier developers <noreply@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies (libmariadb3, libc6, libstdc++6, ...) as
# dpkg-shlibdeps finds them in the built binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-client")

include(CPack)
