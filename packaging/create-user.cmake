# Run by `cmake --install`: the daemon's configuration needs the system user
# korvane (its uid and gid own the game servers' files). Made once, on the
# machine the daemon is installed on; a staged install (DESTDIR) leaves the
# host's users alone.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
execute_process(COMMAND getent passwd korvane RESULT_VARIABLE korvane_missing OUTPUT_QUIET ERROR_QUIET)
if(korvane_missing EQUAL 0)
  message(STATUS "System user korvane exists")
  return()
endif()
# /usr/sbin is not on every root shell's PATH (su without a login).
find_program(KORVANE_USERADD useradd PATHS /usr/sbin /sbin REQUIRED)
execute_process(COMMAND ${KORVANE_USERADD} --system --no-create-home --shell /usr/sbin/nologin korvane
                RESULT_VARIABLE made ERROR_VARIABLE why)
# The files are in place either way; the daemon's start names the command too.
if(NOT made EQUAL 0)
  message(WARNING "System user korvane not created (useradd: ${made} ${why}); as root run: "
                  "useradd --system --no-create-home --shell /usr/sbin/nologin korvane")
  return()
endif()
message(STATUS "System user korvane created")
