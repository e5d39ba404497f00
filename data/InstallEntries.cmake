# Runs at install time, when the final prefix (also CPack's) is known: writes the desktop entry
# and the systemd user unit, which name the installed program by its absolute path.
# Set by the caller: LUMIVANE_APP_ID, LUMIVANE_DATA_SOURCE, LUMIVANE_BINDIR, LUMIVANE_DATADIR.

set(_program "${CMAKE_INSTALL_PREFIX}/${LUMIVANE_BINDIR}/lumivane")
# Desktop entries and systemd give these characters meanings of their own (escapes, field
# codes, specifiers, variables); a path holding one could start something else.
if(_program MATCHES "[\"`$\\\\%]")
  message(FATAL_ERROR "lumivane: the install prefix holds one of \" ` $ \\ %, which the desktop entry "
                      "and the systemd unit cannot name a program by: ${CMAKE_INSTALL_PREFIX}")
endif()
# A home such as "/home/Ann Lee": both formats take a double-quoted path.
if(_program MATCHES "[ '><~|&;*?#()]")
  set(LUMIVANE_PROGRAM "\"${_program}\"")
else()
  set(LUMIVANE_PROGRAM "${_program}")
endif()

# The user manager finds units in share/systemd/user below every data directory, ~/.local/share
# included; a system package keeps to the distribution's lib/systemd/user.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_unitdir "lib/systemd/user")
else()
  set(_unitdir "${LUMIVANE_DATADIR}/systemd/user")
endif()

foreach(_pair IN ITEMS "applications/com.vireline.lumivane.desktop.in|${LUMIVANE_DATADIR}/applications/${LUMIVANE_APP_ID}.desktop"
                       "systemd/user/lumivane.service.in|${_unitdir}/lumivane.service")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _in)
  list(GET _pair 1 _out)
  set(_target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_out}")
  message(STATUS "Installing: ${_target}")
  # Readable by all whatever the checkout's umask; listed in install_manifest.txt like every
  # other installed file, so that an uninstall from it removes them too.
  configure_file("${LUMIVANE_DATA_SOURCE}/${_in}" "${_target}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_target}")
endforeach()
