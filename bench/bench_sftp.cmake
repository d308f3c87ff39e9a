# The SFTP service and what its fixture needs; nothing of the dashboard side.
target_link_libraries(${exe} PRIVATE korvane_sftp korvane_database korvane_config korvane_security korvane_common)
