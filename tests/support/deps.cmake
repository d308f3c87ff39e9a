# The fake dashboard: a TLS WebSocket server (Beast over OpenSSL).
target_link_libraries(korvane_test_support PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto
                      nlohmann_json::nlohmann_json Threads::Threads)
