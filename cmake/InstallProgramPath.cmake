# The installed program's absolute path, at install time, when the final prefix (also CPack's)
# is known. The desktop entry and the systemd unit name the program by it, so a path they cannot
# name stops the install; the install checks it first, before anything is written.

# A folder given as an absolute path is taken as it is, as GNUInstallDirs takes it.
function(lumivane_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Sets `out` to the program's path in `bindir`, or stops the install.
function(lumivane_program_path out bindir)
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
    message(FATAL_ERROR "lumivane: the install prefix must be an absolute path, since the desktop entry and the "
                        "systemd unit name the program by it: ${CMAKE_INSTALL_PREFIX}")
  endif()
  lumivane_full_dir(_bindir "${bindir}")
  set(_program "${_bindir}/lumivane")
  # A tab or another control character breaks the line or the word it stands in.
  set(_controls "")
  foreach(_code RANGE 1 31)
    string(ASCII ${_code} _char)
    string(APPEND _controls "${_char}")
  endforeach()
  string(ASCII 127 _char)
  string(APPEND _controls "${_char}")
  if(_program MATCHES "[${_controls}]")
    message(FATAL_ERROR "lumivane: the program's install path holds a tab or another control character, which "
                        "the desktop entry and the systemd unit cannot name a program by: ${_program}")
  endif()
  # Desktop entries and systemd give these characters meanings of their own (escapes, field
  # codes, specifiers, variables); a path holding one could start something else.
  if(_program MATCHES "[\"`$\\\\%]")
    message(FATAL_ERROR "lumivane: the program's install path holds one of \" ` $ \\ %, which the desktop "
                        "entry and the systemd unit cannot name a program by: ${_program}")
  endif()
  set(${out} "${_program}" PARENT_SCOPE)
endfunction()
