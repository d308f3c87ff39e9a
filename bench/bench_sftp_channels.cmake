# The SFTP service and what its fixture needs (libssh comes with korvane_sftp).
target_link_libraries(${exe} PRIVATE korvane_sftp korvane_database korvane_config korvane_security korvane_common)
