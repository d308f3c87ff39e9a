target_link_libraries(${exe} PRIVATE korvane_parser)
target_link_libraries(${exe} PRIVATE PkgConfig::FYAML)
# The YAML readers the tests judge the writer with (tests/parser/readers).
target_compile_definitions(${exe} PRIVATE KORVANE_YAML_READERS="${PROJECT_SOURCE_DIR}/tests/parser/readers")
# The game readers and fixtures the line and XML writer tests judge by.
target_compile_definitions(${exe} PRIVATE KORVANE_PARSER_TESTS_DIR="${PROJECT_SOURCE_DIR}/tests/parser")
