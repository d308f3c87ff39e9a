target_link_libraries(${exe} PRIVATE OpenSSL::SSL OpenSSL::Crypto Boost::headers korvane_config korvane_security)
