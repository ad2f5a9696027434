# Many logged-in clients at once against the real obgw: 200 connections with
# the default "MaxConnections", all served.
add_test(NAME integration_concurrency
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_concurrency.py --bin ${CMAKE_BINARY_DIR}/bin
                 --tests ${CMAKE_BINARY_DIR}/tests)
set_tests_properties(integration_concurrency PROPERTIES LABELS integration TIMEOUT 600)
