# Whole-process runs of the daemon binary.
if(TARGET korvane-daemon)
  add_dependencies(${exe} korvane-daemon)
  target_compile_definitions(${exe} PRIVATE KORVANE_DAEMON_BIN="$<TARGET_FILE:korvane-daemon>")
endif()
