# Whole-process runs of the daemon binary with real containers.
target_link_libraries(${exe} PRIVATE korvane_gameserver_docker korvane_test_support)
target_compile_definitions(${exe} PRIVATE KORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
if(TARGET korvane-daemon)
  add_dependencies(${exe} korvane-daemon)
endif()
