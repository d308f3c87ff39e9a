target_link_libraries(${exe} PRIVATE SQLiteCpp SQLite::SQLite3 korvane_database korvane_security korvane_config)
