# The Debian package, made from the install rules by `cpack -G DEB` in a
# release build folder configured with the distribution's hardening flags
# (scripts/check_package.sh does both; lintian checks the result).
set(TAVRICK_MAINTAINER "tavrick-unifier maintainers <tavrick-unifier@packages.invalid>")
set(CPACK_PACKAGE_NAME tavrick-unifier)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tavrick-unifier developers")
set(CPACK_PACKAGE_CONTACT ${TAVRICK_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "link access-control log entries to the transactions that cover them")
set(CPACK_PACKAGE_DESCRIPTION
    "tavrick-unifier is a batch tool for the Vorn access-control database on a
MySQL or MariaDB server. In one pass over a time window of the access-point
log it finds, for every row that names a keyholder and a lock but has no
transaction yet, the transaction whose period covers the row, and writes its
id into the row. A systemd service and a daily timer come with it, not
enabled: the site's settings go in /etc/tavrick-unifier.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVRICK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies (libmariadb3, libc6, libstdc++6, ...) as
# dpkg-shlibdeps finds them in the built binary; adduser for the postinst
# where systemd-sysusers is missing (the prerm's deb-systemd-invoke comes
# with init-system-helpers, which is essential).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-client")
# The maintainer scripts (system user, unit reload and stop) and the
# conffile list; installed with the modes Debian wants (0755, 0644).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm ${PROJECT_SOURCE_DIR}/contrib/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
