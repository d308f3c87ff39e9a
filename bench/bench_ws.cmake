target_link_libraries(${exe} PRIVATE korvane_websocket korvane_test_support)
