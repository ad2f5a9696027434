# The reference remote client: TLS to the gateway, login, device list, relayed GETs.
add_library(obgw_client_core STATIC ${CMAKE_CURRENT_LIST_DIR}/obgw_client/gateway_client.cpp)
target_link_libraries(obgw_client_core PUBLIC OpenSSL::SSL OpenSSL::Crypto)

add_executable(obgw-client ${CMAKE_CURRENT_LIST_DIR}/obgw_client/main.cpp)
target_link_libraries(obgw-client PRIVATE obgw_client_core)

obgw_add_test(obgw_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/obgw_client/tests/obgw_client_test.cpp
              LIBS obgw_client_core)
