# What `cmake --install` puts on a system, and the Debian package built from
# the same rules with `cpack -G DEB`. Included after the sentrel target.
include(GNUInstallDirs)

# Debian's zsh searches share/zsh/vendor-completions under /usr, not
# site-functions; the package build points this there.
set(SENTREL_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions"
    CACHE STRING "Where the zsh completion is installed, relative to the prefix")

# The Debian package's layout (scripts/ci-package turns it on): the manual
# page and the README compressed, the copyright and the changelog in
# share/doc/sentrel, and no compiler notes left in the binary, as Debian's
# policy and lintian want.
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
           ${sentrel_debian_build}/README.md.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${sentrel_debian_build}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/sentrel.8 ${sentrel_debian_build}/sentrel.8
    COMMAND ${CMAKE_COMMAND} -E copy ${sentrel_debian_dir}/changelog ${sentrel_debian_build}/changelog.Debian
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/README.md ${sentrel_debian_build}/README.md
    COMMAND ${SENTREL_GZIP} -9nf ${sentrel_debian_build}/sentrel.8 ${sentrel_debian_build}/changelog.Debian
            ${sentrel_debian_build}/README.md
    DEPENDS ${PROJECT_SOURCE_DIR}/man/sentrel.8 ${sentrel_debian_dir}/changelog ${PROJECT_SOURCE_DIR}/README.md
    VERBATIM)
  add_custom_target(sentrel_debian_files ALL
    DEPENDS ${sentrel_debian_build}/sentrel.8.gz ${sentrel_debian_build}/changelog.Debian.gz
            ${sentrel_debian_build}/README.md.gz)
  install(FILES ${sentrel_debian_build}/sentrel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES ${sentrel_debian_dir}/copyright ${sentrel_debian_build}/changelog.Debian.gz
                ${sentrel_debian_build}/README.md.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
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
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
# Recipes to copy and adapt: an init script, systemd units, a container's
# entrypoint (each run by tests/examples_test.cpp).
install(FILES ${PROJECT_SOURCE_DIR}/examples/worker.init ${PROJECT_SOURCE_DIR}/examples/worker.service
              ${PROJECT_SOURCE_DIR}/examples/worker-foreground.service ${PROJECT_SOURCE_DIR}/examples/Dockerfile
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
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
    "run a command detached or in the foreground, optionally supervised")
set(CPACK_PACKAGE_DESCRIPTION
    "sentrel runs one command detached from the terminal, or in the foreground\n\
as the main process of a service manager's unit or of a container. With a\n\
supervision option it stays behind as the command's supervisor, which\n\
  * relays the command's output line by line to syslog, to an append-only\n\
    file (with time stamps, stream tags and rotation by size) or to its own\n\
    standard output, and re-opens the file on SIGHUP;\n\
  * keeps locked pidfiles, through which --status, --stop and --signal\n\
    answer an init script;\n\
  * restarts the command always, on failure or after a signal, with a\n\
    doubling delay, and tells its caller whether the command started\n\
    (--wait-start; readiness on a descriptor or a notify socket);\n\
  * stops it with the signal chosen, SIGKILL after a timeout, reaching its\n\
    process group or its whole tree;\n\
  * runs it as another user, with its environment, resource limits, umask\n\
    and niceness set.\n\
The README and examples (an init script, systemd units, a container\n\
entrypoint) are in /usr/share/doc/sentrel.")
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
