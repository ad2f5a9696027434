# The TLS channel of a client connection and the server certificate.
add_library(obgw_tls STATIC
  ${CMAKE_CURRENT_LIST_DIR}/server_credentials.cpp)
target_link_libraries(obgw_tls PUBLIC obgw_common obgw_certstore OpenSSL::SSL OpenSSL::Crypto)

obgw_add_test(server_credentials_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/server_credentials_test.cpp
  LIBS obgw_tls)
