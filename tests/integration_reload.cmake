# A reload (SIGHUP) of the real obgw: "RelayAllowedPorts" changed by obgwctl reg set is applied to a
# connection that stays open, and one event tells what changed and what waits for a restart.
add_test(NAME integration_reload
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_reload.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_reload PROPERTIES LABELS integration TIMEOUT 300)
