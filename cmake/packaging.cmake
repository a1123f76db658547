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
# as the README says). cmake/debian/ holds only what Debian wants in the
# package beside the programs: the changelog and lintian's overrides.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

include(GNUInstallDirs)

# Debian's modes whatever the umask: 0755 for directories and programs.
set(TANVIK_PROGRAM_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                               WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${TANVIK_PROGRAM_PERMISSIONS})

# The version the programs print is the package version.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/config/program_version.h TANVIK_VERSION_LINE
     REGEX "kVersion = \"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" TANVIK_VERSION "${TANVIK_VERSION_LINE}")

install(TARGETS tanvik msgtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cpack, cmake --install --strip) also drops the
# sections that only say which compiler built the programs, as dh_strip
# does for a Debian package.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program $<TARGET_FILE_NAME:tanvik> $<TARGET_FILE_NAME:msgtool>)
      set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                              --remove-section=.note \"\${file}\" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"strip \${file} failed\")
      endif()
    endforeach()
  endif()")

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
# The example's scripts and the site's stand-in programs are executable, the rest is
# data; modes are given here rather than taken from the checkout, so that a
# group-writable checkout or umask still packs 0755 and 0644.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        PATTERN "*.sh" PERMISSIONS ${TANVIK_PROGRAM_PERMISSIONS}
        REGEX "/site/bin/[^/]*$" PERMISSIONS ${TANVIK_PROGRAM_PERMISSIONS})

# The licence as Debian's machine-readable copyright file (format 1.0): the
# text of LICENSE from its grant on, each line indented by one blank and an
# empty line written as " .". LICENSE stays the one place of the text.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE TANVIK_LICENSE)
string(REGEX MATCH "Copyright [^\n]*" TANVIK_COPYRIGHT_LINE "${TANVIK_LICENSE}")
string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" TANVIK_COPYRIGHT_HOLDER
       "${TANVIK_COPYRIGHT_LINE}")
string(FIND "${TANVIK_LICENSE}" "Permission is hereby granted" TANVIK_GRANT_AT)
if(TANVIK_COPYRIGHT_HOLDER STREQUAL "" OR TANVIK_GRANT_AT LESS 0)
  message(FATAL_ERROR "LICENSE: no copyright line or no grant of permission")
endif()
string(SUBSTRING "${TANVIK_LICENSE}" ${TANVIK_GRANT_AT} -1 TANVIK_LICENSE_TEXT)
string(STRIP "${TANVIK_LICENSE_TEXT}" TANVIK_LICENSE_TEXT)
string(REPLACE "\n\n" "\n.\n" TANVIK_LICENSE_TEXT "${TANVIK_LICENSE_TEXT}")
string(REPLACE "\n" "\n " TANVIK_LICENSE_TEXT "${TANVIK_LICENSE_TEXT}")
file(WRITE ${CMAKE_BINARY_DIR}/debian/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: tanvik\n"
  "\n"
  "Files: *\n"
  "Copyright: ${TANVIK_COPYRIGHT_HOLDER}\n"
  "License: Expat\n"
  "\n"
  "License: Expat\n"
  " ${TANVIK_LICENSE_TEXT}\n")
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog, compressed as the manual pages are. The package is native
# (its version has no Debian revision), so Debian names it changelog.gz.
install(FILES cmake/debian/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  set(changelog \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/changelog\")
  execute_process(COMMAND gzip -9nf \"\${changelog}\" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"gzip \${changelog} failed\")
  endif()")
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME tanvik)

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
