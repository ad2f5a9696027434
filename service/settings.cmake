# The table of every configuration parameter and the checks of obgwctl check.
add_library(obgw_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/settings_table.cpp)
target_link_libraries(obgw_settings PUBLIC obgw_config PRIVATE obgw_presence_library obgw_relay_ports obgw_portctrl
                      obgw_status_server)

obgw_add_test(settings_table_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/settings_table_test.cpp
              LIBS obgw_settings)
