target_link_libraries(${exe} PRIVATE SQLiteCpp SQLite::SQLite3)
