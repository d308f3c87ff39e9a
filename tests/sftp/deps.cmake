target_link_libraries(${exe} PRIVATE SQLiteCpp SQLite::SQLite3 korvane_database korvane_security korvane_config)
target_compile_definitions(${exe} PRIVATE KORVANE_SFTP_TEST_DIR="${PROJECT_SOURCE_DIR}/tests/sftp")
