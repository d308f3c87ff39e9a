target_link_libraries(${exe} PRIVATE korvane_websocket korvane_gameserver korvane_database korvane_test_support
  SQLiteCpp SQLite::SQLite3)
