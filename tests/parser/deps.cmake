target_link_libraries(${exe} PRIVATE korvane_parser)
target_link_libraries(${exe} PRIVATE PkgConfig::FYAML)
# The YAML readers the tests judge the writer with (tests/parser/readers).
target_compile_definitions(${exe} PRIVATE KORVANE_YAML_READERS="${PROJECT_SOURCE_DIR}/tests/parser/readers")
