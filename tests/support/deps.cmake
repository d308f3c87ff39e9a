# The fake dashboard: a TLS WebSocket server (Beast over OpenSSL).
target_link_libraries(korvane_test_support PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto
                      nlohmann_json::nlohmann_json Threads::Threads)
# Where the helpers find the scripts they run (the SFTP probe).
target_compile_definitions(korvane_test_support PRIVATE KORVANE_TESTS_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tests")
