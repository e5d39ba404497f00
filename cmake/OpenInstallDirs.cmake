# At install time: makes each folder on the way to DIRS (below DESTDIR) that is not there yet,
# open to every user. CMake makes the folders of installed targets and files by the umask, and
# sudo keeps a user's 077: a fresh /usr/local/libexec or share/applications would then be out of
# reach of everyone but root, the user whose desktop reads them included.
macro(_lumivane_open_dir dir)
  file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                            WORLD_EXECUTE)
endmacro()

function(lumivane_make_open_dirs)
  foreach(_wanted IN LISTS ARGN)
    # A relative DESTDIR (or prefix) is taken from the current folder, as CMake takes it.
    get_filename_component(_dir "${_wanted}" ABSOLUTE)
    set(_missing)
    while(NOT EXISTS "${_dir}")
      list(PREPEND _missing "${_dir}")
      get_filename_component(_parent "${_dir}" DIRECTORY)
      if(_parent STREQUAL _dir)
        break()
      endif()
      set(_dir "${_parent}")
    endwhile()
    foreach(_made IN LISTS _missing)
      file(MAKE_DIRECTORY "${_made}")
      _lumivane_open_dir("${_made}")
    endforeach()
  endforeach()
endfunction()

# A staged install (DESTDIR, as CPack runs it): the folders from the stage down to the prefix
# were made for it, by the umask; in a package they would stand for /usr itself.
function(lumivane_open_staged_prefix)
  if("$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  get_filename_component(_stage "$ENV{DESTDIR}" ABSOLUTE)
  # DESTDIR=/ is the system itself, whose folders are not this install's to open.
  if(_stage STREQUAL "/")
    return()
  endif()
  get_filename_component(_dir "${_stage}/${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  while(IS_DIRECTORY "${_dir}" AND NOT _dir STREQUAL _stage)
    _lumivane_open_dir("${_dir}")
    get_filename_component(_parent "${_dir}" DIRECTORY)
    if(_parent STREQUAL _dir)
      break()
    endif()
    set(_dir "${_parent}")
  endwhile()
endfunction()
