# The TLS channel of a client connection and the server certificate.
add_library(obgw_tls STATIC
  ${CMAKE_CURRENT_LIST_DIR}/server_credentials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_channel.cpp)
target_link_libraries(obgw_tls PUBLIC obgw_common obgw_net obgw_certstore OpenSSL::SSL OpenSSL::Crypto PRIVATE obgw_folder_watch)

obgw_add_test(server_credentials_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/server_credentials_test.cpp
  LIBS obgw_tls obgw_testsupport)
# Runs tests/tls_client.py (Python's ssl module) against the channel on loopback.
obgw_add_test(tls_channel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tls_channel_test.cpp
  LIBS obgw_tls obgw_testsupport)
# Versions, suites, ALPN, resumption and handshake limits, with an in-process OpenSSL client.
obgw_add_test(tls_profile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tls_profile_test.cpp
  LIBS obgw_tls OpenSSL::SSL obgw_testsupport)
