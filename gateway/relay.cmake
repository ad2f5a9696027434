# The ports the relay may reach: the setting and the media servers found.
add_library(obgw_relay_ports STATIC ${CMAKE_CURRENT_LIST_DIR}/relay_ports.cpp)
target_link_libraries(obgw_relay_ports PUBLIC obgw_config PRIVATE obgw_device_list)

obgw_add_test(relay_ports_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/relay_ports_test.cpp LIBS obgw_relay_ports)

# The relay: one exchange with a media server, its framing rules, its target
# and its settings. It knows nothing of the client connection beyond
# RelayClient.
add_library(obgw_relay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_framing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_target.cpp)
target_link_libraries(obgw_relay PUBLIC obgw_http obgw_config obgw_net obgw_common)

obgw_add_test(relay_framing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/relay_framing_test.cpp LIBS obgw_relay)
obgw_add_test(relay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/relay_test.cpp
              LIBS obgw_relay obgw_testsupport)
obgw_add_fuzzer(relay_response_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/relay_response_fuzz.cpp
                LIBS obgw_relay)

# The gateway's request handler: admission, the relay's client side, the
# access summary.
add_library(obgw_gateway_handler STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gateway_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_summary.cpp)
target_link_libraries(obgw_gateway_handler PUBLIC obgw_relay obgw_http obgw_control obgw_relay_ports obgw_sessions
                      obgw_events obgw_eventlog obgw_net obgw_common)

obgw_add_test(gateway_handler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/gateway_handler_test.cpp
              LIBS obgw_gateway_handler obgw_testsupport)
