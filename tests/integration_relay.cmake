# Login and relay against the real obgw: control result codes and events, the
# relay of chunked, sized and head-only responses, obgw-client's whole round,
# and a real DLNA server where one can run.
add_test(NAME integration_login_relay
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_login_relay.py --bin ${CMAKE_BINARY_DIR}/bin
                 --tests ${CMAKE_BINARY_DIR}/tests)
set_tests_properties(integration_login_relay PROPERTIES LABELS integration TIMEOUT 300)

# The ports the relay reaches: media servers found by SSDP (a fake one on
# loopback), "RelayAllowedPorts", the 403 of any other port and its bounded
# warnings.
add_test(NAME integration_relay_ports
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_relay_ports.py --bin ${CMAKE_BINARY_DIR}/bin
                 --tests ${CMAKE_BINARY_DIR}/tests)
set_tests_properties(integration_relay_ports PROPERTIES LABELS integration TIMEOUT 300)

# The connection handling alone (no service around it), for running the same
# test before or without obgw's listener: test_login_relay.py --harness.
add_executable(relay_gateway ${CMAKE_CURRENT_LIST_DIR}/integration/relay_gateway.cpp)
target_link_libraries(relay_gateway PRIVATE obgw_gateway_handler obgw_http obgw_config)
set_target_properties(relay_gateway PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# Hostile clients and media servers against the real obgw with small limits:
# send, relay and body limits, threads kept for logged-in clients, no status
# line inside a body, the login throttle and event files that roll over.
add_test(NAME integration_hostile_peers
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_hostile_peers.py --bin ${CMAKE_BINARY_DIR}/bin
                 --tests ${CMAKE_BINARY_DIR}/tests)
set_tests_properties(integration_hostile_peers PROPERTIES LABELS integration TIMEOUT 600)
