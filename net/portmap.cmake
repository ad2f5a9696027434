# The listening socket's bind and close operations with router and firewall mappings.
add_library(obgw_portmap STATIC ${CMAKE_CURRENT_LIST_DIR}/port_mapping.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/port_mapping_watch.cpp)
target_link_libraries(obgw_portmap PUBLIC obgw_net obgw_portctrl obgw_events)

obgw_add_test(port_mapping_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/port_mapping_test.cpp
              LIBS obgw_portmap)

obgw_add_test(port_mapping_watch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/port_mapping_watch_test.cpp
              LIBS obgw_portmap)
