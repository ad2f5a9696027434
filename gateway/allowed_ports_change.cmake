# A changed "RelayAllowedPorts" at the next connection: the gateway's connections over a real key.
obgw_add_test(allowed_ports_change_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/allowed_ports_change_test.cpp
              LIBS obgw_gateway_handler obgw_testsupport)
