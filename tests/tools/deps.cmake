# The session test reads the demo package and runs the demo image's script
# from the source tree.
target_compile_definitions(${exe} PRIVATE KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The session test runs on the Docker fixture of the support library.
target_link_libraries(${exe} PRIVATE korvane_gameserver_docker)
