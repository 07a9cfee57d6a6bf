# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into PREFIX (emptied first) and checks the result: every expected file is
# there (programs, launcher, icons, AppStream data, manual pages, shell completions, documents),
# each hicolor PNG has the size its folder names, the launcher and the AppStream data pass their
# validators and name this version and both programs, and the installed programs answer
# --version and --help without a display.
# Run by ctest (install_into_prefix); every input comes as -D definitions.

foreach(var BUILD_DIR PREFIX DESKTOP_ID ICON_SIZES VERSION BINDIR DATADIR MANDIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_install.cmake needs -D${var}=...")
  endif()
endforeach()
string(REPLACE "," ";" ICON_SIZES "${ICON_SIZES}")

file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

set(share "${PREFIX}/${DATADIR}")
set(program "${PREFIX}/${BINDIR}/quillmere")
set(desktop "${share}/applications/${DESKTOP_ID}.desktop")
set(metainfo "${share}/metainfo/${DESKTOP_ID}.metainfo.xml")
set(backup "${PREFIX}/${BINDIR}/quillmere-backup")
set(expected "${program}" "${backup}" "${desktop}" "${metainfo}"
             "${share}/icons/hicolor/scalable/apps/${DESKTOP_ID}.svg")
foreach(size IN LISTS ICON_SIZES)
  list(APPEND expected "${share}/icons/hicolor/${size}x${size}/apps/${DESKTOP_ID}.png")
endforeach()
foreach(name quillmere quillmere-backup)
  list(APPEND expected "${PREFIX}/${MANDIR}/man1/${name}.1.gz"
                       "${share}/bash-completion/completions/${name}"
                       "${share}/zsh/vendor-completions/_${name}"
                       "${share}/fish/vendor_completions.d/${name}.fish")
endforeach()
foreach(name README.md LICENSE microsoft-client-id.md copyright changelog.gz)
  list(APPEND expected "${share}/doc/quillmere/${name}")
endforeach()
foreach(path IN LISTS expected)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

# A PNG's width and height are the big-endian words at bytes 16 and 20.
foreach(size IN LISTS ICON_SIZES)
  set(png "${share}/icons/hicolor/${size}x${size}/apps/${DESKTOP_ID}.png")
  file(READ "${png}" header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 0 16 signature)
  string(SUBSTRING "${header}" 32 8 width_hex)
  string(SUBSTRING "${header}" 40 8 height_hex)
  math(EXPR width "0x${width_hex}")
  math(EXPR height "0x${height_hex}")
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT width EQUAL size OR NOT height EQUAL size)
    message(FATAL_ERROR "${png}: expected a ${size}x${size} PNG, found ${width}x${height}")
  endif()
endforeach()

file(STRINGS "${desktop}" icon_line REGEX "^Icon=")
file(STRINGS "${desktop}" exec_line REGEX "^Exec=")
if(NOT icon_line STREQUAL "Icon=${DESKTOP_ID}" OR NOT exec_line MATCHES "^Exec=quillmere( |$)")
  message(FATAL_ERROR "launcher names '${icon_line}' and '${exec_line}'")
endif()

if(NOT DESKTOP_FILE_VALIDATE)
  message(FATAL_ERROR "desktop-file-validate not found (scripts/setup installs desktop-file-utils)")
endif()
execute_process(COMMAND "${DESKTOP_FILE_VALIDATE}" "${desktop}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR out MATCHES "error" OR err MATCHES "error")
  message(FATAL_ERROR "desktop-file-validate rejects ${desktop}:\n${out}${err}")
endif()

# The AppStream description as configured: its id, this version among its releases, both
# programs, the licence.
file(READ "${metainfo}" component)
foreach(needle "<id>${DESKTOP_ID}</id>" "<release version=\"${VERSION}\""
               "<binary>quillmere</binary>" "<binary>quillmere-backup</binary>"
               "<project_license>GPL-3.0-or-later</project_license>"
               "<launchable type=\"desktop-id\">${DESKTOP_ID}.desktop</launchable>")
  string(FIND "${component}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${metainfo} lacks ${needle}")
  endif()
endforeach()

if(NOT APPSTREAMCLI)
  message(FATAL_ERROR "appstreamcli not found (scripts/setup installs appstream)")
endif()
# --no-net: the check stays on this machine.
execute_process(COMMAND "${APPSTREAMCLI}" validate --no-net "${metainfo}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "appstreamcli rejects ${metainfo}:\n${out}${err}")
endif()

# No display of any kind: the toolkit must not be started for these two.
foreach(option --version --help)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
            --unset=QT_QPA_PLATFORM "${program}" ${option}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "quillmere ${option} ended with ${rc}:\n${out}${err}")
  endif()
  if(option STREQUAL "--version" AND NOT out STREQUAL "Quillmere ${VERSION}\n")
    message(FATAL_ERROR "quillmere --version printed '${out}'")
  endif()
  if(option STREQUAL "--help" AND NOT out MATCHES "^Usage: quillmere \\[options\\]")
    message(FATAL_ERROR "quillmere --help printed '${out}'")
  endif()
endforeach()

# The backup command answers these two the same way, with no display and no network.
foreach(option --version --help)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
            --unset=QT_QPA_PLATFORM "${backup}" ${option}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "quillmere-backup ${option} ended with ${rc}:\n${out}${err}")
  endif()
  if(option STREQUAL "--version" AND NOT out STREQUAL "quillmere-backup ${VERSION}\n")
    message(FATAL_ERROR "quillmere-backup --version printed '${out}'")
  endif()
  if(option STREQUAL "--help" AND NOT out MATCHES "^Usage: quillmere-backup \\[options\\] -u ADDRESS DESTINATION")
    message(FATAL_ERROR "quillmere-backup --help printed '${out}'")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed and checked: ${PREFIX}")
