# obgwctl status against the real obgw: two logged-in clients, a relay hanging
# mid-body, suspend and resume; the socket's mode, who may connect (checked
# as root only), no secret or session ID in the answer, the answer after the
# stop.
add_test(NAME integration_status
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_status.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_status PROPERTIES LABELS integration TIMEOUT 300)
