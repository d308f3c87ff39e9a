# A whole-process run of the daemon binary against the in-process fake dashboard.
target_link_libraries(${exe} PRIVATE korvane_common korvane_test_support)
target_compile_definitions(${exe} PRIVATE KORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
if(TARGET korvane-daemon)
  add_dependencies(${exe} korvane-daemon)
endif()
