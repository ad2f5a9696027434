# The service host: options, service control, the gateway run, and the obgw
# program itself.
add_library(obgw_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gateway_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_presence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp)
target_link_libraries(obgw_service PUBLIC obgw_service_manager obgw_config obgw_events obgw_eventlog
                      obgw_sessions obgw_gateway_handler obgw_listener obgw_portctrl_os
                      obgw_access_policy obgw_sleep_inhibitor obgw_presence_client obgw_presence_xmpp
                      obgw_status_server obgw_tls obgw_relay_ports obgw_common)

add_executable(obgw ${CMAKE_CURRENT_LIST_DIR}/obgw_main.cpp)
target_link_libraries(obgw PRIVATE obgw_service)

obgw_add_test(service_control_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/service_control_test.cpp
              LIBS obgw_service)

obgw_add_test(watchdog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/watchdog_test.cpp LIBS obgw_service)

# Prints the unit that /Install= writes; the install rules use it so that the
# packaged unit is the same (packaging/CMakeLists.txt).
add_executable(obgw-unit-file ${CMAKE_CURRENT_LIST_DIR}/unit_file_main.cpp)
target_link_libraries(obgw-unit-file PRIVATE obgw_service)
