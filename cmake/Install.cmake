# What an install lays out besides the tool, where Debian has services:
# units under /lib/systemd/system (enabled by nobody but the operator), the
# site's settings file under /etc (a conffile in the package), the system
# user as a sysusers.d entry, the man page, and the docs with the examples.
# The units and the settings go to those absolute places whatever the
# prefix, since that is where systemd and the units look.
set(TAVRICK_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd units go")
set(TAVRICK_CONF_DIR /etc/tavrick-unifier CACHE PATH "Where the settings file goes")

install(FILES contrib/systemd/tavrick-unifier.service contrib/systemd/tavrick-unifier.timer
        DESTINATION ${TAVRICK_UNIT_DIR})
install(FILES contrib/tavrick-unifier.conf DESTINATION ${TAVRICK_CONF_DIR})
# Not CMAKE_INSTALL_LIBDIR: that is multiarch on Debian, and systemd-sysusers
# reads lib/sysusers.d only.
install(FILES contrib/sysusers.d/tavrick-unifier.conf DESTINATION lib/sysusers.d)

# tavrick_install_gzipped(SOURCE NAME DESTINATION): SOURCE installed as
# NAME.gz, gzipped as Debian has man pages and changelogs (-n: no time stamp,
# so the same source gives the same file).
function(tavrick_install_gzipped source name destination)
  set(out ${PROJECT_BINARY_DIR}/gz/${name})
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${out}
    COMMAND gzip -9nf ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  add_custom_target(tavrick-gz-${name} ALL DEPENDS ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${destination})
endfunction()
tavrick_install_gzipped(doc/tavrick-unifier.1 tavrick-unifier.1 ${CMAKE_INSTALL_MANDIR}/man1)
tavrick_install_gzipped(contrib/debian/changelog changelog.Debian ${CMAKE_INSTALL_DOCDIR})

install(FILES contrib/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME tavrick-unifier)
# The compiler's and the C library's notes (.comment), of no use in an
# installed binary, as a Debian package build removes them.
install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavrick-unifier\"
                COMMAND_ERROR_IS_FATAL ANY)")

file(GLOB TAVRICK_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*.md)
install(FILES ${TAVRICK_DOCS} doc/fault-matrix.md contrib/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES demo/sample.sql DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES contrib/cron/tavrick-unifier contrib/cron/tavrick-unifier.logrotate
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/cron)
