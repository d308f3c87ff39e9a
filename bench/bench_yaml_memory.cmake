# Whole-process runs of the patcher: the program runs itself once per file.
target_link_libraries(${exe} PRIVATE korvane_parser korvane_common korvane_test_support)
