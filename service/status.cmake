# The status socket: the gateway's answering side and obgwctl's reading side.
# The metrics text is made from the status document, on either side.
add_library(obgw_status_server STATIC ${CMAKE_CURRENT_LIST_DIR}/status_server.cpp
            ${CMAKE_CURRENT_LIST_DIR}/metrics_text.cpp ${CMAKE_CURRENT_LIST_DIR}/metrics_server.cpp)
target_link_libraries(obgw_status_server PUBLIC obgw_config obgw_system_root obgw_common Threads::Threads)

obgw_add_test(status_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/status_server_test.cpp
              LIBS obgw_status_server)
