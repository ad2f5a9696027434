# Control messages and commands, and the context the gateway's connections
# share. obgw_control_core works over the ControlConnection seam; obgw_control
# adds the HttpConnection entry point.
add_library(obgw_control_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/control_hex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/login_throttle.cpp)
target_link_libraries(obgw_control_core PUBLIC obgw_common obgw_sessions
                      PRIVATE obgw_registration obgw_device_list obgw_relay_ports obgw_random obgw_events OpenSSL::Crypto)

add_library(obgw_control STATIC ${CMAKE_CURRENT_LIST_DIR}/control_http.cpp)
target_link_libraries(obgw_control PUBLIC obgw_control_core obgw_http PRIVATE obgw_device_list obgw_config
                      obgw_events)

obgw_add_test(control_message_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_message_test.cpp
              LIBS obgw_control_core)
obgw_add_test(control_commands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/control_commands_test.cpp
              LIBS obgw_control_core obgw_registration obgw_device_list obgw_config obgw_testsupport
              OpenSSL::Crypto)

# The control message parser reads outside input: a libFuzzer driver (clang builds).
obgw_add_fuzzer(control_message_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/fuzz/control_message_fuzz.cpp LIBS obgw_control_core)
obgw_add_test(login_throttle_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/login_throttle_test.cpp
              LIBS obgw_control_core)
