target_link_libraries(${exe} PRIVATE korvane_security korvane_config)
