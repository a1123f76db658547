# Install rules and the Debian package.
#
#   cmake --install build                 under /usr/local (or --prefix DIR)
#   cd build && cpack -G DEB              tanvik_VERSION_ARCH.deb for /usr
#
# The package is made by CPack from the build that is already there: it
# installs into a staging directory and packs that, with the dependencies
# that dpkg-shlibdeps finds in the binaries. No debian/ directory to keep
# in step with this file, and no second build: installing and packing take
# the programs as built and never start a build of everything (build first,
# as the README says).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

include(GNUInstallDirs)

# The version the programs print is the package version.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/config/program_version.h TANVIK_VERSION_LINE
     REGEX "kVersion = \"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" TANVIK_VERSION "${TANVIK_VERSION_LINE}")

install(TARGETS tanvik msgtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed as Debian keeps them (gzip -9n: no name or time
# stamp inside, so the same page gives the same bytes).
set(TANVIK_MAN_PAGES docs/tanvik.1 docs/msgtool.1 docs/tanvik.cfg.5)
foreach(page ${TANVIK_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(dir ${CMAKE_INSTALL_MANDIR}/man${section})
  install(FILES ${page} DESTINATION ${dir})
  install(CODE "
    set(page \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${name}\")
    execute_process(COMMAND gzip -9nf \"\${page}\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"gzip \${page} failed\")
    endif()")
endforeach()

# The README, the notes and the example site, which runs from here with the
# installed programs (examples/run.sh copies the site to a scratch directory).
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples USE_SOURCE_PERMISSIONS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tanvik)
set(CPACK_PACKAGE_VERSION ${TANVIK_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "gateway between FidoNet message bases and UUCP news and mail")
# Debian wraps the long description itself only when it has line ends.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "TANVIK tosses rnews batches and mailboxes into the Squish and *.MSG\n"
  "areas of a FidoNet system, and scans new echomail and netmail out to a\n"
  "news server's inews and a mail transport agent. Message-ids, threading,\n"
  "tear and origin lines, SEEN-BY and PATH survive the crossing in both\n"
  "directions.\n"
  "\n"
  "The package holds the gateway, tanvik, and msgtool, which lists, shows\n"
  "and posts messages in Squish and *.MSG areas.")
set(TANVIK_MAINTAINER "TANVIK developers <tanvik@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TANVIK_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION news)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
