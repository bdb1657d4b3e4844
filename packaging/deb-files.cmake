# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the files staged for the Debian
# package, before they are packed. `cmake --install` leaves a plain man page
# and LICENSE; a Debian package wants instead:
#   - the man page compressed, usr/share/man/man1/dorva.1.gz;
#   - usr/share/doc/dorva/copyright, the licence in Debian's copyright
#     format (it replaces LICENSE, which would then be a second copy);
#   - usr/share/doc/dorva/changelog.gz, packaging/changelog compressed, whose
#     newest entry must name the version being packaged.
# gzip runs with -n so that the package's bytes do not depend on when it
# was made.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(mandir "${staged}/${CPACK_DORVA_MANDIR}/man1")
set(docdir "${staged}/${CPACK_DORVA_DOCDIR}")

find_program(gzip gzip)
if(NOT gzip)
  message(FATAL_ERROR "gzip not found: the package's man page and changelog must be compressed")
endif()

function(compress source target)
  execute_process(COMMAND "${gzip}" -9 -n -c "${source}"
                  OUTPUT_FILE "${target}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed: ${status}")
  endif()
  file(CHMOD "${target}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# The man page.
if(NOT EXISTS "${mandir}/dorva.1")
  message(FATAL_ERROR "the staged files have no man page at ${mandir}/dorva.1")
endif()
compress("${mandir}/dorva.1" "${mandir}/dorva.1.gz")
file(REMOVE "${mandir}/dorva.1")

# The changelog: its newest entry is the version being packaged.
set(changelog "${CPACK_DORVA_SOURCE_DIR}/packaging/changelog")
file(STRINGS "${changelog}" first LIMIT_COUNT 1)
if(NOT first MATCHES "^dorva \\(([^)]+)\\) ")
  message(FATAL_ERROR "${changelog} does not begin with an entry \"dorva (VERSION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "the newest entry of ${changelog} is for version ${CMAKE_MATCH_1}, "
                      "but the package is version ${CPACK_PACKAGE_VERSION}: add an entry")
endif()
compress("${changelog}" "${docdir}/changelog.gz")

# The copyright file, from LICENSE: its copyright line, then the licence
# text, each line indented by one space and each empty line written " .".
file(READ "${docdir}/LICENSE" license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+(.*)$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\" followed by the licence text")
endif()
set(holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" text)
string(REGEX REPLACE "\n\n+" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " text "${text}")
file(WRITE "${docdir}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: dorva\n"
  "Upstream-Contact: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: Expat\n"
  " ${text}\n")
file(CHMOD "${docdir}/copyright" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE "${docdir}/LICENSE")
