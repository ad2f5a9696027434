# The listening thread, the connection loop and its pool, the roster of open
# connections. A library of its own: it builds on obgw_net.
add_library(obgw_listener STATIC ${CMAKE_CURRENT_LIST_DIR}/listener.cpp
            ${CMAKE_CURRENT_LIST_DIR}/connection_loop.cpp ${CMAKE_CURRENT_LIST_DIR}/connection_roster.cpp)
target_link_libraries(obgw_listener PUBLIC obgw_portmap obgw_access_policy obgw_events
                      obgw_config obgw_net obgw_common)

obgw_add_test(listener_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/listener_test.cpp LIBS obgw_listener obgw_http obgw_sessions obgw_testsupport)
obgw_add_test(listener_concurrency_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/listener_concurrency_test.cpp
              LIBS obgw_listener obgw_sessions obgw_testsupport LABELS concurrency)
