# What `cmake --install` puts on a system, and the Debian package built from
# the same rules with `cpack -G DEB`. Included after the sentrel target.
include(GNUInstallDirs)

# Debian's zsh searches share/zsh/vendor-completions under /usr, not
# site-functions; the package build points this there.
set(SENTREL_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions"
    CACHE STRING "Where the zsh completion is installed, relative to the prefix")

install(TARGETS sentrel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/sentrel.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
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
set(CPACK_PACKAGE_CONTACT "sentrel developers <root@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
