# A flood of plain connects from one loopback address against the real obgw
# while a registered client 100 ms away on another address logs in and
# fetches every second: none of its logins fails; the connections ended to
# make room are counted by address in the status answer.
add_test(NAME integration_connect_flood
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_connect_flood.py --bin ${CMAKE_BINARY_DIR}/bin
                 --tests ${CMAKE_BINARY_DIR}/tests)
set_tests_properties(integration_connect_flood PROPERTIES LABELS integration TIMEOUT 300)
