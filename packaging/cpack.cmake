# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package: what goes into share/doc/quillmere beside the user documents (the
# machine-readable copyright file and the gzipped changelog Debian asks for), and CPack's DEB
# generator set up so that `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr
# makes a package lintian accepts. scripts/package builds, checks and tries it.

set(QUILLMERE_PACKAGE_MAINTAINER "The Quillmere developers <quillmere@users.noreply.github.com>"
    CACHE STRING "The Maintainer field of the Debian package and its changelog")
set(QUILLMERE_HOMEPAGE "https://github.com/quillmere/quillmere")
set(QUILLMERE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quillmere)

# The changelog's entry is dated with the release, in the form Debian's changelogs use.
execute_process(COMMAND date -u -R -d "${QUILLMERE_RELEASE_DATE}T00:00:00Z"
                OUTPUT_VARIABLE QUILLMERE_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "QUILLMERE_RELEASE_DATE is no date: ${QUILLMERE_RELEASE_DATE}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog
               @ONLY)
# gzip -9n: no file name and no time stamp inside, so the same changelog gives the same bytes.
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the changelog")
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${QUILLMERE_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VENDOR "The Quillmere developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back up an ActiveSync mail account into mbox files")
set(CPACK_PACKAGE_HOMEPAGE_URL ${QUILLMERE_HOMEPAGE})
set(CPACK_PACKAGE_CONTACT ${QUILLMERE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_FILE_NAME_NOTE "")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian installs no unstripped programs; the build keeps its symbols, the package does not.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME quillmere)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUILLMERE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUILLMERE_HOMEPAGE})
# The libraries the programs load, with their versions, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The wizard needs a display plugin of Qt, and keeps secrets in the desktop's secret store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-qpa-plugins, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description; CPack puts the summary above it as the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quillmere copies the mail of an account that speaks Exchange ActiveSync to
the local disk, the way a phone reads it: each mail folder into one mbox
file, contacts into vCard and calendars and tasks into iCalendar files.
A later run continues where the last one stopped and fetches only what is
new; nothing already saved is ever deleted.

The package holds the wizard (quillmere), which signs in, lets you choose
the folders and a destination and shows the download, and the command
quillmere-backup, which does the same without a window, for scheduled
backups of one account or many.")

include(CPack)
