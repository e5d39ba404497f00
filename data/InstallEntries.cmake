# Runs at install time, when the final prefix (also CPack's) is known: writes the desktop entry
# and the systemd user unit, which name the installed program by its absolute path.
# Set by the caller: LUMIVANE_APP_ID, LUMIVANE_DATA_SOURCE, LUMIVANE_BINDIR, LUMIVANE_DATADIR, and
# LUMIVANE_WITH_UI (ON when unset).

include("${CMAKE_CURRENT_LIST_DIR}/../cmake/OpenInstallDirs.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/InstallProgramPath.cmake")

lumivane_full_dir(_datadir "${LUMIVANE_DATADIR}")
lumivane_program_path(_program "${LUMIVANE_BINDIR}")
# A home such as "/home/Ann Lee": both formats take a double-quoted path.
if(_program MATCHES "[ '><~|&;*?#()]")
  set(LUMIVANE_PROGRAM "\"${_program}\"")
else()
  set(LUMIVANE_PROGRAM "${_program}")
endif()

# The user manager finds units in share/systemd/user below every data directory, ~/.local/share
# included; a system package keeps to the distribution's lib/systemd/user.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
else()
  set(_unitdir "${_datadir}/systemd/user")
endif()

set(_entries)
# Built without the tray, `lumivane` alone starts nothing a menu entry could show.
if(NOT DEFINED LUMIVANE_WITH_UI OR LUMIVANE_WITH_UI)
  list(APPEND _entries "applications/com.vireline.lumivane.desktop.in|${_datadir}/applications/${LUMIVANE_APP_ID}.desktop")
endif()
# systemd takes no quote in a program's path, quoted or not.
if(_program MATCHES "'")
  message(WARNING "lumivane: no systemd user unit installed: systemd cannot start a program whose path holds ': "
                  "${_program}")
else()
  list(APPEND _entries "systemd/user/lumivane.service.in|${_unitdir}/lumivane.service")
endif()

foreach(_pair IN LISTS _entries)
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _in)
  list(GET _pair 1 _out)
  set(_target "$ENV{DESTDIR}${_out}")
  message(STATUS "Installing: ${_target}")
  get_filename_component(_dir "${_target}" DIRECTORY)
  lumivane_make_open_dirs("${_dir}")
  # Readable by all whatever the checkout's umask; listed in install_manifest.txt like every
  # other installed file (by its installed path, without DESTDIR, as CMake lists them), so that
  # an uninstall from it removes them too.
  configure_file("${LUMIVANE_DATA_SOURCE}/${_in}" "${_target}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_out}")
endforeach()
