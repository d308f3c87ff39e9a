target_link_libraries(${exe} PRIVATE korvane_database korvane_gameserver_docker korvane_security)
target_compile_definitions(${exe} PRIVATE KORVANE_DAEMON_FIXTURES="${PROJECT_SOURCE_DIR}/tests/daemon/fixtures")
