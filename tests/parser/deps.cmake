target_link_libraries(${exe} PRIVATE korvane_parser)
