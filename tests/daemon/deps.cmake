target_link_libraries(${exe} PRIVATE korvane_database korvane_gameserver_docker)
