target_link_libraries(${exe} PRIVATE korvane_parser korvane_gameserver korvane_websocket korvane_config korvane_test_support PkgConfig::FYAML)
