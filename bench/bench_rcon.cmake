target_sources(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fake_rcon.cpp)
target_link_libraries(${exe} PRIVATE korvane_gameserver_rcon korvane_common)
