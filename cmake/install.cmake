# What `cmake --install` puts on a system, and the Debian package built from
# the same rules with `cpack -G DEB`. Included after the sentrel target.
include(GNUInstallDirs)

# Debian's zsh searches share/zsh/vendor-completions under /usr, not
# site-functions; the package build points this there.
set(SENTREL_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions"
    CACHE STRING "Where the zsh completion is installed, relative to the prefix")

# The Debian package's layout (scripts/ci-package turns it on): the manual
# page compressed, the copyright and the changelog in share/doc/sentrel, and
# no compiler notes left in the binary, as Debian's policy and lintian want.
option(SENTREL_DEBIAN_PACKAGE "Install in the layout of the Debian package" OFF)

# The latest entry of the package changelog gives the Debian revision; its
# upstream version must be the project's.
set(sentrel_debian_dir ${PROJECT_SOURCE_DIR}/cmake/debian)
file(STRINGS ${sentrel_debian_dir}/changelog sentrel_changelog_top LIMIT_COUNT 1)
if(NOT sentrel_changelog_top MATCHES "^sentrel \\(([^-)]+)-([^)]+)\\)")
  message(FATAL_ERROR "cmake/debian/changelog does not start with an entry \"sentrel (VERSION-REVISION)\"")
endif()
set(SENTREL_DEBIAN_REVISION ${CMAKE_MATCH_2})
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  if(SENTREL_DEBIAN_PACKAGE)
    set(sentrel_mismatch FATAL_ERROR)
  else()
    set(sentrel_mismatch WARNING)
  endif()
  message(${sentrel_mismatch} "cmake/debian/changelog's latest entry is for ${CMAKE_MATCH_1}, "
                              "the project is ${PROJECT_VERSION}: add an entry for this version")
endif()

install(TARGETS sentrel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(SENTREL_DEBIAN_PACKAGE)
  find_program(SENTREL_GZIP gzip REQUIRED)
  # -n: no name or time stamp in the header, so the same sources give the
  # same package.
  set(sentrel_debian_build ${PROJECT_BINARY_DIR}/debian)
  add_custom_command(
    OUTPUT ${sentrel_debian_build}/sentrel.8.gz ${sentrel_debian_build}/changelog.Debian.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${sentrel_debian_build}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/sentrel.8 ${sentrel_debian_build}/sentrel.8
    COMMAND ${CMAKE_COMMAND} -E copy ${sentrel_debian_dir}/changelog ${sentrel_debian_build}/changelog.Debian
    COMMAND ${SENTREL_GZIP} -9nf ${sentrel_debian_build}/sentrel.8 ${sentrel_debian_build}/changelog.Debian
    DEPENDS ${PROJECT_SOURCE_DIR}/man/sentrel.8 ${sentrel_debian_dir}/changelog
    VERBATIM)
  add_custom_target(sentrel_debian_files ALL
    DEPENDS ${sentrel_debian_build}/sentrel.8.gz ${sentrel_debian_build}/changelog.Debian.gz)
  install(FILES ${sentrel_debian_build}/sentrel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${sentrel_debian_dir}/copyright ${sentrel_debian_build}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sentrel)
  install(FILES ${sentrel_debian_dir}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME sentrel)
  # The strip of an installation keeps the compiler's .comment notes.
  install(CODE "
    set(binary \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/sentrel\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                            \"\${binary}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"objcopy could not remove the notes from \${binary}\")
    endif()")
else()
  install(FILES ${PROJECT_SOURCE_DIR}/man/sentrel.8
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/completions/sentrel
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_sentrel
        DESTINATION ${SENTREL_ZSH_COMPLETION_DIR})

# Test and benchmark libraries brought in as sources must not install
# themselves along with the tool.
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with sentrel" FORCE)
set(BENCHMARK_ENABLE_INSTALL OFF CACHE BOOL "Install Google Benchmark with sentrel" FORCE)

set(CPACK_PACKAGE_NAME sentrel)
set(CPACK_PACKAGE_VENDOR "sentrel developers")
# The project's maintainers, as the repository names them; also the signer
# of cmake/debian/changelog.
set(CPACK_PACKAGE_CONTACT "Seed 3637d7cb maintainers <maintainers@users.noreply.c-seed-3637d7cb.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SENTREL_DEBIAN_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run a command detached from the terminal, optionally supervised")
set(CPACK_PACKAGE_DESCRIPTION
    "sentrel runs one command detached from the terminal. With a supervision\n\
option it stays behind as a supervisor: it relays the command's output line\n\
by line to syslog or to an append-only file, keeps locked pidfiles for the\n\
command and for itself, passes SIGTERM on, re-opens the output file on\n\
SIGHUP for log rotation, and can restart the command after a delay, also\n\
as another user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is computed from the libraries the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, logrotate")
include(CPack)
