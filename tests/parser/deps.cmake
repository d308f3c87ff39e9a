target_link_libraries(${exe} PRIVATE korvane_parser)
target_link_libraries(${exe} PRIVATE PkgConfig::FYAML)
