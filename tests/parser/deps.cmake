target_link_libraries(${exe} PRIVATE korvane_parser)
target_link_libraries(${exe} PRIVATE PkgConfig::FYAML)
# The game readers and fixtures the line and XML writer tests judge by.
target_compile_definitions(${exe} PRIVATE KORVANE_PARSER_TESTS_DIR="${PROJECT_SOURCE_DIR}/tests/parser")
