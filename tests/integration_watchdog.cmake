# The real obgw and a fake NOTIFY_SOCKET with WATCHDOG_USEC: WATCHDOG=1 only while the accept loop turns.
add_test(NAME integration_watchdog
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_watchdog.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_watchdog PROPERTIES LABELS integration TIMEOUT 300)
